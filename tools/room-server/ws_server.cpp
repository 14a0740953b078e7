#include "ws_server.h"

#include "net/exit_guard.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer that does not answer our close frame must not hold the connection.
constexpr std::chrono::seconds kCloseBackstop{5};
// Only a handful of sockets are parked by the stall switch; it is a test aid.
constexpr std::size_t kMaxStalled = 64;

struct Outgoing {
    bool binary = false;
    std::string payload;
};

std::string endpointText(const tcp::socket& socket)
{
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec)
        return "?";
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The first offered protocol that we accept, or empty.
std::string selectProtocol(const std::string& offered, const std::vector<std::string>& accepted)
{
    std::size_t pos = 0;
    while (pos <= offered.size()) {
        std::size_t comma = offered.find(',', pos);
        if (comma == std::string::npos)
            comma = offered.size();
        std::string item = offered.substr(pos, comma - pos);
        auto first = item.find_first_not_of(" \t");
        auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) {
            item = item.substr(first, last - first + 1);
            for (const auto& a : accepted)
                if (a == item)
                    return item;
        }
        pos = comma + 1;
    }
    return {};
}

} // namespace

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void run() = 0;
    virtual void send(Outgoing msg) = 0;
    virtual void closeNormally(std::uint16_t code, std::string reason) = 0;
    virtual void drop() = 0;
    virtual void stopAnswering() = 0;
};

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

template <class Stream> class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    Session(std::shared_ptr<WsServer::Impl> server, ConnectionId id, tcp::socket socket, ssl::context* ctx)
        : server_(std::move(server))
        , id_(id)
        , ws_(makeStream(std::move(socket), ctx))
        , timer_(ws_.get_executor())
    {
    }

    void run() override
    {
        remote_ = endpointText(beast::get_lowest_layer(ws_).socket());
        timer_.expires_after(server_->options.handshakeTimeout);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec && !self->open_)
                self->finish();
        });
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](error_code ec) {
                                                 if (ec)
                                                     return self->finish();
                                                 self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    void send(Outgoing msg) override
    {
        if (!open_ || closing_ || done_ || silent_)
            return;
        if (queuedBytes_ + msg.payload.size() > server_->options.maxQueuedBytes) {
            std::fprintf(stderr, "ws_server: send queue of connection %llu overflowed, dropping it\n",
                         static_cast<unsigned long long>(id_));
            return drop();
        }
        queuedBytes_ += msg.payload.size();
        queue_.push_back(std::move(msg));
        if (!writing_)
            writeNext();
    }

    void closeNormally(std::uint16_t code, std::string reason) override
    {
        if (!open_ || closing_ || done_)
            return;
        closing_ = true;
        closeReason_ = websocket::close_reason(code);
        closeReason_.reason = reason;
        timer_.expires_after(kCloseBackstop);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec)
                self->finish();
        });
        // Queued messages go out first: a final error text must reach the peer.
        if (!writing_)
            startClose();
    }

    void drop() override { finish(); }

    void stopAnswering() override
    {
        if (done_ || silent_)
            return;
        silent_ = true;
        cancelRead();
    }

