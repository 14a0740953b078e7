#include "net/websocket/stream.h"

namespace tn::net {

std::shared_ptr<ConnBase> makePlainConn(std::shared_ptr<WebSocket::Impl> owner, Url url)
{
    return std::make_shared<Conn<beast::tcp_stream>>(std::move(owner), std::move(url));
}

} // namespace tn::net
