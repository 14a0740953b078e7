// Voice across a bad path: the test relay of rtc_wire.h loses, delays and breaks what crosses the
// link while the offerer talks as the engine does (a frame every 20 ms, dropped while the channel
// holds more than 4839 bytes not yet on the wire). What must hold on a busy machine, not figures.

#include "rtc_harness.h"
#include "rtc_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace tn::net::test {
namespace {

using Clock = std::chrono::steady_clock;
using State = PeerConnection::State;

constexpr size_t kMaxUnsent = 4839;

struct Arrival {
    uint32_t index;
    Clock::time_point at;
};

class BadPath : public ::testing::Test {
protected:
    void open(std::chrono::milliseconds delay = {}, std::chrono::milliseconds jitter = {})
    {
        relay.setDelay(delay, jitter);
        opt.candidate = [this](bool fromOfferer, const Candidate& c) { return relay.rewrite(fromOfferer, c); };
        wire(h, a, b, opt);
        ASSERT_TRUE(h.pump([&] { return a.opens == 1 && b.opens == 1; }, 60s)) << "the link did not open";
        b.onFrame = [this] {
            const auto now = Clock::now();
            std::lock_guard lock(h.m);
            uint32_t index;
            std::memcpy(&index, b.received.back().data(), sizeof index);
            arrivals.push_back({index, now});
            b.received.clear();
        };
    }

    void TearDown() override
    {
        stopTalking();
        relay.setFilter(nullptr);
        release(a);
        release(b);
        h.pump([] { return true; }, 0ms);
    }

    // Drops each datagram, both ways, with this chance; `broken` drops them all.
    void shape(int lossPercent)
    {
        relay.setFilter([this, lossPercent, rng = std::mt19937(lossPercent)](Toward, Datagram d) mutable {
            if (broken || std::uniform_int_distribution<int>(0, 99)(rng) < lossPercent)
                return std::vector<Datagram>{};
            return std::vector<Datagram>{std::move(d)};
        });
    }

