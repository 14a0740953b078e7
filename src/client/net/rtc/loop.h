#pragma once

// The one thread per process that runs every link: libnice's agents, the DTLS handshakes and their
// timers, SCTP's timers and input, and the follow-up steps of every connection. Only sending runs on
// the caller's thread.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

// GLib's types, named here so that users of the loop need not see GLib's headers.
extern "C" {
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
}

namespace tn::net::detail {

using Clock = std::chrono::steady_clock;

// Set while a user callback runs. Our own locks may be held then, so a teardown asked for from
// there is finished later on the loop, never inline.
inline thread_local int tlsUserDepth = 0;

inline bool inUserCallback() { return tlsUserDepth > 0; }

struct UserScope {
    UserScope() { ++tlsUserDepth; }
    ~UserScope() { --tlsUserDepth; }
    UserScope(const UserScope&) = delete;
    UserScope& operator=(const UserScope&) = delete;
};

// Calls a user callback slot (a detail::Callback) with the thread marked; false when none is set.
template <typename Slot, typename... Args> bool callUser(const Slot& slot, Args&&... args)
{
    UserScope scope;
    return slot(std::forward<Args>(args)...);
}

// Every entry from a C library runs through here: no exception may unwind through C frames.
template <typename F> void guarded(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

class Loop {
public:
    // Starts the thread on first use. Never destroyed: links may still post work while static
    // objects are destroyed, and exit must not wait for a thread that may be mid-teardown.
    static Loop& instance();

    GMainContext* context() const { return context_; }
    bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }

    // Runs `task` on the loop thread after what was posted before it; never inline.
    void post(std::function<void()> task);

    // Runs `task` on the loop thread after `delay`, again after each `delay` while it returns
    // true. The source returned is ours to cancel (from any thread) and release.
    GSource* schedule(std::chrono::milliseconds delay, std::function<bool()> task);
    static void cancel(GSource*& source);

private:
    Loop();
    static int drain(void* self);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread::id threadId_;

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool drainQueued_ = false;
};

} // namespace tn::net::detail