private:
    static websocket::stream<Stream> makeStream(tcp::socket socket, [[maybe_unused]] ssl::context* ctx)
    {
        if constexpr (kTls)
            return websocket::stream<Stream>(beast::tcp_stream(std::move(socket)), *ctx);
        else
            return websocket::stream<Stream>(std::move(socket));
    }

    void readRequest()
    {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(16 * 1024);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec)
                                 return self->finish();
                             self->onRequest();
                         });
    }

    void onRequest()
    {
        req_ = parser_->release();
        auto& req = req_;
        unsigned refuse = server_->refuseStatus.load();
        if (!websocket::is_upgrade(req))
            refuse = 400;
        if (refuse != 0)
            return respond(refuse, req.version());

        WsUpgradeInfo info;
        info.target = std::string(req.target());
        info.offeredProtocols = std::string(req[http::field::sec_websocket_protocol]);
        info.selectedProtocol = selectProtocol(info.offeredProtocols, server_->options.protocols);
        info.remote = remote_;

        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none(); // our own timer covers it
        if (server_->options.idleTimeout) {
            t.idle_timeout = *server_->options.idleTimeout;
            t.keep_alive_pings = true;
        } else {
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
        }
        ws_.set_option(t);
        ws_.read_message_max(server_->options.maxMessageSize);
        ws_.set_option(
            websocket::stream_base::decorator([proto = info.selectedProtocol](websocket::response_type& res) {
                res.set(http::field::server, "tn-ws-server");
                if (!proto.empty())
                    res.set(http::field::sec_websocket_protocol, proto);
            }));
        ws_.async_accept(req_, [self = this->shared_from_this(), info](error_code ec) {
            if (ec)
                return self->finish();
            if (self->done_)
                return;
            self->open_ = true;
            self->timer_.cancel();
            self->server_->opened(self->id_, info);
            if (!self->done_)
                self->read();
        });
    }

    void respond(unsigned status, unsigned version)
    {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), version);
        res->set(http::field::server, "tn-ws-server");
        res->set(http::field::content_type, "text/plain");
        res->keep_alive(false);
        res->body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
        res->prepare_payload();
        http::async_write(ws_.next_layer(), *res,
                          [self = this->shared_from_this(), res](error_code, std::size_t) { self->finish(); });
    }

    // A pending read would still answer pings, so it has to go; the stream is
    // unusable afterwards, but the TCP connection stays up. A read caught between
    // two of its own steps (answering a ping, say) is out of reach of one cancel,
    // and with only pings arriving it would never end: cancel until it has.
    void cancelRead()
    {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().cancel(ec);
        if (!reading_ || done_)
            return;
        timer_.expires_after(std::chrono::milliseconds(10));
        timer_.async_wait([self = this->shared_from_this()](error_code e) {
            if (!e && !self->done_)
                self->cancelRead();
        });
    }

    void read()
    {
        if (silent_ || done_)
            return;
        reading_ = true;
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->reading_ = false;
            if (self->silent_)
                return; // cancelled by stopAnswering, or late data: ignore
            if (ec)
                return self->finish();
            auto data = self->buffer_.cdata();
            if (self->ws_.got_text()) {
                std::string s(static_cast<const char*>(data.data()), data.size());
                self->buffer_.consume(self->buffer_.size());
                self->server_->text(self->id_, std::move(s));
            } else {
                const auto* p = static_cast<const std::byte*>(data.data());
                std::vector<std::byte> b(p, p + data.size());
                self->buffer_.consume(self->buffer_.size());
                self->server_->binary(self->id_, std::move(b));
            }
            self->read();
        });
    }

    void writeNext()
    {
        if (done_ || queue_.empty()) {
            writing_ = false;
            if (closing_ && !done_)
                startClose();
            return;
        }
        writing_ = true;
        ws_.binary(queue_.front().binary);
        ws_.async_write(asio::buffer(queue_.front().payload),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            if (self->done_)
                                return;
                            if (self->silent_) {
                                // Cancelled by stopAnswering: keep the TCP connection, send nothing more.
                                self->writing_ = false;
                                self->queue_.clear();
                                self->queuedBytes_ = 0;
                                return;
                            }
                            self->queuedBytes_ -= self->queue_.front().payload.size();
                            self->queue_.pop_front();
                            if (ec)
                                return self->finish();
                            self->writeNext();
                        });
    }

    void startClose()
    {
        if (closeStarted_ || done_)
            return;
        closeStarted_ = true;
        ws_.async_close(closeReason_, [self = this->shared_from_this()](error_code ec) {
            // A pending read sees the peer's close frame and ends the session; when
            // there is none (stopAnswering) or the close failed, end it here.
            if (ec || self->silent_)
                self->finish();
        });
    }

    void finish()
    {
        if (done_)
            return;
        done_ = true;
        error_code ec;
        timer_.cancel();
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        queue_.clear();
        queuedBytes_ = 0;
        server_->ended(id_, open_);
    }

    std::shared_ptr<WsServer::Impl> server_;
    ConnectionId id_;
    websocket::stream<Stream> ws_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> req_;
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0;
    websocket::close_reason closeReason_;
    std::string remote_;
    bool open_ = false, closing_ = false, closeStarted_ = false, writing_ = false;
    bool silent_ = false, done_ = false, reading_ = false;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

