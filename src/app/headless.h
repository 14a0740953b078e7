#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tn {

class Client;
struct Settings;
struct Options;

// Works out which lines of a newly polled list have not been written yet. The
// engine's list only grows at its end and drops its oldest lines 25 at a time,
// so the new list continues the previous one after some multiple of 25 lines.
class LineTracker {
public:
    // Returns the index in `lines` of the first line not written before, and
    // remembers `lines` as written.
    size_t firstUnwritten(const std::vector<std::string>& lines);

private:
    std::vector<std::string> previous;
};

// Hosts or joins one room for the given number of seconds, printing each message
// line once, then the packet counters. Returns the exit status.
int runHeadless(Client& client, const Settings& settings, const Options& options, std::FILE* out);

} // namespace tn
