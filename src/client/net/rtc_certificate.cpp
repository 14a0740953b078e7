/*
 * Checks a peer certificate given as PEM against the fingerprints read from SDP. Each SDP hash
 * name is mapped to an OpenSSL digest, and each fingerprint with a known hash is computed over the
 * certificate and compared byte for byte. The check stops at the first digest error or mismatch.
 */
#include "net/rtc_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

namespace tn::net::detail {
namespace {

const EVP_MD* digestFor(const std::string& algorithm)
{
    static const std::pair<const char*, const char*> names[] = {
        {"sha-1", "SHA1"}, {"sha-224", "SHA224"}, {"sha-256", "SHA256"}, {"sha-384", "SHA384"}, {"sha-512", "SHA512"}};
    for (const auto& [sdpName, sslName] : names)
        if (algorithm == sdpName)
            return EVP_get_digestbyname(sslName);
    return nullptr;
}

} // namespace

bool isKnownDigest(const std::string& algorithm) { return digestFor(algorithm) != nullptr; }

bool certificateMatches(const char* pem, const std::vector<SdpFingerprint>& fingerprints)
{
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (!bio)
        return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        return false;
    bool checked = false, ok = true;
    for (const auto& fp : fingerprints) {
        const EVP_MD* md = digestFor(fp.algorithm);
        if (!md)
            continue;
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!X509_digest(cert, md, buf, &len)) {
            ok = false;
            break;
        }
        checked = true;
        // A digest of another length counts as a mismatch, so memcmp never reads past either
        // buffer.
        if (len != fp.digest.size() || std::memcmp(buf, fp.digest.data(), len) != 0) {
            ok = false;
            break;
        }
    }
    X509_free(cert);
    // An empty list, or one holding only unknown hashes, leaves checked false and so fails.
    return checked && ok;
}

} // namespace tn::net::detail
