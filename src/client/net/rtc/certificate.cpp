/*
 * Makes the process's single self-signed DTLS certificate and checks a peer's certificate against
 * the fingerprints its SDP announced. makeCertificate builds a P-256 key, a random serial, a
 * validity window and a self-signature, then derives the SHA-256 fingerprint. localCertificate
 * runs that once under call_once and keeps either the certificate or the error text for every
 * later call. digestFor maps SDP hash names to OpenSSL digests for both isKnownDigest and
 * certificateMatches.
 */
#include "net/rtc/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tn::net::detail {
namespace {

// The match is exact, so "SHA-256" in upper case is unknown; a name OpenSSL cannot resolve also
// yields nullptr.
const EVP_MD* digestFor(const std::string& algorithm)
{
    static const std::pair<const char*, const char*> names[] = {
        {"sha-1", "SHA1"}, {"sha-224", "SHA224"}, {"sha-256", "SHA256"}, {"sha-384", "SHA384"}, {"sha-512", "SHA512"}};
    for (const auto& [sdpName, sslName] : names)
        if (algorithm == sdpName)
            return EVP_get_digestbyname(sslName);
    return nullptr;
}

// Always SHA-256, written as upper-case hex pairs joined by colons: bytes 0xAB, 0x0C give "AB:0C",
// and 32 bytes give 95 characters.
std::string sdpFingerprint(X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, EVP_sha256(), digest, &len))
        throw std::runtime_error("The DTLS certificate's fingerprint could not be computed");
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i)
            out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

LocalCertificate makeCertificate()
{
    LocalCertificate c;
    c.key = EVP_EC_gen("P-256");
    c.certificate = X509_new();
    // Frees both halves and returns the exception to throw, so no throw below leaks the key or
    // certificate.
    const auto fail = [&](const char* what) {
        EVP_PKEY_free(c.key);
        X509_free(c.certificate);
        return std::runtime_error(std::string("The DTLS certificate could not be made: ") + what);
    };
    if (!c.key || !c.certificate)
        throw fail("no key");
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        throw fail("no random serial number");
    // Clearing the top bit keeps the 8 random bytes a positive DER integer of at most 63 bits.
    serial[0] &= 0x7f; // a positive number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.certificate));
    BN_free(bn);
    // Version value 2 is X.509 v3. Validity runs from one day back to 30 days ahead, and the
    // issuer is set to the subject, which makes the certificate self-signed with SHA-256.
    X509_NAME* name = X509_get_subject_name(c.certificate);
    // Peers never check the dates or the name, only the fingerprint; a day back allows for clocks.
    const bool ok = serialSet && X509_set_version(c.certificate, 2)
        && X509_gmtime_adj(X509_getm_notBefore(c.certificate), -86400)
        && X509_gmtime_adj(X509_getm_notAfter(c.certificate), 30L * 86400) && X509_set_pubkey(c.certificate, c.key)
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talvonesku"),
                                      -1, -1, 0)
        && X509_set_issuer_name(c.certificate, name) && X509_sign(c.certificate, c.key, EVP_sha256());
    if (!ok)
        throw fail("signing failed");
    c.fingerprint = sdpFingerprint(c.certificate);
    return c;
}

} // namespace

const LocalCertificate& localCertificate()
{
    static std::once_flag once;
    static LocalCertificate* made = nullptr;
    static std::string error;
    // call_once makes exactly one attempt. The result is heap-allocated and never deleted, so the
    // reference returned stays valid for the process.
    std::call_once(once, [] {
        try {
            made = new LocalCertificate(makeCertificate());
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // After a failure each call rethrows the first error's text; no later call retries.
    if (!made)
        throw std::runtime_error(error);
    return *made;
}

bool isKnownDigest(const std::string& algorithm) { return digestFor(algorithm) != nullptr; }

bool certificateMatches(X509* cert, const std::vector<SdpFingerprint>& fingerprints)
{
    if (!cert)
        return false;
    bool checked = false;
    // Fingerprints with unknown algorithms are skipped, and the first known one that does not
    // match ends the check with false. An empty list, or one holding only unknown algorithms,
    // leaves checked false.
    for (const auto& fp : fingerprints) {
        const EVP_MD* md = digestFor(fp.algorithm);
        if (!md)
            continue;
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!X509_digest(cert, md, buf, &len))
            return false;
        if (len != fp.digest.size() || std::memcmp(buf, fp.digest.data(), len) != 0)
            return false;
        checked = true;
    }
    return checked;
}

bool certificateMatches(const char* pem, const std::vector<SdpFingerprint>& fingerprints)
{
    // A length of -1 makes OpenSSL read up to the terminating NUL. A text without a PEM
    // certificate gives a null cert, which the overload below rejects.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (!bio)
        return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool ok = certificateMatches(cert, fingerprints);
    X509_free(cert);
    return ok;
}

} // namespace tn::net::detail
