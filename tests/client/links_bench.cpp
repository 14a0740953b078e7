// What forwarding voice costs the host: each member runs as its own process on
// loopback, through the room-server process, every guest talking at 50 frames
// a second. Prints CPU (user + system, % of one core) and resident memory of the
// host and of one guest for rooms of 1, 3 and 7 guests. Figures, not a test.
//
//   unshare --net sh -c 'ip link set lo up && build/tests/client/links_bench'

#include "engine_probe.h"
#include "process_usage.h"
#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using tn::Client;
using tn::ClientStatus;

const std::string kRoomCode = "55555-66666";
const std::string kHostKey = std::string(64, 'c');
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 10s;

// CPU and memory of this process over one window, with the packet counters it moved.
std::string measure(Client& client, const char* who)
{
    const tn::test::UsageWindow u = tn::test::measureUsage(client, kWindow);
    char text[256];
    std::snprintf(text, sizeof text, "%s cpu=%.1f%% rss=%.1fMB received/s=%.0f sent/s=%.0f", who, u.cpuPercent,
                  u.rssMiB, u.perSecond(&ClientStatus::voicePacketsReceived),
                  u.perSecond(&ClientStatus::voicePacketsSent));
    return text;
}

int runHost(const std::string& url, size_t guests)
{
    Client host;
    host.connect(url, "Host", kRoomCode, true, kHostKey);
    if (!tn::test::waitFor(
             host, [](auto& s) { return s.inRoom; }, 30s)
             .inRoom)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!tn::test::eventually([&] { return tn::test::openLinks(host) == guests; }, 120s))
        return 1;
    std::this_thread::sleep_for(kWarmUp); // every guest is talking by now
    std::printf("result %s\n", measure(host, "host").c_str());
    std::fflush(stdout);
    return 0;
}

// Talks at 50 frames a second until killed; the first guest also measures itself.
int runGuest(const std::string& url, bool report)
{
    Client guest;
    guest.connect(url, "Guest", kRoomCode, false, "");
    if (tn::test::waitFor(
            guest, [](auto& s) { return s.status == "Voice connected"; }, 120s)
            .status
        != "Voice connected")
        return 1;
    std::thread talker([&guest] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0;; ++i) {
            tn::test::onWorker(guest, [samples = tn::test::samplePattern(i)](tn::Engine& e) {
                e.sendOwnFrame(samples);
                return true;
            });
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    talker.detach();
    if (report) {
        std::this_thread::sleep_for(kWarmUp);
        std::printf("result %s\n", measure(guest, "guest").c_str());
        std::fflush(stdout);
    }
    for (;;)
        std::this_thread::sleep_for(1s);
}

int runRoom(const std::string& self, size_t guests)
{
    tn::test::RoomServerProcess server(ROOM_SERVER_EXE, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    tn::test::RoomServerProcess host(self, {"--host", url, std::to_string(guests)});
    if (host.lineStartingWith("ready") != "ready") {
        std::fprintf(stderr, "host did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<tn::test::RoomServerProcess>> members;
    for (size_t i = 0; i < guests; ++i)
        members.push_back(std::make_unique<tn::test::RoomServerProcess>(
            self, std::vector<std::string>{"--guest", url, i == 0 ? "report" : ""}));
    const auto hostResult = host.lineStartingWith("result ");
    const auto guestResult = members.front()->lineStartingWith("result ");
    if (!hostResult || !guestResult) {
        std::fprintf(stderr, "no figures for %zu guests\n", guests);
        return 1;
    }
    std::printf("%zu guest(s) talking: %s | %s\n", guests, hostResult->substr(7).c_str(),
                guestResult->substr(7).c_str());
    std::fflush(stdout);
    return 0; // the members are killed as their handles go
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--host") == 0)
        return runHost(argv[2], std::stoul(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--guest") == 0)
        return runGuest(argv[2], std::strcmp(argv[3], "report") == 0);

    tn::test::TempHome home;
    const std::string self = "/proc/self/exe";
    std::printf("each member is its own process; cpu is user+system as %% of one core over %lld s\n",
                static_cast<long long>(kWindow.count()));
    int failed = 0;
    for (size_t guests : {1, 3, 7})
        failed |= runRoom(self, guests);
    return failed;
}
