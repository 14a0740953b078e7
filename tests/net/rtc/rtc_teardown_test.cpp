// Connections destroyed from every kind of thread and in every state: no crash, no hang, no leak
// (under the sanitizers), and no callback into a user after the destructor returned.

#include "net/rtc/loop.h"
#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

namespace tn::net::test {
namespace {

using State = PeerConnection::State;
using Clock = std::chrono::steady_clock;

// Process-wide: callbacks that began after their connection's destructor had returned, and the
// longest destructor seen.
std::atomic<int> lateCalls{0};
std::atomic<int64_t> longestDestructorUs{0};

void recordDestructor(Clock::duration d)
{
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    int64_t seen = longestDestructorUs.load();
    while (us > seen && !longestDestructorUs.compare_exchange_weak(seen, us)) { }
}

// Every callback of a side starts by checking it: a side is gone once its destructor returned.
struct Probe {
    std::array<std::atomic<bool>, 2> gone{};
    void check(int side) const
    {
        if (gone[side])
            ++lateCalls;
    }
};

// Where the link is destroyed. Unless named otherwise, from inside a callback of side 0 or 1.
enum class Stage {
    Manual,            // by the test itself
    Fresh,             // test thread, before any channel
    AfterChannel,      // test thread, the offer in flight
    InOffer,           // the offerer's onLocalDescription
    InAnswer,          // the answerer's onLocalDescription
    InCandidate,       // the offerer's first onLocalCandidate
    Connected,         // test thread, both channels open
    InStateChange,     // onStateChange(Connected), on the library's loop thread
    InDataChannel,     // the answerer's onDataChannel
    InOpen,            // a channel's onOpen
    InMessage,         // the first onMessage of either side
    EachSideInMessage, // each side drops itself in its own first onMessage (or onClosed), often both at once
    InFailed,          // onStateChange(Failed): the answer's fingerprint is forged
    AfterClose,        // test thread, after close() on both
    CloseInCallback,   // close() inside onOpen, then destroyed from an engine task
    FromEngineTask,    // a task of the engine thread (the test thread pumping), asked for by onOpen
};

const char* name(Stage s)
{
    static const char* names[]
        = {"Manual",    "Fresh",         "AfterChannel",    "InOffer",       "InAnswer",  "InCandidate",
           "Connected", "InStateChange", "InDataChannel",   "InOpen",        "InMessage", "EachSideInMessage",
           "InFailed",  "AfterClose",    "CloseInCallback", "FromEngineTask"};
    return names[static_cast<int>(s)];
}

// Two connections in this process, signalled the way the engine does it: callbacks post tasks
// to the engine thread (here the test thread, pumping h), which calls the other side.
struct Link {
    explicit Link(Stage s) : stage(s) { }

    const Stage stage;
    bool attachFirst = true;  // side 0's channel gets its callbacks as soon as it is created
    bool attachSecond = true; // side 1's channel gets its callbacks as soon as it is announced
    Harness h;
    const std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::atomic<int> opens{0}, dropped{0};
    std::atomic<bool> triggered{false};

    std::shared_ptr<PeerConnection> peer(int side)
    {
        std::lock_guard lock(m_);
        return pc_[side];
    }
    std::shared_ptr<DataChannel> channel(int side)
    {
        std::lock_guard lock(m_);
        return ch_[side];
    }
    void setPeer(int side, std::shared_ptr<PeerConnection> p)
    {
        std::lock_guard lock(m_);
        pc_[side] = std::move(p);
    }
    // Adopts a channel unless the side is gone already.
    bool setChannel(int side, std::shared_ptr<DataChannel> c)
    {
        std::lock_guard lock(m_);
        if (!pc_[side])
            return false;
        ch_[side] = std::move(c);
        return true;
    }

    // Lets go of one side; whoever holds the last reference runs the destructor.
    void drop(int side)
    {
        std::shared_ptr<PeerConnection> p;
        std::shared_ptr<DataChannel> c;
        {
            std::lock_guard lock(m_);
            p = std::move(pc_[side]);
            c = std::move(ch_[side]);
        }
        const bool had = p != nullptr;
        c.reset();
        p.reset();
        if (had)
            signal([&] { ++dropped; });
    }

