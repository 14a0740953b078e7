#pragma once

// Library threads may still use OpenSSL, GLib or GStreamer state when the
// process exits. The C library's exit handlers, OpenSSL's among them, must not
// free that state under them: these steps run first.

#include <chrono>
#include <functional>

namespace tn::net::detail {

// Longest time exit waits for work still in flight.
inline constexpr std::chrono::seconds kExitWaitBound{3};

// Runs `step` at exit, before OpenSSL's cleanup; steps run newest first, once.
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
