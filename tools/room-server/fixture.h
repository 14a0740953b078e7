#pragma once

// An in-process room server for protocol tests: the real RoomHub on a
// WebSocket server at 127.0.0.1 (a free port), plus scripting. A test can read
// what each connection sent, push any text or bytes to it, break it in the
// ways networks break, answer everything itself (manual mode), and stop and
// restart the server on the same port.
//
// Connection ids come from the server: unique and non-zero for the fixture's
// whole life, restarts included. Every call is thread-safe.

#include "room.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::server {

class RoomFixture {
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kDefaultTimeout{10000};

    struct Options {
        std::optional<std::string> certificatePemFile; // both set: wss
        std::optional<std::string> keyPemFile;
        HubOptions hub;      // the hub's log also goes to log()
        bool manual = false; // the hub is bypassed; the test answers everything
    };

    // Starts at once; throws std::runtime_error when it cannot.
    explicit RoomFixture(Options options);
    RoomFixture();
    ~RoomFixture();
    RoomFixture(const RoomFixture&) = delete;
    RoomFixture& operator=(const RoomFixture&) = delete;

    std::string url() const; // "ws://127.0.0.1:PORT/" or "wss://..."
    std::uint16_t port() const;

    // Ends every connection and the listener (the port stays reserved for
    // restart()); restart() brings the server back on the same port with a
    // fresh hub, as a restarted real server would be.
    void stop();
    void restart();

    // Switch the hub on or off for what arrives from now on. Hub state is not
    // replayed: switch before the clients of interest connect.
    void setManual(bool manual);

    // The next connection opened that this call has not returned yet, in order
    // of opening; nullopt after the timeout.
    std::optional<ConnectionId> waitForConnection(Timeout timeout = kDefaultTimeout);
    std::size_t connectionCount() const;
    // Whether `id` ended (within the timeout).
    bool waitForClosed(ConnectionId id, Timeout timeout = kDefaultTimeout);

    // The next text from `id` that nextText has not returned yet; nullopt after the timeout.
    std::optional<std::string> nextText(ConnectionId id, Timeout timeout = kDefaultTimeout);
    // The next text from `id` whose JSON "type" is `type`, skipping others.
    std::optional<std::string> nextOfType(ConnectionId id, const std::string& type, Timeout timeout = kDefaultTimeout);
    std::vector<std::string> texts(ConnectionId id) const; // every text so far
    std::optional<std::vector<std::byte>> nextBinary(ConnectionId id, Timeout timeout = kDefaultTimeout);

    // Scripting: straight to the server, around the hub.
    void sendText(ConnectionId id, std::string text);
    void sendBinary(ConnectionId id, std::vector<std::byte> bytes);
    void close(ConnectionId id, std::uint16_t code = 1000);
    void drop(ConnectionId id);
    void stopAnswering(ConnectionId id);
    void refuseUpgrades(unsigned httpStatus); // 0: accept again
    void stallHandshakes(bool stall);

    // The hub's event lines so far ("open 3", "join 4 member=2 room=1", ...).
    std::vector<std::string> log() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tn::server
