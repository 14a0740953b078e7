/*
 * Runs a session without a window. It connects once, polls the client every 100 ms and prints each
 * new message line through terminalText, which passes valid UTF-8 and escapes control and
 * malformed bytes as \xNN. LineTracker keeps a running count of the lines already written, so
 * overlapping polls print each line once.
 */
#include "headless.h"

#include "command_line.h"
#include "settings.h"
#include "tn/client.h"

#include <SDL3/SDL_events.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tn {

namespace {

// Length of the well-formed UTF-8 character that `text` starts with, 0 if it
// does not start with one (stray, overlong, surrogate or cut sequences).
size_t characterLength(std::string_view text)
{
    const auto at = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte of A0 or more to rule out overlong forms, and ED a second byte of
        // 9F or less to rule out surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise F0 starts at 90 to rule out overlong forms, and F4 stops at 8F so nothing
        // passes U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so at(1) is read only when the whole sequence fits in the text.
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((at(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

void appendEscaped(std::string& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
}

// SDL turns SIGINT and SIGTERM into a quit event; nothing else reads events in
// this mode, so the whole queue is drained here.
bool quitRequested()
{
    bool quit = false;
    SDL_Event event;
    while (SDL_PollEvent(&event))
        quit = quit || event.type == SDL_EVENT_QUIT;
    return quit;
}

} // namespace

size_t LineTracker::firstUnwritten(const ClientStatus& status)
{
    const uint64_t listed = status.lines.size();
    const uint64_t firstListed = status.linesAdded > listed ? status.linesAdded - listed : 0;
    // Lines trimmed before this poll could see them are gone: start at the front.
    const uint64_t first = written > firstListed ? std::min(written - firstListed, listed) : 0;
    written = std::max(written, status.linesAdded);
    return static_cast<size_t>(first);
}

std::string terminalText(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    while (!line.empty()) {
        const size_t length = characterLength(line);
        const auto lead = static_cast<unsigned char>(line[0]);
        // C1 controls U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F. A malformed byte
        // gives length 0 and is escaped alone, so ESC prints as \x1b and 0xFF as \xff.
        const bool control = length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F))
            || (length == 2 && lead == 0xC2 && static_cast<unsigned char>(line[1]) < 0xA0);
        const size_t taken = length == 0 ? 1 : length;
        if (control)
            appendEscaped(out, line.substr(0, taken));
        else
            out.append(line.substr(0, taken));
        line.remove_prefix(taken);
    }
    return out;
}

void writeLine(std::FILE* out, std::string_view line)
{
    const std::string text = terminalText(line);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
}

int runHeadless(Client& client, const Settings& settings, const Options& options, std::FILE* out)
{
    // A typed join code wins; without one, the run uses the stored room code.
    const std::string code = settings.joinCode[0] != '\0' ? std::string(settings.joinCode) : settings.code;
    client.connect(settings.server, settings.name, code, options.optHost, settings.hostKey);
    client.setTalking(options.optOpenMic);

    const auto start = std::chrono::steady_clock::now();
    // Widened to 64 bits first, so even the int32 maximum times 10^9 fits; a zero or negative
    // count ends the loop before any poll.
    const auto length = std::chrono::nanoseconds(int64_t{options.optSeconds} * 1'000'000'000);
    LineTracker tracker;
    while (std::chrono::steady_clock::now() - start < length && !quitRequested()) {
        const ClientStatus status = client.poll();
        for (size_t i = tracker.firstUnwritten(status); i < status.lines.size(); ++i)
            writeLine(out, status.lines[i]);
        std::fflush(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // One more poll after the loop, read only for the final counters.
    const ClientStatus last = client.poll();
    std::fprintf(out, "Voice packets sent=%llu received=%llu\n", static_cast<unsigned long long>(last.voicePacketsSent),
                 static_cast<unsigned long long>(last.voicePacketsReceived));
    std::fflush(out);
    return 0;
}

} // namespace tn
