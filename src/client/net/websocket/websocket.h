#pragma once

// WebSocket client (ws:// and wss://). All sockets of a process share one I/O
// thread, each on its own strand; every public method may be called from any
// thread. Beast, Asio and OpenSSL stay behind the pimpl so that including this
// header is cheap.

#include "net/message.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::net {

struct WebSocketConfiguration {
    bool disableTlsVerification = false;
    std::optional<std::string> proxyServer;                     // not supported: open() throws when set
    std::vector<std::string> protocols;                         // offered in Sec-WebSocket-Protocol
    std::optional<std::chrono::milliseconds> connectionTimeout; // resolve, TCP, TLS and upgrade together
    std::optional<std::chrono::milliseconds> pingInterval;
    std::optional<int> maxOutstandingPings;
    std::optional<std::string> caCertificatePemFile; // when set: the only trust store
    std::optional<std::string> certificatePemFile;   // client certificate
    std::optional<std::string> keyPemFile;
    std::optional<std::string> keyPemPass;
    // Messages up to this size are always delivered; larger ones are still
    // delivered up to a hard ceiling (see websocket.cpp) so that the receiver
    // can drop them itself without losing the connection.
    std::optional<size_t> maxMessageSize;
};

// Callbacks run on the shared I/O thread, one at a time, and must not block:
// every socket of the process waits for them. Every successful open() is
// followed by exactly one onClosed; when the connection failed or broke,
// exactly one onError(text) comes just before it. An open() that throws fires
// nothing. A socket may be destroyed from any thread, in any state, also from
// inside its own callback: the destructor never waits on the network, only for
// a callback of this socket that is running on another thread to return. The
// close then finishes in the background, within a few seconds.
class WebSocket {
public:
    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting. Throws std::invalid_argument for a URL that cannot be
    // read, std::logic_error when already opened once, std::runtime_error for a
    // configuration that cannot be used (proxy, unreadable certificate files).
    void open(const std::string& url);
    // Drops queued messages that have not started and closes normally.
    void close();

    // Queue a message; false when the socket is not open (nothing is queued).
    bool send(message_variant data);
    bool send(const std::string& text);
    bool send(const binary& data);
    bool send(const char* text); // a literal is text, not ambiguous

    bool isOpen() const;
    bool isClosed() const;
    size_t bufferedAmount() const; // payload bytes handed to send and not yet written

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant)> callback);
    // Once this returns, no callback is running (on another thread) or will run.
    void resetCallbacks();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tn::net
