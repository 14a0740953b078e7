// A peer (this stack, used as the attacker) that opens a thousand channels, or floods 5,000
// messages a second at a side whose callback is slow or missing: no crash, the caps hold, memory
// stays bounded, and the link still carries frames afterwards.

#include "net/rtc/channel.h"
#include "net/rtc/peer.h"
#include "rtc_hostile.h"

#include <iostream>

namespace tn::net::test {
namespace {

using State = PeerConnection::State;
using Clock = std::chrono::steady_clock;

// Growth of resident memory that counts as bounded: the SCTP buffers of both sides of a link,
// the receiver's held messages, and what the allocator keeps, with room to spare. The sanitizer's
// quarantine holds freed memory on purpose.
constexpr long kBoundedGrowthKiB = kSanitized ? 128 * 1024 : 32 * 1024;

class Flood : public ::testing::Test {
protected:
    void TearDown() override
    {
        attackerChannels.clear();
        if (floodChannel)
            floodChannel->resetCallbacks();
        floodChannel.reset();
        release(a);
        release(b);
        h.pump([] { return true; }, 0ms);
    }

    void link()
    {
        opt.config.maxMessageSize = kFrameSize;
        wire(h, a, b, opt);
        ASSERT_TRUE(h.pump([&] { return a.opens == 1 && b.opens == 1; }));
    }

    // Fresh frames both ways on the voice channels, numbered from `from`.
    bool carriesFreshFrames(uint32_t from)
    {
        std::shared_ptr<DataChannel> ca, cb;
        {
            std::lock_guard lock(h.m);
            ca = a.channel;
            cb = b.channel;
        }
        Talk talk(ca, cb, from);
        return h.pump([&] { return gotFrom(a, from) && gotFrom(b, from); }, 60s);
    }

