/*
 * Provides the Transport for unencrypted WebSocket connections: a Beast tcp_stream whose reads,
 * writes and teardown go straight to the socket. The two factories build it either around a socket
 * that is already connected or empty on an executor, in which case the connection connects it
 * later through tcp().
 */
#include "net/websocket/transport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(asio::ip::tcp::socket socket) : stream_(std::move(socket)) { }
    explicit PlainTransport(const asio::any_io_executor& executor) : stream_(executor) { }

    beast::tcp_stream& tcp() override { return stream_; }
    SSL* tlsHandle() override { return nullptr; }

    // There is no TLS layer, so the handshake fails with operation_not_supported. Posting the
    // handler keeps it from running inside this call, just as a real asynchronous operation would
    // complete.
    void tlsHandshake(asio::ssl::stream_base::handshake_type, DoneHandler handler) override
    {
        asio::post(stream_.get_executor(),
                   [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_not_supported); });
    }

    void readSome(std::vector<asio::mutable_buffer> buffers, IoHandler handler) override
    {
        stream_.async_read_some(std::move(buffers), std::move(handler));
    }

    void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) override
    {
        stream_.async_write_some(std::move(buffers), std::move(handler));
    }

    // Beast's teardown for a plain TCP stream shuts down and closes the socket for the given role.
    void teardown(beast::role_type role, DoneHandler handler) override
    {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, std::move(handler));
    }

private:
    beast::tcp_stream stream_;
};

} // namespace

std::unique_ptr<Transport> makePlainTransport(asio::ip::tcp::socket socket)
{
    return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> makePlainTransport(const asio::any_io_executor& executor)
{
    return std::make_unique<PlainTransport>(executor);
}

} // namespace tn::net
