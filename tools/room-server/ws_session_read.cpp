/*
 * Reads the size-limited HTTP upgrade request, then reads WebSocket messages one at a time,
 * copying each into a string or byte vector for the server and rearming until silenced, done or an
 * error ends the session.
 */
#include "ws_session.h"

#include <boost/beast/http/read.hpp>

namespace tn::server {

void Session::readRequest()
{
    // Gives each request a fresh parser.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    http::async_read(ws_.next_layer(), buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec)
            return self->finish();
        self->onRequest();
    });
}

void Session::read()
{
    if (silent_ || done_)
        return;
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
        // Cleared first so cancelRead can tell the read has ended.
        self->reading_ = false;
        if (self->silent_)
            return; // cancelled by stopAnswering, or late data: ignore
        if (ec)
            return self->finish();
        auto data = self->buffer_.cdata();
        if (self->ws_.got_text()) {
            std::string s(static_cast<const char*>(data.data()), data.size());
            // Emptying the buffer keeps this message's bytes out of the next read.
            self->buffer_.consume(self->buffer_.size());
            self->server_->text(self->id_, std::move(s));
        } else {
            const auto* p = static_cast<const std::byte*>(data.data());
            std::vector<std::byte> b(p, p + data.size());
            self->buffer_.consume(self->buffer_.size());
            self->server_->binary(self->id_, std::move(b));
        }
        self->read();
    });
}

} // namespace tn::server
