/*
 * A loopback WebSocket server for tests that passes each connection event to a RoomHub and keeps,
 * per connection, everything it received for tests to wait on. Server callbacks record the event
 * and ask the hub for actions under one mutex, then wake waiters and apply the actions outside the
 * lock. Test threads block on the same condition variable in waitForConnection, nextText,
 * nextBinary and waitForClosed. Manual mode records without letting the hub answer, so a test
 * answers itself through sendText and the like. restart keeps what was recorded but gives the hub
 * a fresh state.
 */
#include "fixture.h"

#include "hub_actions.h"
#include "ws_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tn::server {

struct RoomFixture::Impl {
    // Texts are kept whole and read through textCursor, so texts() still returns those nextText
    // has already handed out; binaries are popped as they are read.
    struct Received {
        std::vector<std::string> texts;
        std::size_t textCursor = 0;
        std::deque<std::vector<std::byte>> binaries;
        bool closed = false;
    };

    // Guards hub, manual, unreturned, received and logLines, and is the lock the condition
    // variable waits on.
    mutable std::mutex mutex;
    std::condition_variable changed;
    HubOptions hubOptions;
    std::unique_ptr<RoomHub> hub;
    bool manual = false;
    std::deque<ConnectionId> unreturned; // opened, not yet given out by waitForConnection
    std::map<ConnectionId, Received> received;
    std::vector<std::string> logLines;
    WsServer server; // last: its events use the members above

    static WsServerOptions serverOptions(const Options& o)
    {
        WsServerOptions s;
        s.address = "127.0.0.1";
        s.certificatePemFile = o.certificatePemFile;
        s.keyPemFile = o.keyPemFile;
        // Above the client's limit, so tests can push oversized texts at it.
        s.maxMessageSize = std::size_t{256} << 10;
        return s;
    }

    explicit Impl(Options o) : hubOptions(std::move(o.hub)), manual(o.manual), server(serverOptions(o))
    {
        // The caller's log is moved out and wrapped, so every hub line lands in logLines and still
        // reaches the caller's log when one was given.
        auto userLog = std::move(hubOptions.log);
        // The hub only runs under `mutex`, so its log lines can be kept without locking again.
        hubOptions.log = [this, userLog](std::string_view line) {
            logLines.emplace_back(line);
            if (userLog)
                userLog(line);
        };
        // restart builds later hubs from the same hubOptions, so they log through the same
        // wrapper.
        hub = std::make_unique<RoomHub>(hubOptions);

        WsServerEvents events;
        events.onOpen = [this](ConnectionId id, const WsUpgradeInfo&) {
            handle([&](RoomHub& h) { return h.connectionOpened(id); },
                   [&] {
                       // Creates an empty record, so waitForClosed and texts find the connection
                       // before it has sent anything.
                       received[id];
                       unreturned.push_back(id);
                   });
        };
        events.onText = [this](ConnectionId id, std::string text) {
            handle([&](RoomHub& h) { return h.text(id, text); }, [&] { received[id].texts.push_back(text); });
        };
        events.onBinary = [this](ConnectionId id, std::vector<std::byte> bytes) {
            handle([&](RoomHub& h) { return h.binary(id, bytes); }, [&] { received[id].binaries.push_back(bytes); });
        };
        events.onClosed = [this](ConnectionId id) {
            handle([&](RoomHub& h) { return h.connectionClosed(id); }, [&] { received[id].closed = true; });
        };
        server.setEvents(std::move(events));
    }

    // Records the event, lets the hub answer unless in manual mode, and wakes waiters.
    template <typename HubCall, typename Record> void handle(HubCall&& hubCall, Record&& record)
    {
        // The hub runs under the lock, but its actions are applied after unlocking, so waiting
        // tests and later events are not held up while the server sends.
        std::vector<Action> actions;
        {
            const std::lock_guard lock(mutex);
            record();
            if (!manual)
                actions = hubCall(*hub);
        }
        changed.notify_all();
        applyActions(server, std::move(actions));
    }

    template <typename Ready> bool waitFor(std::unique_lock<std::mutex>& lock, Timeout timeout, Ready&& ready)
    {
        // wait_for with a predicate rechecks it on every wake and returns its value at the end, so
        // false means the timeout passed with the condition still unmet.
        return changed.wait_for(lock, timeout, ready);
    }
};

RoomFixture::RoomFixture() : RoomFixture(Options{}) { }

// The server starts only once Impl is fully built, so no event reaches a half-made hub.
RoomFixture::RoomFixture(Options options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->server.start(); }

RoomFixture::~RoomFixture() { impl_->server.stop(); }

