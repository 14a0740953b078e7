#pragma once

// The resident memory of the calling process, for tests and benchmarks.

#include <fstream>
#include <string>

namespace tn::test {

// Resident memory now, in KiB; -1 when /proc does not say.
inline long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace tn::test
