#pragma once

// What this process has used so far, for the benchmarks' figures.

#include "resident_memory.h"
#include "tn/client.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tn::test {

// User plus system CPU time of the whole process.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one client's process used over a window of time, and its counters at
// either end.
struct UsageWindow {
    double seconds = 0;
    double cpuPercent = 0; // of one core
    double rssMiB = 0;     // at the end
    ClientStatus before, after;

    double perSecond(uint64_t ClientStatus::*counter) const
    {
        return static_cast<double>(after.*counter - before.*counter) / seconds;
    }
};

inline UsageWindow measureUsage(Client& client, std::chrono::milliseconds window)
{
    UsageWindow usage;
    usage.before = client.poll();
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.cpuPercent = 100 * (cpuSeconds() - cpu) / usage.seconds;
    usage.rssMiB = static_cast<double>(rssKiB()) / 1024;
    usage.after = client.poll();
    return usage;
}

} // namespace tn::test
