/*
 * Builds a Conn and takes it from name lookup to an open WebSocket, then to its end. start() arms
 * the optional connect timeout and resolves the host, connect() opens TCP, tlsHandshake() runs
 * only for TLS URLs, upgrade() performs the WebSocket handshake and opened() starts reading and
 * pinging. Every completion handler holds a shared_ptr to the Conn and returns early once done_ is
 * set, which makes finish() the single end point: it cancels the timers, closes the socket,
 * reports the outcome and unlinks the Conn from its Impl.
 */
#include "net/websocket/stream.h"

#include <openssl/x509_vfy.h>

namespace tn::net {

std::shared_ptr<ConnBase> makeConn(std::shared_ptr<WebSocket::Impl> owner, Url url)
{
    return std::make_shared<Conn>(std::move(owner), std::move(url));
}

namespace {

// The TLS transport needs owner.tlsContext, which open() sets before its first post to the strand.
std::unique_ptr<Transport> makeTransport(WebSocket::Impl& owner, bool tls)
{
    if (tls)
        return makeTlsTransport(owner.strand, *owner.tlsContext);
    return makePlainTransport(owner.strand);
}

} // namespace

Conn::Conn(std::shared_ptr<WebSocket::Impl> owner, Url url)
    : o_(std::move(owner))
    , url_(std::move(url))
    , resolver_(o_->strand)
    , ws_(makeTransport(*o_, url_.tls))
    , connectTimer_(o_->strand)
    , pingTimer_(o_->strand)
    , closeTimer_(o_->strand)
{
}

void Conn::start()
{
    auto self = shared_from_this();
    if (auto t = o_->config.connectionTimeout) {
        connectTimer_.expires_after(*t);
        // The wait completes without an error only if the timer was not cancelled. opened() and
        // finish() cancel it, and opened_ covers the case where the cancel came too late.
        connectTimer_.async_wait([self, ms = t->count()](error_code ec) {
            if (!ec && !self->opened_)
                self->finish("connection timed out after " + std::to_string(ms) + " ms");
        });
    }
    resolver_.async_resolve(url_.host, url_.port, [self](error_code ec, const tcp::resolver::results_type& results) {
        if (self->done_)
            return;
        if (ec)
            return self->finish("cannot resolve " + self->url_.host + ": " + ec.message());
        self->connect(results);
    });
}

void Conn::send(message_variant message)
{
    // Once closing or finished, the message is dropped, but its size is still taken off the Impl's
    // buffered count.
    if (done_ || closing_) {
        o_->lessBuffered(payloadSize(message));
        return;
    }
    queue_.push_back(std::move(message));
    if (!writing_)
        writeNext();
}

void Conn::close()
{
    if (done_ || closing_)
        return;
    closing_ = true;
    // Before the upgrade there is no WebSocket session to close, so the connection simply ends
    // without an error. Pending resolve, connect or handshake handlers then see done_ and stop.
    if (!opened_)
        return finish(std::nullopt);
    beginClose();
}

void Conn::connect(const tcp::resolver::results_type& results)
{
    tcp().async_connect(results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
        if (self->done_)
            return;
        if (ec)
            return self->finish("connecting to " + self->url_.hostPort + " failed: " + ec.message());
        error_code ignored;
        // Failing to turn off Nagle's algorithm does not stop the connection, so the error is
        // ignored.
        self->tcp().socket().set_option(tcp::no_delay(true), ignored);
        if (self->url_.tls)
            self->tlsHandshake();
        else
            self->upgrade();
    });
}

void Conn::tlsHandshake()
{
    SSL* ssl = ws_.next_layer().transport().tlsHandle();
    // Asio sends no SNI and checks no name by itself.
    if (!url_.ipLiteral && !SSL_set_tlsext_host_name(ssl, url_.host.c_str()))
        return finish("TLS handshake with " + url_.hostPort + " failed: cannot set server name");
    if (!o_->config.disableTlsVerification) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An IP literal is matched against the certificate's IP addresses and a name against its
        // DNS names. Partial wildcards are rejected under the flag set above.
        int ok = url_.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
        if (ok != 1)
            return finish("TLS handshake with " + url_.hostPort + " failed: cannot set host check");
    }
    auto done = [self = shared_from_this()](error_code ec) {
        if (self->done_)
            return;
        if (ec) {
            // A failed verification yields only a generic handshake error, so the verify result
            // supplies the more specific reason.
            long verify = SSL_get_verify_result(self->ws_.next_layer().transport().tlsHandle());
            std::string why = verify != X509_V_OK
                ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                : ec.message();
            return self->finish("TLS handshake with " + self->url_.hostPort + " failed: " + why);
        }
        self->upgrade();
    };
    ws_.next_layer().transport().tlsHandshake(ssl::stream_base::client,
                                              eraseHandler<void(error_code)>(std::move(done), ws_.get_executor()));
}

void Conn::opened()
{
    opened_ = true;
    connectTimer_.cancel();
    SocketState expected = SocketState::Connecting;
    if (closing_ || !o_->state.compare_exchange_strong(expected, SocketState::Open)) {
        // close() was called while the upgrade was under way: no onOpen.
        closing_ = true;
        // A read stays pending during the close, so its failure, with closing_ set, ends the
        // connection without an error.
        read();
        return beginClose();
    }
    read();
    schedulePing();
    // The open callback runs last, so reading and pinging are already under way if the callback
    // sends or closes.
    o_->openCallback();
}

void Conn::schedulePing()
{
    auto interval = o_->config.pingInterval;
    // No interval, or one of zero or less, means no pings are sent.
    if (!interval || interval->count() <= 0)
        return;
    pingTimer_.expires_after(*interval);
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->done_ || self->closing_)
            return;
        self->ping();
    });
}

void Conn::finish(std::optional<std::string> error)
{
    if (done_)
        return;
    done_ = true;
    error_code ec;
    connectTimer_.cancel();
    pingTimer_.cancel();
    closeTimer_.cancel();
    resolver_.cancel();
    // Closing the socket makes pending operations complete with errors. Their handlers return on
    // done_, and a second call to finish() returns at once.
    tcp().socket().close(ec);
    queue_.clear();
    o_->state = SocketState::Closed;
    // The queue was dropped unsent, so buffered goes to zero; write handlers that complete later
    // return on done_ before they subtract anything.
    o_->buffered = 0;
    if (error)
        o_->errorCallback(std::move(*error));
    o_->closedCallback();
    // Handlers still pending hold us; the Impl is freed with the last of them.
    o_->setConnection(nullptr);
}

} // namespace tn::net
