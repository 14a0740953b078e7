// Whole rooms on loopback through the real room-server process: every member is a
// Client in this process, linked over real peer connections.

#include "engine_probe.h"
#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tn {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::linkedIds;
using test::onWorker;
using test::openLinks;
using test::talk;

const std::string kRoomCode = "24680-13579";
const std::string kHostKey = std::string(64, 'a');

// The last number taken from `origin`, as the worker has it.
std::optional<uint32_t> lastFrom(Client& client, uint32_t origin)
{
    return onWorker(client,
                    [origin](Engine& e) -> std::optional<uint32_t> {
                        const auto it = e.lastSequence.find(origin);
                        if (it == e.lastSequence.end())
                            return std::nullopt;
                        return it->second;
                    })
        .value_or(std::nullopt);
}

// Frames taken and sent, read on the worker between two of its tasks: a frame
// the host counted as taken has been forwarded too.
struct Counts {
    uint64_t received = 0, sent = 0;
};
Counts counts(Client& client)
{
    return onWorker(client,
                    [](Engine& e) {
                        std::lock_guard lock(e.stateMutex);
                        return Counts{e.publicState.voicePacketsReceived, e.publicState.voicePacketsSent};
                    })
        .value_or(Counts{});
}

std::string describe(const ClientStatus& s)
{
    std::string text = "member " + std::to_string(s.selfId) + " (" + s.status + ")";
    for (const std::string& line : s.lines)
        text += "; " + line;
    return text + "\n";
}

class StarTest : public ::testing::Test {
protected:
    StarTest() : url(server.url()) { }

    // A host and `guests` guests, every guest's link to the host open.
    void formRoom(size_t guests)
    {
        host.connect(url, "Host", kRoomCode, true, kHostKey);
        ASSERT_TRUE(test::waitFor(
                        host, [](auto& s) { return s.inRoom; }, 30s)
                        .inRoom);
        for (size_t i = 0; i < guests; ++i) {
            members.push_back(std::make_unique<Client>());
            members.back()->connect(url, "Guest " + std::to_string(i + 1), kRoomCode, false, "");
        }
        for (auto& guest : members) {
            const ClientStatus s = test::waitFor(
                *guest, [](auto& x) { return x.status == "Voice connected"; }, 60s);
            ASSERT_EQ(s.status, "Voice connected") << describe(s) << "host: " << describe(host.poll());
            ids.push_back(s.selfId);
        }
        ASSERT_TRUE(eventually([&] { return openLinks(host) == guests; })) << openLinks(host);
        hostId = host.poll().selfId;
    }

    Client& guest(size_t i) { return *members.at(i); }

    test::TempHome home;
    test::RoomServerProcess server{ROOM_SERVER_EXE, {"--address", "127.0.0.1"}};
    std::string url;
    Client host;
    std::vector<std::unique_ptr<Client>> members;
    std::vector<uint32_t> ids;
    uint32_t hostId = 0;
};

