// An engine linked over a real peer connection to a member the test builds by
// hand, with the test playing the room server in between (the scripted fixture).

#include "engine_probe.h"
#include "fixture.h"
#include "hand_peer.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace tn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server::RoomFixture;
using test::eventually;
using test::HandPeer;
using test::onWorker;
using test::openLinks;

const std::string kRoomCode = "11111-22222";
const std::string kHostKey = std::string(64, 'b');

net::binary frame(uint32_t origin, uint32_t sequence)
{
    return VoiceFrame::make(origin, sequence, test::samplePattern(static_cast<int>(sequence)));
}

// Flips one hex digit of the first fingerprint; the SDP stays well formed.
std::string tamperFingerprint(std::string sdp)
{
    const auto at = sdp.find("a=fingerprint:");
    const auto space = sdp.find(' ', at);
    if (at != std::string::npos && space != std::string::npos)
        sdp[space + 1] = sdp[space + 1] == 'A' ? 'B' : 'A';
    return sdp;
}

class VoiceLinkTest : public ::testing::Test {
protected:
    static RoomFixture::Options manual()
    {
        RoomFixture::Options options;
        options.manual = true;
        return options;
    }

    VoiceLinkTest() : room(manual()) { }

    // Connects the client and admits it into a room of two: itself and the hand-made member.
    void admit(uint32_t self, uint32_t host, uint32_t other, bool relay)
    {
        selfId = self;
        handId = other;
        client.connect(room.url(), "Eng", kRoomCode, self == host, self == host ? kHostKey : "");
        const auto id = room.waitForConnection();
        ASSERT_TRUE(id);
        connection = *id;
        ASSERT_TRUE(room.nextText(connection)); // create or join
        const json welcome
            = {{"type", "welcome"},
               {"id", self},
               {"host", host},
               {"code", kRoomCode},
               {"relayAvailable", relay},
               {"members",
                json::array({{{"id", host}, {"name", "H"}}, {{"id", host == self ? other : self}, {"name", "G"}}})}};
        room.sendText(connection, welcome.dump());
        ASSERT_TRUE(test::waitFor(client, [](auto& s) { return s.inRoom; }).inRoom);
    }

