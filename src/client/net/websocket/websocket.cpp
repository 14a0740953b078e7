/*
 * Runs every WebSocket of the process on a single lazily created I/O thread, gives each socket its
 * own strand, and turns the public calls into tasks posted to that strand. open() checks the
 * configuration, parses the URL into a Url, builds a TLS context for wss and hands a connection
 * from makeConn to the Impl. close, send and the destructor then reach that connection only
 * through posted tasks that fetch it again with connection(). The atomic state decides on the
 * caller's thread which calls may go ahead: open moves it from Idle to Connecting, and close moves
 * it from Connecting or Open to Closing.
 */
#include "net/websocket/websocket.h"
#include "net/exit_guard.h"
#include "net/websocket/conn.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace tn::net {

namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

namespace {

// Every socket of the process runs on one I/O thread, each on its own strand:
// no socket owns a thread, so none is joined or detached when it goes away.
struct SharedIo {
    // The concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context context{1};
    // Keeps run() from returning while no socket has work queued, so the thread stays up between
    // connections.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;

    SharedIo()
    {
        // run() returns only once the context is stopped. An exception escaping a handler
        // re-enters the loop instead of ending the thread.
        thread = std::thread([this] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (...) {
                    // Handlers catch their own errors; keep the loop alive regardless.
                }
            }
        });
        // No handler may run while the process's exit handlers and static
        // destructors do: stop the loop first. Sockets still closing are
        // abandoned with the process.
        detail::beforeExit([this] {
            // Makes run() return on the loop thread, which the join below waits for.
            context.stop();
            // Joining a thread from itself throws std::system_error, so that case is detached
            // instead.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach(); // exit() called from a callback: this thread never returns to the loop
            else
                thread.join();
        });
    }
};

// Built on first use, by the first WebSocket constructed. The initialisation of a function-local
// static runs once even when threads race to it.
SharedIo& sharedIo()
{
    // Never destroyed: sockets may be released during static destruction.
    static SharedIo* io = new SharedIo;
    return *io;
}

// Converts through unsigned char because std::tolower is undefined for negative char values other
// than EOF.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

[[noreturn]] void badUrl(const std::string& url, const std::string& why)
{
    throw std::invalid_argument("invalid WebSocket URL \"" + url + "\": " + why);
}

Url parseUrl(const std::string& url)
{
    Url u;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        badUrl(url, "expected ws:// or wss://");
    std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme == "wss")
        u.tls = true;
    else if (scheme != "ws")
        badUrl(url, "scheme must be ws or wss");
    std::string rest = url.substr(schemeEnd + 3);
    // The fragment is cut before the path is searched, so a '/' or '?' inside it cannot start the
    // target.
    if (auto hash = rest.find('#'); hash != std::string::npos)
        rest.resize(hash);
    auto pathStart = rest.find_first_of("/?");
    std::string authority = rest.substr(0, pathStart);
    // The target is never empty here: it is either the default / or text starting at a found / or
    // ?, so front() below is defined.
    u.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (u.target.front() == '?')
        u.target.insert(0, "/");
    // Checked on the whole authority, before any bracket or colon handling.
    if (authority.find('@') != std::string::npos)
        badUrl(url, "user information is not supported");
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos)
            badUrl(url, "unterminated IPv6 address");
        // The brackets are stripped from host and added back when hostPort and hostHeader are
        // formed.
        u.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                badUrl(url, "unexpected text after IPv6 address");
            portText = after.substr(1);
            if (portText.empty())
                badUrl(url, "empty port");
        }
    } else {
        // An unbracketed IPv6 address is cut at its first colon and then fails as a missing host
        // or a bad port.
        auto colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty())
                badUrl(url, "empty port");
        }
    }
    if (u.host.empty())
        badUrl(url, "missing host");
    // Rejects control characters, space, DEL and every non-ASCII byte.
    for (unsigned char c : u.host)
        if (c <= ' ' || c >= 0x7f)
            badUrl(url, "bad character in host");
    if (!portText.empty()) {
        // The length and digit checks keep std::stoi from throwing: five digits or fewer always
        // fit in an int.
        if (portText.size() > 5
            || !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
            badUrl(url, "bad port");
        int port = std::stoi(portText);
        if (port < 1 || port > 65535)
            badUrl(url, "port out of range");
        // Rebuilt from the number, so 00080 becomes 80 and then matches the default port below.
        u.port = std::to_string(port);
    } else {
        u.port = u.tls ? "443" : "80";
    }
    // ipLiteral is true only when the host parses as an IPv4 or IPv6 address. A v6 literal is
    // wrapped in brackets again for display.
    error_code ec;
    auto address = asio::ip::make_address(u.host, ec);
    u.ipLiteral = !ec;
    std::string shownHost = (u.ipLiteral && address.is_v6()) ? "[" + u.host + "]" : u.host;
    u.hostPort = shownHost + ":" + u.port;
    u.hostHeader = (u.port == (u.tls ? "443" : "80")) ? shownHost : u.hostPort;
    return u;
}

