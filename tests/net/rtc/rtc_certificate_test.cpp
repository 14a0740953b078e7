// The DTLS fingerprint check against a certificate made here.

#include "net/rtc/certificate.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tn::net::detail {
namespace {

// A fresh self-signed EC certificate, as PEM, with its DER form for the digests.
struct TestCertificate {
    std::string pem;
    std::vector<unsigned char> der;
};

// Each call generates a new P-256 key, so two calls give certificates with different DER bytes and
// different digests. The unique_ptr owners free the key and certificate on every return or throw.
TestCertificate makeCertificate()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        throw std::runtime_error("OpenSSL could not make a key or certificate");
    // The version field is zero-based, so 2 makes this an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from now until 3600 seconds (one hour) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc-test"), -1, -1, 0);
    // Setting the issuer to the subject name, then signing with the certificate's own key, makes
    // it self-signed.
    X509_set_issuer_name(cert.get(), name);
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("OpenSSL could not sign");

    TestCertificate out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into out.pem before bio frees that
    // buffer on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    out.pem.assign(data, static_cast<size_t>(size));
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the output buffer and points der at it; it is copied into
    // out.der and then freed with OPENSSL_free.
    const int derSize = i2d_X509(cert.get(), &der);
    if (derSize <= 0)
        throw std::runtime_error("OpenSSL could not encode the certificate");
    out.der.assign(der, der + derSize);
    OPENSSL_free(der);
    return out;
}

// The fingerprint is the hash of the DER form, computed here without the code under test.
std::vector<unsigned char> hashOf(const std::vector<unsigned char>& der, const EVP_MD* md)
{
    // EVP_MAX_MD_SIZE fits the largest digest; len receives the real length, for example 32 for
    // SHA-256 or 64 for SHA-512.
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), buf, &len, md, nullptr);
    return {buf, buf + len};
}

// Lowercases before lookup, so "SHA-256" still finds SHA-256 here. The test therefore builds a
// correct digest, and any refusal of an upper-case name comes from the code under test. md5 is
// listed only so that a correct md5 digest can be built for the code under test to ignore.
const EVP_MD* hashFunction(std::string name)
{
    for (auto& ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::pair<const char*, const EVP_MD*> table[]
        = {{"md5", EVP_md5()},        {"sha-1", EVP_sha1()},     {"sha-224", EVP_sha224()},
           {"sha-256", EVP_sha256()}, {"sha-384", EVP_sha384()}, {"sha-512", EVP_sha512()}};
    for (const auto& [sdpName, md] : table)
        if (name == sdpName)
            return md;
    return nullptr;
}

// mine is the certificate always checked; other only supplies digests of a different certificate.
// Both are made once per suite and shared by every test in it.
class Fingerprint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mine = new TestCertificate(makeCertificate());
        other = new TestCertificate(makeCertificate());
    }
    static void TearDownTestSuite()
    {
        delete mine;
        delete other;
    }

    static TestCertificate* mine;
    static TestCertificate* other;
};

TestCertificate* Fingerprint::mine = nullptr;
TestCertificate* Fingerprint::other = nullptr;

enum class Digest { Right, Flipped, Truncated, OtherCertificate };

struct Entry {
    const char* algorithm;
    Digest digest;
};

struct CheckCase {
    const char* name;
    std::vector<Entry> fingerprints;
    bool accepted;
};

// The rule: at least one fingerprint has a hash function we know, and every one that does matches.
// Fingerprints with unknown hash functions are left out of the check.
TEST_F(Fingerprint, AcceptsOnlyWhenEveryKnownDigestMatches)
{
    const CheckCase cases[] = {
        {"sha-256 right", {{"sha-256", Digest::Right}}, true},
        {"sha-1 right", {{"sha-1", Digest::Right}}, true},
        {"sha-512 right", {{"sha-512", Digest::Right}}, true},
        {"sha-256 one bit off", {{"sha-256", Digest::Flipped}}, false},
        {"sha-256 of another certificate", {{"sha-256", Digest::OtherCertificate}}, false},
        {"sha-256 cut short", {{"sha-256", Digest::Truncated}}, false},
        {"only an unknown algorithm, its digest right", {{"md5", Digest::Right}}, false},
        {"no fingerprint", {}, false},
        {"right and wrong", {{"sha-256", Digest::Right}, {"sha-1", Digest::Flipped}}, false},
        {"wrong and right", {{"sha-1", Digest::Flipped}, {"sha-256", Digest::Right}}, false},
        {"two right", {{"sha-1", Digest::Right}, {"sha-384", Digest::Right}}, true},
        {"right beside an unknown one", {{"md5", Digest::Flipped}, {"sha-256", Digest::Right}}, true},
        {"algorithm names are lower case", {{"SHA-256", Digest::Right}}, false},
    };
    for (const auto& c : cases) {
        std::vector<SdpFingerprint> list;
        for (const auto& e : c.fingerprints) {
            const EVP_MD* md = hashFunction(e.algorithm);
            // Every algorithm named in the cases must appear in the table, or no digest can be
            // built for it.
            ASSERT_NE(md, nullptr) << e.algorithm;
            std::vector<unsigned char> digest
                = hashOf(e.digest == Digest::OtherCertificate ? other->der : mine->der, md);
            if (e.digest == Digest::Flipped)
                digest[digest.size() / 2] ^= 0x01;
            if (e.digest == Digest::Truncated)
                digest.pop_back();
            list.push_back({e.algorithm, digest});
        }
        EXPECT_EQ(certificateMatches(mine->pem.c_str(), list), c.accepted) << c.name;
    }
}

TEST_F(Fingerprint, RefusesWhatIsNotACertificate)
{
    // The matching fingerprint is first shown to be accepted with the real PEM. Each refusal below
    // then rests on the PEM text alone.
    const std::vector<SdpFingerprint> right{{"sha-256", hashOf(mine->der, EVP_sha256())}};
    ASSERT_TRUE(certificateMatches(mine->pem.c_str(), right));
    const std::string cut = mine->pem.substr(0, mine->pem.size() / 2);
    // Empty text, plain text, and a PEM cut in half.
    for (const std::string& pem : {std::string(), std::string("not a certificate"), cut})
        EXPECT_FALSE(certificateMatches(pem.c_str(), right)) << pem;
}

TEST(FingerprintAlgorithm, KnowsTheShaFamilyOnly)
{
    for (const char* name : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"})
        EXPECT_TRUE(isKnownDigest(name)) << name;
    // Names are matched exactly: md5 is refused even though hashFunction knows it. The upper-case
    // form and "sha256" without a hyphen are refused too.
    for (const char* name : {"md5", "md2", "sha-3", "sha256", "SHA-256", ""})
        EXPECT_FALSE(isKnownDigest(name)) << name;
}

} // namespace
} // namespace tn::net::detail
