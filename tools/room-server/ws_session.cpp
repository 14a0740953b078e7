/*
 * Drives one WebSocket connection through its life. run() arms a handshake timer, performs the TLS
 * handshake when needed and reads the HTTP request; onRequest() either refuses it or accepts the
 * upgrade and marks the session open. send() queues messages under a byte bound, closeNormally()
 * and stopAnswering() move the session into its closing or silent modes, and finish() is the
 * single exit that shuts the socket and reports to the server. The open_, closing_, done_ and
 * silent_ flags gate every entry point.
 */
#include "ws_session.h"

namespace tn::server {

namespace {

// A peer that does not answer our close frame must not hold the connection.
constexpr std::chrono::seconds kCloseBackstop{5};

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
    // Splits the header on commas, trims spaces and tabs, and returns the first item also in
    // accepted; e.g. " chat , v2" with accepted {"v2"} skips "chat" and returns "v2". The <= bound
    // lets the last item run; after it pos becomes size + 1 and the loop ends.
    std::size_t pos = 0;
    while (pos <= offered.size()) {
        std::size_t comma = offered.find(',', pos);
        if (comma == std::string::npos)
            comma = offered.size();
        std::string item = offered.substr(pos, comma - pos);
        auto first = item.find_first_not_of(" \t");
        auto last = item.find_last_not_of(" \t");
        // A blank item, such as between two adjacent commas, is skipped.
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

// One WebSocket connection, plain or TLS as its transport is.

} // namespace

Session::Session(std::shared_ptr<WsServer::Impl> server, ConnectionId id, tcp::socket socket, ssl::context* ctx)
    : server_(std::move(server))
    , id_(id)
    , tls_(ctx != nullptr)
    , ws_(ctx ? makeTlsTransport(std::move(socket), *ctx) : makePlainTransport(std::move(socket)))
    , timer_(ws_.get_executor())
{
}

void Session::run()
{
    remote_ = endpointText(tcp().socket());
    // One deadline covers both the TLS handshake and the HTTP upgrade; if the session is not open
    // by then it is finished.
    timer_.expires_after(server_->options.handshakeTimeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        // A cancelled wait (at open or in finish) arrives with an error and does nothing.
        if (!ec && !self->open_)
            self->finish();
    });
    if (tls_) {
        auto done = [self = shared_from_this()](error_code ec) {
            if (ec)
                return self->finish();
            self->readRequest();
        };
        ws_.next_layer().transport().tlsHandshake(ssl::stream_base::server,
                                                  eraseHandler<void(error_code)>(std::move(done), ws_.get_executor()));
    } else {
        readRequest();
    }
}

void Session::send(Outgoing msg)
{
    // Messages for a session that is not open, is closing, has ended or is silent are discarded.
    if (!open_ || closing_ || done_ || silent_)
        return;
    // The whole connection goes, not just the message; e.g. with an 8 MiB bound and 7 MiB queued,
    // a 2 MiB message drops it.
    if (queuedBytes_ + msg.payload.size() > server_->options.maxQueuedBytes) {
        std::fprintf(stderr, "ws_server: send queue of connection %llu overflowed, dropping it\n",
                     static_cast<unsigned long long>(id_));
        return drop();
    }
    queuedBytes_ += msg.payload.size();
    queue_.push_back(std::move(msg));
    // Only one write chain runs at a time; an active one picks up the new message.
    if (!writing_)
        writeNext();
}

void Session::closeNormally(std::uint16_t code, std::string reason)
{
    if (!open_ || closing_ || done_)
        return;
    // From here on send() discards new messages.
    closing_ = true;
    closeReason_ = websocket::close_reason(code);
    closeReason_.reason = reason;
    // Re-arming the timer cancels any earlier wait on it; the handshake timer was already
    // cancelled at open.
    timer_.expires_after(kCloseBackstop);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec)
            self->finish();
    });
    // Queued messages go out first: a final error text must reach the peer.
    if (!writing_)
        startClose();
}

void Session::stopAnswering()
{
    if (done_ || silent_)
        return;
    silent_ = true;
    cancelRead();
}

void Session::onRequest()
{
    req_ = parser_->release();
    auto& req = req_;
    // Read for each request, so refuseUpgrades() affects only later upgrades; a request that is
    // not an upgrade always gets 400.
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
    // The selected protocol is captured by value and echoed only when one was chosen.
    ws_.set_option(websocket::stream_base::decorator([proto = info.selectedProtocol](websocket::response_type& res) {
        res.set(http::field::server, "tn-ws-server");
        if (!proto.empty())
            res.set(http::field::sec_websocket_protocol, proto);
    }));
    ws_.async_accept(req_, [self = shared_from_this(), info](error_code ec) {
        if (ec)
            return self->finish();
        // The session may have been finished (drop or stop) while the accept was completing.
        if (self->done_)
            return;
        self->open_ = true;
        // The handshake timer's handler then sees an error and leaves the session alone.
        self->timer_.cancel();
        self->server_->opened(self->id_, info);
        if (!self->done_)
            self->read();
    });
}

void Session::cancelRead()
{
    error_code ec;
    // Aborts pending socket operations; while a read is still in progress it retries every 10 ms
    // until the read has stopped or the session has ended.
    tcp().socket().cancel(ec);
    if (!reading_ || done_)
        return;
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([self = shared_from_this()](error_code e) {
        if (!e && !self->done_)
            self->cancelRead();
    });
}

void Session::finish()
{
    // Idempotent, so the server hears about each session exactly once.
    if (done_)
        return;
    done_ = true;
    error_code ec;
    timer_.cancel();
    auto& sock = tcp().socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    queue_.clear();
    queuedBytes_ = 0;
    // open_ tells the server whether onClosed must fire for this id.
    server_->ended(id_, open_);
}

std::shared_ptr<SessionBase> makeSession(std::shared_ptr<WsServer::Impl> server, ConnectionId id, tcp::socket socket,
                                         ssl::context* ctx)
{
    return std::make_shared<Session>(std::move(server), id, std::move(socket), ctx);
}

} // namespace tn::server