void WsServer::Impl::accept()
{
    acceptor->async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (!self->acceptor || !self->acceptor->is_open())
            return;
        if (ec) {
            // Transient failures (e.g. out of descriptors) must not end the listener.
            if (ec != asio::error::operation_aborted)
                self->accept();
            return;
        }
        try {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (self->stall.load()) {
                if (self->stalled.size() < kMaxStalled)
                    self->stalled.push_back(std::make_unique<tcp::socket>(std::move(socket)));
            } else if (self->sessions.size() < self->options.maxConnections) {
                ConnectionId id = self->nextId++;
                std::shared_ptr<SessionBase> s;
                if (self->tls)
                    s = std::make_shared<TlsSession>(self, id, std::move(socket), self->sslContext.get());
                else
                    s = std::make_shared<PlainSession>(self, id, std::move(socket), nullptr);
                self->sessions.emplace(id, s);
                s->run();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ws_server: accepting a connection failed: %s\n", e.what());
        }
        self->accept();
    });
}

void WsServer::Impl::shutdownAll()
{
    error_code ec;
    if (acceptor)
        acceptor->close(ec);
    stalled.clear();
    // finish() erases from the map and fires onClosed.
    while (!sessions.empty()) {
        auto [id, s] = *sessions.begin();
        s->drop();
        sessions.erase(id); // normally already gone through finish()
    }
}

WsServer::WsServer(WsServerOptions options, WsServerEvents events) : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
    impl_->events = std::move(events);
}

WsServer::~WsServer()
{
    {
        std::lock_guard lock(impl_->runMutex);
        if (impl_->ioc && std::this_thread::get_id() == impl_->ioThread) {
            // Destroyed from one of its own events: this thread cannot join itself, so
            // the I/O thread ends the connections and frees what is left once the event returns.
            impl_->abandoned = std::make_unique<tn::net::detail::PendingWork>();
            asio::post(*impl_->ioc, [self = impl_, ioc = impl_->ioc.get()] {
                self->events = WsServerEvents{}; // their owner is going away
                self->shutdownAll();
                ioc->stop();
            });
            impl_->thread.detach();
            return;
        }
    }
    stop();
}

void WsServer::setEvents(WsServerEvents events)
{
    std::lock_guard lock(impl_->runMutex);
    if (impl_->ioc)
        throw std::logic_error("WsServer::setEvents: server is running");
    impl_->events = std::move(events);
}

