// Two real peer connections in one process on loopback.

#include "frame_checks.h"
#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tn::net::test {
namespace {

using State = PeerConnection::State;

class RtcLink : public ::testing::Test {
protected:
    void TearDown() override
    {
        release(a);
        release(b);
        // Tasks still queued refer to the sides; run them out before the sides go.
        h.pump([] { return true; }, 0ms);
    }

    bool bothOpen()
    {
        return h.pump([&] { return a.opens == 1 && b.opens == 1; });
    }

    Harness h;
    Side a, b;
    LinkOptions opt;
};

struct FlowCase {
    const char* name;
    bool candidatesFirst;
    bool unreachableServers; // STUN and TURN that answer nothing must not stop a host-to-host link
    bool sessionFingerprint; // the answer carries its fingerprint at session level
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class Flow : public RtcLink, public ::testing::WithParamInterface<FlowCase> { };

TEST_P(Flow, VoiceChannelOpensUnreliableAndCarriesFramesBothWays)
{
    opt.candidatesFirst = GetParam().candidatesFirst;
    if (GetParam().sessionFingerprint)
        opt.tamperAnswer = fingerprintToSession;
    if (GetParam().unreachableServers) {
        opt.config.iceServers.emplace_back("stun:localhost:3478");
        opt.config.iceServers.emplace_back("stun:127.0.0.1:3479");
        IceServer turn("turn:127.0.0.1:3480?transport=tcp");
        turn.username = "alice@example.com";
        turn.password = "p@ss:w/rd?%";
        opt.config.iceServers.push_back(turn);
    }
    opt.config.maxMessageSize = kFrameSize;
    wire(h, a, b, opt);
    ASSERT_TRUE(bothOpen());

    {
        std::lock_guard lock(h.m);
        EXPECT_TRUE(a.errors.empty() && b.errors.empty()) << (a.errors.empty() ? b.errors : a.errors).front();
        EXPECT_EQ(a.descriptionTypes, std::vector<std::string>{"offer"});
        EXPECT_EQ(b.descriptionTypes, std::vector<std::string>{"answer"});
        EXPECT_EQ(b.announced, 1);
        EXPECT_TRUE(a.reached(State::Connected));
        EXPECT_TRUE(b.reached(State::Connected));
        ASSERT_FALSE(a.candidatesOut.empty());
        for (const auto& c : a.candidatesOut) {
            EXPECT_EQ(c.candidate().rfind("a=candidate:", 0), 0u);
            EXPECT_FALSE(c.mid().empty());
        }
    }
    EXPECT_EQ(a.pc->state(), State::Connected);
    EXPECT_EQ(b.channel->label(), "voice");
    const Reliability r = b.channel->reliability();
    EXPECT_TRUE(r.unordered);
    ASSERT_TRUE(r.maxRetransmits.has_value());
    EXPECT_EQ(*r.maxRetransmits, 0u);
    EXPECT_FALSE(r.maxPacketLifeTime.has_value());
    EXPECT_TRUE(a.channel->isOpen());
    EXPECT_TRUE(b.channel->isOpen());

    constexpr uint32_t kCount = 100;
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(a.channel->send(frame(i, 1)));
        ASSERT_TRUE(b.channel->send(frame(i, 2)));
        pace(i);
    }
    // Over the size the receiving side announced: refused by the sender.
    EXPECT_FALSE(a.channel->send(binary(kFrameSize + 1)));
    ASSERT_TRUE(h.pump([&] { return a.received.size() >= kCount && b.received.size() >= kCount; }));
    std::lock_guard lock(h.m);
    for (const auto& [side, got] : {std::pair{uint8_t{2}, &a.received}, std::pair{uint8_t{1}, &b.received}})
        EXPECT_EQ(checkedFrames(*got, side).size(), kCount);
}

INSTANTIATE_TEST_SUITE_P(Rtc, Flow,
                         ::testing::Values(FlowCase{"Plain", false, false, false},
                                           FlowCase{"CandidatesFirst", true, false, false},
                                           FlowCase{"UnreachableServers", false, true, false},
                                           FlowCase{"SessionLevelFingerprint", false, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A peer that sends more than this side announced: the message is dropped here, and what follows
// still arrives.
TEST_F(RtcLink, OversizedMessageIsDroppedByTheReceiver)
{
    opt.config.maxMessageSize = kFrameSize;
    opt.tamperAnswer = [](std::string sdp) {
        const auto pos = sdp.find("a=max-message-size:");
        if (pos != std::string::npos)
            sdp.replace(pos, sdp.find("\r\n", pos) - pos, "a=max-message-size:65536");
        return sdp;
    };
    wire(h, a, b, opt);
    ASSERT_TRUE(bothOpen());
    binary big(kFrameSize + 1, std::byte{7});
    ASSERT_TRUE(a.channel->send(big));
    ASSERT_TRUE(h.pump([&] {
        a.channel->send(frame(1, 1));
        return !b.received.empty();
    }));
    std::lock_guard lock(h.m);
    for (const auto& m : b.received)
        EXPECT_EQ(m.size(), kFrameSize);
}

// A channel made as another closes: the closing one's stream is not taken again until both ends
// have reset it, so the old channel's end does not end the new one.
TEST_F(RtcLink, ChannelMadeAsAnotherClosesOpensAndStaysOpen)
{
    wire(h, a, b, opt);
    ASSERT_TRUE(bothOpen());
    const auto oldStream = a.channel->id();
    std::shared_ptr<DataChannel> answering;  // the new channel as b is given it
    int opened = 0, closed = 0, answers = 0; // of the new channel on a's side; all under h.m
    b.pc->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
        std::lock_guard lock(h.m);
        answering = channel;
        h.notify();
    });
    a.channel->close();
    const auto next = a.pc->createDataChannel("next");
    const auto count = [&](int& counter) {
        return [&] {
            std::lock_guard lock(h.m);
            ++counter;
            h.notify();
        };
    };
    next->onOpen(count(opened));
    next->onClosed(count(closed));
    next->onMessage([&](message_variant) { count(answers)(); });
    ASSERT_TRUE(h.pump([&] { return (answering && opened == 1 && b.closes == 1) || closed > 0; }))
        << "announced to b: " << (answering ? "yes" : "no") << ", opened " << opened << ", old one closed at b "
        << b.closes;
    ASSERT_EQ(closed, 0) << "the new channel closed before it opened";
    // What b sends on it comes after its reset of the old stream, which has then reached a.
    ASSERT_TRUE(h.pump([&] {
        answering->send(std::string("here"));
        return answers > 0 || closed > 0;
    }));
    EXPECT_EQ(closed, 0) << "the old channel's end closed the new one";
    EXPECT_TRUE(next->isOpen());
    EXPECT_NE(next->id(), oldStream);
    // Both resets of the old stream came before that answer: the stream is free again.
    const auto third = a.pc->createDataChannel("third");
    EXPECT_TRUE(h.pump([&] { return third->id().has_value(); }));
    EXPECT_EQ(third->id(), oldStream);
    // Nothing set here may run once the test returns: b is told of the third channel too.
    b.pc->resetCallbacks();
    next->resetCallbacks();
    answering->resetCallbacks();
}

struct TamperCase {
    const char* name;
    bool offer; // tamper the offer (the answerer is deceived) or the answer (the offerer is)
    bool sessionLevel;
};

void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class Tamper : public RtcLink, public ::testing::WithParamInterface<TamperCase> { };

TEST_P(Tamper, ForgedFingerprintFailsWithNothingDelivered)
{
    (GetParam().offer ? opt.tamperOffer : opt.tamperAnswer) = [session = GetParam().sessionLevel](std::string sdp) {
        return tamperFingerprint(session ? fingerprintToSession(sdp) : sdp);
    };
    wire(h, a, b, opt);
    Side& victim = GetParam().offer ? b : a;
    Side& honest = GetParam().offer ? a : b;
    // The honest side talks as soon as its channel opens; none of it may reach the victim.
    honest.onFrame = nullptr;
    ASSERT_TRUE(h.pump([&] {
        if (honest.channel && honest.opens > 0)
            honest.channel->send(frame(0, 9));
        return victim.reached(State::Failed);
    }));
    EXPECT_EQ(victim.pc->state(), State::Failed);
    std::lock_guard lock(h.m);
    EXPECT_FALSE(victim.reached(State::Connected));
    EXPECT_EQ(victim.opens, 0);
    EXPECT_EQ(victim.announced, 0);
    EXPECT_TRUE(victim.received.empty());
    if (victim.channel) {
        EXPECT_FALSE(victim.channel->isOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(Rtc, Tamper,
                         ::testing::Values(TamperCase{"Offer", true, false}, TamperCase{"Answer", false, false},
                                           TamperCase{"AnswerSessionLevel", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RtcLink, RelayOnlyWithoutTurnFailsByTheConnectTimeout)
{
    opt.config.iceTransportPolicy = TransportPolicy::Relay;
    opt.config.connectTimeout = 1500ms;
    wire(h, a, b, opt);
    ASSERT_TRUE(h.pump([&] { return a.reached(State::Failed) && b.reached(State::Failed); }));
    std::lock_guard lock(h.m);
    EXPECT_EQ(a.opens + b.opens, 0);
    EXPECT_FALSE(a.reached(State::Connected) || b.reached(State::Connected));
}

TEST(RtcRemoteInput, UnusableDescriptionsThrowClearly)
{
    PeerConnection pc;
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
                            "a=sctp-port:5000\r\n";
    const std::string ice = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n";
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += i ? ":AA" : "AA";
    const std::string fp = "a=fingerprint:sha-256 " + hex + "\r\n";
    struct Case {
        std::string sdp, type, text;
    } cases[] = {
        {head + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n", "offer", "no data channel"},
        {head + app + ice, "offer", "fingerprint"},
        {head + app + "a=fingerprint:md5 AA:BB\r\n" + ice, "offer", "fingerprint"},
        {head + app + fp, "offer", "ICE credentials"},
        {head + app + fp + ice, "answer", "without a local offer"},
    };
    for (const auto& c : cases) {
        try {
            pc.setRemoteDescription(Description(c.sdp, c.type));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// Sends from its own thread until stopped, about one round a millisecond.
class Traffic {
public:
    explicit Traffic(std::function<void(uint32_t)> round)
        : thread_([this, round] {
            for (uint32_t i = 0; !stop_; ++i) {
                round(i);
                std::this_thread::sleep_for(1ms);
            }
        })
    {
    }
    ~Traffic() { stop(); }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Killer { TestThread, OwnCallback };

void PrintTo(Killer k, std::ostream* os) { *os << (k == Killer::TestThread ? "TestThread" : "OwnCallback"); }

class Teardown : public RtcLink, public ::testing::WithParamInterface<Killer> { };

// One side goes away in the middle of traffic, from the engine's thread or from inside one of its
// own library callbacks; the other side learns of it through the channel's close.
TEST_P(Teardown, WhileTrafficFlows)
{
    wire(h, a, b, opt);
    ASSERT_TRUE(bothOpen());
    auto senderA = a.channel, senderB = b.channel;
    Traffic traffic([=](uint32_t i) {
        senderA->send(frame(i, 1));
        senderB->send(frame(i, 2));
    });
    if (GetParam() == Killer::OwnCallback) {
        // The last reference to the connection goes inside its channel's message callback.
        std::shared_ptr<PeerConnection> doomed = std::move(b.pc);
        auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(doomed));
        b.onFrame = [&h = h, &b = b, holder] {
            std::lock_guard lock(h.m);
            if (b.received.size() == 20 && *holder)
                holder->reset();
        };
        ASSERT_TRUE(h.pump([&] { return a.closes == 1; }));
    } else {
        ASSERT_TRUE(h.pump([&] { return b.received.size() >= 20; }));
        b.channel->resetCallbacks();
        b.pc.reset();
        ASSERT_TRUE(h.pump([&] { return a.closes == 1; }));
    }
    EXPECT_FALSE(a.channel->isOpen());
    traffic.stop();
    EXPECT_FALSE(senderB->send(frame(0, 2)));
    b.onFrame = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rtc, Teardown, ::testing::Values(Killer::TestThread, Killer::OwnCallback),
                         [](const auto& p) { return "From" + ::testing::PrintToString(p.param); });

TEST(RtcLifetime, CreateDestroyLoop)
{
    for (int i = 0; i < 8; ++i) {
        Harness h;
        Side a, b;
        LinkOptions opt;
        wire(h, a, b, opt);
        ASSERT_TRUE(h.pump([&] { return a.opens == 1 && b.opens == 1; })) << "round " << i;
        a.channel->send(frame(1, 1));
        b.channel->send(frame(1, 2));
        // Alternate which side goes first, and whether it is closed or just dropped.
        Side& first = i % 2 ? a : b;
        if (i % 4 < 2)
            first.pc->close();
        release(first);
        release(i % 2 ? b : a);
        h.pump([] { return true; }, 0ms);
    }
    // Mid-negotiation: dropped before any answer.
    for (int i = 0; i < 16; ++i) {
        PeerConnection pc;
        auto ch = pc.createDataChannel("voice", voiceInit());
        ch->onOpen([] {});
        EXPECT_FALSE(ch->isOpen());
    }
}

} // namespace
} // namespace tn::net::test
