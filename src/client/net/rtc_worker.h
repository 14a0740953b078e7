#pragma once

// The one thread per process that runs what must not happen on webrtcbin's own threads, and
// the marks that tell a call which kind of thread it is on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tn::net::detail {

using Clock = std::chrono::steady_clock;

// Set while a thread runs inside a GStreamer callback: calls into webrtcbin from there can
// deadlock on its internal lock, so such calls go to the worker instead.
inline thread_local int tlsLibraryDepth = 0;

// Set while a user callback runs. Our own locks may be held then, so a teardown requested
// from there is finished on the worker, never inline.
inline thread_local int tlsUserDepth = 0;

inline bool inLibraryThread() { return tlsLibraryDepth > 0; }
inline bool inUserCallback() { return tlsUserDepth > 0; }

struct LibraryScope {
    LibraryScope() { ++tlsLibraryDepth; }
    ~LibraryScope() { --tlsLibraryDepth; }
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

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

// Every entry from GStreamer runs through here: it marks the thread, and no exception may unwind
// through C frames.
template <typename F> void guarded(F&& body) noexcept
{
    LibraryScope scope;
    try {
        body();
    } catch (...) {
    }
}

// Runs the follow-up calls into webrtcbin, the certificate checks, the connect timeouts and the
// last step of every teardown, one at a time in time order. A task must not block: every link
// of the process waits behind it.
class Worker {
public:
    static Worker& instance();

    void post(std::function<void()> task) { postAt(Clock::time_point::min(), std::move(task)); }
    void postAt(Clock::time_point when, std::function<void()> task);

private:
    Worker();
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
    uint64_t sequence_ = 0;
    std::thread thread_;
};

} // namespace tn::net::detail
