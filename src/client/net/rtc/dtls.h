#pragma once

// One DTLS 1.2 endpoint over memory: whole datagrams in, whole datagrams out, so that the ICE
// socket carries each record flight as DTLS wrote it. Not locked: its owner serialises the calls.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tn::net::detail {

using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

// What the first byte of a datagram on the ICE socket says it is (RFC 7983).
enum class PacketKind { Stun, Dtls, Other };
PacketKind classifyPacket(const uint8_t* data, size_t size);

class Dtls {
public:
    enum class Role { Client, Server };
    enum class Event { None, Connected, Closed, Failed };

    // Throws std::runtime_error when OpenSSL cannot set up an endpoint.
    explicit Dtls(Role role);
    ~Dtls();
    Dtls(const Dtls&) = delete;
    Dtls& operator=(const Dtls&) = delete;

    Role role() const { return role_; }
    bool connected() const { return connected_; }

    // The client sends its first flight; the server waits for it.
    Event start(Datagrams& out);
    // One received datagram. Application data (SCTP packets) goes to `plain`, what must be sent to `out`.
    Event receive(const uint8_t* data, size_t size, Datagrams& plain, Datagrams& out);
    // Encrypts one SCTP packet; false before the handshake is done or after it failed.
    bool send(const void* data, size_t size, Datagrams& out);
    // How long until a lost flight is sent again; none once the handshake is over.
    std::optional<std::chrono::milliseconds> timeout();
    Event handleTimeout(Datagrams& out);
    // Sends close_notify.
    void close(Datagrams& out);

    // The peer's certificate once connected; the caller frees it.
    X509* peerCertificate() const;

private:
    friend struct DtlsBio;
    Event advance();
    Event drainApplicationData(Datagrams& plain);

    Role role_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr; // owned by ssl_
    Datagrams* sink_ = nullptr;
    bool connected_ = false, finished_ = false;
};

} // namespace tn::net::detail