    void startTalking()
    {
        talking = true;
        talker = std::thread([this] {
            auto next = Clock::now();
            int heldInARow = 0;
            while (talking) {
                const auto made = Clock::now();
                bool held;
                {
                    std::lock_guard lock(h.m);
                    const auto index = static_cast<uint32_t>(madeAt.size());
                    madeAt.push_back(made);
                    held = a.channel->bufferedAmount() > kMaxUnsent;
                    if (!held)
                        a.channel->send(frame(index, 1));
                    heldInARow = held ? heldInARow + 1 : 0;
                    longestHeld = std::max(longestHeld, heldInARow);
                    heldFrames += held;
                }
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
    }

    void stopTalking()
    {
        talking = false;
        if (talker.joinable())
            talker.join();
    }

    size_t made()
    {
        std::lock_guard lock(h.m);
        return madeAt.size();
    }

    void talkFor(std::chrono::milliseconds length)
    {
        const auto until = Clock::now() + length;
        h.pump([&] { return Clock::now() >= until; }, length);
    }

    size_t distinctArrivals()
    {
        std::lock_guard lock(h.m);
        std::vector<uint32_t> seen;
        for (const auto& s : arrivals)
            seen.push_back(s.index);
        std::sort(seen.begin(), seen.end());
        return static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    }

    Harness h;
    Side a, b;
    LinkOptions opt;
    Wire relay;
    std::atomic<bool> broken{false};
    std::atomic<bool> talking{false};
    std::thread talker;
    // Guarded by h.m.
    std::vector<Clock::time_point> madeAt;
    std::vector<Arrival> arrivals;
    int longestHeld = 0;
    size_t heldFrames = 0;
};

struct LossCase {
    const char* name;
    int percent;
    std::chrono::milliseconds delay;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class BadPathLoss : public BadPath, public ::testing::WithParamInterface<LossCase> { };

// A lost packet used to stop the sender: the bytes behind it waited for their acknowledgement and
// counted as held, so the drop rule took every frame until the retransmission timer ran out.
TEST_P(BadPathLoss, FramesKeepArrivingAndTheSenderNeverStopsForLong)
{
    const LossCase c = GetParam();
    open(c.delay, c.delay / 5);
    shape(c.percent);
    startTalking();
    talkFor(6s);
    stopTalking();
    talkFor(c.delay * 2 + 500ms);
    const size_t total = made();
    const size_t arrived = distinctArrivals();
    std::lock_guard lock(h.m);
    std::cout << "[ figures  ] " << arrived << " of " << total << " frames arrived, " << heldFrames
              << " held by the drop rule, at most " << longestHeld << " in a row" << std::endl;
    // Loose bounds, for a busy machine: the sender held back some, but never for a second.
    EXPECT_LT(longestHeld, 50);
    EXPECT_LT(heldFrames, total / 4);
    EXPECT_GT(arrived, total * static_cast<size_t>(100 - c.percent) / 100 / 2);
}

INSTANTIATE_TEST_SUITE_P(Rtc, BadPathLoss,
                         ::testing::Values(LossCase{"TenPercent", 10, 0ms}, LossCase{"ThirtyPercent", 30, 0ms},
                                           LossCase{"TenPercentDelayed", 10, 50ms}),
                         [](const auto& test) { return std::string(test.param.name); });

// Sent but unacknowledged bytes are not held: with the path broken, what the congestion window
// lets out has left, and only what comes after it waits.
TEST_F(BadPath, OnlyWhatTheWindowHoldsBackCountsAsUnsent)
{
    open();
    shape(0);
    broken = true;
    ASSERT_TRUE(a.channel->send(frame(0, 1)));
    // It leaves at once, or at SCTP's next turn when another thread had the association.
    ASSERT_TRUE(h.pump([&] { return a.channel->bufferedAmount() == 0; }, 5s)) << "a frame that left counts as unsent";
    // Past the window, the frames wait, and the count says so.
    uint32_t sent = 1;
    while (a.channel->bufferedAmount() == 0 && sent < 1000)
        ASSERT_TRUE(a.channel->send(frame(sent++, 1)));
    EXPECT_LT(sent, 1000u) << "nothing ever waited";
    // Each frame given waits whole, until the retransmission timer lets some out.
    for (int i = 0; i < 3; ++i) {
        const size_t before = a.channel->bufferedAmount();
        EXPECT_EQ(before % kFrameSize, 0u);
        ASSERT_TRUE(a.channel->send(frame(sent++, 1)));
        const size_t after = a.channel->bufferedAmount();
        EXPECT_TRUE(after == before + kFrameSize || after < before) << before << " then " << after;
    }
}

// After a break longer than the retransmission timer's first steps, the link takes up at once: the
// frames made after the path came back arrive soon, behind at most the few the drop rule held, and
// the frames lost in the break are not sent again.
TEST_F(BadPath, AfterABreakFreshFramesComeSoonAndNotAfterAFloodOfOldOnes)
{
    open();
    shape(0);
    startTalking();
    talkFor(1s);
    broken = true;
    const auto brokenAt = Clock::now();
    talkFor(4s);
    size_t backAtIndex;
    Clock::time_point backAt;
    {
        std::lock_guard lock(h.m);
        broken = false;
        backAt = Clock::now();
        backAtIndex = madeAt.size();
    }
    ASSERT_TRUE(h.pump(
        [&] {
            return std::any_of(arrivals.begin(), arrivals.end(),
                               [&](const Arrival& s) { return s.index >= backAtIndex; });
        },
        20s))
        << "no fresh frame after the break";
    stopTalking();
    std::lock_guard lock(h.m);
    Clock::time_point freshAt = Clock::time_point::max();
    size_t stale = 0;
    for (const auto& s : arrivals) {
        if (s.index >= backAtIndex)
            freshAt = std::min(freshAt, s.at);
        else if (madeAt.at(s.index) >= brokenAt && s.at >= backAt)
            ++stale;
    }
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(freshAt - backAt);
    std::cout << "[ figures  ] fresh voice " << back.count() << " ms after the path returned, behind " << stale
              << " frames of the break" << std::endl;
    // Without tuning the timer had backed off to seconds by now.
    EXPECT_LT(back, 2500ms);
    EXPECT_LE(stale, 6u);
}

TEST_F(BadPath, APathThatStaysBrokenFailsOnBothSidesAndClosesTheChannels)
{
    opt.config.failureTimeout = 2s;
    open();
    shape(0);
    broken = true;
    const auto start = Clock::now();
    ASSERT_TRUE(h.pump([&] { return a.reached(State::Failed) && b.reached(State::Failed); }, 60s))
        << "offerer " << static_cast<int>(a.pc->state()) << ", answerer " << static_cast<int>(b.pc->state());
    EXPECT_GE(Clock::now() - start, opt.config.failureTimeout);
    ASSERT_TRUE(h.pump([&] { return a.closes == 1 && b.closes == 1; }, 10s));
    EXPECT_FALSE(a.channel->isOpen());
    EXPECT_FALSE(a.channel->send(frame(0, 1)));
}

// The failure time counts silence from the peer, not a quiet user: heartbeats keep an idle link
// heard, and a break shorter than the failure time leaves the link as it was.
TEST_F(BadPath, AQuietLinkAndAShortBreakLeaveTheLinkUp)
{
    opt.config.failureTimeout = 4s;
    open();
    shape(0);
    talkFor(7s);
    broken = true;
    talkFor(2s);
    broken = false;
    startTalking();
    ASSERT_TRUE(h.pump([&] { return !arrivals.empty(); }, 20s)) << "no frame after the break";
    stopTalking();
    std::lock_guard lock(h.m);
    EXPECT_FALSE(a.reached(State::Failed));
    EXPECT_FALSE(b.reached(State::Failed));
    EXPECT_EQ(a.closes + b.closes, 0);
}

} // namespace
} // namespace tn::net::test
