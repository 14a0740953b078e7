#pragma once

// A small WebSocket server (plain or TLS) with one I/O thread. It is the base
// of the room server and of the test servers, so besides the normal events and
// actions it has switches that script the faults a client must survive:
// refused upgrades, handshakes that never finish, a peer that stops answering,
// abrupt drops. This header stays free of Beast, Asio and OpenSSL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::server {

// Unique for the life of one WsServer object (never reused, never 0).
using ConnectionId = std::uint64_t;

struct WsServerOptions {
    std::string address = "127.0.0.1";
    // 0: a free port, chosen by the system at the first start(); a restart after
    // stop() binds the same port again so that clients can reconnect to it.
    std::uint16_t port = 0;
    // Both set: the server speaks wss (TLS); both unset: plain ws.
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;
    // Largest message read; a bigger one ends that connection.
    std::size_t maxMessageSize = std::size_t{1} << 20;
    // Bound of the bytes queued for sending to one connection; a connection
    // whose queue would grow past it (flood or slow reader) is dropped.
    std::size_t maxQueuedBytes = std::size_t{8} << 20;
    // Connections beyond this number are closed right after the TCP accept.
    std::size_t maxConnections = 256;
    // TLS handshake plus HTTP upgrade must finish within this time.
    std::chrono::milliseconds handshakeTimeout{30000};
    // When set: the server pings an idle connection and drops it when nothing
    // at all arrives within this time. Unset: no server-side keepalive.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Sub-protocols the server accepts; the first one the client offers that is
    // in this list is selected. Empty: none is selected.
    std::vector<std::string> protocols;
};

// What the client asked for in its upgrade request.
struct WsUpgradeInfo {
    std::string target;           // request target, e.g. "/" or "/room?x=1"
    std::string offeredProtocols; // raw Sec-WebSocket-Protocol header, may be empty
    std::string selectedProtocol; // the one the server answered with, may be empty
    std::string remote;           // "ADDRESS:PORT" of the peer
};

// Every event runs on the server's I/O thread, one at a time. Events may call
// any action of the server (actions are queued, never run inside the event),
// but must not call start() or stop(). Empty functions are skipped.
struct WsServerEvents {
    std::function<void(ConnectionId, const WsUpgradeInfo&)> onOpen;
    std::function<void(ConnectionId, std::string)> onText;
    std::function<void(ConnectionId, std::vector<std::byte>)> onBinary;
    // Exactly once for every connection that had onOpen, however it ended
    // (peer close, error, close(), drop(), overflow, stop()).
    std::function<void(ConnectionId)> onClosed;
};

class WsServer {
public:
    explicit WsServer(WsServerOptions options = {}, WsServerEvents events = {});
    // Stops the server. From one of its own events it does not wait: the
    // connections end on the I/O thread once the event returns, and no event
    // fires after that.
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Replaces the events; only while the server is stopped (else std::logic_error).
    void setEvents(WsServerEvents events);

    // Binds, listens and starts the I/O thread; returns the bound port. Throws
    // std::runtime_error when the address cannot be bound or the certificate or
    // key cannot be loaded; std::logic_error when already running.
    std::uint16_t start();
    // Ends every connection (onClosed fires for each, on the I/O thread, before
    // this returns), closes the listener and joins the thread. Idempotent.
    // From an event it throws std::logic_error: the thread cannot join itself.
    void stop();

    bool running() const;
    std::uint16_t port() const; // bound port, 0 before the first start()
    std::string url() const;    // "ws://ADDRESS:PORT/" or "wss://ADDRESS:PORT/"

    // Actions: callable from any thread, including from events. They are queued
    // onto the I/O thread in call order; an unknown or ended id is ignored.
    void sendText(ConnectionId id, std::string text);
    void sendBinary(ConnectionId id, std::vector<std::byte> data);
    // Close handshake with the given code (1000 = normal); if the peer does not
    // complete it within a few seconds the connection is dropped.
    void close(ConnectionId id, std::uint16_t code = 1000, std::string reason = {});
    // Abrupt end: the TCP connection is shut, no close frame is sent.
    void drop(ConnectionId id);
    // The TCP connection stays up but the WebSocket is never read or written
    // again: pings go unanswered, received messages are not processed, sends are
    // ignored. It ends only by drop(), close() (which then drops it) or stop().
    void stopAnswering(ConnectionId id);
    // Status != 0: every later upgrade request is answered with this HTTP status
    // (e.g. 403) and the connection closed. 0: upgrades are accepted again.
    void refuseUpgrades(unsigned httpStatus);
    // true: later TCP connections are accepted but nothing is ever read from
    // them (no TLS handshake, no upgrade) until stop() or stallHandshakes(false).
    void stallHandshakes(bool stall);

    // Connections that are open (had onOpen and no onClosed yet).
    std::size_t connectionCount() const;
    std::vector<ConnectionId> connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tn::server
