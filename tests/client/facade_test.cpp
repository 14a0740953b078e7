/*
 * Tests the Client facade over its engine: calls made with no engine, settings cached before
 * connect and copied into each new engine, volume clamping, and how connect and disconnect replace
 * or release the engine. ClientAccess::engine() exposes the current engine so its fields can be
 * checked. Each connect uses an empty server URL, so no room is ever reached and only the facade's
 * own handling runs.
 */
#include "client_access.h"
#include "engine.h"
#include "temp_home.h"
#include "tn/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

namespace tn {
namespace {

using namespace std::chrono_literals;

// This is the status poll() gives with no engine: nothing set, every counter at zero, status
// "Disconnected" and an empty detail.
void expectDefault(const ClientStatus& status)
{
    EXPECT_FALSE(status.inRoom);
    EXPECT_FALSE(status.isHost);
    EXPECT_FALSE(status.reconnecting);
    EXPECT_EQ(status.selfId, 0u);
    EXPECT_EQ(status.hostId, 0u);
    EXPECT_EQ(status.roomCode, "");
    EXPECT_EQ(status.status, "Disconnected");
    EXPECT_EQ(status.detail, "");
    EXPECT_TRUE(status.roster.empty());
    EXPECT_TRUE(status.lines.empty());
    EXPECT_EQ(status.voicePacketsSent, 0u);
    EXPECT_EQ(status.voicePacketsReceived, 0u);
    EXPECT_EQ(status.relayPacketsSent, 0u);
    EXPECT_EQ(status.relayPacketsReceived, 0u);
}

class FacadeTest : public ::testing::Test {
protected:
    // No server is reachable: the engines here only exercise the facade.
    void connect() { client.connect("", "Ana", "12345-67890", false, ""); }

    // Declared first so it outlives the client, whose engine writes connection.log into it.
    test::TempHome home;
    Client client;
};

TEST_F(FacadeTest, PollWithoutEngineGivesDefaults)
{
    expectDefault(client.poll());
    // A second disconnect with no engine does nothing.
    client.disconnect();
    client.disconnect();
    expectDefault(client.poll());
    // With no engine the chat goes nowhere and leaves no trace in the status.
    client.sendChat("nobody hears this");
    expectDefault(client.poll());
}

TEST_F(FacadeTest, SettersBeforeConnectReachTheNewEngine)
{
    // With no engine these only update the facade's cache, which connect copies into the new
    // engine.
    client.setTalking(true);
    client.setMicMuted(true);
    client.setSoundMuted(true);
    client.setVolume(0.5f);
    client.setNoiseCancellation(false);
    client.setEchoCancellation(false);
    client.setAutoGainControl(false);
    connect();
    auto engine = ClientAccess::engine(client);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->talking);
    EXPECT_TRUE(engine->micMuted);
    EXPECT_TRUE(engine->soundMuted);
    EXPECT_EQ(engine->volume, 0.5f);
    EXPECT_FALSE(engine->noiseCancellation);
    EXPECT_FALSE(engine->echoCancellation);
    EXPECT_FALSE(engine->autoGainControl);
    // connect's own arguments land on the engine as well.
    EXPECT_EQ(engine->server, "");
    EXPECT_EQ(engine->name, "Ana");
    EXPECT_EQ(engine->code, "12345-67890");
    EXPECT_FALSE(engine->asHost);

    // A running engine receives later changes at once.
    client.setMicMuted(false);
    EXPECT_FALSE(engine->micMuted);
}

TEST_F(FacadeTest, NewEngineStartsFromTheFacadeDefaults)
{
    connect();
    auto engine = ClientAccess::engine(client);
    EXPECT_FALSE(engine->talking);
    EXPECT_FALSE(engine->micMuted);
    EXPECT_FALSE(engine->soundMuted);
    // With no setter called, the engine gets the facade's defaults: volume 0.8 and all three audio
    // options on.
    EXPECT_EQ(engine->volume, 0.8f);
    EXPECT_TRUE(engine->noiseCancellation);
    EXPECT_TRUE(engine->echoCancellation);
    EXPECT_TRUE(engine->autoGainControl);
}

TEST_F(FacadeTest, VolumeIsClampedBeforeBothStores)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float given;
        float stored;
    } cases[] = {{-3.0f, 0.0f}, {7.0f, 1.0f}, {0.25f, 0.25f}, {-inf, 0.0f}, {inf, 1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        client.setVolume(c.given); // without an engine: only the cache
        connect();
        EXPECT_EQ(ClientAccess::engine(client)->volume, c.stored);
        client.setVolume(c.given); // with an engine: the atomic too
        EXPECT_EQ(ClientAccess::engine(client)->volume, c.stored);
    }
    // NaN is not clamped: it reaches the running engine and stays in the cache, so the next engine
    // starts with it too.
    client.setVolume(std::nanf(""));
    EXPECT_TRUE(std::isnan(ClientAccess::engine(client)->volume.load()));
    connect();
    EXPECT_TRUE(std::isnan(ClientAccess::engine(client)->volume.load()));
}

TEST_F(FacadeTest, ConnectStopsAndReleasesTheOldEngineFirst)
{
    connect();
    std::weak_ptr<Engine> old = ClientAccess::engine(client);
    // This line goes on the old engine; the empty lines after reconnecting show that poll() reads
    // only the new engine.
    old.lock()->addLine("from the old engine");
    connect();
    EXPECT_TRUE(old.expired()) << "the old engine must be gone once connect returns";
    const ClientStatus status = client.poll();
    EXPECT_TRUE(status.lines.empty());
    EXPECT_EQ(status.voicePacketsSent, 0u);
    // The new engine is running once connect returns.
    EXPECT_TRUE(ClientAccess::engine(client)->running);
}

TEST_F(FacadeTest, DisconnectJoinsTheWorkerAndForgetsTheEngine)
{
    connect();
    std::weak_ptr<Engine> engine = ClientAccess::engine(client);
    client.disconnect();
    // After disconnect nothing holds the engine any longer, so the worker was joined and the
    // engine freed.
    EXPECT_TRUE(engine.expired());
    expectDefault(client.poll());
    client.disconnect();
    expectDefault(client.poll());
}

TEST_F(FacadeTest, ConnectThenDisconnectAtOnceTearsDown)
{
    connect();
    client.disconnect();
    const std::string log = test::readFile(home.file("connection.log"));
    // Even when stopped right after starting, the worker completes its teardown and logs it.
    EXPECT_NE(log.find(" Client stopped\n"), std::string::npos) << log;
}

TEST_F(FacadeTest, ChatTasksAreCappedLikeAnyOther)
{
    connect();
    auto engine = ClientAccess::engine(client);
    // Hold the worker inside a task so that the queue fills.
    std::promise<void> release;
    std::promise<void> entered;
    auto gate = release.get_future().share();
    // The gate is shared by value, while entered is taken by reference; the task signals entered
    // once and then waits.
    engine->push([&entered, gate] {
        entered.set_value();
        gate.wait();
    });
    entered.get_future().wait();
    // Ten chats go past the cap; the excess ones are dropped without error.
    for (size_t i = 0; i < Engine::kMaxQueuedTasks + 10; ++i)
        client.sendChat("x");
    {
        std::lock_guard lock(engine->queueMutex);
        EXPECT_EQ(engine->tasks.size(), Engine::kMaxQueuedTasks);
    }
    // The gate opens before disconnect so the worker can leave the blocked task and be joined.
    release.set_value();
    client.disconnect();
}

} // namespace
} // namespace tn
