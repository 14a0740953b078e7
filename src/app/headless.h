#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// The line as it may go to a terminal: peers choose chat texts and names, and
// raw control bytes would let them drive the terminal or forge a line. Control
// bytes (C0, DEL, C1) and bytes that are not UTF-8 become \xNN; the rest of the
// UTF-8 text stays as it is.
std::string terminalText(std::string_view line);

// Writes terminalText(line) and a newline, by length: a zero byte does not end it.
void writeLine(std::FILE* out, std::string_view line);

// Hosts or joins one room for the given number of seconds, or until the user
// asks to quit (Ctrl+C, SIGTERM), printing each message line once, then the
// packet counters. Returns the exit status.
int runHeadless(Client& client, const Settings& settings, const Options& options, std::FILE* out);

} // namespace tn
