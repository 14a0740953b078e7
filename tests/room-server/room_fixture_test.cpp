// The scripted fixture, used the way the engine's tests use it.
#include "fixture.h"
#include "test_client.h"

#include <gtest/gtest.h>

namespace tn::server {
namespace {

using json = nlohmann::json;
using tn::test::RoomClient;

// A create request shared by these tests, with a 64-character host key. It is compared as parsed
// JSON against what the fixture recorded, so key order does not matter.
const json kCreate = {{"type", "create"}, {"code", "12345-67890"}, {"hostKey", std::string(64, 'a')}, {"name", "H"}};

TEST(RoomFixture, RunsTheRealHubAndRecordsWhatArrives)
{
    RoomFixture fixture;
    RoomClient host(fixture.url());
    ASSERT_TRUE(host.waitOpen());
    const auto conn = fixture.waitForConnection();
    ASSERT_TRUE(conn);
    host.send(kCreate);
    const auto w = host.nextJson();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->at("type"), "welcome");
    // Comparing the parsed text with kCreate shows that the fixture records the message unchanged
    // after the hub has handled it.
    const auto create = fixture.nextOfType(*conn, "create");
    ASSERT_TRUE(create);
    EXPECT_EQ(json::parse(*create), kCreate);
    EXPECT_EQ(fixture.texts(*conn).size(), 1u);
    // a push around the hub arrives as it is
    fixture.sendText(*conn, R"({"type":"welcome","id":"not a number"})");
    EXPECT_EQ(host.nextJson()->at("id"), "not a number");
    fixture.sendBinary(*conn, std::vector<std::byte>(1000, std::byte{7}));
    EXPECT_EQ(host.nextBinary()->size(), 1000u);
    EXPECT_EQ(fixture.connectionCount(), 1u);
    fixture.drop(*conn);
    EXPECT_TRUE(host.waitClosed());
    EXPECT_TRUE(fixture.waitForClosed(*conn));
}

TEST(RoomFixture, ManualModeLeavesEveryAnswerToTheTest)
{
    RoomFixture::Options options;
    options.manual = true;
    RoomFixture fixture(options);
    RoomClient client(fixture.url());
    ASSERT_TRUE(client.waitOpen());
    const auto conn = fixture.waitForConnection();
    ASSERT_TRUE(conn);
    client.send(kCreate);
    ASSERT_TRUE(fixture.nextText(*conn));
    client.send({{"type", "chat"}, {"text", "x"}});
    ASSERT_TRUE(fixture.nextOfType(*conn, "chat"));
    // A zero timeout turns nextText into an immediate check: nothing unread is left after the
    // chat.
    EXPECT_FALSE(fixture.nextText(*conn, std::chrono::milliseconds(0)));
    fixture.sendText(*conn, R"({"type":"error","message":"scripted"})");
    const auto answer = client.nextJson();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("message"), "scripted") << "the hub answered instead of the test";
    EXPECT_TRUE(fixture.log().empty());
}

TEST(RoomFixture, RestartsOnTheSamePortWithAFreshHub)
{
    RoomFixture fixture;
    const auto url = fixture.url();
    {
        RoomClient first(url);
        ASSERT_TRUE(first.waitOpen());
        first.send(kCreate);
        ASSERT_EQ(first.nextJson()->at("type"), "welcome");
        // stop ends the live client, and the port then refuses new clients, as `refused` checks.
        fixture.stop();
        EXPECT_TRUE(first.waitClosed());
        RoomClient refused(url);
        EXPECT_FALSE(refused.waitOpen());
    }
    // The restart binds the same port, so the old url still works, but the hub behind it is a new
    // one.
    fixture.restart();
    EXPECT_EQ(fixture.url(), url);
    RoomClient second(url);
    ASSERT_TRUE(second.waitOpen());
    // the code is free again: the old binding went with the old hub
    auto other = kCreate;
    // A different host key is welcomed here. Against a hub that still held the old binding it
    // would get "This room code belongs to another host."
    other["hostKey"] = std::string(64, 'b');
    second.send(other);
    EXPECT_EQ(second.nextJson()->at("type"), "welcome");
}

TEST(RoomFixture, RefusedUpgradesNeverOpen)
{
    RoomFixture fixture;
    // Takes an HTTP status for refused upgrades; 0 turns refusal off again.
    fixture.refuseUpgrades(403);
    RoomClient refused(fixture.url());
    EXPECT_FALSE(refused.waitOpen());
    fixture.refuseUpgrades(0);
    RoomClient accepted(fixture.url());
    EXPECT_TRUE(accepted.waitOpen());
}

} // namespace
} // namespace tn::server
