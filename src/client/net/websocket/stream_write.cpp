/*
 * Writes queued messages one at a time, setting each frame's type from whether the message is
 * text, and also runs the closing handshake and the keepalive pings. The front of queue_ stays in
 * place while it is being written, so its size can be taken off buffered when its write completes,
 * whether it succeeded or failed.
 */
#include "net/websocket/stream.h"

namespace tn::net {

void Conn::writeNext()
{
    if (done_ || queue_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    const auto& m = queue_.front();
    ws_.text(std::holds_alternative<std::string>(m));
    auto buffer = std::visit([](const auto& v) { return asio::buffer(v.data(), v.size()); }, m);
    ws_.async_write(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->done_)
            return;
        self->o_->lessBuffered(payloadSize(self->queue_.front()));
        self->queue_.pop_front();
        if (ec) {
            if (self->closing_)
                return self->finish(std::nullopt);
            return self->finish("connection to " + self->url_.hostPort + " lost: " + ec.message());
        }
        self->writeNext();
    });
}

void Conn::beginClose()
{
    // Only the message being written (if any) still goes out.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
        o_->lessBuffered(payloadSize(queue_.back()));
        queue_.pop_back();
    }
    pingTimer_.cancel();
    closeTimer_.expires_after(kCloseBackstop);
    // The backstop ends the connection if the close has not finished within kCloseBackstop. A
    // cancel from finish() arrives as an error and is ignored.
    closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec)
            self->finish(std::nullopt);
    });
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](error_code) { self->finish(std::nullopt); });
}

void Conn::ping()
{
    auto limit = o_->config.maxOutstandingPings;
    // A limit that is unset or zero turns the check off. With a limit of 3, three pings go out,
    // and the next tick, still without a pong, ends the connection.
    if (limit && *limit > 0 && outstandingPings_ >= *limit)
        return finish("connection to " + url_.hostPort + " lost: no answer to " + std::to_string(*limit) + " pings");
    ++outstandingPings_;
    // A peer that stops reading can leave the previous ping unwritten; it still counts.
    if (!pingInFlight_) {
        pingInFlight_ = true;
        ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pingInFlight_ = false; });
    }
    // Each ping schedules the next one, and the chain stops on cancel, close or finish.
    schedulePing();
}

} // namespace tn::net
