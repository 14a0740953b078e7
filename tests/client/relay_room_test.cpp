// Voice through the secure relay of the real room-server process: members are
// Clients in this process; where the test must see what the server passes on,
// a raw WebSocket member of its own sits in the room.

#include "engine_probe.h"
#include "relay_packets.h"
#include "room_server_process.h"
#include "temp_home.h"
#include "test_client.h"
#include "tn/client.h"
#include "turn_server.h"
#include "wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

namespace tn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::onWorker;
using test::talk;

const std::string kRoomCode = "97531-86420";
const std::string kHostKey = std::string(64, 'c');
const std::string kRelayStatus = "Voice connected (secure relay)";

std::string describe(Client& client)
{
    const ClientStatus s = client.poll();
    std::string text = "member " + std::to_string(s.selfId) + " (" + s.status + "), voice sent "
        + std::to_string(s.voicePacketsSent) + " received " + std::to_string(s.voicePacketsReceived) + ", relay sent "
        + std::to_string(s.relayPacketsSent) + " received " + std::to_string(s.relayPacketsReceived);
    for (const std::string& line : s.lines)
        text += "; " + line;
    return text + "\n";
}

// Every member this client links to has its relay key in.
bool keysReady(Client& client, size_t members)
{
    return onWorker(client,
                    [members](Engine& e) {
                        return e.peers.size() == members
                            && std::all_of(e.peers.begin(), e.peers.end(),
                                           [](const auto& p) { return p.second.relayReady; });
                    })
        .value_or(false);
}

std::string ownRelayKey(Client& client)
{
    return onWorker(client, [](Engine& e) { return e.relayPublicKey; }).value_or("");
}

class RelayRoomTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--address", "127.0.0.1"});
        server = std::make_unique<test::RoomServerProcess>(ROOM_SERVER_EXE, args);
        url = server->url();
        ASSERT_FALSE(url.empty());
    }

    void hostRoom()
    {
        host.connect(url, "Host", kRoomCode, true, kHostKey);
        const ClientStatus s = test::waitFor(
            host, [](auto& x) { return x.inRoom; }, 30s);
        ASSERT_TRUE(s.inRoom) << describe(host);
        hostId = s.selfId;
    }

    // Guests admitted, and every key of the star in on both ends.
    void addGuests(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            guests.push_back(std::make_unique<Client>());
            guests.back()->connect(url, "Guest " + std::to_string(i + 1), kRoomCode, false, "");
        }
        for (auto& g : guests) {
            const ClientStatus s = test::waitFor(
                *g, [](auto& x) { return x.inRoom; }, 30s);
            ASSERT_TRUE(s.inRoom) << describe(*g);
            ASSERT_TRUE(eventually([&] { return keysReady(*g, 1); }, 30s)) << describe(*g);
            ids.push_back(s.selfId);
        }
        ASSERT_TRUE(eventually([&] { return keysReady(host, guests.size()); }, 30s)) << describe(host);
    }

    Client& guest(size_t i) { return *guests.at(i); }

    test::TempHome home;
    std::unique_ptr<test::RoomServerProcess> server;
    std::string url;
    Client host;
    uint32_t hostId = 0;
    std::vector<std::unique_ptr<Client>> guests;
    std::vector<uint32_t> ids;
};

