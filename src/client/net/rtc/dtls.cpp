#include "net/rtc/dtls.h"
#include "net/rtc/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tn::net::detail {
namespace {

// Fits one handshake flight message into a datagram that crosses any path.
constexpr long kLinkMtu = 1200;
// DTLS records carry at most 2^14 bytes of plaintext.
constexpr int kMaxRecordPlaintext = 16384;
constexpr size_t kRecordHeader = 13;

// Peers offer self-signed certificates: the fingerprint from the description is what vouches for
// them, checked once the handshake is done and before anything reaches the user.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* makeContext()
{
    const LocalCertificate& local = localCertificate();
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx)
        throw std::runtime_error("OpenSSL could not make a DTLS context");
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    const bool ok = SSL_CTX_use_certificate(ctx, local.certificate) == 1 && SSL_CTX_use_PrivateKey(ctx, local.key) == 1
        && SSL_CTX_check_private_key(ctx) == 1
        && SSL_CTX_set_cipher_list(ctx,
                                   "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
            == 1
        // Some stacks refuse a handshake that negotiates no SRTP profile, even on a data-only link.
        // (This call returns 0 on success.)
        && SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM") == 0;
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("OpenSSL could not set up the DTLS context");
    }
    return ctx;
}

SSL_CTX* context()
{
    static std::once_flag once;
    static SSL_CTX* ctx = nullptr;
    static std::string error;
    std::call_once(once, [] {
        try {
            ctx = makeContext();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!ctx)
        throw std::runtime_error(error);
    return ctx;
}

// OpenSSL ends the session on a protected record too short to hold its cipher's nonce and tag,
// where DTLS drops an invalid record (RFC 6347, 4.1.2.7): one stray datagram would end the link.
// Once the cipher is known such records are left out before OpenSSL sees them, and so is what it
// would frame otherwise than this side does: it skips only the header of a record under another
// version or of impossible length, and reads the body as records of its own.
size_t shortestProtectedRecord(const SSL* ssl)
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (!cipher)
        return 0;
    // ChaCha20-Poly1305 carries a 16-byte tag; the AES-GCM suites an 8-byte nonce besides.
    return SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305 ? 16 : 24;
}

// Calls keep(offset, end) for each record of a datagram OpenSSL may see; true when that is all of it.
template <typename Keep> bool forEachUsableRecord(const uint8_t* data, size_t size, size_t shortest, Keep keep)
{
    bool all = true;
    for (size_t at = 0; at < size;) {
        if (size - at < kRecordHeader)
            return false;
        const unsigned version = static_cast<unsigned>(data[at + 1]) << 8 | data[at + 2];
        const size_t epoch = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
        const size_t length = static_cast<size_t>(data[at + 11]) << 8 | data[at + 12];
        const size_t end = at + kRecordHeader + length;
        if (end > size)
            return false;
        if (version == DTLS1_2_VERSION && length <= SSL3_RT_MAX_ENCRYPTED_LENGTH && (epoch == 0 || length >= shortest))
            keep(at, end);
        else
            all = false;
        at = end;
    }
    return all;
}

} // namespace

// The write side: every write DTLS makes is one datagram.
struct DtlsBio {
    static int write(BIO* bio, const char* data, int size)
    {
        auto* self = static_cast<Dtls*>(BIO_get_data(bio));
        if (size <= 0 || !self)
            return 0;
        if (self->sink_)
            self->sink_->emplace_back(data, data + size);
        return size; // a write with nowhere to go is a datagram lost on the way
    }

    static long ctrl(BIO*, int cmd, long, void*)
    {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_PUSH:
        case BIO_CTRL_POP:
            return 1;
        default:
            return 0;
        }
    }

    static int create(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method()
    {
        static BIO_METHOD* m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tn-dtls-datagrams");
            if (made) {
                BIO_meth_set_write(made, write);
                BIO_meth_set_ctrl(made, ctrl);
                BIO_meth_set_create(made, create);
            }
            return made;
        }();
        return m;
    }
};

PacketKind classifyPacket(const uint8_t* data, size_t size)
{
    if (size == 0)
        return PacketKind::Other;
    const uint8_t first = data[0];
    if (first <= 3)
        return PacketKind::Stun;
    // A DTLS record header is 13 bytes; anything shorter cannot be one.
    if (first >= 20 && first <= 63 && size >= 13)
        return PacketKind::Dtls;
    return PacketKind::Other;
}