TEST_F(StarTest, GuestsLinkOnlyToTheHostAndTheHostForwardsEveryFrameOnce)
{
    formRoom(3);
    EXPECT_EQ(host.poll().status, "Hosting room");
    std::vector<uint32_t> guestIds = ids;
    std::sort(guestIds.begin(), guestIds.end());
    EXPECT_EQ(linkedIds(host), guestIds);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(linkedIds(guest(i)), std::vector<uint32_t>{hostId}) << "guests never link to each other";

    // Voice goes over unreliable channels: on a busy machine a frame may be
    // lost. What must hold: frames arrive, none twice, none from anyone but
    // the talker, the host forwards each once to every other guest, and a
    // talker never hears itself.
    constexpr int kFrames = 25;
    const auto received = [](Client& c) { return c.poll().voicePacketsReceived; };
    const auto sent = [](Client& c) { return c.poll().voicePacketsSent; };
    talk(guest(0), kFrames);
    EXPECT_TRUE(eventually([&] { return received(host) > 0 && received(guest(1)) > 0 && received(guest(2)) > 0; }))
        << "frames reach the host and through it both other guests";
    // Arrivals settle: nothing more comes once the last frame had time to.
    eventually([&] { return received(guest(1)) == received(host) && received(guest(2)) == received(host); }, 5s);
    const uint64_t atGuest1 = received(guest(1));
    const uint64_t atGuest2 = received(guest(2));
    const uint64_t atHost = received(host);
    EXPECT_LE(atHost, uint64_t{kFrames}) << "none twice";
    EXPECT_LE(atGuest1, atHost) << "only what the host forwarded";
    EXPECT_LE(atGuest2, atHost) << "only what the host forwarded";
    EXPECT_EQ(received(guest(0)), 0u) << "a talker never hears itself back";
    EXPECT_LE(sent(guest(0)), uint64_t{kFrames});
    // A frame of the talker's still on its way may reach the host after the
    // figures above were read: what the host has sent is weighed against what
    // it has taken at the same moment.
    const Counts forwarding = counts(host);
    EXPECT_LE(forwarding.sent, 2 * forwarding.received) << "at most one per destination, forwarding included";
    EXPECT_GE(forwarding.sent, atGuest1 + atGuest2);
    EXPECT_EQ(sent(guest(1)), 0u);
    EXPECT_LE(lastFrom(guest(2), ids[0]).value_or(0), uint32_t{kFrames - 1}) << "the talker's own numbers arrive";
    EXPECT_FALSE(lastFrom(guest(2), hostId)) << "nothing in the host's name";

    // The host's own voice reaches every guest.
    const Counts hostBefore = counts(host);
    talk(host, 5);
    EXPECT_TRUE(eventually([&] { return received(guest(0)) > 0 && received(guest(2)) > atGuest2; }));
    EXPECT_LE(received(guest(0)), 5u);
    const Counts hostAfter = counts(host);
    EXPECT_LE(hostAfter.sent - hostBefore.sent, 3 * 5 + 2 * (hostAfter.received - hostBefore.received))
        << "its own frames once to each guest, besides forwarding what came late from the talker";
    EXPECT_LE(lastFrom(guest(1), hostId).value_or(0), 4u);

    // A guest who leaves loses its link at the host and gets nothing more.
    members[2].reset();
    std::erase(guestIds, ids[2]);
    // Its link may close before the server's new roster arrives: wait for both.
    ASSERT_TRUE(eventually([&] { return linkedIds(host) == guestIds && host.poll().roster.size() == 3; }));
    const Counts before = counts(host);
    talk(guest(0), 10, 100);
    // The talker's numbers go on from kFrames: one of those is of this round.
    EXPECT_TRUE(eventually([&] { return lastFrom(guest(1), ids[0]).value_or(0) >= uint32_t{kFrames}; }))
        << "the guest left hears the talker";
    const Counts after = counts(host);
    const uint64_t forwarded = after.sent - before.sent;
    EXPECT_GT(forwarded, 0u);
    EXPECT_LE(forwarded, after.received - before.received) << "forwarded to the one guest left";
    EXPECT_LE(after.received, uint64_t{kFrames + 10}) << "none twice";
}

TEST_F(StarTest, AFullRoomLinksEveryGuest)
{
    formRoom(7);
    EXPECT_EQ(linkedIds(host).size(), 7u);
    talk(guest(3), 5);
    ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < 7; ++i)
            if (i != 3 && guest(i).poll().voicePacketsReceived == 0)
                return false;
        return true;
    })) << "every other guest hears it";
    for (size_t i = 0; i < 7; ++i)
        EXPECT_LE(guest(i).poll().voicePacketsReceived, i == 3 ? 0u : 5u) << "guest " << i;
    EXPECT_LE(host.poll().voicePacketsReceived, 5u);
    EXPECT_LE(host.poll().voicePacketsSent, 6u * host.poll().voicePacketsReceived);
}

} // namespace
} // namespace tn
