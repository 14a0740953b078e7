#pragma once

// SDP and URL helpers shared by the rtc sources; not part of the public interface.

#include <optional>
#include <string>
#include <vector>

namespace tn::net::detail {

struct SdpFingerprint {
    std::string algorithm; // lower case, e.g. "sha-256"
    std::vector<unsigned char> digest;
};

struct SdpMedia {
    std::string kind; // "application", "audio", ...
    std::string mid;
    std::vector<SdpFingerprint> fingerprints;
    bool hasIceUfrag = false;
    std::optional<size_t> maxMessageSize;
};

struct SdpInfo {
    std::vector<SdpFingerprint> sessionFingerprints;
    bool sessionIceUfrag = false;
    std::vector<SdpMedia> media;
};

// Throws std::invalid_argument on a malformed fingerprint line.
SdpInfo parseSdp(const std::string& sdp);

// m-line index for a mid; a mid not in the list maps to 0.
unsigned mlineForMid(const SdpInfo& info, const std::string& mid);

std::string percentEncode(const std::string& text);

} // namespace tn::net::detail
