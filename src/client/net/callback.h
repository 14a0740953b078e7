#pragma once

// A user callback that library threads call while the user may set or clear it
// from any thread. Several slots of one object share that object's recursive
// lock, which may also guard what the calls deliver.

#include <functional>
#include <mutex>
#include <utility>

namespace tn::net::detail {

template <typename Signature> class Callback;

template <typename... Args> class Callback<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    explicit Callback(std::recursive_mutex& mutex) : mutex_(mutex) { }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    void set(Function function)
    {
        std::lock_guard lock(mutex_);
        function_ = std::move(function);
    }

    // Taking the lock waits for a call running on another thread, so once this
    // returns the old function neither runs nor will run.
    void reset() { set(nullptr); }

    bool isSet() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(function_);
    }

    // Calls a copy under the lock, so that the callback may replace or clear
    // itself; false when none is set. A user's exception ends here: it must not
    // unwind through a library's thread.
    template <typename... CallArgs> bool operator()(CallArgs&&... args) const
    {
        std::lock_guard lock(mutex_);
        if (!function_)
            return false;
        Function copy = function_;
        try {
            copy(std::forward<CallArgs>(args)...);
        } catch (...) {
        }
        return true;
    }

private:
    std::recursive_mutex& mutex_;
    Function function_;
};

} // namespace tn::net::detail
