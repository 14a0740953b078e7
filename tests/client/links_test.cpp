// The link layer driven straight on an engine without a worker: the test thread
// stands in for it, so the state can be set up and read back directly.

#include "engine.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>

namespace tn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The host and the two guests make up the roster that seat() builds; kOutsider is never in it.
constexpr uint32_t kHost = 1;
constexpr uint32_t kGuestA = 2;
constexpr uint32_t kGuestB = 3;
constexpr uint32_t kOutsider = 9;

// Builds a silent voice frame for the given origin and sequence, then cuts or lengthens it to size
// so that wrong lengths can be tested.
net::binary frame(uint32_t origin, uint32_t sequence, size_t size = VoiceFrame::kSize)
{
    std::array<int16_t, VoiceFrame::kSamples> samples{};
    net::binary bytes = VoiceFrame::make(origin, sequence, samples);
    bytes.resize(size);
    return bytes;
}

class LinksTest : public ::testing::Test {
protected:
    // A room of the host and two guests, seen from `self`; `linked` get records without connections.
    void seat(uint32_t self, std::vector<uint32_t> linked)
    {
        // seat() fills only the fields the link layer reads; it makes no connection or channel.
        engine->selfId = self;
        engine->hostId = kHost;
        engine->publicState.roster = {{kHost, "Ana", false}, {kGuestA, "Bo", false}, {kGuestB, "Cy", false}};
        for (uint32_t id : linked)
            engine->peers[id];
    }

    ClientStatus state()
    {
        // Returns a copy taken under stateMutex.
        std::lock_guard lock(engine->stateMutex);
        return engine->publicState;
    }

    test::TempHome home;
    std::shared_ptr<Engine> engine = Engine::create();
};

TEST_F(LinksTest, VoiceFrameLayoutIsLittleEndian)
{
    std::array<int16_t, VoiceFrame::kSamples> samples{};
    samples[0] = 0x1234;
    samples[479] = -2;
    const net::binary bytes = VoiceFrame::make(0x0A0B0C0D, 0xF1F2F3F4, samples);
    // 968 bytes: 4 for the origin, 4 for the sequence, then 480 samples of 2 bytes each, all
    // little-endian.
    ASSERT_EQ(bytes.size(), 968u);
    const auto at = [&](size_t i) { return std::to_integer<unsigned>(bytes[i]); };
    // The origin 0x0A0B0C0D is stored low byte first, then the sequence the same way, then sample
    // 0 (0x1234 as 34 12).
    EXPECT_EQ((std::vector<unsigned>{at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9)}),
              (std::vector<unsigned>{0x0D, 0x0C, 0x0B, 0x0A, 0xF4, 0xF3, 0xF2, 0xF1, 0x34, 0x12}));
    // The last sample, -2, is 0xFFFE, stored as FE FF at bytes 966 and 967.
    EXPECT_EQ(at(966), 0xFEu);
    EXPECT_EQ(at(967), 0xFFu);
    EXPECT_EQ(VoiceFrame::origin(bytes), 0x0A0B0C0Du);
    EXPECT_EQ(VoiceFrame::sequence(bytes), 0xF1F2F3F4u);
}