    // Both sides, once, whichever thread asks first.
    void destroy(int first)
    {
        if (triggered.exchange(true))
            return;
        drop(first);
        drop(1 - first);
    }

    bool done() const { return dropped == 2; }

    template <typename F> void signal(F&& change)
    {
        {
            std::lock_guard lock(h.m);
            change();
        }
        h.notify();
    }

private:
    std::mutex m_;
    std::array<std::shared_ptr<PeerConnection>, 2> pc_;
    std::array<std::shared_ptr<DataChannel>, 2> ch_;
};

void attach(const std::shared_ptr<Link>& link, int side, const std::shared_ptr<DataChannel>& ch)
{
    std::weak_ptr<Link> weak = link;
    auto probe = link->probe;
    ch->onOpen([weak, probe, side] {
        probe->check(side);
        auto l = weak.lock();
        if (!l)
            return;
        l->signal([&] { ++l->opens; });
        switch (l->stage) {
        case Stage::InOpen:
            l->destroy(side);
            break;
        case Stage::InMessage:
        case Stage::EachSideInMessage:
            if (auto c = l->channel(side))
                c->send(std::string("hello"));
            break;
        case Stage::CloseInCallback:
            if (side != 0)
                break;
            if (auto p = l->peer(0))
                p->close();
            l->h.post([weak] {
                if (auto l2 = weak.lock())
                    l2->destroy(0);
            });
            break;
        case Stage::FromEngineTask:
            l->h.post([weak, side] {
                if (auto l2 = weak.lock())
                    l2->destroy(side);
            });
            break;
        default:
            break;
        }
    });
    ch->onMessage([weak, probe, side](message_variant) {
        probe->check(side);
        auto l = weak.lock();
        if (!l)
            return;
        if (l->stage == Stage::InMessage)
            l->destroy(side);
        if (l->stage == Stage::EachSideInMessage)
            l->drop(side);
    });
    ch->onClosed([weak, probe, side] {
        probe->check(side);
        // A message sent just before its channel closed can be overtaken by the close.
        if (auto l = weak.lock(); l && l->stage == Stage::EachSideInMessage)
            l->drop(side);
    });
}

void wireSide(const std::shared_ptr<Link>& link, int side)
{
    std::weak_ptr<Link> weak = link;
    auto probe = link->probe;
    auto pc = link->peer(side);
    const int other = 1 - side;
    pc->onLocalDescription([weak, probe, side, other](Description d) {
        probe->check(side);
        auto l = weak.lock();
        if (!l)
            return;
        if (l->stage == Stage::InFailed && side == 1)
            d = Description(tamperFingerprint(d.generateSdp()), d.typeString());
        l->h.post([weak, other, d] {
            auto l2 = weak.lock();
            if (auto p = l2 ? l2->peer(other) : nullptr)
                try {
                    p->setRemoteDescription(d);
                } catch (const std::exception&) {
                    // The other side may be closed already.
                }
        });
        if ((l->stage == Stage::InOffer && side == 0) || (l->stage == Stage::InAnswer && side == 1))
            l->destroy(side);
    });
    pc->onLocalCandidate([weak, probe, side, other](Candidate c) {
        probe->check(side);
        auto l = weak.lock();
        if (!l)
            return;
        l->h.post([weak, other, c] {
            auto l2 = weak.lock();
            if (auto p = l2 ? l2->peer(other) : nullptr)
                p->addRemoteCandidate(c);
        });
        if (l->stage == Stage::InCandidate && side == 0)
            l->destroy(side);
    });
    pc->onStateChange([weak, probe, side](State s) {
        probe->check(side);
        auto l = weak.lock();
        if (!l)
            return;
        if (l->stage == Stage::InStateChange && s == State::Connected && side == 0)
            l->destroy(side);
        if (l->stage == Stage::InFailed && s == State::Failed)
            l->destroy(side);
        l->h.notify();
    });
    if (side == 1)
        pc->onDataChannel([weak, probe](std::shared_ptr<DataChannel> ch) {
            probe->check(1);
            auto l = weak.lock();
            if (!l || !l->setChannel(1, ch))
                return;
            if (l->attachSecond)
                attach(l, 1, ch);
            if (l->stage == Stage::InDataChannel)
                l->destroy(1);
        });
}

void start(const std::shared_ptr<Link>& link)
{
    for (int side : {0, 1}) {
        auto probe = link->probe;
        link->setPeer(side, std::shared_ptr<PeerConnection>(new PeerConnection, [probe, side](PeerConnection* p) {
                          const auto t0 = Clock::now();
                          delete p;
                          recordDestructor(Clock::now() - t0);
                          probe->gone[side] = true;
                      }));
        wireSide(link, side);
    }
    if (link->stage == Stage::Fresh)
        return;
    auto ch = link->peer(0)->createDataChannel("voice");
    link->setChannel(0, ch);
    if (link->attachFirst)
        attach(link, 0, ch);
}

// Runs one link through its stage on this thread; false if it was not destroyed in time.
bool runLink(Stage stage, int round)
{
    auto link = std::make_shared<Link>(stage);
    start(link);
    const int first = round % 2;
    bool ok = true;
    switch (stage) {
    case Stage::Fresh:
    case Stage::AfterChannel:
        link->destroy(first);
        break;
    case Stage::Connected:
    case Stage::AfterClose:
        ok = link->h.pump([&] { return link->opens == 2; });
        if (stage == Stage::AfterClose)
            for (int side : {0, 1})
                if (auto p = link->peer(side))
                    p->close();
        link->destroy(first);
        break;
    default:
        ok = link->h.pump([&] { return link->done(); });
        break;
    }
    if (!ok || !link->done()) {
        ADD_FAILURE() << "link " << name(stage) << " was not destroyed in time (opens " << link->opens << ")";
        link->destroy(first);
        link->drop(0);
        link->drop(1);
    }
    // Tasks still queued hold only weak references; run them out.
    link->h.pump([] { return true; }, 0ms);
    return ok;
}

// Waits until the library's loop thread has run what is queued on it now.
void drainWorker()
{
    std::promise<void> drained;
    detail::Loop::instance().post([&] { drained.set_value(); });
    drained.get_future().wait();
}

TEST(RtcTeardownStress, ManyLinksDestroyedFromEveryThreadInEveryState)
{
    constexpr Stage stages[]
        = {Stage::Fresh,       Stage::AfterChannel,    Stage::InOffer,           Stage::InAnswer,
           Stage::InCandidate, Stage::Connected,       Stage::InStateChange,     Stage::InDataChannel,
           Stage::InOpen,      Stage::InMessage,       Stage::EachSideInMessage, Stage::InFailed,
           Stage::AfterClose,  Stage::CloseInCallback, Stage::FromEngineTask};
    constexpr int kThreads = 4;
    constexpr int kCount = static_cast<int>(std::size(stages));
    const int lateBefore = lateCalls;
    longestDestructorUs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stages] {
            // Each thread starts elsewhere in the table, so that different stages overlap.
            for (int i = 0; i < kCount; ++i)
                runLink(stages[(i + t * 4) % kCount], t + i);
        });
    for (auto& t : threads)
        t.join();
    drainWorker();
    EXPECT_EQ(lateCalls - lateBefore, 0) << "callbacks ran after their connection was destroyed";
    std::cout << "longest destructor: " << longestDestructorUs << " us" << std::endl;
    RecordProperty("longest_destructor_us", std::to_string(longestDestructorUs.load()));
}

