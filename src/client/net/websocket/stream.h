#pragma once

// The connection template; plain.cpp and tls.cpp each
// instantiate one stream type, so the two heavy instantiations compile apart.

#include "net/websocket/conn.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>

namespace tn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A peer that never answers our close frame must not keep the socket alive.
inline constexpr std::chrono::seconds kCloseBackstop{3};
// Messages above maxMessageSize still arrive so that the receiver, not the
// transport, decides what is too long; only beyond this multiple (of at least
// 1 MiB) does reading fail, so a hostile peer cannot make us buffer gigabytes.
inline constexpr std::size_t kReadCeilingFactor = 4;
inline constexpr std::size_t kReadCeilingFloor = std::size_t{1} << 20;

template <class Stream> class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    Conn(std::shared_ptr<WebSocket::Impl> owner, Url url)
        : o_(std::move(owner))
        , url_(std::move(url))
        , resolver_(o_->strand)
        , ws_(makeStream(*o_))
        , connectTimer_(o_->strand)
        , pingTimer_(o_->strand)
        , closeTimer_(o_->strand)
    {
    }

    void start() override
    {
        auto self = this->shared_from_this();
        if (auto t = o_->config.connectionTimeout) {
            connectTimer_.expires_after(*t);
            connectTimer_.async_wait([self, ms = t->count()](error_code ec) {
                if (!ec && !self->opened_)
                    self->finish("connection timed out after " + std::to_string(ms) + " ms");
            });
        }
        resolver_.async_resolve(url_.host, url_.port,
                                [self](error_code ec, const tcp::resolver::results_type& results) {
                                    if (self->done_)
                                        return;
                                    if (ec)
                                        return self->finish("cannot resolve " + self->url_.host + ": " + ec.message());
                                    self->connect(results);
                                });
    }

    void send(message_variant message) override
    {
        if (done_ || closing_) {
            o_->lessBuffered(payloadSize(message));
            return;
        }
        queue_.push_back(std::move(message));
        if (!writing_)
            writeNext();
    }

    void close() override
    {
        if (done_ || closing_)
            return;
        closing_ = true;
        if (!opened_)
            return finish(std::nullopt);
        beginClose();
    }