// Every way a received frame can be refused, and the ones it must pass.
TEST_F(LinksTest, ReceivedFramesAreCheckedInOrder)
{
    // The cases set out the checks. The length must be exactly 968 and the link must have a
    // record. The origin must be neither self nor outside the roster. At the host the origin must
    // be the link itself; at a guest the link must be the host. The sequence must be 1 to
    // 2147483647 ahead of the last one modulo 2^32. So after 4294967295, 0 is one ahead and
    // passes, while after 0, 4294967295 is one behind and fails.
    const struct {
        const char* what;
        uint32_t self;
        std::vector<uint32_t> linked;
        std::optional<uint32_t> last; // the origin's last accepted number
        uint32_t link, origin, sequence;
        size_t size;
        bool accepted;
    } cases[] = {
        {"host takes a guest's own voice", kHost, {kGuestA, kGuestB}, {}, kGuestA, kGuestA, 0, 968, true},
        {"guest takes the host's voice", kGuestA, {kHost}, {}, kHost, kHost, 7, 968, true},
        {"guest takes another guest's voice from the host", kGuestA, {kHost}, {}, kHost, kGuestB, 7, 968, true},
        {"967 bytes", kHost, {kGuestA}, {}, kGuestA, kGuestA, 0, 967, false},
        {"969 bytes", kHost, {kGuestA}, {}, kGuestA, kGuestA, 0, 969, false},
        {"link without a record", kHost, {kGuestA}, {}, kGuestB, kGuestB, 0, 968, false},
        {"own origin at the host", kHost, {kGuestA}, {}, kGuestA, kHost, 0, 968, false},
        {"own origin at a guest", kGuestA, {kHost}, {}, kHost, kGuestA, 0, 968, false},
        {"origin not in the roster", kGuestA, {kHost}, {}, kHost, kOutsider, 0, 968, false},
        {"a guest speaking for another at the host", kHost, {kGuestA, kGuestB}, {}, kGuestA, kGuestB, 0, 968, false},
        {"a guest hearing anyone but the host", kGuestA, {kHost, kGuestB}, {}, kGuestB, kGuestB, 0, 968, false},
        {"the same number again", kHost, {kGuestA}, 10, kGuestA, kGuestA, 10, 968, false},
        {"an older number", kHost, {kGuestA}, 10, kGuestA, kGuestA, 9, 968, false},
        {"the next number", kHost, {kGuestA}, 10, kGuestA, kGuestA, 11, 968, true},
        {"wrapping to 0", kHost, {kGuestA}, 4294967295u, kGuestA, kGuestA, 0, 968, true},
        {"2147483647 ahead", kHost, {kGuestA}, 5, kGuestA, kGuestA, 5 + 2147483647u, 968, true},
        {"2147483648 ahead", kHost, {kGuestA}, 5, kGuestA, kGuestA, 5 + 2147483648u, 968, false},
        {"4294967295 behind the wrap", kHost, {kGuestA}, 0, kGuestA, kGuestA, 4294967295u, 968, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh engine per case, so the counters and numbers start empty.
        engine = Engine::create();
        seat(c.self, c.linked);
        if (c.last)
            engine->lastSequence[c.origin] = *c.last;
        // Copied so the test can show that a refused frame changes no number.
        const auto numbersBefore = engine->lastSequence;

        engine->handleVoiceFrame(c.link, frame(c.origin, c.sequence, c.size));

        const ClientStatus s = state();
        // A refused frame is dropped silently, with no line added.
        EXPECT_TRUE(s.lines.empty());
        EXPECT_EQ(s.voicePacketsSent, 0u) << "no link is open";
        if (c.accepted) {
            EXPECT_EQ(s.voicePacketsReceived, 1u);
            EXPECT_EQ(engine->lastSequence.at(c.origin), c.sequence);
        } else {
            EXPECT_EQ(s.voicePacketsReceived, 0u);
            EXPECT_EQ(engine->lastSequence, numbersBefore);
        }
    }
}

// A member who left keeps its numbering (it has no playback stream to go with);
// only a new session forgets it.
TEST_F(LinksTest, DepartedMembersNumbersLastUntilTheSessionEnds)
{
    seat(kHost, {kGuestA, kGuestB});
    // Frame 100 from guest A is accepted and its number is stored.
    engine->handleVoiceFrame(kGuestA, frame(kGuestA, 100));
    // The roster without A removes A's record, but A's last number stays.
    engine->applyRoster(json::array({{{"id", kHost}, {"name", "Ana"}}, {{"id", kGuestB}, {"name", "Cy"}}}));
    EXPECT_EQ(engine->peers.count(kGuestA), 0u) << "the record went with the member";
    EXPECT_EQ(engine->lastSequence.count(kGuestA), 1u);

    engine->applyRoster(json::array({{{"id", kHost}, {"name", "Ana"}}, {{"id", kGuestA}, {"name", "Bo"}}}));
    // The record is remade by hand, as a new link would make it.
    engine->peers[kGuestA];
    // 50 is behind the kept 100, so it is refused and the count stays at 1.
    engine->handleVoiceFrame(kGuestA, frame(kGuestA, 50));
    EXPECT_EQ(state().voicePacketsReceived, 1u) << "an old number from the returning member";
    // 101 comes next after 100, so it is accepted.
    engine->handleVoiceFrame(kGuestA, frame(kGuestA, 101));
    EXPECT_EQ(state().voicePacketsReceived, 2u);

    // resetSession clears both the records and the numbers.
    engine->resetSession("Room closed");
    EXPECT_TRUE(engine->lastSequence.empty());
    EXPECT_TRUE(engine->peers.empty());
}

TEST_F(LinksTest, OwnFramesAreNumberedEvenWithNobodyToHear)
{
    seat(kHost, {});
    const std::array<int16_t, VoiceFrame::kSamples> silence{};
    for (int i = 0; i < 3; ++i)
        engine->sendOwnFrame(silence);
    EXPECT_EQ(engine->nextSequence, 3u);
    // A new session does not restart the own numbering.
    engine->resetSession("Room transport closed");
    engine->sendOwnFrame(silence);
    EXPECT_EQ(engine->nextSequence, 4u) << "numbering runs on across sessions";
    EXPECT_EQ(state().voicePacketsSent, 0u);
}

// Without an open channel and without a usable relay, a frame goes nowhere and counts nothing.
TEST_F(LinksTest, FramesWithoutAnOpenLinkAreDropped)
{
    // Every record is left without a channel in each case; the flags and the record's age vary
    // which relay condition is missing.
    const struct {
        const char* what;
        bool relayAvailable, relayOnly, relayReady;
        std::chrono::seconds age;
    } cases[] = {
        {"no relay", false, false, false, 10s},
        {"relay only but not offered", false, true, true, 10s},
        {"member's key not in", true, true, false, 10s},
        {"link still young", true, false, true, 2s},
        {"relay due but no room socket", true, false, true, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine = Engine::create();
        seat(kHost, {kGuestA, kGuestB});
        engine->relayAvailable = c.relayAvailable;
        engine->relayOnly = c.relayOnly;
        for (auto& [id, peer] : engine->peers) {
            peer.relayReady = c.relayReady;
            // Backdates createdAt to make the record that old; the last two cases differ only in
            // being 2s or 10s old.
            peer.createdAt = std::chrono::steady_clock::now() - c.age;
        }
        // The own frame finds no way out: nothing is sent over a channel or the relay.
        engine->sendOwnFrame(std::array<int16_t, VoiceFrame::kSamples>{});
        // Receiving does not depend on sending: the frame from A is still counted.
        engine->handleVoiceFrame(kGuestA, frame(kGuestA, 1));
        const ClientStatus s = state();
        EXPECT_EQ(s.voicePacketsSent, 0u);
        EXPECT_EQ(s.relayPacketsSent, 0u);
        EXPECT_EQ(s.voicePacketsReceived, 1u) << "the forwarded frame was still taken";
    }
}

TEST_F(LinksTest, RecordsAreMadeOncePerMemberAndAtMostSeven)
{
    seat(kHost, {});
    // With relayOnly set, createPeer builds records with no connection.
    engine->relayOnly = true; // records without connections
    // Ten ids, 10 to 19, are offered; only the first seven, 10 to 16, get records.
    for (uint32_t id = 10; id < 20; ++id)
        engine->createPeer(id, false);
    EXPECT_EQ(engine->peers.size(), 7u);
    EXPECT_EQ(engine->peers.rbegin()->first, 16u);

    const auto made = engine->peers.at(10).createdAt;
    engine->peers.at(10).remoteRelayKey = "kept";
    // A second call for an existing member leaves its record untouched: the same creation time and
    // relay key, and still no connection.
    engine->createPeer(10, false);
    EXPECT_EQ(engine->peers.at(10).createdAt, made);
    EXPECT_EQ(engine->peers.at(10).remoteRelayKey, "kept");
    EXPECT_FALSE(engine->peers.at(10).connection);
    EXPECT_FALSE(engine->peers.at(10).channel);
}

TEST_F(LinksTest, OnlyOneVoiceChannelIsAdoptedPerMember)
{
    seat(kHost, {kGuestA});
    // A separate connection used only to make DataChannel objects to offer.
    net::PeerConnection other;
    const auto channel = [&](const char* label) { return other.createDataChannel(label); };

    const auto voice = channel("voice");
    const struct {
        const char* what;
        uint32_t id;
        std::shared_ptr<net::DataChannel> offered;
    } refused[] = {
        {"other letter case", kGuestA, channel("Voice")},
        {"extra characters", kGuestA, channel("voice ")},
        {"another word", kGuestA, channel("chat")},
        {"member without record", kGuestB, channel("voice")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Labels must match "voice" exactly, case and spaces included, and the member must have a
        // record; a refused channel is closed and the record keeps no channel.
        engine->attach(c.id, c.offered);
        EXPECT_TRUE(c.offered->isClosed());
        EXPECT_FALSE(engine->peers.at(kGuestA).channel);
    }
    // The first exact "voice" channel for a member with a record is adopted and stays open.
    engine->attach(kGuestA, voice);
    EXPECT_EQ(engine->peers.at(kGuestA).channel, voice);
    EXPECT_FALSE(voice->isClosed());
    const auto second = channel("voice");
    // A second "voice" channel for the same member is closed.
    engine->attach(kGuestA, second);
    EXPECT_TRUE(second->isClosed());
    EXPECT_EQ(engine->peers.at(kGuestA).channel, voice) << "the first stays adopted";
}

json signal(uint32_t from, json fields)
{
    // Adds the message type and the sender to the given fields.
    fields["type"] = "signal";
    fields["from"] = from;
    return fields;
}

json candidate(int n, bool prefixed = true)
{
    // Builds a host candidate numbered n on port 5000 + n, with or without the "a=" prefix, for
    // media id "0".
    return {{"candidate",
             std::string(prefixed ? "a=" : "") + "candidate:" + std::to_string(n) + " 1 UDP 2122252543 192.0.2.1 "
                 + std::to_string(5000 + n) + " typ host"},
            {"mid", "0"}};
}

// A real offer from a connection of the test's own.
std::string offerSdp(net::PeerConnection& offerer)
{
    std::promise<std::string> sdp;
    // The callback is registered before the channel is made, so the description produced
    // afterwards is captured.
    offerer.onLocalDescription([&sdp](net::Description d) { sdp.set_value(d.generateSdp()); });
    offerer.createDataChannel("voice");
    auto future = sdp.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

TEST_F(LinksTest, SignalsFromWhomNoLinkIsMadeAreIgnored)
{
    const struct {
        const char* what;
        uint32_t self;
        uint32_t from;
    } cases[] = {
        {"before the welcome", 0, kGuestA},
        {"from the own id", kHost, kHost},
        {"from outside the roster", kHost, kOutsider},
        {"from another guest", kGuestA, kGuestB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine = Engine::create();
        seat(c.self, {});
        // None of these senders gets a record. Self id 0 stands for no welcome yet, and a guest
        // accepts signals only from the host.
        engine->handleServerMessage(signal(c.from, {{"candidate", candidate(1)}}));
        EXPECT_TRUE(engine->peers.empty());
    }
}

TEST_F(LinksTest, CandidatesWaitForTheDescriptionAtMostSixtyFour)
{
    seat(kHost, {});
    // The first signal from a guest makes its record, as the answering side.
    for (int n = 0; n < 70; ++n)
        engine->handleServerMessage(signal(kGuestA, {{"candidate", candidate(n, n % 2 == 0)}}));
    // With the queue already at 64, this candidate and the empty one after it are not kept either.
    engine->handleServerMessage(
        signal(kGuestA, {{"candidate", {{"candidate", "candidate:99 1 UDP 1 192.0.2.1 1 typ host"}}}}));
    engine->handleServerMessage(signal(kGuestA, {{"candidate", {{"candidate", ""}}}}));
    Peer& peer = engine->peers.at(kGuestA);
    ASSERT_TRUE(peer.connection);
    EXPECT_FALSE(peer.channel) << "the answering side makes no channel";
    // The queue is capped at 64: candidates 64 to 69 and the two after them are dropped.
    ASSERT_EQ(peer.pendingCandidates.size(), 64u);
    // Each kept candidate reads back with "a=", whether or not it arrived with it.
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(peer.pendingCandidates[n].candidate(), candidate(n)["candidate"]) << "arrival order, with a=";

    // A refused description leaves the queue as it was.
    EXPECT_THROW(engine->handleServerMessage(signal(kGuestA, {{"description", {{"type", "offer"}, {"sdp", "x"}}}})),
                 std::invalid_argument);
    EXPECT_FALSE(peer.remoteDescriptionSet);
    EXPECT_EQ(peer.pendingCandidates.size(), 64u);

    // With a description, a candidate in the same message is not even read.
    net::PeerConnection guest;
    const json both = signal(kGuestA,
                             {{"description", {{"type", "offer"}, {"sdp", offerSdp(guest)}}},
                              {"candidate", {{"candidate", "not a candidate"}, {"mid", 5}}}});
    // The candidate in this message is malformed ("mid" is a number), yet nothing is thrown, so a
    // message carrying a description is handled for that alone.
    engine->handleServerMessage(both);
    EXPECT_TRUE(peer.remoteDescriptionSet);
    // Setting the description also empties the queue.
    EXPECT_TRUE(peer.pendingCandidates.empty());
    engine->handleServerMessage(signal(kGuestA, {{"candidate", candidate(70)}}));
    EXPECT_TRUE(peer.pendingCandidates.empty()) << "later candidates go straight in";
    // Once candidates go in directly, a malformed one throws invalid_argument.
    EXPECT_THROW(engine->handleServerMessage(signal(kGuestA, {{"candidate", {{"candidate", "junk"}}}})),
                 std::invalid_argument);
    // A numeric "mid" throws json's type_error, because the code reads it as a string.
    EXPECT_THROW(
        engine->handleServerMessage(signal(kGuestA, {{"candidate", {{"candidate", "candidate:1"}, {"mid", 0}}}})),
        nlohmann::json::type_error);
}

} // namespace
} // namespace tn