TEST(RtcTeardownFault, ClosedCallbackMayDropTheLastReference)
{
    // close() calls onStateChange(Closed) on this thread; the callback ends the connection's life
    // while close() is still running.
    for (const bool offering : {false, true}) {
        auto pc = std::make_shared<PeerConnection>();
        std::shared_ptr<DataChannel> ch;
        if (offering)
            ch = pc->createDataChannel("voice");
        bool closed = false;
        pc->onStateChange([&](State s) {
            if (s != State::Closed)
                return;
            closed = true;
            pc.reset();
        });
        PeerConnection* raw = pc.get();
        raw->close();
        EXPECT_TRUE(closed) << "offering " << offering;
        EXPECT_FALSE(pc);
    }
}

// A link whose channels have no callbacks until the test sets them: whatever happened before is
// then delivered at once, on the thread that sets them, inside the setter.
class HeldBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        link = std::make_shared<Link>(Stage::Manual);
        link->attachFirst = link->attachSecond = false;
        start(link);
        const auto bothOpen = [&] {
            auto first = link->channel(0), second = link->channel(1);
            return first && second && first->isOpen() && second->isOpen();
        };
        // Nothing signals the opening here: look again now and then.
        const auto deadline = Clock::now() + 30s;
        while (!bothOpen() && Clock::now() < deadline)
            link->h.pump(bothOpen, 20ms);
        ASSERT_TRUE(bothOpen());
    }

    void TearDown() override
    {
        link->drop(0);
        link->drop(1);
        link->h.pump([] { return true; }, 0ms);
    }

    std::shared_ptr<Link> link;
};

