#pragma once

namespace tn::net::detail {

// Starts GStreamer once per process and checks that every element a link needs is installed.
// Throws std::runtime_error naming what is missing; every later call throws the same.
void ensureGstreamer();

} // namespace tn::net::detail
