/*
 * Reads one whole WebSocket message at a time, passes it to the message callback and then starts
 * the next read. A failed read ends the connection: cleanly after a close frame or during our own
 * close, and with an error otherwise.
 */
#include "net/websocket/stream.h"

namespace tn::net {

void Conn::read()
{
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->done_)
            return;
        if (ec) {
            // A close frame from the peer, or the end of our own close, is a clean end.
            if (ec == websocket::error::closed || self->closing_)
                return self->finish(std::nullopt);
            return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
        }
        auto data = self->buffer_.cdata();
        message_variant message;
        if (self->ws_.got_text()) {
            message = std::string(static_cast<const char*>(data.data()), data.size());
        } else {
            const auto* p = static_cast<const std::byte*>(data.data());
            message = binary(p, p + data.size());
        }
        // Emptying the buffer keeps the next message from being appended to this one's bytes.
        self->buffer_.consume(self->buffer_.size());
        self->o_->messageCallback(std::move(message));
        if (!self->done_)
            self->read();
    });
}

} // namespace tn::net
