#pragma once

// The byte stream under Beast's WebSocket, plain TCP or TLS behind one virtual
// interface. Beast's WebSocket and HTTP operations are then compiled once, over
// TransportStream, instead of once per stream type and again inside every TLS
// layer: that was minutes and gigabytes of compiler per file. The two transports
// each live in a file of their own (plain.cpp, tls.cpp).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tn::net {

// A handler behind a virtual call. The executor it completes on is carried
// beside it: the erased handler's own executor type (Boost 1.81) cannot be
// required never to block, which posting a completion needs.
template <class Signature>
using ErasedHandler
    = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, boost::asio::any_io_executor>;
using IoHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = ErasedHandler<void(boost::system::error_code)>;

// fallback: the executor of the I/O object, for a handler that has none of its own.
template <class Signature, class Handler>
ErasedHandler<Signature> eraseHandler(Handler&& handler, const boost::asio::any_io_executor& fallback)
{
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, fallback);
    return boost::asio::bind_executor(std::move(executor),
                                      boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
}

class Transport {
public:
    virtual ~Transport() = default;
    // The TCP layer, plain or under TLS: connect, socket options, shutdown.
    virtual boost::beast::tcp_stream& tcp() = 0;
    // nullptr for a plain transport.
    virtual SSL* tlsHandle() = 0;
    // A plain transport fails it with operation_not_supported.
    virtual void tlsHandshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler) = 0;
    virtual void readSome(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void writeSome(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
    // What Beast's own teardown does for the concrete stream at the end of a close.
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
};

std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Transport> makePlainTransport(const boost::asio::any_io_executor& executor);
std::unique_ptr<Transport> makeTlsTransport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
std::unique_ptr<Transport> makeTlsTransport(const boost::asio::any_io_executor& executor,
                                            boost::asio::ssl::context& context);

// The AsyncStream that Beast sees. It has no next_layer(): Beast takes it for
// the lowest layer and closes it through beast_close_socket below.
class TransportStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit TransportStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) { }

    executor_type get_executor() { return transport_->tcp().get_executor(); }
    Transport& transport() { return *transport_; }

    template <class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* t, const MutableBuffers& b) {
                std::vector<boost::asio::mutable_buffer> list;
                for (boost::asio::mutable_buffer piece : boost::beast::buffers_range_ref(b))
                    list.push_back(piece);
                t->readSome(std::move(list),
                            eraseHandler<void(boost::system::error_code, std::size_t)>(std::move(handler),
                                                                                       t->tcp().get_executor()));
            },
            token, transport_.get(), buffers);
    }

    template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* t, const ConstBuffers& b) {
                std::vector<boost::asio::const_buffer> list;
                for (boost::asio::const_buffer piece : boost::beast::buffers_range_ref(b))
                    list.push_back(piece);
                t->writeSome(std::move(list),
                             eraseHandler<void(boost::system::error_code, std::size_t)>(std::move(handler),
                                                                                        t->tcp().get_executor()));
            },
            token, transport_.get(), buffers);
    }

private:
    std::unique_ptr<Transport> transport_;
};

// Found by Beast through argument-dependent lookup.
template <class Handler> void async_teardown(boost::beast::role_type role, TransportStream& stream, Handler&& handler)
{
    stream.transport().teardown(
        role, eraseHandler<void(boost::system::error_code)>(std::forward<Handler>(handler), stream.get_executor()));
}

inline void beast_close_socket(TransportStream& stream) { boost::beast::close_socket(stream.transport().tcp()); }

} // namespace tn::net
