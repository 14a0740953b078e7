#include "net/websocket/stream.h"

namespace tn::net {

std::shared_ptr<ConnBase> makeTlsConn(std::shared_ptr<WebSocket::Impl> owner, Url url)
{
    return std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(std::move(owner), std::move(url));
}

} // namespace tn::net
