/*
 * A WebSocket client built on Boost.Beast and Asio, with each socket running its own
 * single-threaded io_context on a dedicated thread. The public calls (open, send, close) only
 * check and update the atomic state in Impl and post work to that thread. The Conn object,
 * templated on plain TCP or TLS, drives resolve, connect, the optional TLS handshake and the HTTP
 * upgrade, then reads, queued writes, pings and the close, and reports through Impl's callbacks.
 * Impl is shared between the handle and the I/O thread, so a handle destroyed mid-close leaves the
 * thread to finish alone, and process exit waits a bounded time for such threads.
 */
#include "net/websocket.h"

#include <boost/asio/executor_work_guard.hpp>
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
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer that never answers our close frame must not keep the socket alive.
constexpr std::chrono::seconds closeBackstop{3};

// Sockets destroyed while still closing finish on a detached I/O thread. The
// process must not exit under them (OpenSSL's exit cleanup would pull TLS state
// from a running thread), so exit waits, at most a little past the backstop.
struct DetachedThreads {
  std::mutex mutex;
  std::condition_variable done;
  // Counts I/O threads detached by ~WebSocket that have not yet ended; the destructor raises it
  // only if the thread was not already done, and the thread itself lowers it.
  int running = 0;
};

DetachedThreads& detachedThreads() {
  static auto* threads = new DetachedThreads; // never destroyed: detached threads may outlive statics
  return *threads;
}

// Registered with atexit by the first destructor that detaches; waits until no detached thread is
// running or closeBackstop plus one second (4 s) has passed, then lets exit proceed either way.
void waitForDetachedThreadsAtExit() {
  auto& d = detachedThreads();
  std::unique_lock lock(d.mutex);
  d.done.wait_for(lock, closeBackstop + std::chrono::seconds(1), [&] { return d.running == 0; });
}
// Messages above maxMessageSize still arrive so that the receiver, not the
// transport, decides what is too long; only beyond this multiple (of at least
// 1 MiB) does reading fail, so a hostile peer cannot make us buffer gigabytes.
constexpr std::size_t readCeilingFactor = 4;
// Example: maxMessageSize 100 KiB gives max(100 KiB, 1 MiB) * 4 = 4 MiB as the read limit; 8 MiB
// gives 32 MiB; an unset size counts as 0 and also gives 4 MiB.
constexpr std::size_t readCeilingFloor = std::size_t{1} << 20;

// Shared by WebSocket and Conn through Impl::state: Idle until open, Connecting until the upgrade
// succeeds, Open, Closing after the caller's close(), Closed after finish; each transition moves
// forward.
enum class State { Idle, Connecting, Open, Closing, Closed };

// Result of parseUrl; port is always filled, with the scheme default when the URL gives none, and
// ipLiteral chooses between SNI with a name check and an IP check in the TLS handshake.
struct Url {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  std::string target;    // path and query, at least "/"
  std::string hostPort;  // HOST:PORT as shown in messages ("[::1]:443" for IPv6)
  std::string hostHeader;
  bool ipLiteral = false;
};

// Casting through unsigned char keeps bytes above 0x7f valid arguments for std::tolower.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

[[noreturn]] void badUrl(const std::string& url, const std::string& why) {
  throw std::invalid_argument("invalid WebSocket URL \"" + url + "\": " + why);
}

