#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tn {

class Client;
struct ClientStatus;
struct Settings;
struct Options;

// Works out which lines of a newly polled status have not been written yet. The
// engine counts every line it adds, so the position of each listed line in the
// whole run is known even when trims shift the list and texts repeat.
class LineTracker {
public:
    // Returns the index in `status.lines` of the first line not written before,
    // and remembers every listed line as written.
    size_t firstUnwritten(const ClientStatus& status);

private:
    uint64_t written = 0;
};

// Hosts or joins one room for the given number of seconds, printing each message
// line once, then the packet counters. Returns the exit status.
int runHeadless(Client& client, const Settings& settings, const Options& options, std::FILE* out);

} // namespace tn
