#include "ws_session.h"

#include <boost/beast/http/write.hpp>

namespace tn::server {

void Session::respond(unsigned status, unsigned version)
{
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), version);
    res->set(http::field::server, "tn-ws-server");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = shared_from_this(), res](error_code, std::size_t) { self->finish(); });
}

void Session::writeNext()
{
    if (done_ || queue_.empty()) {
        writing_ = false;
        if (closing_ && !done_)
            startClose();
        return;
    }
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().payload), [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->done_)
            return;
        if (self->silent_) {
            // Cancelled by stopAnswering: keep the TCP connection, send nothing more.
            self->writing_ = false;
            self->queue_.clear();
            self->queuedBytes_ = 0;
            return;
        }
        self->queuedBytes_ -= self->queue_.front().payload.size();
        self->queue_.pop_front();
        if (ec)
            return self->finish();
        self->writeNext();
    });
}

void Session::startClose()
{
    if (closeStarted_ || done_)
        return;
    closeStarted_ = true;
    ws_.async_close(closeReason_, [self = shared_from_this()](error_code ec) {
        // A pending read sees the peer's close frame and ends the session; when
        // there is none (stopAnswering) or the close failed, end it here.
        if (ec || self->silent_)
            self->finish();
    });
}

} // namespace tn::server