Url parseUrl(const std::string& url) {
  Url u;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) badUrl(url, "expected ws:// or wss://");
  std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme == "wss") u.tls = true;
  else if (scheme != "ws") badUrl(url, "scheme must be ws or wss");
  std::string rest = url.substr(schemeEnd + 3);
  // The fragment is never sent to the server, so it is dropped before the path is looked for.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  auto pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  u.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) badUrl(url, "user information is not supported");
  std::string portText;
  // Bracketed IPv6 literal: the colons inside the brackets belong to the address, so a port is
  // looked for only after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) badUrl(url, "unterminated IPv6 address");
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') badUrl(url, "unexpected text after IPv6 address");
      portText = after.substr(1);
      if (portText.empty()) badUrl(url, "empty port");
    }
  } else {
    // Without brackets the first colon ends the host, so an unbracketed IPv6 address fails here as
    // a missing host or a bad port.
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) badUrl(url, "empty port");
    }
  }
  if (u.host.empty()) badUrl(url, "missing host");
  // Control characters, space, DEL and non-ASCII bytes are refused; anything else goes to the
  // resolver as written.
  for (unsigned char c : u.host)
    if (c <= ' ' || c >= 0x7f) badUrl(url, "bad character in host");
  if (!portText.empty()) {
    // At most five digits keeps std::stoi within int; leading zeros pass, so "08080" becomes
    // "8080" after the round trip through int.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](unsigned char c) { return std::isdigit(c); }))
      badUrl(url, "bad port");
    int port = std::stoi(portText);
    if (port < 1 || port > 65535) badUrl(url, "port out of range");
    u.port = std::to_string(port);
  } else {
    u.port = u.tls ? "443" : "80";
  }
  // make_address succeeds only for numeric IPv4 or IPv6 text; that result decides both the
  // bracketing in messages and the kind of TLS identity check.
  error_code ec;
  auto address = asio::ip::make_address(u.host, ec);
  u.ipLiteral = !ec;
  std::string shownHost = (u.ipLiteral && address.is_v6()) ? "[" + u.host + "]" : u.host;
  u.hostPort = shownHost + ":" + u.port;
  u.hostHeader = (u.port == (u.tls ? "443" : "80")) ? shownHost : u.hostPort;
  return u;
}

// Called by open() before the state changes, so a bad certificate path throws std::runtime_error
// while the socket is still Idle. TLS 1.2 is the lowest version offered.
std::unique_ptr<ssl::context> makeTlsContext(const WebSocketConfiguration& c) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (c.disableTlsVerification) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer);
    if (c.caCertificatePemFile) {
      ctx->load_verify_file(*c.caCertificatePemFile, ec);
      if (ec)
        throw std::runtime_error("cannot load CA certificates from " + *c.caCertificatePemFile +
                                 ": " + ec.message());
    } else {
      ctx->set_default_verify_paths(ec);
      if (ec) throw std::runtime_error("cannot load the system CA certificates: " + ec.message());
    }
  }
  // A certificate without a key, or a key without a certificate, is refused, even when
  // verification is disabled.
  if (c.certificatePemFile.has_value() != c.keyPemFile.has_value())
    throw std::runtime_error("a client certificate needs both certificate and key files");
  if (c.certificatePemFile) {
    // The pass phrase is copied into the callback, so it does not depend on the configuration
    // object afterwards.
    if (c.keyPemPass)
      ctx->set_password_callback(
          [pass = *c.keyPemPass](std::size_t, ssl::context::password_purpose) { return pass; });
    ctx->use_certificate_chain_file(*c.certificatePemFile, ec);
    if (ec)
      throw std::runtime_error("cannot load client certificate " + *c.certificatePemFile + ": " +
                               ec.message());
    ctx->use_private_key_file(*c.keyPemFile, ssl::context::pem, ec);
    if (ec)
      throw std::runtime_error("cannot load client key " + *c.keyPemFile + ": " + ec.message());
  }
  return ctx;
}

// Byte count of a text or binary payload; the same measure is added to and taken from
// Impl::buffered, so both sides stay matched.
std::size_t payloadSize(const message_variant& m) {
  return std::visit([](const auto& v) { return v.size(); }, m);
}

} // namespace

// Lets Impl hold one pointer for either stream type; in the shown code every call on it is posted
// to the I/O thread.
class ConnBase {
public:
  virtual ~ConnBase() = default;
  virtual void start() = 0;
  virtual void send(message_variant msg) = 0;
  virtual void close() = 0;
};

