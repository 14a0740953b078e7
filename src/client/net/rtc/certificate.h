#pragma once

// The process's own DTLS certificate, and the check of a peer's certificate against the
// fingerprints its description announced.

#include "net/rtc/sdp.h"

#include <openssl/types.h>

#include <string>
#include <vector>

namespace tn::net::detail {

// One ECDSA P-256 key and self-signed certificate per process, made on first use (well under a
// millisecond), with its SHA-256 fingerprint in SDP form ("AB:CD:...").
struct LocalCertificate {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string fingerprint;
};

// Throws std::runtime_error when OpenSSL cannot make one; every later call throws the same.
const LocalCertificate& localCertificate();

// Whether a fingerprint's hash function (SDP name, lower case, e.g. "sha-256") can be checked.
bool isKnownDigest(const std::string& algorithm);

// True when at least one fingerprint has a known hash function and every fingerprint with a
// known hash function matches the certificate. Those with unknown ones are ignored.
bool certificateMatches(X509* certificate, const std::vector<SdpFingerprint>& fingerprints);
// The same for a certificate in PEM form; false for text that holds none.
bool certificateMatches(const char* pem, const std::vector<SdpFingerprint>& fingerprints);

} // namespace tn::net::detail
