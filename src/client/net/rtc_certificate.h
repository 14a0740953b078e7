#pragma once

// The DTLS fingerprint check that webrtcbin does not do itself.

#include "net/rtc_sdp.h"

#include <string>
#include <vector>

namespace tn::net::detail {

// Whether a fingerprint's hash function (SDP name, lower case, e.g. "sha-256") can be checked.
bool isKnownDigest(const std::string& algorithm);

// True when `pem` holds a certificate, at least one fingerprint has a known hash function, and
// every fingerprint with a known hash function matches it. Those with unknown ones are ignored.
bool certificateMatches(const char* pem, const std::vector<SdpFingerprint>& fingerprints);

} // namespace tn::net::detail
