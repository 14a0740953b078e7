#pragma once

// Reading and writing the session descriptions of data-only links; not part of the public interface.

#include <cstddef>
#include <cstdint>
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
    std::string iceUfrag, icePwd;
    std::string setup; // "actpass", "active", "passive", or empty
    std::optional<uint16_t> sctpPort;
    std::optional<size_t> maxMessageSize;
    std::vector<std::string> candidates; // "candidate:..." without "a="
};

struct SdpInfo {
    std::vector<SdpFingerprint> sessionFingerprints;
    std::string sessionIceUfrag, sessionIcePwd, sessionSetup;
    std::vector<SdpMedia> media;
};

// Throws std::invalid_argument on a malformed fingerprint line. Values it cannot use (a port out
// of range, a size that is not a number) are left unset.
SdpInfo parseSdp(const std::string& sdp);

// m-line index for a mid; a mid not in the list maps to 0.
unsigned mlineForMid(const SdpInfo& info, const std::string& mid);

std::string percentEncode(const std::string& text);

// What this side writes into its offer or answer.
struct LocalSdp {
    uint64_t sessionId = 0;
    std::string mid = "0";
    std::string iceUfrag, icePwd;
    std::string fingerprint; // SHA-256, "AB:CD:..."
    std::string setup;       // "actpass" in an offer, "active" or "passive" in an answer
    uint16_t sctpPort = 5000;
    size_t maxMessageSize = 0;
};

// The SDP text with CRLF line ends.
std::string writeSdp(const LocalSdp& local);

} // namespace tn::net::detail
