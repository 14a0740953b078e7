/*
 * Performs the HTTP upgrade to WebSocket once TCP, and TLS where used, are up, then hands over to
 * opened(). When the server answered with a status, a failure is reported with that status.
 */
#include "net/websocket/stream.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace tn::net {

void Conn::upgrade()
{
    const auto& c = o_->config;
    std::string protocols;
    for (const auto& p : c.protocols)
        protocols += (protocols.empty() ? "" : ", ") + p;
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(http::field::user_agent, "talvonesku");
        if (!protocols.empty())
            req.set(http::field::sec_websocket_protocol, protocols);
    }));
    // Our own timers replace Beast's: its keepalive cannot say "N pings unanswered".
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // For example, a maxMessageSize of 2 MiB gives an 8 MiB ceiling; an unset value or anything
    // below 1 MiB gives 4 MiB.
    ws_.read_message_max(std::max(c.maxMessageSize.value_or(0), kReadCeilingFloor) * kReadCeilingFactor);
    // Any pong resets the count of unanswered pings that ping() checks against its limit.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong)
            outstandingPings_ = 0;
    });
    ws_.async_handshake(response_, url_.hostHeader, url_.target, [self = shared_from_this()](error_code ec) {
        if (self->done_)
            return;
        if (ec)
            return self->upgradeFailed(ec);
        self->opened();
    });
}

void Conn::upgradeFailed(error_code ec)
{
    auto status = response_.result_int();
    // Status 0 means no response was parsed and 101 means the server agreed, so neither counts as
    // a refusal.
    if (status != 0 && status != 101) {
        std::string reason(response_.reason());
        if (reason.empty())
            reason = std::string(http::obsolete_reason(response_.result()));
        return finish("server " + url_.hostPort + " declined the WebSocket upgrade: HTTP " + std::to_string(status)
                      + (reason.empty() ? "" : " " + reason));
    }
    finish("WebSocket upgrade with " + url_.hostPort + " failed: " + ec.message());
}

} // namespace tn::net