// Shared by the public handle and the I/O thread; the thread's lambda holds a shared_ptr to it, so
// it outlives the WebSocket while a close is still running.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(WebSocketConfiguration c) : config(std::move(c)) {}

  WebSocketConfiguration config;
  // Written from the caller's threads and from the I/O thread, so transitions that can race use
  // compare-exchange.
  std::atomic<State> state{State::Idle};
  // Bytes accepted by send() and not yet written or dropped; the caller adds, the I/O thread
  // subtracts, clamped at zero.
  std::atomic<std::size_t> buffered{0};

  // Declared before conn so that the connection's sockets go first.
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while no operation is pending; finished() resets it so the loop
  // ends after the last handlers.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Both guarded by detachedThreads().mutex.
  bool threadDone = false;
  // threadDone is set by the ending I/O thread, threadDetached by the destructor; whichever runs
  // second sees the other's flag, so the exit counter is raised and lowered at most once per
  // thread.
  bool threadDetached = false;
  // Must be set before Conn is built, since makeStream binds the TLS stream to it by reference;
  // conn is declared later, so the stream is destroyed before the context.
  std::unique_ptr<ssl::context> tlsContext;
  std::shared_ptr<ConnBase> conn; // I/O thread only once started

  // Recursive so that a callback may call onX or resetCallbacks on the same socket, which lock it
  // again on the I/O thread.
  std::recursive_mutex cbMutex;
  std::function<void()> openCb, closedCb;
  std::function<void(std::string)> errorCb;
  std::function<void(message_variant)> messageCb;

  // A copy is invoked so that resetCallbacks() from inside a callback does not
  // destroy the function while it runs; user exceptions must not kill the I/O thread.
  template <class Fn, class... Args> void emit(Fn Impl::*member, Args&&... args) {
    // Holding the lock during the call makes onX or resetCallbacks from another thread wait until
    // the running callback has returned.
    std::lock_guard lock(cbMutex);
    Fn cb = this->*member;
    if (!cb) return;
    try {
      cb(std::forward<Args>(args)...);
    } catch (...) {
    }
  }

  // Called from Conn::finish; dropping the work guard lets ioc.run() return once the remaining
  // handlers have run, which ends the I/O thread.
  void finished() {
    state = State::Closed;
    buffered = 0;
    work.reset();
  }
};

// One connection over beast::tcp_stream or its TLS wrapper, touched only from the I/O thread; each
// async handler holds a shared_ptr so the object lives until the handler has run. done_ makes
// finish the single end point: handlers check it first and do nothing once it is set.
template <class Stream> class Conn final : public ConnBase,
                                           public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
  using Self = Conn<Stream>;

public:
  Conn(WebSocket::Impl* owner, Url url)
      : o_(owner), url_(std::move(url)), resolver_(owner->ioc), ws_(makeStream(owner)),
        connectTimer_(owner->ioc), pingTimer_(owner->ioc), closeTimer_(owner->ioc) {}

  // Arms the optional connect timeout, which covers resolve, TCP connect, TLS and upgrade together
  // and is cancelled in opened(), then starts resolving host and port.
  void start() override {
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
                              if (self->done_) return;
                              if (ec)
                                return self->finish("cannot resolve " + self->url_.host + ": " +
                                                    ec.message());
                              self->connect(results);
                            });
  }

  // A message that arrives after close or failure is dropped, but its size still leaves buffered,
  // where send() added it on the caller's thread.
  void send(message_variant msg) override {
    if (done_ || closing_) {
      o_->buffered -= std::min(o_->buffered.load(), payloadSize(msg));
      return;
    }
    queue_.push_back(std::move(msg));
    if (!writing_) writeNext();
  }

  // Before the upgrade completes the socket is simply shut, and onClosed fires without onError;
  // the pending resolve, connect or handshake handler then sees done_ and stops.
  void close() override {
    if (done_ || closing_) return;
    closing_ = true;
    if (!opened_) return finish(std::nullopt);
    beginClose();
  }

