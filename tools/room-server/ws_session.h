#pragma once

// One WebSocket connection of the server, plain or TLS as its transport is.
// Its members are defined in three files that each compile a share of Beast's
// operations: ws_session.cpp (TLS handshake and upgrade), ws_session_read.cpp
// (the upgrade request and the messages), ws_session_write.cpp (the refusal,
// the messages and the close).

#include "ws_server_impl.h"

#include "net/websocket/transport.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <optional>

namespace tn::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tn::net::eraseHandler;
using tn::net::makePlainTransport;
using tn::net::makeTlsTransport;
using tn::net::TransportStream;

class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<WsServer::Impl> server, ConnectionId id, tcp::socket socket, ssl::context* ctx);
    void run() override;
    void send(Outgoing msg) override;
    void closeNormally(std::uint16_t code, std::string reason) override;
    void drop() override { finish(); }
    void stopAnswering() override;

private:
    beast::tcp_stream& tcp() { return ws_.next_layer().transport().tcp(); }
    void readRequest();
    void onRequest();
    void respond(unsigned status, unsigned version);

    // A pending read would still answer pings, so it has to go; the stream is
    // unusable afterwards, but the TCP connection stays up. A read caught between
    // two of its own steps (answering a ping, say) is out of reach of one cancel,
    // and with only pings arriving it would never end: cancel until it has.
    void cancelRead();
    void read();
    void writeNext();
    void startClose();
    void finish();

    std::shared_ptr<WsServer::Impl> server_;
    ConnectionId id_;
    bool tls_;
    websocket::stream<TransportStream> ws_;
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

} // namespace tn::server
