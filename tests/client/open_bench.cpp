// Figures, not a test: how long a guest waits from its admission ("welcome") to
// an open voice channel, for the first link of its process and for later ones.
// The host is the real program in a process of its own, against the real room
// server. Run it inside a network namespace with only loopback up:
//   unshare --net sh -c 'ip link set lo up && build/tests/client/open_bench [LINKS] [--idle-first]'
// --idle-first: the process holds a client for two seconds before the first
// guest connects, as the window does while its user types the code.

#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls often: the figure is in milliseconds and polling must not blur it.
template <typename Predicate> bool pollUntil(tn::Client& client, Predicate predicate, std::chrono::seconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (predicate(client.poll()))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    int links = 6;
    bool idleFirst = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--idle-first")
            idleFirst = true;
        else
            links = std::max(1, std::atoi(argv[i]));
    }
    std::optional<tn::Client> idle;
    if (idleFirst)
        idle.emplace();
    tn::test::TempHome home;
    tn::test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    const std::string code = "13579-24680";
    ::setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    tn::test::RoomServerProcess host(
        TALVONESKU_PATH,
        {"--headless", "--host", "--name", "Host", "--code", code, "--seconds", "600", "--server", url});
    if (!server.lineStartingWith("create ")) {
        std::fprintf(stderr, "open_bench: the host never created its room\n");
        return 1;
    }
    // The host's own start-up is not part of the figure.
    std::this_thread::sleep_for(std::chrono::seconds(idleFirst ? 2 : 1));

    std::vector<double> later;
    for (int i = 0; i < links; ++i) {
        tn::Client guest;
        const auto connected = Clock::now();
        guest.connect(url, "Guest", code, false, "");
        if (!pollUntil(
                guest, [](const tn::ClientStatus& s) { return s.inRoom; }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "open_bench: guest %d was not admitted\n", i + 1);
            return 1;
        }
        const auto admitted = Clock::now();
        const double toWelcome = std::chrono::duration<double, std::milli>(admitted - connected).count();
        if (!pollUntil(
                guest, [](const tn::ClientStatus& s) { return s.status == "Voice connected"; },
                std::chrono::seconds(20))) {
            std::fprintf(stderr, "open_bench: guest %d never got an open voice channel\n", i + 1);
            return 1;
        }
        const double toOpen = millisSince(admitted);
        std::printf("link %d%s: connect -> welcome %.1f ms, welcome -> open voice channel %.1f ms\n", i + 1,
                    i == 0 ? (idleFirst ? " (first of this process, after 2 s idle)" : " (first of this process)") : "",
                    toWelcome, toOpen);
        if (i > 0)
            later.push_back(toOpen);
        guest.disconnect();
    }
    if (!later.empty()) {
        std::sort(later.begin(), later.end());
        std::printf("later links: median %.1f ms, worst %.1f ms\n", later[later.size() / 2], later.back());
    }
    host.signal(SIGTERM);
    host.wait();
    return 0;
}
