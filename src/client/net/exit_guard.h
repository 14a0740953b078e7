#pragma once

// The link thread may still use OpenSSL, GLib or usrsctp state when the
// process exits. OpenSSL's exit cleanup is switched off for the whole process,
// and exit runs these steps before the C library's other exit handlers.

#include <chrono>
#include <functional>

namespace tn::net::detail {

// Longest time exit waits for work still in flight.
inline constexpr std::chrono::seconds kExitWaitBound{3};

// Runs `step` at exit, after the wait for pending work; steps run newest first, once.
void beforeExit(std::function<void()> step);

// Work in flight on a library thread; exit waits until none is left, at most kExitWaitBound.
class PendingWork {
public:
    PendingWork();
    ~PendingWork();
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;
};

} // namespace tn::net::detail