    Harness h;
    Side a, b; // a attacks, b is the victim
    LinkOptions opt;
    std::vector<std::shared_ptr<DataChannel>> attackerChannels;
    std::shared_ptr<DataChannel> floodChannel;
};

TEST_F(Flood, AThousandChannelsAreCappedAndTheRestRefused)
{
    link();
    const long before = rssKiB();
    for (int i = 0; i < 1000; ++i)
        attackerChannels.push_back(a.pc->createDataChannel("flood" + std::to_string(i)));
    // Settled once every channel that got a stream is open (accepted) or closed (refused), and the
    // victim announced each accepted one.
    size_t open = 0, closed = 0, streamless = 0;
    std::string pending; // the streams of channels neither open nor closed
    const auto count = [&] {
        open = closed = streamless = 0;
        pending.clear();
        for (const auto& c : attackerChannels) {
            if (c->isOpen())
                ++open;
            else if (c->isClosed())
                ++closed;
            else if (!c->id())
                ++streamless;
            else
                pending += " " + std::to_string(*c->id());
        }
        // A channel is without a stream also before the loop got to it: settled needs the victim
        // to have taken its fill.
        return open + closed + streamless == attackerChannels.size() && static_cast<size_t>(b.announced) == open + 1
            && open + 1 >= detail::kMaxRemoteChannels;
    };
    const bool settled = poll(h, count, 90s);
    std::cout << "[ channels ] accepted " << open << ", refused " << closed << ", without a stream " << streamless
              << "; announced to the victim " << b.announced << std::endl;
    ASSERT_TRUE(settled) << "channels neither open nor closed, on streams" << pending;
    {
        std::lock_guard lock(h.m);
        EXPECT_LE(static_cast<size_t>(b.announced), detail::kMaxRemoteChannels);
        EXPECT_EQ(open + 1, detail::kMaxRemoteChannels) << "the victim takes as many as it allows";
        EXPECT_GT(closed, 0u);
    }
    EXPECT_EQ(b.pc->state(), State::Connected);
    EXPECT_TRUE(carriesFreshFrames(100000));
    const long grown = rssKiB() - before;
    std::cout << "[ memory   ] resident memory grew by " << grown / 1024.0 << " MiB" << std::endl;
    EXPECT_LT(grown, kBoundedGrowthKiB);
}

enum class Receiver { Slow, Absent, Unadopted };

struct FloodCase {
    const char* name;
    Receiver receiver;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class MessageFlood : public Flood, public ::testing::WithParamInterface<FloodCase> {
protected:
    void TearDown() override
    {
        if (victim)
            victim->resetCallbacks();
        if (markReceiver)
            markReceiver->resetCallbacks();
        markSender.reset();
        markReceiver.reset();
        Flood::TearDown();
    }

    void count(const message_variant& m)
    {
        const auto* bin = std::get_if<binary>(&m);
        if (!bin || bin->size() != kFrameSize || frameIndex(*bin) >= sent || *bin != frame(frameIndex(*bin), 1))
            ++forged;
        ++delivered;
    }

    std::shared_ptr<DataChannel> victim;
    std::atomic<uint32_t> delivered{0}, forged{0}, sent{0};
    std::shared_ptr<DataChannel> markSender, markReceiver;
    bool marked = false; // under h.m
};

// 5,000 messages a second for three seconds, or as many as a slow machine gets out at that pace.
constexpr int kRate = 5000;
constexpr uint32_t kFloodMessages = 15000;
// Clear of the streams the voice channels take.
constexpr uint16_t kMarkStream = 100;

TEST_P(MessageFlood, MemoryStaysBoundedAndTheVictimStillAnswers)
{
    const Receiver receiver = GetParam().receiver;
    link();
    {
        std::lock_guard lock(h.m);
        victim = b.channel;
    }
    if (receiver == Receiver::Unadopted) {
        // A second channel, reliable and ordered, that the victim announces but nobody takes up.
        floodChannel = a.pc->createDataChannel("bulk");
        ASSERT_TRUE(poll(
            h, [&] { return floodChannel->isOpen() && b.announced == 2; }, 30s));
    } else {
        floodChannel = a.channel;
        if (receiver == Receiver::Slow) {
            victim->onMessage([this](message_variant m) {
                count(m);
                std::this_thread::sleep_for(2ms);
            });
        } else {
            victim->onMessage(nullptr);
            // A reliable, ordered channel beside the flood: a mark on it, sent once the flood has
            // left the attacker, arrives after every flood frame that will ever arrive.
            DataChannelInit init;
            init.negotiated = true;
            init.id = kMarkStream;
            markSender = a.pc->createDataChannel("mark", init);
            markReceiver = b.pc->createDataChannel("mark", init);
            markReceiver->onMessage([this](message_variant) {
                std::lock_guard lock(h.m);
                marked = true;
                h.notify();
            });
            ASSERT_TRUE(poll(
                h, [&] { return markSender->isOpen() && markReceiver->isOpen(); }, 30s));
        }
    }

    const long before = rssKiB();
    long peak = before;
    uint32_t refused = 0;
    const auto start = Clock::now();
    for (auto [now, round] = std::pair{start, 0}; sent < kFloodMessages; now = Clock::now(), ++round) {
        const auto due = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * kRate / 1000000);
        for (uint32_t i = sent; i < std::min(due, kFloodMessages); ++i) {
            sent = i + 1;
            refused += !floodChannel->send(frame(i, 1));
        }
        if (round % 50 == 0)
            peak = std::max(peak, rssKiB());
        std::this_thread::sleep_for(1ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak = std::max(peak, rssKiB());
    std::cout << "[ flood    ] " << sent << " messages in " << seconds << " s (" << sent / seconds << "/s), " << refused
              << " refused by the sender's buffer; " << delivered << " delivered meanwhile" << std::endl;
    std::cout << "[ memory   ] resident memory " << before / 1024.0 << " MiB before, peak growth "
              << (peak - before) / 1024.0 << " MiB" << std::endl;
    EXPECT_LT(peak - before, kBoundedGrowthKiB);

    if (receiver == Receiver::Absent) {
        // What waited for a callback is delivered when one is set, and no more than the layer keeps.
        // Nothing of the flood may still be on its way then, or it would be counted as held.
        ASSERT_TRUE(poll(
            h, [&] { return floodChannel->bufferedAmount() == 0; }, 60s))
            << floodChannel->bufferedAmount() << " bytes of the flood never left the attacker";
        ASSERT_TRUE(markSender->send(std::string("end")));
        ASSERT_TRUE(h.pump([&] { return marked; }, 60s)) << "the mark after the flood never arrived";
        const uint32_t was = delivered;
        victim->onMessage([this](message_variant m) { count(m); });
        std::cout << "[ held     ] " << delivered - was << " messages waited for the callback" << std::endl;
        EXPECT_LE(delivered - was, detail::kMaxPendingMessages);
        EXPECT_GT(delivered - was, 0u);
    }
    EXPECT_EQ(forged, 0u);
    // The victim answers: its voice channel carries frames both ways again.
    if (receiver != Receiver::Unadopted) {
        victim->onMessage([this](message_variant m) {
            std::lock_guard lock(h.m);
            if (auto* bin = std::get_if<binary>(&m))
                b.received.push_back(std::move(*bin));
            h.notify();
        });
    }
    EXPECT_TRUE(carriesFreshFrames(1000000));
    EXPECT_EQ(b.pc->state(), State::Connected);
}

INSTANTIATE_TEST_SUITE_P(Rtc, MessageFlood,
                         ::testing::Values(FloodCase{"SlowCallback", Receiver::Slow},
                                           FloodCase{"NoCallback", Receiver::Absent},
                                           FloodCase{"UnadoptedChannel", Receiver::Unadopted}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tn::net::test
