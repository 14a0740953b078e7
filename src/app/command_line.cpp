/*
 * Turns argv into run Options and writes the --server, --code and --name values straight into the
 * caller's Settings buffers through copyToBuffer, which cuts each one to its buffer on a character
 * boundary. Options may come in any order, and a later repeat of an option overwrites the earlier
 * one.
 */
#include "command_line.h"

#include "settings.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace tn {

namespace {

// Base-10 with leading white space and a sign; stops at the first other
// character; no digits gives 0. Saturates instead of overflowing.
int32_t readSeconds(const char* text)
{
    // strtoll clamps to the long long range first, then the checks below clamp to int32:
    // "99999999999" becomes 2147483647, and "abc" reads as 0.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

Options readCommandLine(int argc, const char* const* argv, Settings& settings)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Checked first, so argv[++i] always names a real argument; the value is consumed there
        // and is never parsed as an option.
        const bool hasValue = i + 1 < argc;
        if (argument == "--headless") {
            options.optHeadless = true;
        } else if (argument == "--host") {
            options.optHost = true;
        } else if (argument == "--open-mic") {
            options.optOpenMic = true;
        } else if (argument == "--server" && hasValue) {
            copyToBuffer(settings.server, sizeof settings.server, argv[++i]);
        } else if (argument == "--code" && hasValue) {
            copyToBuffer(settings.joinCode, sizeof settings.joinCode, argv[++i]);
        } else if (argument == "--name" && hasValue) {
            copyToBuffer(settings.name, sizeof settings.name, argv[++i]);
        } else if (argument == "--seconds" && hasValue) {
            options.optSeconds = readSeconds(argv[++i]);
        }
    }
    return options;
}

} // namespace tn