Dtls::Dtls(Role role) : role_(role)
{
    SSL_CTX* ctx = context();
    BIO_METHOD* method = DtlsBio::method();
    if (!method)
        throw std::runtime_error("OpenSSL could not make a datagram BIO");
    ssl_ = SSL_new(ctx);
    in_ = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(method);
    if (!ssl_ || !in_ || !out) {
        SSL_free(ssl_);
        BIO_free(in_);
        BIO_free(out);
        throw std::runtime_error("OpenSSL could not make a DTLS endpoint");
    }
    BIO_set_mem_eof_return(in_, -1); // empty means "wait for more", not the end
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in_, out);
    SSL_set_mtu(ssl_, kLinkMtu);
    DTLS_set_link_mtu(ssl_, kLinkMtu);
    if (role == Role::Client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

Dtls::~Dtls()
{
    if (BIO* out = ssl_ ? SSL_get_wbio(ssl_) : nullptr)
        BIO_set_data(out, nullptr);
    SSL_free(ssl_);
}

Dtls::Event Dtls::advance()
{
    if (connected_ || finished_)
        return Event::None;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        connected_ = true;
        return Event::Connected;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return Event::None;
    finished_ = true;
    ERR_clear_error();
    return Event::Failed;
}

Dtls::Event Dtls::drainApplicationData(Datagrams& plain)
{
    uint8_t buffer[kMaxRecordPlaintext];
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            plain.emplace_back(buffer, buffer + n);
            continue;
        }
        const int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return Event::None;
        finished_ = true;
        return err == SSL_ERROR_ZERO_RETURN ? Event::Closed : Event::Failed;
    }
}

Dtls::Event Dtls::start(Datagrams& out)
{
    sink_ = &out;
    const Event e = role_ == Role::Client ? advance() : Event::None;
    sink_ = nullptr;
    return e;
}

Dtls::Event Dtls::receive(const uint8_t* data, size_t size, Datagrams& plain, Datagrams& out)
{
    if (finished_ || size == 0 || size > 65535)
        return Event::None;
    std::vector<uint8_t> kept;
    if (const size_t shortest = shortestProtectedRecord(ssl_);
        shortest && !forEachUsableRecord(data, size, shortest, [](size_t, size_t) {})) {
        forEachUsableRecord(data, size, shortest,
                            [&](size_t at, size_t end) { kept.insert(kept.end(), data + at, data + end); });
        if (kept.empty())
            return Event::None;
        data = kept.data();
        size = kept.size();
    }
    if (BIO_write(in_, data, static_cast<int>(size)) != static_cast<int>(size))
        return Event::None;
    sink_ = &out;
    Event e = advance();
    if (connected_ && !finished_) {
        const Event after = drainApplicationData(plain);
        if (after != Event::None)
            e = e == Event::Connected && after == Event::Closed ? Event::Closed : after;
    }
    // A datagram that left nothing readable must not linger in front of the next one.
    (void)BIO_reset(in_);
    sink_ = nullptr;
    return e;
}

bool Dtls::send(const void* data, size_t size, Datagrams& out)
{
    if (!connected_ || finished_ || size == 0 || size > static_cast<size_t>(kMaxRecordPlaintext))
        return false;
    sink_ = &out;
    ERR_clear_error();
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    ERR_clear_error();
    sink_ = nullptr;
    return n == static_cast<int>(size);
}

std::optional<std::chrono::milliseconds> Dtls::timeout()
{
    if (connected_ || finished_)
        return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1)
        return std::nullopt;
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

Dtls::Event Dtls::handleTimeout(Datagrams& out)
{
    if (connected_ || finished_)
        return Event::None;
    sink_ = &out;
    ERR_clear_error();
    const int r = DTLSv1_handle_timeout(ssl_);
    sink_ = nullptr;
    if (r < 0) {
        finished_ = true;
        ERR_clear_error();
        return Event::Failed;
    }
    return Event::None;
}

void Dtls::close(Datagrams& out)
{
    if (!connected_ || finished_)
        return;
    finished_ = true;
    sink_ = &out;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    sink_ = nullptr;
}

X509* Dtls::peerCertificate() const { return connected_ ? SSL_get1_peer_certificate(ssl_) : nullptr; }

} // namespace tn::net::detail
