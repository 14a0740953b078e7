#pragma once

// TURN over TLS. libnice's own "TLS" for TURN is not TLS, so libnice is given a TURN-over-TCP
// server on a local port instead, and this bridge carries that stream through a real TLS
// connection to the server, whose certificate is checked against the system's trust store (or
// SSL_CERT_FILE) and the server's name. Runs on the loop thread.

#include "net/rtc/loop.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tn::net::detail {

class TlsBridge : public std::enable_shared_from_this<TlsBridge> {
public:
    // `name` is what the certificate must be for (a host name or an IP literal), `address` the IP to
    // connect to. nullptr when no local port can be opened.
    static std::shared_ptr<TlsBridge> open(const std::string& name, const std::string& address, uint16_t port);
    ~TlsBridge();
    TlsBridge(const TlsBridge&) = delete;
    TlsBridge& operator=(const TlsBridge&) = delete;

    uint16_t localPort() const { return localPort_; }
    void close();

    TlsBridge() = default;

private:
    void accept();
    void fromLocal();
    void fromServer();
    void connected();
    void flushToServer();
    void flushToLocal();
    void watch(int fd, GSource*& source, int conditions, void (TlsBridge::*step)());
    void fail();
    void watchServer(bool output);

    std::string name_;
    int listenFd_ = -1, localFd_ = -1, serverFd_ = -1;
    uint16_t localPort_ = 0;
    GSource *listenWatch_ = nullptr, *localWatch_ = nullptr, *serverWatch_ = nullptr, *localOutWatch_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool secure_ = false, serverConnected_ = false, serverOutput_ = false;
    std::string toServer_, toLocal_;
};

} // namespace tn::net::detail
