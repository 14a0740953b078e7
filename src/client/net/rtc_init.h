#pragma once

#include <chrono>

namespace tn::net::detail {

// Starts GStreamer once per process and checks that every element a link needs is installed.
// Throws std::runtime_error naming what is missing; every later call throws the same.
void ensureGstreamer();

// Waits until the preparation that preload() started has finished; false when none was started
// or it is still running after `timeout`.
bool waitForPreload(std::chrono::milliseconds timeout);

} // namespace tn::net::detail
