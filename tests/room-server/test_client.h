/*
 * Wraps one WebSocket connection for a test thread. The socket's callbacks record open, close,
 * errors and incoming messages under one mutex and wake a condition variable. The wait and next
 * methods block on that variable for at most kWait per call. Messages queue in arrival order: next
 * pops one, nextJson and nextBinary skip the other kind, and nextOfType also skips text of other
 * types, discarding whatever it skips. The destructor detaches the callbacks before any member is
 * destroyed.
 */
#pragma once

// A room client for tests: the project's WebSocket client plus a queue of what
// arrived, so a test waits on events instead of sleeping.

#include "net/websocket/websocket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tn::test {

class RoomClient {
public:
    using Timeout = std::chrono::milliseconds;
    // Bounds each single wait, not a whole search: a nextOfType that skips three messages can wait
    // up to four times this long.
    static constexpr Timeout kWait{20000};

    // The callbacks are set before open, so no event from the connection is missed.
    explicit RoomClient(const std::string& url, net::WebSocketConfiguration config = {}) : ws_(std::move(config))
    {
        ws_.onOpen([this] { update([&] { open_ = true; }); });
        ws_.onClosed([this] { update([&] { closed_ = true; }); });
        ws_.onError([this](std::string e) { update([&] { error_ = std::move(e); }); });
        ws_.onMessage([this](net::message_variant m) { update([&] { inbox_.push_back(std::move(m)); }); });
        ws_.open(url);
    }
    ~RoomClient() { ws_.resetCallbacks(); }

    bool waitOpen()
    {
        // Returns false on timeout, and also when the connection closed without ever opening.
        return waitUntil([&] { return open_ || closed_; }) && open_;
    }
    bool waitClosed()
    {
        return waitUntil([&] { return closed_; });
    }

    bool send(const nlohmann::json& j) { return ws_.send(j.dump()); }
    bool sendRaw(const std::string& text) { return ws_.send(text); }
    bool sendBinary(const net::binary& b) { return ws_.send(b); }

    // The next text message, parsed; a binary one in between is skipped.
    std::optional<nlohmann::json> nextJson()
    {
        for (;;) {
            auto m = next();
            if (!m)
                return std::nullopt;
            // Invalid JSON in a text message makes nlohmann::json::parse throw instead of
            // returning nullopt.
            if (auto* text = std::get_if<std::string>(&*m))
                return nlohmann::json::parse(*text);
        }
    }
    // The next text message of the given "type", skipping others.
    std::optional<nlohmann::json> nextOfType(const std::string& type)
    {
        for (;;) {
            auto j = nextJson();
            // A message without a type field counts as type "", and nullopt ends the search at
            // once.
            if (!j || j->value("type", "") == type)
                return j;
        }
    }
    std::optional<net::binary> nextBinary()
    {
        for (;;) {
            auto m = next();
            if (!m)
                return std::nullopt;
            if (auto* b = std::get_if<net::binary>(&*m))
                return *b;
        }
    }

private:
    template <typename F> void update(F&& f)
    {
        {
            const std::lock_guard lock(mutex_);
            f();
        }
        // Notifies after releasing the lock, so woken waiters do not block again on the mutex.
        changed_.notify_all();
    }
    template <typename P> bool waitUntil(P&& ready)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, ready);
    }
    std::optional<net::message_variant> next()
    {
        std::unique_lock lock(mutex_);
        // Returns nullopt on timeout, or once the connection is closed with nothing queued;
        // messages that arrived before the close are still handed out.
        if (!changed_.wait_for(lock, kWait, [&] { return !inbox_.empty() || closed_; }) || inbox_.empty()) {
            return std::nullopt;
        }
        auto m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<net::message_variant> inbox_;
    bool open_ = false;
    bool closed_ = false;
    std::string error_;
    net::WebSocket ws_; // last: its callbacks use the members above
};

} // namespace tn::test
