#pragma once

// The server's state, shared by ws_server.cpp (the listener and the actions)
// and the ws_session files (one WebSocket connection). Private to the server base.

#include "ws_server.h"

#include "net/exit_guard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tn::server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Outgoing {
    bool binary = false;
    std::string payload;
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void run() = 0;
    virtual void send(Outgoing msg) = 0;
    virtual void closeNormally(std::uint16_t code, std::string reason) = 0;
    virtual void drop() = 0;
    virtual void stopAnswering() = 0;
};

// ctx: the TLS context for a wss server, nullptr for plain ws.
std::shared_ptr<SessionBase> makeSession(std::shared_ptr<WsServer::Impl> server, ConnectionId id, tcp::socket socket,
                                         ssl::context* ctx);

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
    WsServerOptions options;
    WsServerEvents events;

    // Guards the life of the io_context against actions from other threads.
    mutable std::mutex runMutex;
    std::unique_ptr<asio::io_context> ioc;
    std::thread thread;
    std::thread::id ioThread;
    // Set when the server was destroyed from one of its own events: the I/O
    // thread then finishes the stop by itself, and exit waits for it.
    std::unique_ptr<tn::net::detail::PendingWork> abandoned;
    std::uint16_t boundPort = 0;
    bool tls = false;

    // I/O thread only.
    std::unique_ptr<ssl::context> sslContext;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::map<ConnectionId, std::shared_ptr<SessionBase>> sessions;
    std::vector<std::unique_ptr<tcp::socket>> stalled;
    ConnectionId nextId = 1;

    std::atomic<unsigned> refuseStatus{0};
    std::atomic<bool> stall{false};

    mutable std::mutex openMutex;
    std::set<ConnectionId> openIds;

    template <class F> void post(F&& f)
    {
        std::lock_guard lock(runMutex);
        if (ioc)
            asio::post(*ioc, std::forward<F>(f));
    }

    // Events run on the I/O thread; a throwing handler costs only its connection.
    template <class F> bool guarded(ConnectionId id, const char* what, F&& f)
    {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ws_server: %s handler for connection %llu threw: %s\n", what,
                         static_cast<unsigned long long>(id), e.what());
        } catch (...) {
            std::fprintf(stderr, "ws_server: %s handler for connection %llu threw\n", what,
                         static_cast<unsigned long long>(id));
        }
        return false;
    }

    void opened(ConnectionId id, const WsUpgradeInfo& info)
    {
        {
            std::lock_guard lock(openMutex);
            openIds.insert(id);
        }
        if (events.onOpen && !guarded(id, "open", [&] { events.onOpen(id, info); }))
            dropLater(id);
    }

    void text(ConnectionId id, std::string s)
    {
        if (events.onText && !guarded(id, "text", [&] { events.onText(id, std::move(s)); }))
            dropLater(id);
    }

    void binary(ConnectionId id, std::vector<std::byte> b)
    {
        if (events.onBinary && !guarded(id, "binary", [&] { events.onBinary(id, std::move(b)); }))
            dropLater(id);
    }

    // Called once by a session when it ends; wasOpen: onOpen had fired.
    void ended(ConnectionId id, bool wasOpen)
    {
        sessions.erase(id);
        if (!wasOpen)
            return;
        {
            std::lock_guard lock(openMutex);
            openIds.erase(id);
        }
        if (events.onClosed)
            guarded(id, "closed", [&] { events.onClosed(id); });
    }

    void dropLater(ConnectionId id)
    {
        asio::post(*ioc, [self = shared_from_this(), id] {
            if (auto it = self->sessions.find(id); it != self->sessions.end())
                it->second->drop();
        });
    }

    void accept();
    void shutdownAll();
};

} // namespace tn::server
