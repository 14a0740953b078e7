/*
 * Accepts one plaintext TCP connection from libnice on a loopback port and relays its bytes
 * through a TLS client connection to the TURN server. open() sets up the listening socket, a
 * non-blocking connect and the SSL objects, then arms two GLib fd watches. accept() takes the
 * local connection; connected() confirms the TCP connect and hands over to fromServer(), which
 * drives the handshake and then reads. Bytes wait in toServer_ and toLocal_, each capped, until
 * flushToServer() and flushToLocal() get them out. Any error ends in close(), which drops every
 * watch, the TLS state and all three sockets.
 */
#include "net/rtc/turn_tls.h"
#include "net/rtc/loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tn::net::detail {
namespace {

// TURN messages are small; a peer that does not read is not waited for beyond this.
constexpr size_t kMaxPending = 256 * 1024;

// Owned by the GLib source, whose destroy notify deletes it; the weak reference makes a wakeup
// after the bridge is gone do nothing.
struct WatchBox {
    std::weak_ptr<TlsBridge> bridge;
    void (TlsBridge::*step)();
};

// Keeps the source on every wakeup, HUP and ERR included; the step learns of the error through
// read, getsockopt or SSL, and removal is left to Loop::cancel.
gboolean onReady(gint, GIOCondition, gpointer data)
{
    auto* w = static_cast<WatchBox*>(data);
    if (auto b = w->bridge.lock())
        guarded([&] { ((*b).*(w->step))(); });
    return G_SOURCE_CONTINUE;
}

// Decides whether the certificate is checked for an IP address or for a host name with SNI.
bool isIpLiteral(const std::string& s)
{
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// The address is only parsed, never resolved. On each early nullptr return b is dropped, and its
// destructor closes whatever was already opened.
std::shared_ptr<TlsBridge> TlsBridge::open(const std::string& name, const std::string& address, uint16_t port)
{
    auto b = std::make_shared<TlsBridge>();
    b->name_ = name;
    sockaddr_storage server{};
    socklen_t serverLen = 0;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&server);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&server);
    if (inet_pton(AF_INET, address.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        serverLen = sizeof *s4;
    } else if (inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        serverLen = sizeof *s6;
    } else {
        return nullptr;
    }

    // IPv4 loopback on port 0, so the kernel picks the port; getsockname reads it back for
    // localPort_.
    b->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t localLen = sizeof local;
    if (b->listenFd_ < 0 || ::bind(b->listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::listen(b->listenFd_, 1) != 0
        || ::getsockname(b->listenFd_, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return nullptr;
    b->localPort_ = ntohs(local.sin_port);

    b->serverFd_ = ::socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (b->serverFd_ < 0)
        return nullptr;
    const int one = 1;
    ::setsockopt(b->serverFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally reports EINPROGRESS; its outcome is read in connected() once
    // the socket turns writable.
    if (::connect(b->serverFd_, reinterpret_cast<sockaddr*>(&server), serverLen) != 0 && errno != EINPROGRESS)
        return nullptr;

    b->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!b->ctx_)
        return nullptr;
    SSL_CTX_set_min_proto_version(b->ctx_, TLS1_2_VERSION);
    // With the default trust paths, the handshake fails on a certificate that does not chain to
    // them; the name check below adds the match against name.
    SSL_CTX_set_verify(b->ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(b->ctx_);
    b->ssl_ = SSL_new(b->ctx_);
    if (!b->ssl_ || SSL_set_fd(b->ssl_, b->serverFd_) != 1)
        return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(b->ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI carries host names only, so an IP literal is checked without sending one.
    if (isIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        SSL_set_tlsext_host_name(b->ssl_, name.c_str());
    }
    SSL_set_connect_state(b->ssl_);

    // serverOutput_ is set before the writable watch is armed, so watchServer() knows the current
    // watch already includes G_IO_OUT.
    b->watch(b->listenFd_, b->listenWatch_, G_IO_IN, &TlsBridge::accept);
    b->serverOutput_ = true;
    b->watch(b->serverFd_, b->serverWatch_, G_IO_OUT, &TlsBridge::connected);
    return b;
}

TlsBridge::~TlsBridge() { close(); }

// Replaces whatever source the slot held, so each slot has at most one live watch; HUP and ERR are
// always added so a closed socket still wakes the step.
void TlsBridge::watch(int fd, GSource*& source, int conditions, void (TlsBridge::*step)())
{
    Loop::cancel(source);
    source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(conditions | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source, G_SOURCE_FUNC(onReady), new WatchBox{weak_from_this(), step},
                          [](gpointer data) { delete static_cast<WatchBox*>(data); });
    g_source_attach(source, Loop::instance().context());
}

void TlsBridge::fail()
{
    // libnice sees its TURN connection end and gives up on the server.
    close();
}

// The listener is closed after the first connection, so the local port serves a single connection.
void TlsBridge::accept()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (localFd_ >= 0) {
        ::close(fd); // one TURN connection per agent: another is no one we know
        return;
    }
    localFd_ = fd;
    const int one = 1;
    ::setsockopt(localFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Loop::cancel(listenWatch_);
    closeFd(listenFd_);
    watch(localFd_, localWatch_, G_IO_IN, &TlsBridge::fromLocal);
}

// SO_ERROR gives the outcome of the non-blocking connect; it is read only on the first wakeup,
// later ones go straight to fromServer().
void TlsBridge::connected()
{
    if (!serverConnected_) {
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(serverFd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            fail();
            return;
        }
        serverConnected_ = true;
    }
    fromServer();
}

// Drains the socket until EAGAIN, because the watch only fires on new readiness. A read of 0 or
// any other error fails the bridge. Example: 250 KiB pending plus a 16 KiB read exceeds 256 KiB
// and fails. Bytes read before the handshake wait in toServer_.
void TlsBridge::fromLocal()
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(localFd_, buffer, sizeof buffer);
        if (n > 0) {
            if (toServer_.size() + static_cast<size_t>(n) > kMaxPending) {
                fail();
                return;
            }
            toServer_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(); // libnice closed its side
        return;
    }
    flushToServer();
}

// Writes nothing until the handshake is done; fromServer() calls it afterwards to send what
// libnice queued. WANT_WRITE adds G_IO_OUT to the server watch; WANT_READ waits for the next
// readable wakeup. Once the buffer is empty, G_IO_OUT is dropped so a writable socket does not
// wake the loop again and again.
void TlsBridge::flushToServer()
{
    while (secure_ && !toServer_.empty()) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, toServer_.data(), static_cast<int>(toServer_.size()));
        if (n > 0) {
            toServer_.erase(0, static_cast<size_t>(n));
            continue;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE)
            watchServer(true);
        else if (err != SSL_ERROR_WANT_READ)
            fail();
        return;
    }
    if (secure_)
        watchServer(false);
}

// Readable always; writable only while TLS has bytes it could not get out.
void TlsBridge::watchServer(bool output)
{
    // The watch is rebuilt only when none exists or the wanted conditions change.
    if (serverWatch_ && output == serverOutput_)
        return;
    serverOutput_ = output;
    watch(serverFd_, serverWatch_, G_IO_IN | (output ? G_IO_OUT : 0), &TlsBridge::fromServer);
}

// Serves both phases: until secure_, each wakeup advances SSL_do_handshake, asking for writability
// only when OpenSSL wants to write.
void TlsBridge::fromServer()
{
    if (!secure_) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            const int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                watchServer(err == SSL_ERROR_WANT_WRITE);
            else
                fail(); // refused, or a certificate that is not the server's
            return;
        }
        secure_ = true;
        watchServer(false);
    }
    char buffer[16384];
    // Reads until WANT_READ, since records OpenSSL has already taken in would raise no new
    // readability event.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            if (toLocal_.size() + static_cast<size_t>(n) > kMaxPending) {
                fail();
                return;
            }
            toLocal_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A clean close by the server also lands in fail().
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            break;
        fail();
        return;
    }
    flushToLocal();
    flushToServer();
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On EAGAIN a separate writable watch
// reruns this method, and it is cancelled once toLocal_ is empty; without a local connection the
// data waits.
void TlsBridge::flushToLocal()
{
    while (localFd_ >= 0 && !toLocal_.empty()) {
        const ssize_t n = ::send(localFd_, toLocal_.data(), toLocal_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            toLocal_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(localFd_, localOutWatch_, G_IO_OUT, &TlsBridge::flushToLocal);
            return;
        }
        fail();
        return;
    }
    Loop::cancel(localOutWatch_);
}

// Also run by the destructor. Watches are cancelled first so no step runs on freed state; each
// handle is reset after release, so a second call does nothing more. SSL_shutdown only sends
// close_notify and does not wait for the reply.
void TlsBridge::close()
{
    for (GSource** w : {&listenWatch_, &localWatch_, &serverWatch_, &localOutWatch_})
        Loop::cancel(*w);
    if (ssl_) {
        if (secure_)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    secure_ = false;
    closeFd(listenFd_);
    closeFd(localFd_);
    closeFd(serverFd_);
}

} // namespace tn::net::detail