TEST_F(HeldBack, LateOpenMayDropTheLastChannel)
{
    auto ch = link->channel(0);
    link->peer(0)->close();
    link->drop(0); // the connection is gone; only `ch` holds the channel now
    bool ran = false;
    DataChannel* raw = ch.get();
    raw->onOpen([&] {
        ran = true;
        ch.reset();
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ch);
}

TEST_F(HeldBack, ClosedCallbackMayDropTheLastReference)
{
    // close() delivers onClosed to the open channel on this thread, and that callback ends the
    // connection's life while close() is still running.
    auto ch = link->channel(0);
    std::shared_ptr<PeerConnection> pc = link->peer(0);
    link->drop(0); // `pc` is the last reference now
    bool closed = false;
    ch->onClosed([&] {
        closed = true;
        pc.reset();
    });
    PeerConnection* raw = pc.get();
    raw->close();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(pc);
}

TEST_F(HeldBack, DestroyingFromACallbackWhileTheOtherAsksItsState)
{
    // Thread two is inside a callback of side 1 and asks side 0 for its state; meanwhile a
    // callback of side 0 destroys side 1, which waits for thread two's callback to end. Asking
    // for the state must not wait for side 0's callback in turn.
    auto first = link->peer(0);
    std::promise<void> inside, answered;
    auto answeredFuture = answered.get_future();
    std::thread two([&] {
        link->channel(1)->onOpen([&] {
            inside.set_value();
            std::this_thread::sleep_for(100ms); // lets the destructor start waiting for us
            (void)first->state();
            answered.set_value();
        });
    });
    std::thread one([&] {
        // close() calls onStateChange(Closed) on this thread, inside side 0's callback lock.
        first->onStateChange([&](State s) {
            if (s != State::Closed)
                return;
            inside.get_future().wait();
            link->drop(1); // the last reference: the destructor runs here
        });
        first->close();
    });
    if (answeredFuture.wait_for(20s) != std::future_status::ready) {
        std::cerr << "deadlock: state() waited for the destroying callback" << std::endl;
        std::_Exit(1);
    }
    one.join();
    two.join();
}

TEST_F(HeldBack, DestructorSilencesATeardownStillQueued)
{
    // Hold the loop thread, so that a teardown asked for inside a callback waits there.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    detail::Loop::instance().post([&entered, released] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();

    auto probe = link->probe;
    auto ch = link->channel(0);
    ch->onClosed([probe] { probe->check(0); });
    link->peer(0)->onStateChange([probe](State) { probe->check(0); });
    std::weak_ptr<Link> weak = link;
    bool closedInside = false;
    ch->onOpen([&] {
        if (auto p = link->peer(0))
            p->close(); // inside a callback: queued behind the held loop
        closedInside = true;
    });
    ASSERT_TRUE(closedInside);
    link->drop(0); // the destructor runs here, before the queued teardown
    ASSERT_TRUE(probe->gone[0]);
    const int before = lateCalls;
    release.set_value();
    drainWorker();
    EXPECT_EQ(lateCalls - before, 0) << "the queued teardown called back after the destructor";
}

} // namespace
} // namespace tn::net::test
