// Prints what voice frames do on a bad path: random loss, breaks of the path, and one-way delay
// with jitter. One sender makes a 968-byte frame every 20 ms and, as the engine does, drops a frame
// while its channel holds more than 4839 bytes not yet on the wire; the frames cross the test
// relay of rtc_wire.h to the receiver. Not a test: run it inside a private network namespace, e.g.
//   unshare --net sh -c 'ip link set lo up && ./rtc_net_bench'
// Arguments: [rounds of each break, default 3] [seconds of each loss run, default 20]

#include "rtc_harness.h"
#include "rtc_wire.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

using namespace tn::net;
using namespace tn::net::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxUnsent = 4839;
constexpr auto kFrame = 20ms;

struct Arrival {
    uint32_t index;
    Clock::time_point at;
};

// One link through the relay; the offerer talks.
struct Path {
    Harness h;
    Side a, b;
    Wire wire;
    std::vector<Clock::time_point> made; // when each frame was made, by index
    std::vector<Arrival> arrivals;       // guarded by h.m
    size_t held = 0;                     // frames the drop rule kept back

    bool open(std::chrono::milliseconds delay, std::chrono::milliseconds jitter)
    {
        wire.setDelay(delay, jitter);
        LinkOptions opt;
        opt.candidate = [this](bool fromOfferer, const Candidate& c) { return wire.rewrite(fromOfferer, c); };
        test::wire(h, a, b, opt);
        if (!h.pump([&] { return a.opens == 1 && b.opens == 1; }, 30s))
            return false;
        b.onFrame = [this] {
            const auto now = Clock::now();
            std::lock_guard lock(h.m);
            uint32_t index;
            std::memcpy(&index, b.received.back().data(), sizeof index);
            arrivals.push_back({index, now});
            b.received.clear();
        };
        return true;
    }

    // Talks for `length`, calling `shape(elapsed)` before each frame.
    void talk(std::chrono::milliseconds length, const std::function<void(std::chrono::milliseconds)>& shape)
    {
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < length) {
            shape(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
            const auto index = static_cast<uint32_t>(made.size());
            made.push_back(Clock::now());
            if (a.channel->bufferedAmount() > kMaxUnsent)
                ++held;
            else
                a.channel->send(frame(index, 1));
            next += kFrame;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(500ms); // for the last frames on their way
    }

    std::vector<Arrival> seen()
    {
        std::lock_guard lock(h.m);
        return arrivals;
    }

    ~Path()
    {
        wire.setFilter(nullptr);
        release(a);
        release(b);
        h.pump([] { return true; }, 0ms);
    }
};

struct Shape {
    const char* name;
    std::chrono::milliseconds delay, jitter;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void lossRun(const Shape& shape, int percent, std::chrono::seconds length)
{
    Path p;
    if (!p.open(shape.delay, shape.jitter)) {
        std::printf("%-10s loss %2d%%: the link did not open\n", shape.name, percent);
        return;
    }
    auto rng = std::make_shared<std::mt19937>(percent * 7919u);
    p.wire.setFilter([rng, percent](Toward, Datagram d) {
        if (std::uniform_int_distribution<int>(0, 99)(*rng) < percent)
            return std::vector<Datagram>{};
        return std::vector<Datagram>{std::move(d)};
    });
    p.talk(length, [](auto) {});
    const auto seen = p.seen();
    std::vector<bool> got(p.made.size());
    size_t distinct = 0;
    for (const auto& s : seen)
        if (s.index < got.size() && !got[s.index]) {
            got[s.index] = true;
            ++distinct;
        }
    // The longest time without a new frame, from the first frame made to the last.
    Clock::duration longest{};
    auto last = p.made.front();
    for (const auto& s : seen) {
        longest = std::max(longest, s.at - last);
        last = std::max(last, s.at);
    }
    longest = std::max(longest, p.made.back() - last);
    std::printf("%-10s loss %2d%%: %5.1f%% of %zu frames arrive, longest silence %6.0f ms, held by the drop rule %zu\n",
                shape.name, percent, 100.0 * static_cast<double>(distinct) / static_cast<double>(p.made.size()),
                p.made.size(), ms(longest), p.held);
}

void breakRun(const Shape& shape, std::chrono::seconds length, int rounds)
{
    double worst = 0;
    size_t worstStale = 0;
    int recovered = 0;
    std::string each;
    for (int round = 0; round < rounds; ++round) {
        Path p;
        if (!p.open(shape.delay, shape.jitter)) {
            each += " (no link)";
            continue;
        }
        auto broken = std::make_shared<std::atomic<bool>>(false);
        p.wire.setFilter([broken](Toward, Datagram d) {
            return *broken ? std::vector<Datagram>{} : std::vector<Datagram>{std::move(d)};
        });
        Clock::time_point from{}, to{};
        const auto before = 2s;
        p.talk(before + length + 3s, [&](std::chrono::milliseconds t) {
            if (!*broken && t >= before && from == Clock::time_point{}) {
                from = Clock::now();
                *broken = true;
            } else if (*broken && t >= before + length) {
                to = Clock::now();
                *broken = false;
            }
        });
        const auto seen = p.seen();
        // Fresh: made after the path returned. Stale: made during the break, arriving after it.
        std::optional<Clock::time_point> firstFresh;
        size_t stale = 0;
        for (const auto& s : seen) {
            const auto made = p.made.at(s.index);
            if (made >= to && !firstFresh)
                firstFresh = s.at;
            if (made >= from && made < to && s.at >= to)
                ++stale;
        }
        if (!firstFresh) {
            each += " never";
            worst = 1e9;
            continue;
        }
        ++recovered;
        const double back = ms(*firstFresh - to);
        worst = std::max(worst, back);
        worstStale = std::max(worstStale, stale);
        char text[64];
        std::snprintf(text, sizeof text, " %.0f ms (%zu stale)", back, stale);
        each += text;
    }
    std::printf("%-10s break %2llds: fresh voice back after the path returns:%s; worst %.0f ms, at most %zu stale\n",
                shape.name, static_cast<long long>(length.count()), each.c_str(), worst, worstStale);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto lossSeconds = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    preload();
    for (const Shape& shape : {Shape{"loopback", 0ms, 0ms}, Shape{"50+-10 ms", 50ms, 10ms}}) {
        for (int percent : {2, 10, 30})
            lossRun(shape, percent, lossSeconds);
        for (auto length : {1s, 5s, 20s})
            breakRun(shape, length, rounds);
    }
    return 0;
}