    // Passes signals both ways until `done` holds; keeps the engine's texts.
    bool pass(HandPeer& peer, const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (json& s : peer.takeOutgoing()) {
                s["type"] = "signal";
                s["from"] = handId;
                room.sendText(connection, s.dump());
            }
            if (auto text = room.nextText(connection, 10ms)) {
                const json message = json::parse(*text);
                if (message.value("type", "") == "signal") {
                    fromEngine.push_back(*text);
                    peer.apply(message);
                }
            }
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

    // The hand-made member as a browser guest would be; the engine hosts.
    std::unique_ptr<HandPeer> linkBrowserGuest()
    {
        admit(1, 1, 2, false);
        auto web = std::make_unique<HandPeer>(HandPeer::Options{true, true, true, {}});
        EXPECT_TRUE(pass(*web, [&] { return web->open() && openLinks(client) == 1; }));
        return web;
    }

    uint64_t received() { return client.poll().voicePacketsReceived; }

    // Every task queued before this one has run.
    void settle()
    {
        // A full queue refuses the probe; it gets in once the worker has made room.
        EXPECT_TRUE(eventually([&] { return onWorker(client, [](Engine&) { return true; }).has_value(); }, 20s));
    }

    test::TempHome home;
    RoomFixture room;
    Client client;
    server::ConnectionId connection = 0;
    uint32_t selfId = 0, handId = 0;
    std::vector<std::string> fromEngine;
};

TEST_F(VoiceLinkTest, BrowserGuestLinksAndCarriesVoiceBothWays)
{
    auto web = linkBrowserGuest();
    ASSERT_TRUE(web->open());
    EXPECT_EQ(client.poll().status, "Hosting room");

    // What the engine signalled: no key (no relay offered), an answer, candidates with "a=".
    size_t answers = 0, candidates = 0;
    for (const std::string& text : fromEngine) {
        const json m = json::parse(text);
        EXPECT_EQ(m.at("to"), 2);
        EXPECT_FALSE(m.contains("relayKey"));
        if (m.contains("description")) {
            ++answers;
            EXPECT_EQ(text.rfind(R"({"description":{"sdp":")", 0), 0u) << "keys in byte order";
            EXPECT_EQ(m["description"]["type"], "answer");
        } else {
            ++candidates;
            EXPECT_EQ(m["candidate"]["candidate"].get<std::string>().rfind("a=candidate:", 0), 0u) << text;
            EXPECT_TRUE(m["candidate"]["mid"].is_string());
        }
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_GE(candidates, 1u);

    // The guest talks; junk and frames under the host's own id are not voice.
    web->channel->send(net::message_variant(std::string(968, 'x')));
    web->channel->send(net::binary(967));
    web->channel->send(frame(1, 0));
    for (uint32_t i = 0; i < 10; ++i) {
        web->channel->send(frame(2, i));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return received() >= 10; }, 20s));
    settle();
    EXPECT_EQ(received(), 10u);
    EXPECT_EQ(onWorker(client, [](Engine& e) { return e.lastSequence.at(2); }), 9u);

    // The host talks: exact frames, its own id, numbered from 0.
    test::talk(client, 5, 40);
    ASSERT_TRUE(eventually([&] { return web->received().size() >= 5; }, 20s));
    const auto got = web->received();
    ASSERT_EQ(got.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(got[i], VoiceFrame::make(1, i, test::samplePattern(40 + static_cast<int>(i)))) << i;
    EXPECT_EQ(client.poll().voicePacketsSent, 5u);
}

TEST_F(VoiceLinkTest, AFloodOfFramesIsBoundedByTheTaskQueue)
{
    auto web = linkBrowserGuest();
    ASSERT_TRUE(web->open());
    const auto engine = ClientAccess::engine(client);
    const auto queued = [&] {
        std::lock_guard lock(engine->queueMutex);
        return engine->tasks.size();
    };

    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_TRUE(engine->push([gate] { gate.wait(); }));
    size_t mostQueued = 0;
    for (uint32_t i = 0; i < 1500; ++i) {
        web->channel->send(frame(2, i));
        mostQueued = std::max(mostQueued, queued());
        if (i % 10 == 9)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(eventually([&] { return queued() == Engine::kMaxQueuedTasks; }, 20s)) << queued();
    EXPECT_LE(std::max(mostQueued, queued()), Engine::kMaxQueuedTasks);
    release.set_value();
    settle();
    const uint64_t taken = received();
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 1500u) << "what came while the queue was full is gone";

    // And the link carries on; single frames may be lost, so it keeps talking until one is heard.
    uint32_t next = 5000;
    EXPECT_TRUE(eventually(
        [&] {
            web->channel->send(frame(2, next++));
            return onWorker(client, [](Engine& e) { return e.lastSequence.at(2); }).value_or(0) >= 5000u;
        },
        20s));
}

// Frames sent faster than the link drains: a channel never holds more than
// five frames' worth, the rest is dropped rather than queued.
TEST_F(VoiceLinkTest, ACongestedChannelHoldsAtMostFiveFrames)
{
    auto web = linkBrowserGuest();
    ASSERT_TRUE(web->open());
    struct Burst {
        size_t mostWaiting = 0;
        int counted = 0, dropped = 0, sentWhileDraining = 0;
    };
    const auto burst = onWorker(client, [](Engine& e) {
        Burst b;
        const auto& channel = e.peers.begin()->second.channel;
        for (int i = 0; i < 3000; ++i) {
            const size_t waiting = channel->bufferedAmount();
            const uint64_t before = e.publicState.voicePacketsSent;
            e.sendOwnFrame(test::samplePattern(i));
            const bool sent = e.publicState.voicePacketsSent != before;
            b.mostWaiting = std::max(b.mostWaiting, channel->bufferedAmount());
            // Only this thread adds to the channel, so what it saw can only have shrunk since.
            if (waiting <= Engine::kMaxChannelBacklog && !sent)
                ++b.sentWhileDraining;
            sent ? ++b.counted : ++b.dropped;
        }
        return b;
    });
    ASSERT_TRUE(burst);
    EXPECT_LE(burst->mostWaiting, Engine::kMaxChannelBacklog + VoiceFrame::kSize);
    EXPECT_EQ(burst->sentWhileDraining, 0) << "a frame that fit was dropped";
    EXPECT_EQ(burst->counted + burst->dropped, 3000);
    EXPECT_EQ(client.poll().voicePacketsSent, static_cast<uint64_t>(burst->counted));
    std::cout << "burst of 3000 frames: " << burst->counted << " sent, " << burst->dropped << " dropped, at most "
              << burst->mostWaiting << " bytes waiting\n";
}

TEST_F(VoiceLinkTest, AMemberLeavingTheRosterLosesItsLink)
{
    auto web = linkBrowserGuest();
    ASSERT_TRUE(web->open());
    web->channel->send(frame(2, 0));
    ASSERT_TRUE(eventually([&] { return received() == 1; }, 20s));

    room.sendText(connection,
                  json{{"type", "roster"}, {"host", 1}, {"members", json::array({{{"id", 1}, {"name", "H"}}})}}.dump());
    ASSERT_TRUE(eventually([&] { return web->closed(); }, 20s)) << "the host closed the channel";
    EXPECT_TRUE(test::linkedIds(client).empty());
    web->channel->send(frame(2, 1));
    settle();
    EXPECT_EQ(received(), 1u);
    const ClientStatus s = client.poll();
    EXPECT_TRUE(s.lines.empty()) << "closing a link locally adds no line";
    EXPECT_EQ(s.status, "Hosting room");

    // Listed again, it gets no new link by that alone.
    room.sendText(connection,
                  json{{"type", "roster"},
                       {"host", 1},
                       {"members", json::array({{{"id", 1}, {"name", "H"}}, {{"id", 2}, {"name", "G"}}})}}
                      .dump());
    settle();
    EXPECT_TRUE(test::linkedIds(client).empty());
}

// A description whose fingerprint was changed between the members: the deceived
// engine's link fails and no voice passes, whichever side it is.
TEST_F(VoiceLinkTest, ForgedFingerprintFailsTheLinkAndCarriesNoVoice)
{
    const struct {
        const char* what;
        uint32_t self, host, other;
        bool relay;
        std::string line;
    } cases[] = {
        {"host deceived by the offer", 1, 1, 2, false, "Direct voice unavailable for 2. Check TURN server settings."},
        {"guest deceived by the answer", 7, 1, 1, true, "Direct voice unavailable for 1; secure relay available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fromEngine.clear();
        admit(c.self, c.host, c.other, c.relay);
        HandPeer peer(HandPeer::Options{c.self == c.host, false, false, tamperFingerprint});
        uint32_t sent = 0;
        ASSERT_TRUE(pass(peer, [&] {
            // The honest side talks whenever its channel lets it.
            if (peer.open())
                peer.channel->send(frame(c.other, sent++));
            return test::hasLine(client.poll(), c.line);
        }));
        settle();
        const ClientStatus s = client.poll();
        EXPECT_EQ(s.voicePacketsReceived, 0u);
        EXPECT_EQ(openLinks(client), 0u);
        EXPECT_EQ(s.status, c.self == c.host ? "Hosting room" : "Connecting voice...");
        if (c.relay) {
            EXPECT_NE(fromEngine.front().find("\"relayKey\""), std::string::npos) << "the key goes out first";
        }
        client.disconnect();
        room.waitForClosed(connection);
    }
}

} // namespace
} // namespace tn