private:
  static websocket::stream<Stream> makeStream(WebSocket::Impl* owner) {
    if constexpr (isTls)
      return websocket::stream<Stream>(owner->ioc, *owner->tlsContext);
    else
      return websocket::stream<Stream>(owner->ioc);
  }

  // Tries the resolved endpoints in turn; TCP_NODELAY is set so small frames go out without
  // waiting to coalesce, and failure to set it is ignored.
  void connect(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
          if (self->done_) return;
          if (ec)
            return self->finish("connecting to " + self->url_.hostPort + " failed: " +
                                ec.message());
          error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (isTls)
            self->tlsHandshake();
          else
            self->upgrade();
        });
  }

  void tlsHandshake() {
    SSL* ssl = ws_.next_layer().native_handle();
    // Asio sends no SNI and checks no name by itself.
    if (!url_.ipLiteral && !SSL_set_tlsext_host_name(ssl, url_.host.c_str()))
      return finish("TLS handshake with " + url_.hostPort + " failed: cannot set server name");
    // OpenSSL checks the host name or IP address during the handshake itself; partial wildcards
    // such as "w*.example.org" are not accepted.
    if (!o_->config.disableTlsVerification) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = url_.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
      if (ok != 1)
        return finish("TLS handshake with " + url_.hostPort + " failed: cannot set host check");
    }
    ws_.next_layer().async_handshake(
        ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
          if (self->done_) return;
          if (ec) {
            // When certificate verification failed, OpenSSL's verify result says more than the
            // generic error code, so it is reported instead.
            long verify = SSL_get_verify_result(self->ws_.next_layer().native_handle());
            std::string why = verify != X509_V_OK
                                  ? std::string("certificate verify failed: ") +
                                        X509_verify_cert_error_string(verify)
                                  : ec.message();
            return self->finish("TLS handshake with " + self->url_.hostPort + " failed: " + why);
          }
          self->upgrade();
        });
  }

  // Sets the handshake headers, timeouts, size limit and pong hook, then sends the HTTP upgrade;
  // the reply is kept in response_ so upgradeFailed can report its status.
  void upgrade() {
    const auto& c = o_->config;
    std::string protocols;
    // Example: protocols {"a", "b"} send "a, b" in Sec-WebSocket-Protocol; an empty list sends no
    // such header.
    for (const auto& p : c.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      req.set(http::field::user_agent, "talvonesku");
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    // Our own timers replace Beast's: its keepalive cannot say "N pings unanswered".
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(std::max(c.maxMessageSize.value_or(0), readCeilingFloor) *
                         readCeilingFactor);
    // Every pong resets the unanswered count to zero, whether or not it answers the latest ping.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) outstandingPings_ = 0;
    });
    ws_.async_handshake(response_, url_.hostHeader, url_.target,
                        [self = this->shared_from_this()](error_code ec) {
                          if (self->done_) return;
                          if (ec) return self->upgradeFailed(ec);
                          self->opened();
                        });
  }

  // A status other than 0 and 101 means the server answered with plain HTTP, e.g. 403, reported
  // with its reason phrase or the standard one when empty; otherwise the failure came before or
  // during the reply.
  void upgradeFailed(error_code ec) {
    auto status = response_.result_int();
    if (status != 0 && status != 101) {
      std::string reason(response_.reason());
      if (reason.empty()) reason = std::string(http::obsolete_reason(response_.result()));
      return finish("server " + url_.hostPort + " declined the WebSocket upgrade: HTTP " +
                    std::to_string(status) + (reason.empty() ? "" : " " + reason));
    }
    finish("WebSocket upgrade with " + url_.hostPort + " failed: " + ec.message());
  }

  // If the caller's close() won the race, state is already Closing and the exchange fails; the
  // socket then closes gracefully without onOpen, and reading starts so the peer's close reply can
  // be received.
  void opened() {
    opened_ = true;
    connectTimer_.cancel();
    State expected = State::Connecting;
    if (closing_ || !o_->state.compare_exchange_strong(expected, State::Open)) {
      // close() was called while the upgrade was under way: no onOpen.
      closing_ = true;
      read();
      return beginClose();
    }
    read();
    schedulePing();
    o_->emit(&WebSocket::Impl::openCb);
  }

  // Each complete message is copied out of buffer_ as text or binary by the frame's opcode, the
  // buffer emptied, and the next read started unless the connection has finished meanwhile.
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec) {
        // A close frame from the peer, or the end of our own close, is a clean end.
        if (ec == websocket::error::closed || self->closing_) return self->finish(std::nullopt);
        return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
      }
      auto data = self->buffer_.cdata();
      message_variant msg;
      if (self->ws_.got_text()) {
        msg = std::string(static_cast<const char*>(data.data()), data.size());
      } else {
        const auto* p = static_cast<const std::byte*>(data.data());
        msg = binary(p, p + data.size());
      }
      self->buffer_.consume(self->buffer_.size());
      self->o_->emit(&WebSocket::Impl::messageCb, std::move(msg));
      if (!self->done_) self->read();
    });
  }

  // Writes one message at a time, since Beast allows only one outstanding write per stream; the
  // front stays queued until its write completes, and its size leaves buffered then, even on
  // error.
  void writeNext() {
    if (done_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const auto& m = queue_.front();
    ws_.text(std::holds_alternative<std::string>(m));
    auto buf = std::visit([](const auto& v) { return asio::buffer(v.data(), v.size()); }, m);
    ws_.async_write(buf, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->done_) return;
      auto size = payloadSize(self->queue_.front());
      self->o_->buffered -= std::min(self->o_->buffered.load(), size);
      self->queue_.pop_front();
      if (ec) {
        if (self->closing_) return self->finish(std::nullopt);
        return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
      }
      self->writeNext();
    });
  }

  // Unsent messages are dropped with their sizes subtracted; the backstop timer and the close
  // handshake both call finish, and whichever comes first ends the connection because finish acts
  // once.
  void beginClose() {
    // Only the message being written (if any) still goes out.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      o_->buffered -= std::min(o_->buffered.load(), payloadSize(queue_.back()));
      queue_.pop_back();
    }
    pingTimer_.cancel();
    closeTimer_.expires_after(closeBackstop);
    closeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->finish(std::nullopt);
    });
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](error_code) { self->finish(std::nullopt); });
  }

  // A missing or non-positive interval turns keepalive off; otherwise each ping schedules the
  // next.
  void schedulePing() {
    auto interval = o_->config.pingInterval;
    if (!interval || interval->count() <= 0) return;
    pingTimer_.expires_after(*interval);
    pingTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->done_ || self->closing_) return;
      self->ping();
    });
  }

  // Example: maxOutstandingPings 3 with no pongs: ticks 1 to 3 raise the count to 3 and tick 4
  // ends the connection with an error; a pong in between resets the count.
  void ping() {
    auto limit = o_->config.maxOutstandingPings;
    if (limit && *limit > 0 && outstandingPings_ >= *limit)
      return finish("connection to " + url_.hostPort + " lost: no answer to " +
                    std::to_string(*limit) + " pings");
    ++outstandingPings_;
    // A peer that stops reading can leave the previous ping unwritten; it still counts.
    if (!pingInFlight_) {
      pingInFlight_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](error_code) {
        self->pingInFlight_ = false;
      });
    }
    schedulePing();
  }

  // Stops every timer and the resolver and closes the raw socket, so pending operations complete
  // with an error and their handlers see done_; buffered is zeroed by finished(), so cleared
  // messages need no accounting. onError, when there is an error, comes before onClosed.
  void finish(std::optional<std::string> error) {
    if (done_) return;
    done_ = true;
    error_code ec;
    connectTimer_.cancel();
    pingTimer_.cancel();
    closeTimer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
    queue_.clear();
    o_->finished();
    if (error) o_->emit(&WebSocket::Impl::errorCb, std::move(*error));
    o_->emit(&WebSocket::Impl::closedCb);
  }

  WebSocket::Impl* o_; // outlives us: the I/O thread holds it while handlers run
  Url url_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  asio::steady_timer connectTimer_, pingTimer_, closeTimer_;
  http::response<http::string_body> response_;
  beast::flat_buffer buffer_;
  std::deque<message_variant> queue_; // front is being written while writing_
  // Pings sent since the last pong; compared against maxOutstandingPings.
  int outstandingPings_ = 0;
  bool pingInFlight_ = false, opened_ = false, closing_ = false, writing_ = false, done_ = false;
};

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config)
    : impl_(std::make_shared<Impl>(std::move(config))) {}