TEST_F(RelayRoomTest, ARelayOnlyRoomCarriesVoiceThroughTheServerAlone)
{
    start({"--relay-only"});
    hostRoom();
    addGuests(2);
    for (Client* c : {&host, &guest(0), &guest(1)})
        EXPECT_TRUE(onWorker(*c,
                             [](Engine& e) {
                                 return std::none_of(e.peers.begin(), e.peers.end(), [](const auto& p) {
                                     return p.second.connection || p.second.channel;
                                 });
                             })
                        .value_or(false))
            << "no peer connection in a relay-only room";

    // A frame finding its sender's socket congested is dropped (voice is not
    // delayed); what the server took, it passes on whole.
    constexpr int kFrames = 25;
    talk(guest(0), kFrames);
    const uint64_t put = guest(0).poll().relayPacketsSent;
    ASSERT_GT(put, 0u) << describe(guest(0));
    ASSERT_TRUE(eventually([&] {
        return host.poll().voicePacketsReceived == put
            && guest(1).poll().voicePacketsReceived == host.poll().relayPacketsSent;
    })) << describe(host)
        << describe(guest(1));

    const ClientStatus talker = guest(0).poll();
    const ClientStatus h = host.poll();
    const ClientStatus listener = guest(1).poll();
    EXPECT_LE(talker.relayPacketsSent, uint64_t{kFrames});
    EXPECT_EQ(talker.voicePacketsSent, put);
    EXPECT_EQ(talker.status, kRelayStatus);
    EXPECT_EQ(talker.voicePacketsReceived, 0u);
    EXPECT_EQ(h.relayPacketsReceived, put);
    EXPECT_EQ(h.voicePacketsReceived, put);
    EXPECT_GT(h.relayPacketsSent, 0u) << "forwarded to the other guest";
    EXPECT_LE(h.relayPacketsSent, put);
    EXPECT_EQ(h.voicePacketsSent, h.relayPacketsSent);
    EXPECT_EQ(h.status, kRelayStatus);
    EXPECT_EQ(listener.relayPacketsReceived, h.relayPacketsSent);
    EXPECT_EQ(listener.voicePacketsReceived, h.relayPacketsSent);
    EXPECT_EQ(listener.relayPacketsSent, 0u);
    EXPECT_EQ(listener.status, kRelayStatus);
    const auto last = onWorker(guest(1), [talkerId = ids[0]](Engine& e) { return e.lastSequence.at(talkerId); });
    ASSERT_TRUE(last);
    EXPECT_LE(*last, uint32_t{kFrames - 1}) << "the talker's own numbers, through two relay hops";
    if (h.relayPacketsSent == uint64_t{kFrames}) {
        EXPECT_EQ(*last, uint32_t{kFrames - 1}) << "every frame went through";
    }

    // The host's own voice reaches both guests.
    const uint64_t hostBefore = h.relayPacketsSent;
    talk(host, 5);
    const uint64_t hostSent = host.poll().relayPacketsSent - hostBefore;
    EXPECT_GT(hostSent, 0u);
    EXPECT_LE(hostSent, 2u * 5);
    ASSERT_TRUE(eventually([&] {
        return guest(0).poll().relayPacketsReceived + guest(1).poll().relayPacketsReceived
            == listener.relayPacketsReceived + hostSent;
    })) << describe(guest(0))
        << describe(guest(1));
    EXPECT_LE(guest(0).poll().relayPacketsReceived, 5u);
}

