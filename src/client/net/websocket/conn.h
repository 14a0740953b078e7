#pragma once

// The connection state machine behind WebSocket, shared by the plain and the
// TLS variant. Everything here runs on the socket's strand. Private to the net
// layer: it includes Beast.

#include "net/callback.h"
#include "net/websocket/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tn::net {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

enum class SocketState { Idle, Connecting, Open, Closing, Closed };

struct Url {
    bool tls = false;
    std::string host; // without brackets
    std::string port;
    std::string target;   // path and query, at least "/"
    std::string hostPort; // HOST:PORT as shown in messages ("[::1]:443" for IPv6)
    std::string hostHeader;
    bool ipLiteral = false;
};

inline std::size_t payloadSize(const message_variant& m)
{
    return std::visit([](const auto& v) { return v.size(); }, m);
}

class ConnBase {
public:
    virtual ~ConnBase() = default;
    virtual void start() = 0;
    virtual void send(message_variant message) = 0;
    virtual void close() = 0;
};

struct WebSocket::Impl {
    Impl(WebSocketConfiguration c, Strand s) : config(std::move(c)), strand(std::move(s)) { }

    const WebSocketConfiguration config;
    const Strand strand;
    std::atomic<SocketState> state{SocketState::Idle};
    std::atomic<std::size_t> buffered{0};

    // Written by open() before its first post to the strand, then read only there.
    std::unique_ptr<asio::ssl::context> tlsContext;

    // The running connection, which owns this Impl until it finishes; finishing
    // breaks that cycle. Set by open(), which close() or the destructor may race.
    std::shared_ptr<ConnBase> connection() const
    {
        std::lock_guard lock(connMutex);
        return conn;
    }
    void setConnection(std::shared_ptr<ConnBase> c)
    {
        std::shared_ptr<ConnBase> old; // released after the unlock: it may hold the last reference to us
        std::lock_guard lock(connMutex);
        old = std::exchange(conn, std::move(c));
    }

    mutable std::mutex connMutex;
    std::shared_ptr<ConnBase> conn;

    std::recursive_mutex callbackMutex;
    detail::Callback<void()> openCallback{callbackMutex};
    detail::Callback<void()> closedCallback{callbackMutex};
    detail::Callback<void(std::string)> errorCallback{callbackMutex};
    detail::Callback<void(message_variant)> messageCallback{callbackMutex};

    void lessBuffered(std::size_t bytes)
    {
        std::size_t now = buffered.load();
        while (!buffered.compare_exchange_weak(now, now - std::min(now, bytes))) { }
    }
};

// Plain or TLS as url.tls says.
std::shared_ptr<ConnBase> makeConn(std::shared_ptr<WebSocket::Impl> owner, Url url);

} // namespace tn::net