// Callbacks are cleared first so nothing reaches the user once destruction begins. When state is
// Closed the work guard is gone and the loop is about to return, so another thread joins it;
// otherwise, or on the I/O thread itself where joining would wait on itself, the thread is
// detached and counted for exit.
WebSocket::~WebSocket() {
  resetCallbacks();
  // A socket never opened has no thread and nothing to close.
  if (!impl_->thread.joinable()) return;
  Impl* raw = impl_.get();
  // A graceful close may need the peer; it finishes on the I/O thread, which
  // owns the Impl until then, so the caller never waits on the network.
  asio::post(impl_->ioc, [raw] {
    if (raw->conn) raw->conn->close();
  });
  if (impl_->thread.get_id() != std::this_thread::get_id() && impl_->state == State::Closed) {
    impl_->thread.join();
    return;
  }
  auto& detached = detachedThreads();
  {
    std::lock_guard lock(detached.mutex);
    if (!impl_->threadDone) {
      impl_->threadDetached = true;
      ++detached.running;
    }
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    // Exit handlers run last-registered first: OpenSSL's must be registered
    // before this one so that the wait comes before its cleanup.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(waitForDetachedThreadsAtExit);
  });
  impl_->thread.detach();
}

// Every check that can throw runs before the Idle to Connecting exchange, so a rejected URL or TLS
// setup leaves the socket openable; a second open throws std::logic_error. The Conn is started by
// the first handler the new thread runs.
void WebSocket::open(const std::string& url) {
  auto& d = *impl_;
  if (d.config.proxyServer) throw std::runtime_error("WebSocket proxy servers are not supported");
  Url u = parseUrl(url);
  std::unique_ptr<ssl::context> ctx;
  if (u.tls) ctx = makeTlsContext(d.config);
  State expected = State::Idle;
  if (!d.state.compare_exchange_strong(expected, State::Connecting))
    throw std::logic_error("WebSocket::open: a socket opens only once");
  d.tlsContext = std::move(ctx);
  if (u.tls)
    d.conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(&d, std::move(u));
  else
    d.conn = std::make_shared<Conn<beast::tcp_stream>>(&d, std::move(u));
  d.work.emplace(d.ioc.get_executor());
  asio::post(d.ioc, [raw = &d] { raw->conn->start(); });
  d.thread = std::thread([self = impl_]() mutable {
    // An exception escaping run() restarts it; the loop ends only when run() returns normally.
    for (;;) {
      try {
        self->ioc.run();
        break;
      } catch (...) {
        // Handlers catch their own errors; keep the loop alive regardless.
      }
    }
    // Handlers that will never run hold Conn references; drop them here so
    // the last owner (maybe this thread) frees everything in order.
    self->conn.reset();
    auto& detached = detachedThreads();
    bool counted = false;
    {
      std::lock_guard lock(detached.mutex);
      self->threadDone = true;
      counted = self->threadDetached;
    }
    // Impl may be freed here, on this thread, before the exit counter is lowered, so the exit wait
    // also covers that teardown.
    self.reset();
    if (counted) {
      std::lock_guard lock(detached.mutex);
      --detached.running;
      detached.done.notify_all();
    }
  });
}

