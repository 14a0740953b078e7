// The relay's key step and packet handling driven straight on engines without a
// worker or a socket: the test thread stands in for each engine's worker.

#include "engine.h"
#include "relay_packets.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace tn {
namespace {

using nlohmann::json;
using test::RelayKey;

constexpr uint32_t kHost = 1;
constexpr uint32_t kGuestA = 2;
constexpr uint32_t kGuestB = 3;
constexpr uint32_t kStranger = 9;

json signal(uint32_t from, json fields)
{
    fields["type"] = "signal";
    fields["from"] = from;
    return fields;
}

net::binary frame(uint32_t origin, uint32_t sequence)
{
    std::array<int16_t, VoiceFrame::kSamples> samples{};
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(sequence * 31 + i * 97);
    return VoiceFrame::make(origin, sequence, samples);
}

// A key text made of 32 given bytes.
std::string keyText(std::array<unsigned char, 32> bytes) { return test::base64(bytes); }

std::array<unsigned char, 32> fromHex(const char* hex)
{
    std::array<unsigned char, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return bytes;
}

std::shared_ptr<Engine> member(uint32_t self)
{
    auto engine = Engine::create();
    engine->renewRelayKeys();
    engine->selfId = self;
    engine->hostId = kHost;
    engine->relayAvailable = true;
    engine->relayOnly = true; // records without connections
    engine->publicState.roster = {{kHost, "Ana", false}, {kGuestA, "Bo", false}, {kGuestB, "Cy", false}};
    engine->publicState.status = self == kHost ? "Hosting room" : "Connecting voice...";
    return engine;
}

ClientStatus state(Engine& engine)
{
    std::lock_guard lock(engine.stateMutex);
    return engine.publicState;
}

// Each side takes the other's key as its "signal" handling would.
void exchangeKeys(Engine& a, Engine& b)
{
    a.handleServerMessage(signal(b.selfId, {{"relayKey", b.relayPublicKey}}));
    b.handleServerMessage(signal(a.selfId, {{"relayKey", a.relayPublicKey}}));
}

class RelayTest : public ::testing::Test {
protected:
    test::TempHome home;
};

// Shows the whole key step end to end: both members derive the same shared key, each packet opens
// with it and updates the counters, and renewing the own key pair changes what later members
// derive.
TEST_F(RelayTest, TwoMembersDeriveOneKeyThatOpensTheOthersPackets)
{
    auto host = member(kHost);
    auto guest = member(kGuestA);
    // 32 key bytes in base64 take 44 characters: 11 groups of four characters, the last ending in
    // one '=' pad.
    EXPECT_EQ(host->relayPublicKey.size(), 44u);
    EXPECT_NE(host->relayPublicKey, guest->relayPublicKey);
    exchangeKeys(*host, *guest);

    const Peer& atHost = host->peers.at(kGuestA);
    const Peer& atGuest = guest->peers.at(kHost);
    ASSERT_TRUE(atHost.relayReady);
    ASSERT_TRUE(atGuest.relayReady);
    // Each side combines its own private key with the other's public key text, so equal results
    // mean one key serves both directions.
    EXPECT_EQ(atHost.sharedKey, atGuest.sharedKey) << "one key for both directions";
    EXPECT_NE(atHost.sharedKey, RelayKey{});
    EXPECT_EQ(atHost.remoteRelayKey, guest->relayPublicKey);
    EXPECT_EQ(atGuest.remoteRelayKey, host->relayPublicKey);

    // Whoever holds the key reads the packet as the guest would have sealed it.
    host->handleRelayPacket(test::sealRelay(atGuest.sharedKey, kGuestA, frame(kGuestA, 7), 1));
    // One opened packet counts once as a relay packet and, with its frame taken, once as a voice
    // packet; it also moves the status to the secure-relay text and records sequence 7 for the
    // sender.
    ClientStatus s = state(*host);
    EXPECT_EQ(s.relayPacketsReceived, 1u);
    EXPECT_EQ(s.voicePacketsReceived, 1u);
    EXPECT_EQ(s.status, "Voice connected (secure relay)");
    EXPECT_EQ(host->lastSequence.at(kGuestA), 7u);

    // The relay counter and status move even when the frame inside is refused.
    guest->handleRelayPacket(test::sealRelay(atHost.sharedKey, kHost, frame(kGuestA, 8), 2));
    s = state(*guest);
    EXPECT_EQ(s.relayPacketsReceived, 1u);
    // The frame claims origin kGuestA, the receiver's own id, so the voice counter stays at 0
    // while the relay counter still counts the opened packet.
    EXPECT_EQ(s.voicePacketsReceived, 0u) << "a frame under the guest's own id";
    EXPECT_EQ(s.status, "Voice connected (secure relay)");

    // A new key pair at the next open: the old key text and the old key are gone.
    const std::string before = host->relayPublicKey;
    host->renewRelayKeys();
    // Only the engine's own pair is renewed; the kGuestA record read before is then compared with
    // the key a member keyed after the renewal gets.
    EXPECT_NE(host->relayPublicKey, before);
    auto late = member(kGuestB);
    exchangeKeys(*host, *late);
    EXPECT_NE(host->peers.at(kGuestB).sharedKey, atHost.sharedKey);
    // The late member's key still matches on both sides, so the renewed pair is used in derivation
    // at once.
    EXPECT_EQ(host->peers.at(kGuestB).sharedKey, late->peers.at(kHost).sharedKey);
}

// Every unusable announcement is ignored without a line, and a good key
// announced after it is still taken.
TEST_F(RelayTest, UnusableKeysAreIgnored)
{
    auto guest = member(kGuestA);
    const std::string good = guest->relayPublicKey;
    std::string notBase64 = good;
    // '*' is outside the base64 alphabet, so the text keeps its 44-character length but cannot
    // decode.
    notBase64[10] = '*';
    std::array<unsigned char, 32> zeroTopBit{};
    // Only the top bit of byte 31 is set, which the case label treats as ignored, so this text
    // still stands for u = 0.
    zeroTopBit[31] = 0x80;
    std::array<unsigned char, 32> one{};
    // Setting byte 0 to 1 gives u = 1 when the 32 bytes are read low byte first.
    one[0] = 1;
    const struct {
        const char* what;
        bool relayAvailable;
        std::string key;
    } cases[] = {
        {"43 characters", true, good.substr(0, 43)},
        {"45 characters", true, good + "A"},
        {"not base64", true, notBase64},
        {"44 characters without padding (33 bytes)", true, std::string(44, 'A')},
        {"u = 0", true, keyText({})},
        {"u = 0 with the ignored top bit set", true, keyText(zeroTopBit)},
        {"u = 1", true, keyText(one)},
        {"a point of order 8", true,
         keyText(fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"))},
        {"another point of order 8", true,
         keyText(fromHex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"))},
        {"u = p - 1", true, keyText(fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
        {"u = p", true, keyText(fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
        {"u = p + 1", true, keyText(fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
        {"a good key while the relay is not offered", false, good},
    };
    // Each case gets a fresh host because an accepted key is never replaced; on a shared host the
    // later good key would be judged against an earlier acceptance.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = member(kHost);
        // With relayAvailable false even the good key is not taken, so in that case relayReady
        // stays false after both announcements.
        host->relayAvailable = c.relayAvailable;
        host->handleServerMessage(signal(kGuestA, {{"relayKey", c.key}}));
        // A record for the sender exists even after a refused key, so peers.at does not throw
        // here.
        const Peer& peer = host->peers.at(kGuestA);
        EXPECT_FALSE(peer.relayReady);
        EXPECT_TRUE(peer.remoteRelayKey.empty());
        EXPECT_EQ(peer.sharedKey, RelayKey{});
        // A refused first key leaves no line, unlike a changed key after acceptance, which logs a
        // rejection.
        EXPECT_TRUE(state(*host).lines.empty());

        host->handleServerMessage(signal(kGuestA, {{"relayKey", good}}));
        // The good key is taken exactly when the relay is offered, so the refused key left nothing
        // behind that blocks it.
        EXPECT_EQ(peer.relayReady, c.relayAvailable) << "a later good key";
        EXPECT_TRUE(state(*host).lines.empty());
    }

    auto host = member(kHost);
    // A key field that is not a string is not silently ignored: the json::type_error leaves
    // handleServerMessage.
    EXPECT_THROW(host->handleServerMessage(signal(kGuestA, {{"relayKey", 5}})), json::type_error);
    EXPECT_EQ(host->peers.count(kGuestA), 1u) << "the record was made before the key was read";
    host->relayAvailable = false;
    EXPECT_NO_THROW(host->handleServerMessage(signal(kGuestA, {{"relayKey", 5}}))) << "not read when not offered";
}

TEST_F(RelayTest, TheTopBitOfTheLastKeyByteIsIgnored)
{
    auto host = member(kHost);
    auto guest = member(kGuestA);
    std::vector<unsigned char> bytes = test::unbase64(guest->relayPublicKey);
    ASSERT_EQ(bytes.size(), 32u);
    // The engine's own key texts have the top bit clear, so setting it gives a different text for
    // the same 32 bytes apart from that bit.
    ASSERT_EQ(bytes[31] & 0x80, 0);
    bytes[31] |= 0x80;
    const std::string flagged = test::base64(bytes);

    host->handleServerMessage(signal(kGuestA, {{"relayKey", flagged}}));
    // kGuestB gets the unchanged text; equal shared keys for both records show that the flagged
    // bit played no part in derivation.
    host->handleServerMessage(signal(kGuestB, {{"relayKey", guest->relayPublicKey}}));
    ASSERT_TRUE(host->peers.at(kGuestA).relayReady);
    EXPECT_EQ(host->peers.at(kGuestA).sharedKey, host->peers.at(kGuestB).sharedKey);
}

TEST_F(RelayTest, AnAcceptedKeyIsNeverReplaced)
{
    auto host = member(kHost);
    auto guest = member(kGuestA);
    // The impostor uses the guest's id kGuestA but has its own key pair, so its key text differs.
    auto impostor = member(kGuestA);
    exchangeKeys(*host, *guest);
    const Peer& peer = host->peers.at(kGuestA);
    const RelayKey first = peer.sharedKey;

    // Announcing the identical text again counts as no change and adds no line.
    host->handleServerMessage(signal(kGuestA, {{"relayKey", guest->relayPublicKey}}));
    EXPECT_TRUE(state(*host).lines.empty()) << "the same key again changes nothing";

    // After acceptance, any different text, even one as unusable as "short", adds one rejection
    // line each and leaves the stored key and text as they were.
    host->handleServerMessage(signal(kGuestA, {{"relayKey", impostor->relayPublicKey}}));
    host->handleServerMessage(signal(kGuestA, {{"relayKey", "short"}}));
    EXPECT_EQ(state(*host).lines,
              (std::vector<std::string>{"Rejected changed voice relay key", "Rejected changed voice relay key"}));
    EXPECT_EQ(peer.sharedKey, first);
    EXPECT_EQ(peer.remoteRelayKey, guest->relayPublicKey);
    // A value of the wrong type still throws json::type_error after a key has been accepted.
    EXPECT_THROW(host->handleServerMessage(signal(kGuestA, {{"relayKey", json::array()}})), json::type_error);

    // What the impostor would seal no longer opens; the first key still does.
    impostor->handleServerMessage(signal(kHost, {{"relayKey", host->relayPublicKey}}));
    host->handleRelayPacket(test::sealRelay(impostor->peers.at(kHost).sharedKey, kGuestA, frame(kGuestA, 1), 1));
    // The relay counter counts only packets that open, so the impostor's packet leaves it at 0.
    EXPECT_EQ(state(*host).relayPacketsReceived, 0u);
    host->handleRelayPacket(test::sealRelay(first, kGuestA, frame(kGuestA, 2), 2));
    EXPECT_EQ(state(*host).relayPacketsReceived, 1u);
}

// A host seated with guests A (key ready) and B (key not in), and the packet
// that A would send; each case spoils one thing and the packet must change nothing.
TEST_F(RelayTest, PacketsThatFailATestAreDroppedWithoutATrace)
{
    // Each Room is a fresh host and guest with keys exchanged, a kGuestB record holding only a
    // refused key, and one packet the guest sealed to the host.
    struct Room {
        std::shared_ptr<Engine> host = member(kHost);
        std::shared_ptr<Engine> guest = member(kGuestA);
        net::binary packet;
        Room()
        {
            exchangeKeys(*host, *guest);
            // "not yet" is not a usable key, so kGuestB gets a record whose relayReady stays
            // false.
            host->handleServerMessage(signal(kGuestB, {{"relayKey", "not yet"}}));
            packet = test::sealRelay(guest->peers.at(kHost).sharedKey, kGuestA, frame(kGuestA, 3), 3);
        }
    };
    std::vector<std::pair<std::string, std::function<void(Room&)>>> cases = {
        {"999 bytes", [](Room& r) { r.packet.resize(999); }},
        {"1001 bytes", [](Room& r) { r.packet.resize(1001); }},
        {"an empty packet", [](Room& r) { r.packet.clear(); }},
        {"from a member without a record", [](Room& r) { r.packet[0] = std::byte(kStranger); }},
        {"from a member whose key is not in", [](Room& r) { r.packet[0] = std::byte(kGuestB); }},
        {"from a member not in the roster",
         [](Room& r) { std::erase_if(r.host->publicState.roster, [](auto& e) { return e.id == kGuestA; }); }},
        {"after the member left",
         [](Room& r) {
             // A roster without kGuestA stands for the member leaving; the packet must then be
             // dropped.
             r.host->applyRoster(json::array({{{"id", kHost}, {"name", "Ana"}}, {{"id", kGuestB}, {"name", "Cy"}}}));
         }},
        {"while the relay is not offered", [](Room& r) { r.host->relayAvailable = false; }},
        {"sealed with another key",
         [](Room& r) {
             RelayKey other = r.guest->peers.at(kHost).sharedKey;
             // Flipping one bit of the shared key is enough to make the seal fail.
             other[0] ^= 1;
             r.packet = test::sealRelay(other, kGuestA, frame(kGuestA, 3), 3);
         }},
        {"at a guest, from another guest",
         [](Room& r) {
             // A guest that somehow shares a key with another guest still takes nothing from it.
             auto other = member(kGuestB);
             // takeRelayKey is called directly, outside handleServerMessage; peers[] makes each
             // record if it is missing.
             r.guest->takeRelayKey(r.guest->peers[kGuestB], other->relayPublicKey);
             other->takeRelayKey(other->peers[kGuestA], r.guest->relayPublicKey);
             ASSERT_TRUE(r.guest->peers.at(kGuestB).relayReady);
             r.packet = test::sealRelay(other->peers.at(kGuestA).sharedKey, kGuestB, frame(kGuestB, 3), 3);
             // r.host is pointed at the guest so the checks below read the guest's counters and
             // state.
             r.host = r.guest;
         }},
    };
    {
        // The control room shows that an unchanged packet is taken, so each spoilt case fails only
        // because of its one change.
        Room control;
        control.host->handleRelayPacket(control.packet);
        ASSERT_EQ(state(*control.host).relayPacketsReceived, 1u) << "the unspoilt packet is taken";
    }
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        Room r;
        spoil(r);
        // The snapshot taken before is used to prove that status and lines did not move.
        const ClientStatus before = state(*r.host);
        r.host->handleRelayPacket(r.packet);
        const ClientStatus after = state(*r.host);
        EXPECT_EQ(after.relayPacketsReceived, 0u);
        EXPECT_EQ(after.voicePacketsReceived, 0u);
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.lines, before.lines);
        // An empty lastSequence shows that no frame was taken at any stage.
        EXPECT_TRUE(r.host->lastSequence.empty());
    }

    // One flipped bit anywhere past the member id; a dropped packet changes
    // nothing, so one room serves them all.
    Room r;
    const std::string status = state(*r.host).status;
    // Starting at bit 32 skips the four-byte member id, which the cases above cover; each later
    // bit is flipped alone on a fresh copy of the packet.
    for (size_t bit = 32; bit < 8 * Engine::kRelayPacketSize; ++bit) {
        net::binary spoilt = r.packet;
        // bit / 8 picks the byte and bit % 8 the bit within it: bit 35 flips 0x08 in byte 4.
        spoilt[bit / 8] ^= std::byte(static_cast<uint8_t>(1u << (bit % 8)));
        r.host->handleRelayPacket(spoilt);
        const ClientStatus after = state(*r.host);
        // The loop stops at the first packet taken, so one failing check gives one report rather
        // than one per bit.
        if (after.relayPacketsReceived != 0 || after.voicePacketsReceived != 0 || after.status != status) {
            ADD_FAILURE() << "taken with bit " << bit << " flipped";
            break;
        }
    }
    EXPECT_TRUE(r.host->lastSequence.empty());
}

TEST_F(RelayTest, NothingIsSentWithoutAnOpenRoomSocket)
{
    auto host = member(kHost);
    auto guest = member(kGuestA);
    exchangeKeys(*host, *guest);
    // Even with a keyed peer, sendRelayFrame returns false when there is no room socket.
    EXPECT_FALSE(host->sendRelayFrame(kGuestA, host->peers.at(kGuestA), frame(kHost, 0)));
    host->sendOwnFrame(std::array<int16_t, VoiceFrame::kSamples>{});
    const ClientStatus s = state(*host);
    EXPECT_EQ(s.relayPacketsSent, 0u);
    EXPECT_EQ(s.voicePacketsSent, 0u);
    // sendOwnFrame sends nothing either: both sent counters stay at 0 and the host's status does
    // not change.
    EXPECT_EQ(s.status, "Hosting room");
}

} // namespace
} // namespace tn