std::string RoomFixture::url() const { return impl_->server.url(); }
std::uint16_t RoomFixture::port() const { return impl_->server.port(); }

void RoomFixture::stop() { impl_->server.stop(); }

void RoomFixture::restart()
{
    // Stopping first means no event reaches the old hub while it is replaced; received texts and
    // logLines are kept, and only the hub's state starts over.
    impl_->server.stop();
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->hub = std::make_unique<RoomHub>(impl_->hubOptions);
    }
    impl_->server.start();
}

void RoomFixture::setManual(bool manual)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->manual = manual;
}

// Connections are handed out in the order they opened, each exactly once.
std::optional<ConnectionId> RoomFixture::waitForConnection(Timeout timeout)
{
    std::unique_lock lock(impl_->mutex);
    if (!impl_->waitFor(lock, timeout, [&] { return !impl_->unreturned.empty(); }))
        return std::nullopt;
    const ConnectionId id = impl_->unreturned.front();
    impl_->unreturned.pop_front();
    return id;
}

std::size_t RoomFixture::connectionCount() const { return impl_->server.connectionCount(); }

bool RoomFixture::waitForClosed(ConnectionId id, Timeout timeout)
{
    std::unique_lock lock(impl_->mutex);
    return impl_->waitFor(lock, timeout, [&] {
        const auto it = impl_->received.find(id);
        return it != impl_->received.end() && it->second.closed;
    });
}

std::optional<std::string> RoomFixture::nextText(ConnectionId id, Timeout timeout)
{
    std::unique_lock lock(impl_->mutex);
    // operator[] creates the entry when missing; map nodes do not move, so the reference stays
    // valid while the wait releases the lock.
    auto& r = impl_->received[id];
    if (!impl_->waitFor(lock, timeout, [&] { return r.textCursor < r.texts.size(); }))
        return std::nullopt;
    // The cursor moves on, but the text stays in texts.
    return r.texts[r.textCursor++];
}

std::optional<std::string> RoomFixture::nextOfType(ConnectionId id, const std::string& type, Timeout timeout)
{
    // One deadline covers every skipped message; left is clamped at zero, so texts already queued
    // are still read after the time is up, with no further wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        auto text = nextText(id, std::max(left, Timeout{0}));
        if (!text)
            return std::nullopt;
        // Texts nestedDeeperThan flags are consumed and skipped without parsing, as are texts that
        // are not JSON objects or carry another type.
        if (nestedDeeperThan(*text))
            continue;
        // With exceptions off, unparsable text gives a discarded value, which is not an object.
        const auto msg = nlohmann::json::parse(*text, nullptr, false);
        if (msg.is_object() && msg.value("type", nlohmann::json()) == type)
            return text;
    }
}

std::vector<std::string> RoomFixture::texts(ConnectionId id) const
{
    const std::lock_guard lock(impl_->mutex);
    const auto it = impl_->received.find(id);
    return it == impl_->received.end() ? std::vector<std::string>{} : it->second.texts;
}

std::optional<std::vector<std::byte>> RoomFixture::nextBinary(ConnectionId id, Timeout timeout)
{
    std::unique_lock lock(impl_->mutex);
    auto& r = impl_->received[id];
    if (!impl_->waitFor(lock, timeout, [&] { return !r.binaries.empty(); }))
        return std::nullopt;
    // The buffer is moved out, not copied, before its slot is popped.
    auto bytes = std::move(r.binaries.front());
    r.binaries.pop_front();
    return bytes;
}

// These pass straight to the server without taking the mutex.
void RoomFixture::sendText(ConnectionId id, std::string text) { impl_->server.sendText(id, std::move(text)); }
void RoomFixture::sendBinary(ConnectionId id, std::vector<std::byte> bytes)
{
    impl_->server.sendBinary(id, std::move(bytes));
}
void RoomFixture::close(ConnectionId id, std::uint16_t code) { impl_->server.close(id, code); }
void RoomFixture::drop(ConnectionId id) { impl_->server.drop(id); }
void RoomFixture::stopAnswering(ConnectionId id) { impl_->server.stopAnswering(id); }
void RoomFixture::refuseUpgrades(unsigned httpStatus) { impl_->server.refuseUpgrades(httpStatus); }
void RoomFixture::stallHandshakes(bool stall) { impl_->server.stallHandshakes(stall); }

std::vector<std::string> RoomFixture::log() const
{
    const std::lock_guard lock(impl_->mutex);
    // A copy, so the caller reads it without holding the lock.
    return impl_->logLines;
}

} // namespace tn::server
