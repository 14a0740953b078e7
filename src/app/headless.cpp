#include "headless.h"

#include "command_line.h"
#include "settings.h"
#include "tn/client.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tn {

size_t LineTracker::firstUnwritten(const ClientStatus& status)
{
    const uint64_t listed = status.lines.size();
    const uint64_t firstListed = status.linesAdded > listed ? status.linesAdded - listed : 0;
    // Lines trimmed before this poll could see them are gone: start at the front.
    const uint64_t first = written > firstListed ? std::min(written - firstListed, listed) : 0;
    written = std::max(written, status.linesAdded);
    return static_cast<size_t>(first);
}

int runHeadless(Client& client, const Settings& settings, const Options& options, std::FILE* out)
{
    const std::string code = settings.joinCode[0] != '\0' ? std::string(settings.joinCode) : settings.code;
    client.connect(settings.server, settings.name, code, options.optHost, settings.hostKey);
    client.setTalking(options.optOpenMic);

    const auto start = std::chrono::steady_clock::now();
    const auto length = std::chrono::nanoseconds(int64_t{options.optSeconds} * 1'000'000'000);
    LineTracker tracker;
    while (std::chrono::steady_clock::now() - start < length) {
        const ClientStatus status = client.poll();
        for (size_t i = tracker.firstUnwritten(status); i < status.lines.size(); ++i)
            std::fprintf(out, "%s\n", status.lines[i].c_str());
        std::fflush(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const ClientStatus last = client.poll();
    std::fprintf(out, "Voice packets sent=%llu received=%llu\n",
                 static_cast<unsigned long long>(last.voicePacketsSent),
                 static_cast<unsigned long long>(last.voicePacketsReceived));
    std::fflush(out);
    return 0;
}

} // namespace tn