// Retries the exchange until state is seen as neither Connecting nor Open; only the caller that
// wins posts the close, and from any other state the call does nothing.
void WebSocket::close() {
  auto& d = *impl_;
  State s = d.state.load();
  while (s == State::Connecting || s == State::Open) {
    if (d.state.compare_exchange_weak(s, State::Closing)) {
      Impl* raw = &d;
      asio::post(d.ioc, [raw] { raw->conn->close(); });
      return;
    }
  }
}

// Returns false unless Open at the time of the call; the size is counted before the post so
// bufferedAmount includes it at once, and a message accepted just before a close is dropped on the
// I/O thread with its size subtracted there.
bool WebSocket::send(message_variant data) {
  auto& d = *impl_;
  if (d.state.load() != State::Open) return false;
  d.buffered += payloadSize(data);
  Impl* raw = &d;
  asio::post(d.ioc, [raw, m = std::move(data)]() mutable { raw->conn->send(std::move(m)); });
  return true;
}

bool WebSocket::send(const std::string& text) { return send(message_variant(text)); }
bool WebSocket::send(const binary& data) { return send(message_variant(data)); }
bool WebSocket::send(const char* text) { return send(message_variant(std::string(text))); }

bool WebSocket::isOpen() const { return impl_->state.load() == State::Open; }

// A socket never opened counts as closed.
bool WebSocket::isClosed() const {
  State s = impl_->state.load();
  return s == State::Closed || s == State::Idle;
}

// Reports 0 once Closed, even if a subtraction is still pending.
size_t WebSocket::bufferedAmount() const {
  return impl_->state.load() == State::Closed ? 0 : impl_->buffered.load();
}

void WebSocket::onOpen(std::function<void()> callback) {
  std::lock_guard lock(impl_->cbMutex);
  impl_->openCb = std::move(callback);
}

void WebSocket::onClosed(std::function<void()> callback) {
  std::lock_guard lock(impl_->cbMutex);
  impl_->closedCb = std::move(callback);
}

void WebSocket::onError(std::function<void(std::string)> callback) {
  std::lock_guard lock(impl_->cbMutex);
  impl_->errorCb = std::move(callback);
}

void WebSocket::onMessage(std::function<void(message_variant)> callback) {
  std::lock_guard lock(impl_->cbMutex);
  impl_->messageCb = std::move(callback);
}

void WebSocket::resetCallbacks() {
  std::lock_guard lock(impl_->cbMutex);
  impl_->openCb = nullptr;
  impl_->closedCb = nullptr;
  impl_->errorCb = nullptr;
  impl_->messageCb = nullptr;
}

} // namespace tn::net
