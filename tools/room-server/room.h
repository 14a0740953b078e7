#pragma once

// The room protocol as a state machine: connections go in as events, messages
// come out as actions. No sockets and no threads here, so every exchange can be
// tested alone; the server and the test fixture feed it from their I/O threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tn::server {

using ConnectionId = std::uint64_t;

// What the hub wants done to a connection, in the order it wants it done.
struct Action {
    enum class Kind { sendText, sendBinary, close };
    Kind kind = Kind::sendText;
    ConnectionId connection = 0;
    std::string text;             // sendText
    std::vector<std::byte> bytes; // sendBinary
};

// One entry of the welcome's "iceServers".
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

// Token bucket: up to `burst` messages at once, refilled at `perSecond`.
struct RateLimit {
    double burst = 0;
    double perSecond = 0;
};

struct HubOptions {
    bool relay = true;         // pass 1000-byte relay packets between members
    bool relayOnly = false;    // welcome says "voiceTransport": "relay" (implies relay)
    bool iceRelayOnly = false; // welcome says "iceTransportPolicy": "relay"
    std::vector<IceServer> iceServers;

    // Generous enough for a host answering seven guests' signalling at once and
    // forwarding relayed voice to all of them; a flood beyond is dropped.
    RateLimit textLimit{400, 200};
    RateLimit binaryLimit{1200, 3000};
    // A connection that keeps flooding after this many dropped messages in a row
    // is closed, so it cannot keep the server busy for ever.
    std::size_t closeAfterDrops = 5000;
    // Rooms whose host is gone keep their code bound to the host key so nobody
    // else can take the code over while the host reconnects; this caps how many
    // such bindings are kept (the oldest idle one goes first).
    std::size_t maxRooms = 10000;

    // Empty: std::chrono::steady_clock. Tests inject their own to drive the limits.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // One line per event (never a host key, never a room code). May be empty.
    std::function<void(std::string_view)> log;
};

// Not thread-safe: the owner serialises calls (one mutex or one I/O thread).
class RoomHub {
public:
    explicit RoomHub(HubOptions options = {});
    ~RoomHub();
    RoomHub(const RoomHub&) = delete;
    RoomHub& operator=(const RoomHub&) = delete;

    std::vector<Action> connectionOpened(ConnectionId connection);
    std::vector<Action> text(ConnectionId connection, std::string_view message);
    std::vector<Action> binary(ConnectionId connection, std::span<const std::byte> message);
    std::vector<Action> connectionClosed(ConnectionId connection);

    // Rooms known (with or without their host online), for tests and logs.
    std::size_t roomCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The texts the client compares with, and the other refusals.
namespace messages {
inline constexpr std::string_view kHostOnline = "That host is already online.";
inline constexpr std::string_view kHostOffline = "Host is offline or code does not exist.";
inline constexpr std::string_view kOtherHost = "This room code belongs to another host.";
inline constexpr std::string_view kRoomFull = "The room is full.";
inline constexpr std::string_view kAlreadyInRoom = "Already in a room.";
inline constexpr std::string_view kNotInRoom = "Not in a room.";
inline constexpr std::string_view kMalformed = "Malformed message.";
inline constexpr std::string_view kUnknownType = "Unknown message type.";
inline constexpr std::string_view kTooLarge = "Message too large.";
inline constexpr std::string_view kServerFull = "The server has no room for another room.";
inline constexpr std::string_view kHostLeft = "The host left the room";
} // namespace messages

inline constexpr std::size_t kMaxMembers = 8;
inline constexpr std::size_t kRelayPacketSize = 1000;
inline constexpr std::size_t kMaxTextSize = 65536;
inline constexpr std::size_t kMaxNameSize = 256;
inline constexpr std::size_t kMaxCodeSize = 64;
inline constexpr std::size_t kMaxHostKeySize = 256;
inline constexpr std::size_t kMaxChatSize = 1000;
// Deepest nesting of arrays and objects accepted from the network. The JSON
// parser itself does not recurse, but copying, writing and comparing a value do:
// a message nested tens of thousands deep would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether `text` nests arrays and objects deeper than `limit`. Counts brackets
// outside strings, without recursion and without building anything, so a text
// that passes cannot parse into a deeper value (and one that fails is refused
// before it is parsed at all).
bool nestedDeeperThan(std::string_view text, std::size_t limit = kMaxJsonDepth);

} // namespace tn::server
