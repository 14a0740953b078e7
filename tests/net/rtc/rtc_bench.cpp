// Prints figures of the peer connection layer on loopback: time to an open channel (first link of a
// process with and without preload(), and the links after it), one-way latency of 968-byte frames
// at 50/s, CPU and threads per link. Not a test: run it inside a private network namespace, e.g.
// unshare --net sh -c 'ip link set lo up && ./rtc_bench'.
// Arguments: [seconds of traffic, default 10] [concurrent links for the CPU figure, default 4]
// [rounds of the open figures, default 1]

#include "rtc_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>

using namespace tn::net;
using namespace tn::net::test;
using Clock = std::chrono::steady_clock;

namespace {

int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKb()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

struct Pair {
    Harness h;
    Side a, b;
    LinkOptions opt;
};

bool open(Pair& p)
{
    wire(p.h, p.a, p.b, p.opt);
    return p.h.pump([&] { return p.a.opens == 1 && p.b.opens == 1; });
}

binary stamped(uint32_t index, uint8_t side)
{
    binary f = frame(index, side);
    const int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(f.data() + 4, &now, sizeof now);
    return f;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Time to an open channel for the first link of a fresh process and for the 5 after it. The
// first link of a process pays for loading the plugins and making the DTLS certificate unless
// preload() did that before.
enum class Start { Cold, Preloaded, PreloadRunning };

int openFigures(Start start)
{
    const char* name = start == Start::Cold ? "no preload"
        : start == Start::Preloaded         ? "preload() 1 s before"
                                            : "preload() just called";
    const auto t0 = Clock::now();
    if (start != Start::Cold)
        preload();
    if (start == Start::Preloaded) {
        const double prepared = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
        std::printf("  (preload took %.0f ms)\n", prepared);
    }
    std::vector<double> openMs;
    for (int i = 0; i < 6; ++i) {
        Pair p;
        const auto begin = Clock::now();
        if (!open(p)) {
            std::fprintf(stderr, "link %d did not open\n", i);
            return 1;
        }
        openMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        release(p.a);
        release(p.b);
        p.h.pump([] { return true; }, std::chrono::milliseconds(0));
    }
    std::vector<double> later(openMs.begin() + 1, openMs.end());
    std::printf("open, %s: first link %.0f ms, next 5 median %.0f ms (max %.0f ms)\n", name, openMs[0],
                percentile(later, 0.5), *std::max_element(later.begin(), later.end()));
    return 0;
}

// Each start gets a process of its own. Forked before this process starts the link thread or any
// other, so the child begins as fresh as a new process.
bool openFiguresInChild(Start start)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        std::exit(openFigures(start));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int links = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;

    for (int run = 0; run < runs; ++run)
        for (Start start : {Start::Cold, Start::Preloaded, Start::PreloadRunning})
            if (!openFiguresInChild(start))
                return 1;

    const int threadsAtStart = threadCount();
    // Latency and cost with several links carrying 50 frames/s each way.
    const long rssBefore = rssKb();
    std::vector<std::unique_ptr<Pair>> pairs;
    std::mutex latencyMutex;
    std::vector<double> latencyUs;
    for (int i = 0; i < links; ++i) {
        auto p = std::make_unique<Pair>();
        if (!open(*p)) {
            std::fprintf(stderr, "concurrent link %d did not open\n", i);
            return 1;
        }
        for (auto* ch : {p->a.channel.get(), p->b.channel.get()})
            ch->onMessage([&latencyMutex, &latencyUs](message_variant m) {
                const auto now = Clock::now().time_since_epoch().count();
                const auto* bin = std::get_if<binary>(&m);
                if (!bin || bin->size() != kFrameSize)
                    return;
                int64_t sent;
                std::memcpy(&sent, bin->data() + 4, sizeof sent);
                std::lock_guard lock(latencyMutex);
                latencyUs.push_back(static_cast<double>(now - sent) / 1000.0);
            });
        pairs.push_back(std::move(p));
    }
    const int threadsOpen = threadCount();
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    uint32_t sent = 0;
    for (auto next = Clock::now(); next < wall0 + std::chrono::seconds(seconds);
         next += std::chrono::milliseconds(20)) {
        std::this_thread::sleep_until(next);
        for (auto& p : pairs) {
            p->a.channel->send(stamped(sent, 1));
            p->b.channel->send(stamped(sent, 2));
        }
        ++sent;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t got;
    std::vector<double> lat;
    {
        std::lock_guard lock(latencyMutex);
        got = latencyUs.size();
        lat = latencyUs;
    }
    const double expected = static_cast<double>(sent) * 2.0 * links;
    std::printf("latency (968-byte frames, 50/s each way, %d links, %d s): median %.0f us, p99 %.0f us, "
                "received %zu of %.0f\n",
                links, seconds, percentile(lat, 0.5), percentile(lat, 0.99), got, expected);
    // Threads: everything above the bare process.
    std::printf("cost: %.1f%% of one core per link (%.1f%% per connection end), %.1f threads per link "
                "(%d in the process, %d before any link), %.1f MB resident per link; sender included\n",
                100.0 * cpu / wall / links, 100.0 * cpu / wall / links / 2,
                static_cast<double>(threadsOpen - threadsAtStart) / links, threadsOpen, threadsAtStart,
                static_cast<double>(rssKb() - rssBefore) / 1024.0 / links);
    for (auto& p : pairs) {
        release(p->a);
        release(p->b);
        p->h.pump([] { return true; }, std::chrono::milliseconds(0));
    }
    return 0;
}
