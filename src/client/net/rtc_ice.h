#pragma once

// The ICE side of a connection: servers, transport policy and libnice's agent options.

#include "net/rtc.h"

#include <gst/gst.h>

#include <string>

namespace tn::net::detail {

// An IP literal for `host` ("[...]" for IPv6), or empty when it does not resolve.
std::string resolveHost(const std::string& host);

// Applies the configuration's servers and policy and the agent options to a new webrtcbin.
void configureIce(GstElement* webrtc, const Configuration& config);

} // namespace tn::net::detail