private:
    static websocket::stream<Stream> makeStream(WebSocket::Impl& owner)
    {
        if constexpr (kTls)
            return websocket::stream<Stream>(owner.strand, *owner.tlsContext);
        else
            return websocket::stream<Stream>(owner.strand);
    }

    void connect(const tcp::resolver::results_type& results)
    {
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
                if (self->done_)
                    return;
                if (ec)
                    return self->finish("connecting to " + self->url_.hostPort + " failed: " + ec.message());
                error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
                if constexpr (kTls)
                    self->tlsHandshake();
                else
                    self->upgrade();
            });
    }

    void tlsHandshake()
    {
        SSL* ssl = ws_.next_layer().native_handle();
        // Asio sends no SNI and checks no name by itself.
        if (!url_.ipLiteral && !SSL_set_tlsext_host_name(ssl, url_.host.c_str()))
            return finish("TLS handshake with " + url_.hostPort + " failed: cannot set server name");
        if (!o_->config.disableTlsVerification) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            int ok = url_.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
            if (ok != 1)
                return finish("TLS handshake with " + url_.hostPort + " failed: cannot set host check");
        }
        ws_.next_layer().async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
            if (self->done_)
                return;
            if (ec) {
                long verify = SSL_get_verify_result(self->ws_.next_layer().native_handle());
                std::string why = verify != X509_V_OK
                    ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                    : ec.message();
                return self->finish("TLS handshake with " + self->url_.hostPort + " failed: " + why);
            }
            self->upgrade();
        });
    }

    void upgrade()
    {
        const auto& c = o_->config;
        std::string protocols;
        for (const auto& p : c.protocols)
            protocols += (protocols.empty() ? "" : ", ") + p;
        ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
            req.set(http::field::user_agent, "talvonesku");
            if (!protocols.empty())
                req.set(http::field::sec_websocket_protocol, protocols);
        }));
        // Our own timers replace Beast's: its keepalive cannot say "N pings unanswered".
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.read_message_max(std::max(c.maxMessageSize.value_or(0), kReadCeilingFloor) * kReadCeilingFactor);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                outstandingPings_ = 0;
        });
        ws_.async_handshake(response_, url_.hostHeader, url_.target, [self = this->shared_from_this()](error_code ec) {
            if (self->done_)
                return;
            if (ec)
                return self->upgradeFailed(ec);
            self->opened();
        });
    }

    void upgradeFailed(error_code ec)
    {
        auto status = response_.result_int();
        if (status != 0 && status != 101) {
            std::string reason(response_.reason());
            if (reason.empty())
                reason = std::string(http::obsolete_reason(response_.result()));
            return finish("server " + url_.hostPort + " declined the WebSocket upgrade: HTTP " + std::to_string(status)
                          + (reason.empty() ? "" : " " + reason));
        }
        finish("WebSocket upgrade with " + url_.hostPort + " failed: " + ec.message());
    }

    void opened()
    {
        opened_ = true;
        connectTimer_.cancel();
        SocketState expected = SocketState::Connecting;
        if (closing_ || !o_->state.compare_exchange_strong(expected, SocketState::Open)) {
            // close() was called while the upgrade was under way: no onOpen.
            closing_ = true;
            read();
            return beginClose();
        }
        read();
        schedulePing();
        o_->openCallback();
    }

    void read()
    {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->done_)
                return;
            if (ec) {
                // A close frame from the peer, or the end of our own close, is a clean end.
                if (ec == websocket::error::closed || self->closing_)
                    return self->finish(std::nullopt);
                return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
            }
            auto data = self->buffer_.cdata();
            message_variant message;
            if (self->ws_.got_text()) {
                message = std::string(static_cast<const char*>(data.data()), data.size());
            } else {
                const auto* p = static_cast<const std::byte*>(data.data());
                message = binary(p, p + data.size());
            }
            self->buffer_.consume(self->buffer_.size());
            self->o_->messageCallback(std::move(message));
            if (!self->done_)
                self->read();
        });
    }

    void writeNext()
    {
        if (done_ || queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        const auto& m = queue_.front();
        ws_.text(std::holds_alternative<std::string>(m));
        auto buffer = std::visit([](const auto& v) { return asio::buffer(v.data(), v.size()); }, m);
        ws_.async_write(buffer, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->done_)
                return;
            self->o_->lessBuffered(payloadSize(self->queue_.front()));
            self->queue_.pop_front();
            if (ec) {
                if (self->closing_)
                    return self->finish(std::nullopt);
                return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
            }
            self->writeNext();
        });
    }

    void beginClose()
    {
        // Only the message being written (if any) still goes out.
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            o_->lessBuffered(payloadSize(queue_.back()));
            queue_.pop_back();
        }
        pingTimer_.cancel();
        closeTimer_.expires_after(kCloseBackstop);
        closeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec)
                self->finish(std::nullopt);
        });
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](error_code) { self->finish(std::nullopt); });
    }

    void schedulePing()
    {
        auto interval = o_->config.pingInterval;
        if (!interval || interval->count() <= 0)
            return;
        pingTimer_.expires_after(*interval);
        pingTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec || self->done_ || self->closing_)
                return;
            self->ping();
        });
    }

    void ping()
    {
        auto limit = o_->config.maxOutstandingPings;
        if (limit && *limit > 0 && outstandingPings_ >= *limit)
            return finish("connection to " + url_.hostPort + " lost: no answer to " + std::to_string(*limit)
                          + " pings");
        ++outstandingPings_;
        // A peer that stops reading can leave the previous ping unwritten; it still counts.
        if (!pingInFlight_) {
            pingInFlight_ = true;
            ws_.async_ping({}, [self = this->shared_from_this()](error_code) { self->pingInFlight_ = false; });
        }
        schedulePing();
    }

    void finish(std::optional<std::string> error)
    {
        if (done_)
            return;
        done_ = true;
        error_code ec;
        connectTimer_.cancel();
        pingTimer_.cancel();
        closeTimer_.cancel();
        resolver_.cancel();
        beast::get_lowest_layer(ws_).socket().close(ec);
        queue_.clear();
        o_->state = SocketState::Closed;
        o_->buffered = 0;
        if (error)
            o_->errorCallback(std::move(*error));
        o_->closedCallback();
        // Handlers still pending hold us; the Impl is freed with the last of them.
        o_->setConnection(nullptr);
    }

    // Declared first, destroyed last: the stream uses its TLS context.
    const std::shared_ptr<WebSocket::Impl> o_;
    Url url_;
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
    asio::steady_timer connectTimer_, pingTimer_, closeTimer_;
    http::response<http::string_body> response_;
    beast::flat_buffer buffer_;
    std::deque<message_variant> queue_; // front is being written while writing_
    int outstandingPings_ = 0;
    bool pingInFlight_ = false, opened_ = false, closing_ = false, writing_ = false, done_ = false;
};

} // namespace tn::net
