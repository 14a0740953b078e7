#pragma once

#include <cstdint>

namespace tn {

struct Settings;

struct Options {
    bool optHeadless = false;
    bool optHost = false;
    bool optOpenMic = false;
    int32_t optSeconds = 30;
};

// Reads the arguments from argv[1] on; values go into the settings' buffers.
// Unknown arguments, and an option missing its value, are ignored.
Options readCommandLine(int argc, const char* const* argv, Settings& settings);

} // namespace tn
