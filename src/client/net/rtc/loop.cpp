/*
 * Runs the process's single GLib main loop on a detached thread and feeds it two kinds of work.
 * Posted tasks are queued under a mutex and run in FIFO batches by one idle source at a time. Each
 * timer is its own GLib timeout source and owns a heap box holding its task. Every task runs
 * inside guarded(), so an exception ends that task only.
 */
#include "net/rtc/loop.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>

namespace tn::net::detail {
namespace {

// Gives the std::function a fixed heap address to pass as GLib's user data; freeTimer deletes it.
struct TimerBox {
    std::function<bool()> task;
};

gboolean runTimer(gpointer data)
{
    bool again = false;
    // A task that throws leaves `again` false, so a throwing timer is removed rather than
    // repeated.
    guarded([&] { again = static_cast<TimerBox*>(data)->task(); });
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeTimer(gpointer data) { delete static_cast<TimerBox*>(data); }

} // namespace

Loop& Loop::instance()
{
    // A function-local static is initialised once even when the first calls race, so only one loop
    // thread is ever started.
    static Loop* loop = new Loop;
    return *loop;
}

Loop::Loop()
{
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex startMutex;
    std::condition_variable started;
    bool running = false;
    // The thread captures the constructor's locals by reference, and the constructor waits until
    // threadId_ is set, so onLoopThread() is correct as soon as instance() returns.
    std::thread thread([&] {
        // Makes context_ this thread's default, so GLib sources created here without an explicit
        // context attach to the loop.
        g_main_context_push_thread_default(context_);
        {
            std::lock_guard lock(startMutex);
            threadId_ = std::this_thread::get_id();
            running = true;
        }
        started.notify_one();
        g_main_loop_run(loop_);
    });
    std::unique_lock lock(startMutex);
    started.wait(lock, [&] { return running; });
    thread.detach();
}

void Loop::post(std::function<void()> task)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // Only a post that finds no drain pending creates an idle source. Three posts before the
        // loop wakes make one source, whose drain runs all three in order.
        wake = !std::exchange(drainQueued_, true);
    }
    if (!wake)
        return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, this, nullptr);
    g_source_attach(source, context_);
    // Drops our reference; the context keeps the source until drain returns G_SOURCE_REMOVE.
    g_source_unref(source);
}

int Loop::drain(void* self)
{
    auto* loop = static_cast<Loop*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(loop->mutex_);
        // The queue is swapped out and the flag cleared before any task runs, so a task that posts
        // starts a new source and its work runs after this batch.
        batch.swap(loop->tasks_);
        loop->drainQueued_ = false;
    }
    for (auto& task : batch) {
        guarded([&] { task(); });
        // What the task captured goes now, before the next one runs: it may hold the last
        // reference to a connection.
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

GSource* Loop::schedule(std::chrono::milliseconds delay, std::function<bool()> task)
{
    // A negative delay is clamped to zero and fires on the next iteration.
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
    // freeTimer deletes the box whenever the source is destroyed, whether the task returned false
    // or cancel() removed it.
    g_source_set_callback(source, runTimer, new TimerBox{std::move(task)}, freeTimer);
    g_source_attach(source, context_);
    // The reference from g_timeout_source_new is returned to the caller, who must cancel() it or
    // g_source_unref() it.
    return source;
}

void Loop::cancel(GSource*& source)
{
    if (!source)
        return;
    // Destroy detaches the source and frees its box; unref drops the caller's reference; nulling
    // the pointer makes a second cancel a no-op.
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

} // namespace tn::net::detail