// Builds the client TLS context from the configuration, accepting TLS 1.2 and later. Any
// certificate or key file that fails to load throws std::runtime_error.
std::unique_ptr<ssl::context> makeTlsContext(const WebSocketConfiguration& c)
{
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    if (c.disableTlsVerification) {
        ctx->set_verify_mode(ssl::verify_none);
    } else {
        ctx->set_verify_mode(ssl::verify_peer);
        // A configured CA file replaces the system store rather than adding to it.
        if (c.caCertificatePemFile) {
            ctx->load_verify_file(*c.caCertificatePemFile, ec);
            if (ec)
                throw std::runtime_error("cannot load CA certificates from " + *c.caCertificatePemFile + ": "
                                         + ec.message());
        } else {
            ctx->set_default_verify_paths(ec);
            if (ec)
                throw std::runtime_error("cannot load the system CA certificates: " + ec.message());
        }
    }
    // Checked even when verification is off: a certificate without a key, or a key without a
    // certificate, is refused.
    if (c.certificatePemFile.has_value() != c.keyPemFile.has_value())
        throw std::runtime_error("a client certificate needs both certificate and key files");
    if (c.certificatePemFile) {
        // Installed before the key is loaded, because loading an encrypted key is what asks for
        // the passphrase. The lambda holds its own copy of it.
        if (c.keyPemPass)
            ctx->set_password_callback(
                [pass = *c.keyPemPass](std::size_t, ssl::context::password_purpose) { return pass; });
        ctx->use_certificate_chain_file(*c.certificatePemFile, ec);
        if (ec)
            throw std::runtime_error("cannot load client certificate " + *c.certificatePemFile + ": " + ec.message());
        ctx->use_private_key_file(*c.keyPemFile, ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("cannot load client key " + *c.keyPemFile + ": " + ec.message());
    }
    return ctx;
}

} // namespace

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) { }

// Every socket gets a fresh strand on the one shared context, so the I/O thread starts with the
// first socket built.
WebSocket::WebSocket(WebSocketConfiguration config)
    : impl_(std::make_shared<Impl>(std::move(config), asio::make_strand(sharedIo().context)))
{
}

WebSocket::~WebSocket()
{
    // Cleared first, so no callback can reach the owner once destruction has begun.
    resetCallbacks();
    // A graceful close may need the peer: it finishes on the strand, and the
    // connection keeps the Impl until then, so the caller never waits on the network.
    if (impl_->state.load() != SocketState::Idle)
        asio::post(impl_->strand, [impl = impl_] {
            if (auto conn = impl->connection())
                conn->close();
        });
}

void WebSocket::open(const std::string& url)
{
    auto& d = *impl_;
    // All configuration and URL errors are thrown while the state is still Idle, so a failed open
    // leaves the socket unopened and fires nothing.
    if (d.config.proxyServer)
        throw std::runtime_error("WebSocket proxy servers are not supported");
    Url u = parseUrl(url);
    std::unique_ptr<ssl::context> context;
    if (u.tls)
        context = makeTlsContext(d.config);
    SocketState expected = SocketState::Idle;
    // Only one caller can move the state from Idle to Connecting. A second open throws, and so
    // does an open after close, because the state is then no longer Idle.
    if (!d.state.compare_exchange_strong(expected, SocketState::Connecting))
        throw std::logic_error("WebSocket::open: a socket opens only once");
    // The TLS context is in place before the connection is made and before start runs on the
    // strand.
    d.tlsContext = std::move(context);
    d.setConnection(makeConn(impl_, std::move(u)));
    asio::post(d.strand, [impl = impl_] {
        if (auto conn = impl->connection())
            conn->start();
    });
}

void WebSocket::close()
{
    auto& d = *impl_;
    SocketState s = d.state.load();
    // compare_exchange_weak reloads s on failure, including spurious failure. The loop therefore
    // retries while the socket is still Connecting or Open, and does nothing for Idle, Closing or
    // Closed. Exactly one caller wins and posts the close.
    while (s == SocketState::Connecting || s == SocketState::Open) {
        if (d.state.compare_exchange_weak(s, SocketState::Closing)) {
            asio::post(d.strand, [impl = impl_] {
                if (auto conn = impl->connection())
                    conn->close();
            });
            return;
        }
    }
}

bool WebSocket::send(message_variant data)
{
    auto& d = *impl_;
    if (d.state.load() != SocketState::Open)
        return false;
    // Counted before the post, so bufferedAmount includes the message at once. If no connection
    // remains when the task runs, the whole counter is zeroed rather than reduced.
    d.buffered += payloadSize(data);
    asio::post(d.strand, [impl = impl_, m = std::move(data)]() mutable {
        if (auto conn = impl->connection())
            conn->send(std::move(m));
        else
            impl->buffered = 0;
    });
    return true;
}

bool WebSocket::send(const std::string& text) { return send(message_variant(text)); }
bool WebSocket::send(const binary& data) { return send(message_variant(data)); }
// Wrapping the pointer in std::string makes a literal go out as text.
bool WebSocket::send(const char* text) { return send(message_variant(std::string(text))); }

bool WebSocket::isOpen() const { return impl_->state.load() == SocketState::Open; }

bool WebSocket::isClosed() const
{
    SocketState s = impl_->state.load();
    // A socket that was never opened also counts as closed.
    return s == SocketState::Closed || s == SocketState::Idle;
}

size_t WebSocket::bufferedAmount() const
{
    // Reported as 0 once Closed, whatever the counter still holds.
    return impl_->state.load() == SocketState::Closed ? 0 : impl_->buffered.load();
}

void WebSocket::onOpen(std::function<void()> callback) { impl_->openCallback.set(std::move(callback)); }
void WebSocket::onClosed(std::function<void()> callback) { impl_->closedCallback.set(std::move(callback)); }
void WebSocket::onError(std::function<void(std::string)> callback) { impl_->errorCallback.set(std::move(callback)); }
void WebSocket::onMessage(std::function<void(message_variant)> callback)
{
    impl_->messageCallback.set(std::move(callback));
}

void WebSocket::resetCallbacks()
{
    // All four callbacks are cleared while callbackMutex is held.
    std::lock_guard lock(impl_->callbackMutex);
    impl_->openCallback.reset();
    impl_->closedCallback.reset();
    impl_->errorCallback.reset();
    impl_->messageCallback.reset();
}

} // namespace tn::net