// With the ICE policy "relay" and no TURN server no direct link can form: a
// member's frames wait 3 s from the making of its link, then take the relay.
TEST_F(RelayRoomTest, WithoutADirectLinkVoiceTakesTheRelayAfterThreeSeconds)
{
    start({"--ice-policy", "relay"});
    const auto connecting = std::chrono::steady_clock::now();
    hostRoom();
    addGuests(1);

    const auto age = [this](Client& c) {
        return onWorker(c, [hostId = hostId](Engine& e) { return e.peers.at(hostId).createdAt; });
    };
    const auto made = age(guest(0));
    ASSERT_TRUE(made);
    EXPECT_GT(*made, connecting) << "the link's clock starts when the link is made";
    // Forming the room on a busy machine can take longer than the grace
    // itself: the clock starts again here so frames are tried on both sides of it.
    ASSERT_TRUE(onWorker(guest(0), [hostId = hostId](Engine& e) {
        e.peers.at(hostId).createdAt = std::chrono::steady_clock::now();
        return true;
    }));

    // The engine reads its clock between `before` and `after`; a frame may be
    // dropped only when the socket already held too much.
    struct Attempt {
        std::chrono::nanoseconds before, after;
        bool relayed;
        bool congested;
        bool channelOpen;
    };
    std::vector<Attempt> attempts;
    const auto until = std::chrono::steady_clock::now() + 60s;
    size_t relayed = 0;
    while (relayed < 20 && std::chrono::steady_clock::now() < until) {
        const auto attempt = onWorker(guest(0), [hostId = hostId](Engine& e) {
            const Peer& peer = e.peers.at(hostId);
            const uint64_t sent = e.publicState.relayPacketsSent;
            const bool congested = !e.socket || e.socket->bufferedAmount() > Engine::kMaxSocketBacklog;
            const auto before = std::chrono::steady_clock::now() - peer.createdAt;
            e.sendOwnFrame(test::samplePattern(static_cast<int>(e.nextSequence)));
            const auto after = std::chrono::steady_clock::now() - peer.createdAt;
            return Attempt{before, after, e.publicState.relayPacketsSent != sent, congested,
                           peer.channel && peer.channel->isOpen()};
        });
        ASSERT_TRUE(attempt);
        attempts.push_back(*attempt);
        relayed += attempt->relayed;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(relayed, 20u) << describe(guest(0));
    ASSERT_GE(attempts.size(), 2u);
    for (const Attempt& a : attempts) {
        EXPECT_FALSE(a.channelOpen);
        if (a.after < Engine::kDirectLinkGrace) {
            EXPECT_FALSE(a.relayed) << "relayed at " << a.after.count() << " ns";
        }
        if (a.before >= Engine::kDirectLinkGrace && !a.congested) {
            EXPECT_TRUE(a.relayed) << "not relayed at " << a.before.count() << " ns";
        }
    }
    EXPECT_TRUE(std::any_of(attempts.begin(), attempts.end(), [](auto& a) { return !a.relayed; }))
        << "frames were held back at first";
    ASSERT_TRUE(eventually([&] { return host.poll().relayPacketsReceived == relayed; }));
    EXPECT_EQ(host.poll().voicePacketsReceived, relayed);
    EXPECT_EQ(guest(0).poll().voicePacketsSent, relayed) << "frames held back are dropped, not counted";

    // The host's link to the guest is older than 3 s by now as well. Its
    // frames too may be dropped while its socket is congested; the relay
    // loses none of those it takes.
    const uint64_t hostSentBefore = host.poll().relayPacketsSent;
    talk(host, 5);
    const uint64_t hostSent = host.poll().relayPacketsSent - hostSentBefore;
    EXPECT_GT(hostSent, 0u);
    EXPECT_LE(hostSent, 5u);
    ASSERT_TRUE(eventually([&] { return guest(0).poll().relayPacketsReceived == hostSent; })) << describe(guest(0));
    EXPECT_EQ(guest(0).poll().status, kRelayStatus);
}

// The direct link runs through a TURN server, which then stops: the path is dead while the room
// server's connection goes on. Both ends must notice, and the guest is heard through the relay.
TEST_F(RelayRoomTest, AfterTheDirectPathDiesVoiceGoesThroughTheRelay)
{
    test::TurnServer turn(test::TurnServer::Transport::Udp);
    start({"--ice-policy", "relay", "--ice-server",
           "turn:127.0.0.1:" + std::to_string(turn.port()) + "," + test::TurnServer::kUser + ","
               + test::TurnServer::kPassword});
    hostRoom();
    addGuests(1);
    ASSERT_TRUE(eventually([&] { return guest(0).poll().status == "Voice connected"; }, 60s)) << describe(guest(0));
    talk(guest(0), 10);
    ASSERT_TRUE(eventually([&] { return host.poll().voicePacketsReceived > 0; }, 30s)) << describe(host);
    ASSERT_EQ(host.poll().relayPacketsReceived, 0u) << "the direct link carried nothing";

    turn.pause();
    const auto died = std::chrono::steady_clock::now();
    const auto unavailable = [](Client& c, uint32_t id) {
        const std::string line = "Direct voice unavailable for " + std::to_string(id) + "; secure relay available.";
        const auto lines = c.poll().lines;
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // The failure time is 30 s of silence from the peer.
    EXPECT_TRUE(eventually([&] { return unavailable(host, ids.at(0)); }, 90s)) << describe(host);
    EXPECT_TRUE(eventually([&] { return unavailable(guest(0), hostId); }, 30s)) << describe(guest(0));
    const auto reported = std::chrono::steady_clock::now();
    const uint64_t before = host.poll().relayPacketsReceived;
    talk(guest(0), 20);
    EXPECT_TRUE(eventually([&] { return host.poll().relayPacketsReceived > before; }, 30s)) << describe(host);
    const auto seconds = [&](auto t) { return std::chrono::duration<double>(t - died).count(); };
    std::cout << "[ figures  ] both sides reported the failure " << seconds(reported)
              << " s after the path died; the guest's voice came through the relay "
              << seconds(std::chrono::steady_clock::now()) << " s after" << std::endl;
    turn.resume();
}

// A raw member of the test's own sees exactly what the server passes on.
TEST_F(RelayRoomTest, TheServerCarriesOnlyCiphertextUnderTheFirstKey)
{
    start({"--relay-only"});
    hostRoom();

    // Two key pairs on the test's side: the one announced first, and a later one.
    const auto first = Engine::create();
    const auto later = Engine::create();
    first->renewRelayKeys();
    later->renewRelayKeys();

    test::RoomClient eve(url);
    ASSERT_TRUE(eve.waitOpen());
    eve.send({{"type", "join"}, {"name", "Eve"}, {"code", kRoomCode}});
    const auto welcome = eve.nextOfType("welcome");
    ASSERT_TRUE(welcome);
    const uint32_t eveId = welcome->at("id").get<uint32_t>();
    ASSERT_TRUE(eventually([&] { return host.poll().roster.size() == 2; }));
    eve.send({{"type", "signal"}, {"to", hostId}, {"relayKey", first->relayPublicKey}});
    const auto answer = eve.nextOfType("signal");
    ASSERT_TRUE(answer);
    const std::string hostKey = answer->at("relayKey").get<std::string>();
    EXPECT_EQ(hostKey, ownRelayKey(host));
    first->takeRelayKey(first->peers[hostId], hostKey);
    later->takeRelayKey(later->peers[hostId], hostKey);
    ASSERT_TRUE(first->peers.at(hostId).relayReady);
    ASSERT_TRUE(eventually([&] { return keysReady(host, 1); }));

    eve.send({{"type", "signal"}, {"to", hostId}, {"relayKey", later->relayPublicKey}});
    ASSERT_TRUE(
        test::hasLine(test::waitFor(host, [](auto& s) { return test::hasLine(s, "Rejected changed voice relay key"); }),
                      "Rejected changed voice relay key"));
    EXPECT_EQ(onWorker(host, [eveId](Engine& e) { return e.peers.at(eveId).remoteRelayKey; }), first->relayPublicKey);

    // Frames finding the host's socket congested are dropped: the server
    // carries each of the others, in order.
    constexpr int kFrames = 40;
    talk(host, kFrames, 300);
    const uint64_t sent = host.poll().relayPacketsSent;
    ASSERT_GT(sent, 0u);
    ASSERT_LE(sent, uint64_t{kFrames});
    std::set<net::binary> nonces;
    int64_t lastSequence = -1;
    for (uint64_t i = 0; i < sent; ++i) {
        SCOPED_TRACE(i);
        const auto packet = eve.nextBinary();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->size(), Engine::kRelayPacketSize);
        EXPECT_EQ(VoiceFrame::origin(*packet), hostId) << "the server names the sender";
        nonces.insert(net::binary(packet->begin() + 4, packet->begin() + 16));

        const auto opened = test::openRelay(first->peers.at(hostId).sharedKey, *packet);
        ASSERT_TRUE(opened) << "sealed under the first key";
        const uint32_t sequence = VoiceFrame::sequence(*opened);
        EXPECT_GT(int64_t{sequence}, lastSequence) << "in order";
        ASSERT_LT(sequence, uint32_t{kFrames});
        lastSequence = sequence;
        const net::binary plain
            = VoiceFrame::make(hostId, sequence, test::samplePattern(300 + static_cast<int>(sequence)));
        EXPECT_EQ(*opened, plain);
        EXPECT_FALSE(test::openRelay(later->peers.at(hostId).sharedKey, *packet)) << "the changed key was not taken";
        // No run of eight bytes of the samples anywhere in what the server saw.
        for (size_t at = VoiceFrame::kSamplesOffset; at + 8 <= plain.size(); ++at)
            ASSERT_EQ(std::search(packet->begin(), packet->end(), plain.begin() + static_cast<long>(at),
                                  plain.begin() + static_cast<long>(at) + 8),
                      packet->end())
                << "samples at " << at << " in the clear";
    }
    EXPECT_EQ(nonces.size(), sent) << "no nonce is used twice";
}

// The server goes away and comes back on the same port: both members reconnect
// with new key pairs, agree on a new key, and voice takes the relay again.
TEST_F(RelayRoomTest, AfterAReconnectionNewKeysCarryTheVoice)
{
    start({"--relay-only"});
    hostRoom();
    addGuests(1);
    talk(guest(0), 5);
    ASSERT_TRUE(eventually([&] { return host.poll().relayPacketsReceived == 5; })) << describe(host);
    const std::string hostKeyBefore = ownRelayKey(host);
    const std::string guestKeyBefore = ownRelayKey(guest(0));

    const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    server.reset();
    ASSERT_TRUE(test::waitFor(host, [](auto& s) { return s.reconnecting; }).reconnecting);
    ASSERT_TRUE(test::waitFor(guest(0), [](auto& s) { return s.reconnecting; }).reconnecting);
    start({"--relay-only", "--port", port});

    ASSERT_TRUE(test::waitFor(
                    host, [](auto& s) { return s.inRoom; }, 60s)
                    .inRoom)
        << describe(host);
    ASSERT_TRUE(test::waitFor(
                    guest(0), [](auto& s) { return s.inRoom; }, 60s)
                    .inRoom)
        << describe(guest(0));
    ASSERT_TRUE(eventually([&] { return keysReady(host, 1) && keysReady(guest(0), 1); }, 30s))
        << describe(host) << describe(guest(0));
    const std::string hostKeyAfter = ownRelayKey(host);
    const std::string guestKeyAfter = ownRelayKey(guest(0));
    EXPECT_NE(hostKeyAfter, hostKeyBefore);
    EXPECT_NE(guestKeyAfter, guestKeyBefore);
    EXPECT_EQ(onWorker(host, [](Engine& e) { return e.peers.begin()->second.remoteRelayKey; }), guestKeyAfter);
    EXPECT_EQ(onWorker(guest(0), [](Engine& e) { return e.peers.begin()->second.remoteRelayKey; }), hostKeyAfter);

    talk(guest(0), 10, 50);
    ASSERT_TRUE(eventually([&] { return host.poll().relayPacketsReceived == 15; })) << describe(host);
    EXPECT_EQ(host.poll().status, kRelayStatus);
    talk(host, 5);
    ASSERT_TRUE(eventually([&] { return guest(0).poll().relayPacketsReceived == 5; })) << describe(guest(0));
}

} // namespace
} // namespace tn
