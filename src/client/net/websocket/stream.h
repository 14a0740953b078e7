#pragma once

// The connection behind WebSocket, one class for plain and TLS alike: the
// transport under the WebSocket stream makes the difference (transport.h).
// Its members are defined in four files that each compile a share of Beast's
// and Asio's operations: stream.cpp (resolve, connect, TLS handshake),
// stream_upgrade.cpp, stream_read.cpp and
// stream_write.cpp (messages, pings and the close).

#include "net/websocket/conn.h"
#include "net/websocket/transport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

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

class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<WebSocket::Impl> owner, Url url);

    void start() override;
    void send(message_variant message) override;
    void close() override;

private:
    beast::tcp_stream& tcp() { return ws_.next_layer().transport().tcp(); }

    void connect(const tcp::resolver::results_type& results);
    void tlsHandshake();
    void upgrade();
    void upgradeFailed(error_code ec);
    void opened();
    void read();
    void writeNext();
    void beginClose();
    void schedulePing();
    void ping();
    void finish(std::optional<std::string> error);

    // Declared first, destroyed last: the stream uses its TLS context.
    const std::shared_ptr<WebSocket::Impl> o_;
    Url url_;
    tcp::resolver resolver_;
    websocket::stream<TransportStream> ws_;
    asio::steady_timer connectTimer_, pingTimer_, closeTimer_;
    http::response<http::string_body> response_;
    beast::flat_buffer buffer_;
    std::deque<message_variant> queue_; // front is being written while writing_
    int outstandingPings_ = 0;
    bool pingInFlight_ = false, opened_ = false, closing_ = false, writing_ = false, done_ = false;
};

} // namespace tn::net
