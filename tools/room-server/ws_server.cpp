/*
 * Runs the listener and the control surface of the WebSocket server. start() builds the
 * io_context, an optional TLS context and the acceptor, then starts one thread that runs the
 * context, and accept() keeps creating one session per TCP connection on that thread. Every action
 * is posted onto the context through Impl::post, so the sessions map and the sessions themselves
 * are only touched on the I/O thread. runMutex guards the context's lifetime between start, stop,
 * the destructor and posting, while openMutex guards the open ids read by connectionCount() and
 * connections(). stop() posts shutdownAll and joins the thread; the destructor, when called from
 * an event, detaches the thread and lets it clean up alone.
 */
#include "ws_server_impl.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/ssl.h>

#include <stdexcept>

namespace tn::server {

namespace {

// Only a handful of sockets are parked by the stall switch; it is a test aid.
constexpr std::size_t kMaxStalled = 64;

} // namespace

// Re-arms itself after each completion, so one async_accept is pending at a time; the captured
// shared_ptr keeps Impl alive while it waits.
void WsServer::Impl::accept()
{
    acceptor->async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        // Once shutdownAll or stop() has closed or reset the acceptor, the loop ends here instead
        // of accepting again.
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
            // While stalling, the socket is parked unread; past kMaxStalled it is destroyed at the
            // end of the handler, which closes it.
            if (self->stall.load()) {
                if (self->stalled.size() < kMaxStalled)
                    self->stalled.push_back(std::make_unique<tcp::socket>(std::move(socket)));
            } else if (self->sessions.size() < self->options.maxConnections) {
                // nextId starts at 1 and only grows, which gives the never-zero, never-reused ids.
                ConnectionId id = self->nextId++;
                auto s = makeSession(self, id, std::move(socket), self->tls ? self->sslContext.get() : nullptr);
                // Registered before run() so that a session ending at once finds its own entry
                // when it reports through ended().
                self->sessions.emplace(id, s);
                s->run();
            }
        } catch (const std::exception& e) {
            // Only this connection is lost; the loop still re-arms below.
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
        // The pair is copied, so the shared_ptr keeps the session alive while drop() erases its
        // map entry.
        auto [id, s] = *sessions.begin();
        s->drop();
        // Guarantees the loop advances even if drop() left the entry in place.
        sessions.erase(id); // normally already gone through finish()
    }
}

// Impl is shared so that queued handlers and sessions can keep it alive after this object is gone.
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
                // Cleared so that no onClosed reaches an owner that is being destroyed.
                self->events = WsServerEvents{}; // their owner is going away
                self->shutdownAll();
                ioc->stop();
            });
            // A thread cannot join itself, so it is left to finish on its own.
            impl_->thread.detach();
            return;
        }
    }
    stop();
}

void WsServer::setEvents(WsServerEvents events)
{
    std::lock_guard lock(impl_->runMutex);
    // Events are read on the I/O thread without a lock, so swapping them while running would race.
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

    // Concurrency hint 1: only the one I/O thread ever runs this context.
    auto ioc = std::make_unique<asio::io_context>(1);
    std::unique_ptr<ssl::context> ctx;
    d.tls = d.options.certificatePemFile.has_value();
    if (d.tls) {
        ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        // Older protocol versions than TLS 1.2 are refused.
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
    // With port 0, the port the system picked at the first start is reused; e.g. a first start
    // bound to 49152 binds 49152 again after stop().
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

    // Nothing is stored until every step has succeeded, so a throw above leaves the server stopped
    // and start() can be tried again; ioc becoming non-null is what marks it running.
    d.sslContext = std::move(ctx);
    d.acceptor = std::move(acceptor);
    d.ioc = std::move(ioc);
    asio::post(*d.ioc, [self = impl_] { self->accept(); });
    d.thread = std::thread([self = impl_, ioc = d.ioc.get()] {
        // run() returns after ioc->stop(); a handler that throws is logged and the context is run
        // again, so one faulty handler does not end the server.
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
            // Abandoned case: no owner will join, so the thread clears the state itself under the
            // lock.
            pending = std::move(self->abandoned);
            self->sessions.clear();
            self->stalled.clear();
            self->acceptor.reset();
            done = std::move(self->ioc);
        }
        // Destroyed outside runMutex; pending is a local declared first, so it is released last,
        // after the context and its handlers are gone.
        done.reset(); // its pending handlers hold sessions, and they hold this Impl
    });
    // Recorded so stop() and the destructor can tell when they are called from an event.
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
        // Queued behind any actions already posted, so those still run in call order before the
        // shutdown.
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
    // With ioc reset, running() reports false and post() discards later actions.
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
    // The id is looked up only when the handler runs, so a connection that ended in between simply
    // drops the message.
    impl_->post([self = impl_, id, msg = Outgoing{false, std::move(text)}]() mutable {
        if (auto it = self->sessions.find(id); it != self->sessions.end())
            it->second->send(std::move(msg));
    });
}

void WsServer::sendBinary(ConnectionId id, std::vector<std::byte> data)
{
    // The bytes travel as a string payload; the true flag marks the frame as binary.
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

// Atomic because sessions read it on the I/O thread when each upgrade request arrives.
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
