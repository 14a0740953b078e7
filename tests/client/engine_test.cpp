/*
 * Exercises Engine's task queue, worker lifecycle and reconnect bookkeeping by reading and writing
 * its fields directly. The fixture makes the engine inside a temporary home, where the engine
 * writes connection.log. start() opens the queue by setting running, then launches the worker with
 * begin(). onWorker() queues a closure and waits for it; because tasks run in order, it also
 * serves as a barrier for everything queued before it. Some tests never call begin() and drive the
 * engine from the test thread instead.
 */
#include "engine.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <future>

namespace tn {
namespace {

using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
protected:
    void start()
    {
        // Set before begin(): the queue test shows push() is accepted once running is true, even
        // with no worker, and refused once stop() has cleared it.
        engine->running.exchange(true);
        engine->begin();
    }

    // Runs `work` on the worker and waits for it.
    template <typename Work> void onWorker(Work work)
    {
        std::promise<void> done;
        // ASSERT_TRUE fails the test if the queue refuses the task, for example when it is full or
        // stopped.
        ASSERT_TRUE(engine->push([&] {
            work();
            done.set_value();
        }));
        // The ten-second bound turns a stuck worker into a failure instead of a hang.
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }

    // Declared before the engine, so it is built first and destroyed last, after the engine's
    // teardown.
    test::TempHome home;
    std::shared_ptr<Engine> engine = Engine::create();
};

TEST_F(EngineTest, QueueHoldsAtMost512Tasks)
{
    engine->running.exchange(true); // accepting, but no worker yet
    std::atomic<int> ran{0};
    for (size_t i = 0; i < Engine::kMaxQueuedTasks; ++i)
        ASSERT_TRUE(engine->push([&ran] { ++ran; }));
    // The 513th push is refused with false; nothing has run yet because no worker exists.
    EXPECT_FALSE(engine->push([&ran] { ++ran; }));
    // postFor returns no result, so the size check below is what shows that this task was dropped
    // too.
    engine->postFor(0, [&ran] { ++ran; });
    {
        std::lock_guard lock(engine->queueMutex);
        EXPECT_EQ(engine->tasks.size(), Engine::kMaxQueuedTasks);
    }
    // Only now does a worker start draining the full queue.
    engine->begin();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ran < static_cast<int>(Engine::kMaxQueuedTasks) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    // This task is queued behind the 512, so once it returns no dropped task can still run and
    // raise the count.
    onWorker([] {});
    EXPECT_EQ(ran, static_cast<int>(Engine::kMaxQueuedTasks));
    std::lock_guard lock(engine->stateMutex);
    EXPECT_TRUE(engine->publicState.lines.empty()) << "a dropped task leaves no trace";
}

TEST_F(EngineTest, StaleGenerationTasksDoNothingAndDirectPushesAlwaysRun)
{
    start();
    std::vector<std::string> ran;
    onWorker([&] {
        const uint64_t now = engine->generation;
        // These are posted from inside a worker task, so none of them runs before this task
        // returns, and they then run in posting order.
        engine->postFor(now - 1, [&] { ran.push_back("stale"); });
        engine->postFor(now, [&] { ran.push_back("current"); });
        engine->push([&] { ran.push_back("direct"); });
        // The generation is compared when a task runs, not when it is posted. "after raise"
        // carried the current number when posted, but this task raises it first, so "after raise"
        // is skipped while the direct push after it still runs.
        engine->postFor(now, [&] { ++engine->generation; });
        engine->postFor(now, [&] { ran.push_back("after raise"); });
        engine->push([&] { ran.push_back("direct after raise"); });
    });
    // Barrier: everything posted above has by now run or been skipped.
    onWorker([] {});
    EXPECT_EQ(ran, (std::vector<std::string>{"current", "direct", "direct after raise"}));
}

TEST_F(EngineTest, FailingTaskAddsNetworkLineAndTheCycleGoesOn)
{
    start();
    bool later = false;
    // The throw escapes the task; the worker records "Network: " followed by the exception's
    // message.
    engine->push([] { throw std::runtime_error("bad message"); });
    // This runs only if the worker kept going after the failing task, and it also waits for that
    // task.
    onWorker([&] { later = true; });
    EXPECT_TRUE(later);
    std::lock_guard lock(engine->stateMutex);
    ASSERT_FALSE(engine->publicState.lines.empty());
    EXPECT_EQ(engine->publicState.lines.back(), "Network: bad message");
}

TEST_F(EngineTest, StoppingSkipsTheRestOfTheBatchAndDropsTheQueue)
{
    start();
    std::promise<void> entered;
    std::promise<void> release;
    auto gate = release.get_future().share();
    bool skipped = true;
    // Holds the worker inside this task, so the next task is already queued when stop() begins.
    engine->push([&] {
        entered.set_value();
        gate.wait();
    });
    engine->push([&] { skipped = false; });
    entered.get_future().wait();
    // stop() runs on its own thread, so the test thread stays free to open the gate below.
    std::thread stopper([&] { engine->stop(); });
    // The gate opens only after running drops, so the worker, on leaving the blocked task, finds
    // the engine stopping and skips the queued task.
    while (engine->running)
        std::this_thread::yield();
    release.set_value();
    stopper.join();
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(engine->tasks.empty());
    EXPECT_FALSE(engine->push([] {}));
    std::lock_guard lock(engine->stateMutex);
    // After stopping, status and detail both read "Disconnected".
    EXPECT_EQ(engine->publicState.status, "Disconnected");
    EXPECT_EQ(engine->publicState.detail, "Disconnected");
}

// Fulfils its promise when the thread that made it ends, which for a worker is
// after the engine that it destroyed is gone.
struct ThreadEnd {
    std::promise<void> ended;
    ~ThreadEnd() { ended.set_value(); }
};
// At namespace scope: GCC resolves a block-scope thread_local named inside a
// lambda to the enclosing thread's instance.
thread_local std::unique_ptr<ThreadEnd> threadEnd;

// Tasks hold strong references, so the last one can go on the worker itself.
// Each case drops it there in another way; under ASan a use of the engine after
// it was freed fails the test.
TEST_F(EngineTest, LastReferenceDroppedOnTheWorkerIsSafe)
{
    using Holder = std::shared_ptr<Engine>;
    const struct {
        const char* what;
        std::function<void(Engine&, Holder)> queue;
    } cases[] = {
        {"reset inside a running task", [](Engine& e, Holder last) { e.push([last]() mutable { last.reset(); }); }},
        {"destroyed with the finished batch", [](Engine& e, Holder last) { e.push([last] {}); }},
        {"stop on the worker, then a skipped task holds it",
         [](Engine& e, Holder last) {
             // Captures the engine only by reference, so it does not keep it alive; the next task,
             // which holds the last reference, is never run and goes with the dropped queue.
             e.push([&e] { e.stop(); });
             e.push([last] { ADD_FAILURE() << "ran after stop"; });
         }},
        {"posted task for the current generation", [](Engine& e, Holder last) { e.postFor(e.generation, [last] {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case makes its own engine; the fixture's engine is not used here.
        std::shared_ptr<Engine> owner = Engine::create();
        owner->running.exchange(true);
        owner->begin();

        std::promise<std::future<void>> armed;
        std::promise<void> release;
        // Blocks the worker, so the case's tasks are queued and the test's own reference is given
        // away before any of them runs.
        owner->push([&] {
            // Set on the worker thread, so its ThreadEnd is destroyed, and the future becomes
            // ready, only when that thread exits.
            threadEnd = std::make_unique<ThreadEnd>();
            armed.set_value(threadEnd->ended.get_future());
            release.get_future().wait();
        });
        std::future<void> workerEnded = armed.get_future().get();
        std::weak_ptr<Engine> watch = owner;
        // Taken before the move because owner is empty afterwards.
        Engine& running = *owner;
        // From here on the test holds no strong reference; only what the case queued does.
        c.queue(running, std::move(owner));
        release.set_value();

        // Destroying the engine must end the worker thread without help from the test, within
        // twenty seconds.
        ASSERT_EQ(workerEnded.wait_for(20s), std::future_status::ready) << "the worker ends by itself";
        EXPECT_TRUE(watch.expired());
    }
    // Each worker went through its whole teardown before the engine went.
    const std::string log = test::readFile(home.file("connection.log"));
    // All cases share the fixture's home, so the one log must hold one " Client stopped" line per
    // case.
    size_t stopped = 0;
    for (size_t at = log.find(" Client stopped\n"); at != std::string::npos; at = log.find(" Client stopped\n", at + 1))
        ++stopped;
    EXPECT_EQ(stopped, std::size(cases)) << log;
}

TEST_F(EngineTest, EveryOpenRenewsTheRelayKey)
{
    // The first call also seeds the random generator, which drbgSeeded shows.
    engine->renewRelayKeys();
    const std::string first = engine->relayPublicKey;
    EXPECT_TRUE(engine->drbgSeeded);
    engine->renewRelayKeys();
    // 44 characters ending in a single '=' is the standard Base64 length for 32 bytes.
    EXPECT_EQ(first.size(), 44u);
    EXPECT_EQ(first.back(), '=');
    EXPECT_EQ(engine->relayPublicKey.size(), 44u);
    EXPECT_NE(engine->relayPublicKey, first);
}

// The engine is driven from the test thread here, standing in for its worker.
TEST_F(EngineTest, BackOffGrowsToFifteenSecondsAndEndIsFinal)
{
    // Marked running although no worker exists; the last test shows that transportLost() does
    // nothing when the engine is not running.
    engine->running.exchange(true);
    // The delay doubles from 1s with each loss; 16 would pass the cap, so from then on it stays at
    // 15s.
    const char* expected[] = {"1", "2", "4", "8", "15", "15", "15"};
    for (const char* delay : expected) {
        const uint64_t before = engine->generation;
        engine->transportLost("Room transport closed");
        // Each loss raises the generation, so tasks posted for the lost transport are skipped.
        EXPECT_EQ(engine->generation, before + 1);
        EXPECT_TRUE(engine->reconnectPending);
        EXPECT_EQ(engine->publicState.status, std::string("Reconnecting in ") + delay + "s: Room transport closed");
        EXPECT_EQ(engine->publicState.detail, "Room transport closed");
        EXPECT_TRUE(engine->publicState.reconnecting);
    }
    // With the count at its largest value, one more loss wraps it to 0, yet the delay stays at the
    // 15s cap instead of falling back to 1s.
    engine->retryCount = 0xFFFFFFFFu; // the count wraps instead of overflowing
    engine->transportLost("x");
    EXPECT_EQ(engine->retryCount, 0u);
    EXPECT_EQ(engine->publicState.status, "Reconnecting in 15s: x");

    // endSession is final: no reconnect is pending, and a later loss changes neither the
    // generation, the status nor the log.
    engine->endSession("Room closed");
    EXPECT_FALSE(engine->reconnectPending);
    EXPECT_FALSE(engine->publicState.reconnecting);
    EXPECT_EQ(engine->publicState.status, "Room closed");
    const uint64_t ended = engine->generation;
    engine->transportLost("late");
    EXPECT_EQ(engine->generation, ended);
    EXPECT_EQ(engine->publicState.status, "Room closed");

    const std::string log = test::readFile(home.file("connection.log"));
    EXPECT_NE(log.find(" Session ended: Room closed\n"), std::string::npos);
    EXPECT_EQ(log.find("late"), std::string::npos);
    engine->running.exchange(false);
}

TEST_F(EngineTest, StoppingEngineIgnoresLostTransport)
{
    // running is still false from construction, so this loss is ignored and the status keeps its
    // initial "Disconnected".
    engine->transportLost("while stopping");
    EXPECT_FALSE(engine->reconnectPending);
    EXPECT_EQ(engine->publicState.status, "Disconnected");
}

} // namespace
} // namespace tn