std::uint16_t WsServer::start()
{
    auto& d = *impl_;
    std::lock_guard lock(d.runMutex);
    if (d.ioc)
        throw std::logic_error("WsServer::start: already running");
    if (d.options.certificatePemFile.has_value() != d.options.keyPemFile.has_value())
        throw std::runtime_error("WsServer: certificate and key must be given together");

    auto ioc = std::make_unique<asio::io_context>(1);
    std::unique_ptr<ssl::context> ctx;
    d.tls = d.options.certificatePemFile.has_value();
    if (d.tls) {
        ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        error_code ec;
        ctx->use_certificate_chain_file(*d.options.certificatePemFile, ec);
        if (ec)
            throw std::runtime_error("WsServer: cannot load certificate " + *d.options.certificatePemFile + ": "
                                     + ec.message());
        ctx->use_private_key_file(*d.options.keyPemFile, ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("WsServer: cannot load key " + *d.options.keyPemFile + ": " + ec.message());
    }

    error_code ec;
    auto address = asio::ip::make_address(d.options.address, ec);
    if (ec)
        throw std::runtime_error("WsServer: bad address \"" + d.options.address + "\"");
    std::uint16_t wanted = d.options.port != 0 ? d.options.port : d.boundPort;
    tcp::endpoint ep(address, wanted);
    auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
    acceptor->open(ep.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(ep, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("WsServer: cannot listen on " + d.options.address + ":" + std::to_string(wanted) + ": "
                                 + ec.message());
    d.boundPort = acceptor->local_endpoint().port();

    d.sslContext = std::move(ctx);
    d.acceptor = std::move(acceptor);
    d.ioc = std::move(ioc);
    asio::post(*d.ioc, [self = impl_] { self->accept(); });
    d.thread = std::thread([self = impl_, ioc = d.ioc.get()] {
        for (;;) {
            try {
                ioc->run();
                break;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ws_server: I/O handler threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "ws_server: I/O handler threw\n");
            }
        }
        std::unique_ptr<tn::net::detail::PendingWork> pending;
        std::unique_ptr<asio::io_context> done;
        {
            std::lock_guard guard(self->runMutex);
            if (!self->abandoned)
                return; // stop() joins this thread and clears up
            pending = std::move(self->abandoned);
            self->sessions.clear();
            self->stalled.clear();
            self->acceptor.reset();
            done = std::move(self->ioc);
        }
        done.reset(); // its pending handlers hold sessions, and they hold this Impl
    });
    d.ioThread = d.thread.get_id();
    return d.boundPort;
}

void WsServer::stop()
{
    auto& d = *impl_;
    std::thread thread;
    {
        std::lock_guard lock(d.runMutex);
        if (!d.ioc)
            return;
        if (std::this_thread::get_id() == d.ioThread)
            throw std::logic_error("WsServer::stop: called from one of the server's own events");
        asio::post(*d.ioc, [self = impl_, ioc = d.ioc.get()] {
            self->shutdownAll();
            ioc->stop();
        });
        thread = std::move(d.thread);
    }
    // Not under runMutex: events still running may call actions.
    thread.join();
    std::lock_guard lock(d.runMutex);
    d.sessions.clear();
    d.stalled.clear();
    d.acceptor.reset();
    d.ioc.reset(); // destroys handlers still pending, and with them their sessions
    d.sslContext.reset();
    std::lock_guard lock2(d.openMutex);
    d.openIds.clear();
}

bool WsServer::running() const
{
    std::lock_guard lock(impl_->runMutex);
    return impl_->ioc != nullptr;
}

std::uint16_t WsServer::port() const
{
    std::lock_guard lock(impl_->runMutex);
    return impl_->boundPort;
}

std::string WsServer::url() const
{
    std::lock_guard lock(impl_->runMutex);
    const bool tls = impl_->options.certificatePemFile.has_value();
    std::string host = impl_->options.address;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->boundPort) + "/";
}

void WsServer::sendText(ConnectionId id, std::string text)
{
    impl_->post([self = impl_, id, msg = Outgoing{false, std::move(text)}]() mutable {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->send(std::move(msg));
    });
}

void WsServer::sendBinary(ConnectionId id, std::vector<std::byte> data)
{
    Outgoing msg{true, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    impl_->post([self = impl_, id, msg = std::move(msg)]() mutable {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->send(std::move(msg));
    });
}

void WsServer::close(ConnectionId id, std::uint16_t code, std::string reason)
{
    impl_->post([self = impl_, id, code, reason = std::move(reason)]() mutable {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->closeNormally(code, std::move(reason));
    });
}

void WsServer::drop(ConnectionId id)
{
    impl_->post([self = impl_, id] {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->drop();
    });
}

void WsServer::stopAnswering(ConnectionId id)
{
    impl_->post([self = impl_, id] {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->stopAnswering();
    });
}

void WsServer::refuseUpgrades(unsigned httpStatus) { impl_->refuseStatus.store(httpStatus); }

void WsServer::stallHandshakes(bool stall)
{
    impl_->stall.store(stall);
    if (!stall)
        impl_->post([self = impl_] { self->stalled.clear(); });
}

std::size_t WsServer::connectionCount() const
{
    std::lock_guard lock(impl_->openMutex);
    return impl_->openIds.size();
}

std::vector<ConnectionId> WsServer::connections() const
{
    std::lock_guard lock(impl_->openMutex);
    return {impl_->openIds.begin(), impl_->openIds.end()};
}

} // namespace tn::server
