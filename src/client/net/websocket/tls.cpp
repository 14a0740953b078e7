/*
 * Provides the Transport for TLS connections: a Beast ssl_stream over a tcp_stream, with reads,
 * writes, the TLS handshake and teardown all passing through the TLS layer. tcp() exposes the
 * lower stream for connecting and socket options, and tlsHandle() exposes the OpenSSL session used
 * to set the server name and the certificate checks.
 */
#include "net/websocket/transport.h"

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class TlsTransport final : public Transport {
public:
    // The stream uses context, which must outlive it; Conn declares its Impl, which owns the
    // context, first so that the Impl is destroyed last.
    TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : stream_(beast::tcp_stream(std::move(socket)), context)
    {
    }
    TlsTransport(const asio::any_io_executor& executor, asio::ssl::context& context) : stream_(executor, context) { }

    beast::tcp_stream& tcp() override { return stream_.next_layer(); }
    SSL* tlsHandle() override { return stream_.native_handle(); }

    void tlsHandshake(asio::ssl::stream_base::handshake_type type, DoneHandler handler) override
    {
        stream_.async_handshake(type, std::move(handler));
    }

    void readSome(std::vector<asio::mutable_buffer> buffers, IoHandler handler) override
    {
        stream_.async_read_some(std::move(buffers), std::move(handler));
    }

    void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) override
    {
        stream_.async_write_some(std::move(buffers), std::move(handler));
    }

    void teardown(beast::role_type role, DoneHandler handler) override
    {
        using beast::websocket::async_teardown;
        // Beast's teardown for an SSL stream shuts down the TLS session before the TCP connection
        // closes.
        async_teardown(role, stream_, std::move(handler));
    }

private:
    beast::ssl_stream<beast::tcp_stream> stream_;
};

} // namespace

std::unique_ptr<Transport> makeTlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
{
    return std::make_unique<TlsTransport>(std::move(socket), context);
}

std::unique_ptr<Transport> makeTlsTransport(const asio::any_io_executor& executor, asio::ssl::context& context)
{
    return std::make_unique<TlsTransport>(executor, context);
}

} // namespace tn::net
