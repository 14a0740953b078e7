#include "net/rtc_worker.h"

namespace tn::net::detail {

Worker& Worker::instance()
{
    // Never destroyed, and its thread never joined: connections may still post work while static
    // objects are destroyed, and exit must not wait for a thread that may be mid-teardown.
    static Worker* worker = new Worker;
    return *worker;
}

Worker::Worker() : thread_([this] { run(); }) { thread_.detach(); }

void Worker::postAt(Clock::time_point when, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace(std::make_pair(when, sequence_++), std::move(task));
    }
    cv_.notify_one();
}

void Worker::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            cv_.wait_until(lock, first->first.first);
            continue;
        }
        auto task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A follow-up step of one link must not end the worker of every link.
        }
        // What the task captured goes now, outside the lock: it may post again.
        task = nullptr;
        lock.lock();
    }
}

} // namespace tn::net::detail
