/*
 * Turns connection events into lists of Actions to carry out: each public RoomHub call runs one
 * Impl handler, which queues sends and closes in `out`, and take() hands that queue back empty for
 * the next call. Impl keeps per-connection state (two rate buckets, drop counters, the room and
 * member id) and rooms keyed by code, each holding a SHA-256 of its host key, its member list and
 * the host's member id. Texts are rate-limited, checked for size and nesting, parsed and
 * dispatched on "type"; create and join admit members, while signal, talk and chat need a room.
 * Binary packets are relayed by rewriting their leading four-byte member id. Impl takes no lock,
 * so the caller must not overlap calls.
 */
#include "room.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace tn::server {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using KeyHash = std::array<unsigned char, 32>;

// Only a digest of the host key is kept, so a dump of the server's memory or a
// stray log statement cannot hand out a key that takes over a room.
KeyHash hashKey(std::string_view key)
{
    KeyHash out{};
    unsigned int size = 0;
    // EVP_Digest reports how many bytes it wrote; demanding exactly 32 means a failed or short
    // digest throws instead of returning a partly filled hash.
    if (EVP_Digest(key.data(), key.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guessed key's hash matched.
bool sameHash(const KeyHash& a, const KeyHash& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// A token bucket that starts full on first use. With burst 5 and perSecond 2, five messages at
// once pass and the sixth fails; 0.5 s later tokens = min(5, 0 + 0.5 × 2) = 1, so one more passes.
struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
    bool started = false;

    bool take(const RateLimit& limit, Clock::time_point now)
    {
        if (!started) {
            started = true;
            tokens = limit.burst;
            last = now;
        }
        const double elapsed = std::chrono::duration<double>(now - last).count();
        // A zero or negative elapsed time, possible with an injected clock, leaves tokens and
        // `last` untouched, so `last` never moves backwards.
        if (elapsed > 0) {
            tokens = std::min(limit.burst, tokens + elapsed * limit.perSecond);
            last = now;
        }
        // Tokens refill fractionally; below one whole token the message is refused and nothing is
        // deducted.
        if (tokens < 1)
            return false;
        tokens -= 1;
        return true;
    }
};

struct Member {
    std::uint32_t id = 0;
    ConnectionId connection = 0;
    std::string name;
    bool talking = false;
};

struct Room {
    std::uint64_t serial = 0; // what logs name the room by instead of its code
    std::string code;
    KeyHash keyHash{};
    std::uint32_t hostId = 0;    // 0 while the host is away
    std::vector<Member> members; // the host first, then guests in order of joining
    std::uint64_t idleSince = 0; // order in which rooms lost their host
};

// Per connection: `dropsInRow` counts rate-limit refusals since the last admitted message, and
// once `closing` is set every later message is dropped.
struct Connection {
    Bucket textBucket;
    Bucket binaryBucket;
    std::size_t dropsInRow = 0;
    std::size_t anomaliesLogged = 0;
    bool closing = false;
    std::string roomCode; // empty: not admitted
    std::uint32_t memberId = 0;
};

// Twenty anomaly lines per connection, then one "quiet" line, then only counting.
constexpr std::size_t kAnomalyLogBudget = 20;

// Accepts JSON integers from 0 to 4294967295; floats such as 3.0, negatives and anything larger
// are rejected.
bool isU32(const json& v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 && n <= std::numeric_limits<std::uint32_t>::max();
    }
    return false;
}

// A string member within the size limits, or nothing.
std::optional<std::string> stringField(const json& msg, const char* key, std::size_t maxSize, bool allowEmpty)
{
    // A missing key, a non-string value, an over-long string or an empty one when not allowed all
    // give nullopt; sizes are in bytes.
    const auto it = msg.find(key);
    if (it == msg.end() || !it->is_string())
        return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > maxSize || (!allowEmpty && s.empty()))
        return std::nullopt;
    return s;
}

} // namespace

// Scans the raw text before parsing so a deeply nested message is refused without being parsed.
// With limit 2, "[[[" reaches depth 3 and returns true, while "[\"[[[\"]" stays at depth 1 because
// brackets inside strings are skipped. Stray closers at depth 0 are ignored.
bool nestedDeeperThan(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // whatever is escaped, it neither ends the string nor opens anything
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

struct RoomHub::Impl {
    HubOptions options;
    std::unordered_map<ConnectionId, Connection> connections;
    std::map<std::string, Room> rooms;
    std::uint32_t nextMemberId = 1;
    std::uint64_t nextRoomSerial = 1;
    std::uint64_t idleCounter = 0;
    std::vector<Action> out;

    // relayOnly forces relay on, so the welcome never reports relay-only voice while the binary
    // relay is off.
    explicit Impl(HubOptions o) : options(std::move(o))
    {
        if (options.relayOnly)
            options.relay = true;
    }

    // An injected clock lets tests drive the rate limits without waiting.
    Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

    void log(const std::string& line) const
    {
        if (options.log)
            options.log(line);
    }

    // Bad input is logged, but a peer sending nothing else must not be able to
    // flood the log either.
    void anomaly(ConnectionId id, Connection& c, const std::string& what)
    {
        // Anomalies 1 to 20 are logged, the 21st logs "quiet", later ones only raise the count.
        if (c.anomaliesLogged < kAnomalyLogBudget) {
            log("drop " + std::to_string(id) + " " + what);
        } else if (c.anomaliesLogged == kAnomalyLogBudget) {
            log("quiet " + std::to_string(id) + " (further drops not logged)");
        }
        ++c.anomaliesLogged;
    }

    // operator[] creates a default Connection for an id not yet seen; connectionOpened relies on
    // this, and a message from an id never opened gets one too.
    Connection& connection(ConnectionId id) { return connections[id]; }

    void sendText(ConnectionId to, std::string text)
    {
        out.push_back(Action{Action::Kind::sendText, to, std::move(text), {}});
    }
    void sendJson(ConnectionId to, const json& msg) { sendText(to, msg.dump()); }
    void sendError(ConnectionId to, std::string_view message)
    {
        sendJson(to, json{{"type", "error"}, {"message", message}});
    }
    void broadcast(const Room& room, const json& msg, ConnectionId except = 0)
    {
        // Encoded once and the same text queued for every member; `except` defaults to 0, which
        // skips only a member whose connection id is 0.
        const std::string text = msg.dump();
        for (const auto& m : room.members) {
            if (m.connection != except)
                sendText(m.connection, text);
        }
    }

    std::vector<Action> take()
    {
        std::vector<Action> result;
        // Swapping leaves `out` empty, so each public call returns only its own actions.
        result.swap(out);
        return result;
    }

    // False (and the message dropped) when the connection is over its limit.
    bool admit(ConnectionId id, Connection& c, Bucket& bucket, const RateLimit& limit)
    {
        // A connection already being closed is dropped silently, without logging or counting.
        if (c.closing)
            return false;
        if (bucket.take(limit, now())) {
            c.dropsInRow = 0;
            return true;
        }
        // Only the first drop in each run is logged, so a flood adds one line, not one per
        // message.
        if (c.dropsInRow == 0)
            log("rate-limit " + std::to_string(id));
        // With closeAfterDrops 3, drops one and two are only counted; the third queues a single
        // close and sets `closing`, so no second close is queued.
        if (++c.dropsInRow >= options.closeAfterDrops) {
            c.closing = true;
            log("close " + std::to_string(id) + " flooding");
            out.push_back(Action{Action::Kind::close, id, {}, {}});
        }
        return false;
    }

    Room* roomOf(const Connection& c)
    {
        if (c.roomCode.empty())
            return nullptr;
        const auto it = rooms.find(c.roomCode);
        return it == rooms.end() ? nullptr : &it->second;
    }

    Member* memberOf(Room& room, std::uint32_t id)
    {
        const auto it
            = std::find_if(room.members.begin(), room.members.end(), [id](const Member& m) { return m.id == id; });
        return it == room.members.end() ? nullptr : &*it;
    }

    // Member ids skip 0 and wrap from 4294967295 back to 1; an id still held by a live connection
    // is skipped, so the loop runs until it finds a free one.
    std::uint32_t allocateId()
    {
        // Ids are unique among live members; 0 means "none" to the client.
        for (;;) {
            const std::uint32_t id = nextMemberId++;
            if (nextMemberId == 0)
                nextMemberId = 1;
            if (id == 0)
                continue;
            const bool taken = std::any_of(connections.begin(), connections.end(),
                                           [id](const auto& kv) { return kv.second.memberId == id; });
            if (!taken)
                return id;
        }
    }

    // Listed in the order of `members`, so the host comes first.
    static json membersJson(const Room& room)
    {
        json list = json::array();
        for (const auto& m : room.members) {
            list.push_back(json{{"id", m.id}, {"name", m.name}, {"talking", m.talking}});
        }
        return list;
    }

    json welcome(const Room& room, std::uint32_t id) const
    {
        json ice = json::array();
        for (const auto& s : options.iceServers) {
            ice.push_back(json{{"urls", s.urls}, {"username", s.username}, {"credential", s.credential}});
        }
        return json{{"type", "welcome"},
                    {"id", id},
                    {"host", room.hostId},
                    {"code", room.code},
                    {"members", membersJson(room)},
                    {"relayAvailable", options.relay},
                    {"voiceTransport", options.relayOnly ? "relay" : "auto"},
                    {"iceTransportPolicy", options.iceRelayOnly ? "relay" : "all"},
                    {"iceServers", std::move(ice)}};
    }

    void admitMember(ConnectionId id, Connection& c, Room& room, const std::string& name, const char* how)
    {
        const std::uint32_t memberId = allocateId();
        room.members.push_back(Member{memberId, id, name, false});
        c.roomCode = room.code;
        c.memberId = memberId;
        // A new or reclaimed room has hostId 0, so its first member becomes host; joins need a
        // present host, so a guest never becomes host here.
        if (room.hostId == 0)
            room.hostId = memberId; // the room's first member after a create
        log(std::string(how) + " " + std::to_string(id) + " member=" + std::to_string(memberId)
            + " room=" + std::to_string(room.serial));
        sendJson(id, welcome(room, memberId));
    }

    void handleCreate(ConnectionId id, Connection& c, const json& msg)
    {
        const auto code = stringField(msg, "code", kMaxCodeSize, false);
        const auto key = stringField(msg, "hostKey", kMaxHostKeySize, false);
        const auto name = stringField(msg, "name", kMaxNameSize, true);
        if (!code || !key || !name)
            return refuse(id, "create", "Invalid create message.");
        // A connection may be in one room at a time; it must not create while already a member.
        if (!c.roomCode.empty())
            return refuse(id, "create", messages::kAlreadyInRoom);

        const KeyHash hash = hashKey(*key);
        auto it = rooms.find(*code);
        // Reclaiming an existing code needs the same key hash and an absent host; the room keeps
        // its serial, so logs still name it the same.
        if (it != rooms.end()) {
            Room& room = it->second;
            if (!sameHash(room.keyHash, hash))
                return refuse(id, "create", messages::kOtherHost);
            if (room.hostId != 0)
                return refuse(id, "create", messages::kHostOnline);
        } else {
            // At maxRooms the room idle longest is dropped to make space; with no idle room the
            // create fails.
            if (rooms.size() >= options.maxRooms && !evictIdleRoom()) {
                return refuse(id, "create", messages::kServerFull);
            }
            Room room;
            room.serial = nextRoomSerial++;
            room.code = *code;
            room.keyHash = hash;
            it = rooms.emplace(*code, std::move(room)).first;
        }
        Room& room = it->second;
        // After the host left, `members` is already empty; clearing keeps the creator first in the
        // list.
        room.members.clear();
        admitMember(id, c, room, *name, "create");
    }

    // Picks the host-less room with the smallest idleSince; with idle rooms at 3 and 7, room 3
    // goes. A room that still has its host is never evicted.
    bool evictIdleRoom()
    {
        auto victim = rooms.end();
        for (auto it = rooms.begin(); it != rooms.end(); ++it) {
            if (it->second.hostId == 0 && (victim == rooms.end() || it->second.idleSince < victim->second.idleSince)) {
                victim = it;
            }
        }
        if (victim == rooms.end())
            return false;
        log("forget room=" + std::to_string(victim->second.serial));
        rooms.erase(victim);
        return true;
    }

    void handleJoin(ConnectionId id, Connection& c, const json& msg)
    {
        const auto code = stringField(msg, "code", kMaxCodeSize, false);
        const auto name = stringField(msg, "name", kMaxNameSize, true);
        if (!code || !name)
            return refuse(id, "join", "Invalid join message.");
        if (!c.roomCode.empty())
            return refuse(id, "join", messages::kAlreadyInRoom);
        const auto it = rooms.find(*code);
        // A room whose host is away answers like one that does not exist, as host offline.
        if (it == rooms.end() || it->second.hostId == 0)
            return refuse(id, "join", messages::kHostOffline);
        Room& room = it->second;
        // kMaxMembers counts the host as well as guests.
        if (room.members.size() >= kMaxMembers)
            return refuse(id, "join", messages::kRoomFull);
        admitMember(id, c, room, *name, "join");
        // Everyone but the joiner gets the new roster; the joiner already has it in its welcome.
        const json roster{{"type", "roster"}, {"host", room.hostId}, {"members", membersJson(room)}};
        broadcast(room, roster, id);
    }

    void handleSignal(ConnectionId id, Connection& c, Room& room, const json& msg)
    {
        const auto to = msg.find("to");
        if (to == msg.end() || !isU32(*to))
            return refuse(id, "signal", "Invalid signal message.");
        const auto target = to->get<std::uint32_t>();
        // A signal to oneself or to someone not in this room is logged as an anomaly and the
        // sender gets no error.
        const Member* receiver = target == c.memberId ? nullptr : memberOf(room, target);
        if (receiver == nullptr)
            return anomaly(id, c, "signal to=" + std::to_string(target));
        // The whole message is forwarded minus "to"; "from" is always overwritten with the
        // sender's member id, so a client cannot choose what the receiver sees there.
        json forward = msg;
        forward.erase("to");
        forward["from"] = c.memberId;
        std::string text = forward.dump();
        // Checked again after re-encoding because adding "from" can push a message that fit past
        // kMaxTextSize.
        if (text.size() > kMaxTextSize)
            return refuse(id, "signal", messages::kTooLarge);
        sendText(receiver->connection, std::move(text));
    }

    void handleTalk(ConnectionId id, Connection& c, Room& room, const json& msg)
    {
        const auto active = msg.find("active");
        if (active == msg.end() || !active->is_boolean())
            return refuse(id, "talk", "Invalid talk message.");
        Member* self = memberOf(room, c.memberId);
        if (self == nullptr)
            return;
        self->talking = active->get<bool>();
        // The sender is included, so it sees its own talk state as others do.
        broadcast(room, json{{"type", "talk"}, {"id", self->id}, {"name", self->name}, {"active", self->talking}});
    }

    void handleChat(ConnectionId id, Connection& c, Room& room, const json& msg)
    {
        const auto text = stringField(msg, "text", kMaxChatSize, false);
        if (!text)
            return refuse(id, "chat", "Invalid chat message.");
        const Member* self = memberOf(room, c.memberId);
        if (self == nullptr)
            return;
        broadcast(room, json{{"type", "chat"}, {"id", self->id}, {"name", self->name}, {"text", *text}});
    }

    // An error answer only; the connection stays open and in its room.
    void refuse(ConnectionId id, std::string_view what, std::string_view message)
    {
        log("refuse " + std::to_string(id) + " " + std::string(what) + ": " + std::string(message));
        sendError(id, message);
    }

    // The rate limit comes first, so oversized or malformed texts still use up tokens. parse is
    // called with exceptions off and returns a discarded value on bad JSON.
    void onText(ConnectionId id, std::string_view text)
    {
        Connection& c = connection(id);
        if (!admit(id, c, c.textBucket, options.textLimit))
            return;
        if (text.size() > kMaxTextSize)
            return refuse(id, "text", messages::kTooLarge);
        if (nestedDeeperThan(text))
            return refuse(id, "text", messages::kMalformed);
        json msg = json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object())
            return refuse(id, "text", messages::kMalformed);
        const auto type = msg.find("type");
        if (type == msg.end() || !type->is_string())
            return refuse(id, "text", messages::kMalformed);
        const auto& name = type->get_ref<const std::string&>();

        if (name == "create")
            return handleCreate(id, c, msg);
        if (name == "join")
            return handleJoin(id, c, msg);
        // An unknown type is refused before the room check, so it gets kUnknownType even outside a
        // room.
        if (name != "signal" && name != "talk" && name != "chat") {
            return refuse(id, "text", messages::kUnknownType);
        }
        Room* room = roomOf(c);
        if (room == nullptr)
            return refuse(id, name, messages::kNotInRoom);
        if (name == "signal")
            return handleSignal(id, c, *room, msg);
        if (name == "talk")
            return handleTalk(id, c, *room, msg);
        return handleChat(id, c, *room, msg);
    }

    void onBinary(ConnectionId id, std::span<const std::byte> bytes)
    {
        Connection& c = connection(id);
        if (!admit(id, c, c.binaryBucket, options.binaryLimit))
            return;
        if (!options.relay)
            return anomaly(id, c, "binary (relay off)");
        if (bytes.size() != kRelayPacketSize)
            return anomaly(id, c, "binary size=" + std::to_string(bytes.size()));
        Room* room = roomOf(c);
        if (room == nullptr)
            return anomaly(id, c, "binary (not in a room)");
        // The first four bytes hold the target member id, least significant first: 02 00 00 00 is
        // member 2.
        std::uint32_t target = 0;
        for (int i = 3; i >= 0; --i)
            target = (target << 8) | std::to_integer<std::uint32_t>(bytes[static_cast<std::size_t>(i)]);
        const Member* receiver = target == c.memberId ? nullptr : memberOf(*room, target);
        if (receiver == nullptr)
            return anomaly(id, c, "binary to=" + std::to_string(target));
        // The packet is copied unchanged except its first four bytes, which become the sender's id
        // in the same order: sender 5 gives 05 00 00 00.
        Action a{Action::Kind::sendBinary, receiver->connection, {}, {bytes.begin(), bytes.end()}};
        for (std::size_t i = 0; i < 4; ++i)
            a.bytes[i] = static_cast<std::byte>((c.memberId >> (8 * i)) & 0xffu);
        out.push_back(std::move(a));
    }

    void onClosed(ConnectionId id)
    {
        const auto it = connections.find(id);
        if (it == connections.end())
            return;
        // The connection is removed before anything is queued, so the closed id is neither in a
        // roster nor sent a message; a second close for the same id returns at the lookup.
        const Connection c = std::move(it->second);
        connections.erase(it);
        log("closed " + std::to_string(id));
        Room* room = roomOf(c);
        if (room == nullptr)
            return;
        if (c.memberId == room->hostId) {
            // Guests cannot go on without the host: they are told and let go, and
            // the code stays bound to the host key for the host's return.
            const json closed{{"type", "closed"}, {"message", messages::kHostLeft}};
            for (const auto& m : room->members) {
                if (m.connection == id)
                    continue;
                // Guests are told and their membership cleared, but left connected, so they can
                // create or join again.
                sendJson(m.connection, closed);
                const auto guest = connections.find(m.connection);
                if (guest != connections.end()) {
                    guest->second.roomCode.clear();
                    guest->second.memberId = 0;
                }
            }
            room->members.clear();
            room->hostId = 0;
            // A rising counter rather than a time, so eviction order is exact and independent of
            // the clock.
            room->idleSince = ++idleCounter;
            log("room " + std::to_string(room->serial) + " closed");
            return;
        }
        // A guest leaving only shrinks the list; everyone left, host included, gets the new
        // roster.
        std::erase_if(room->members, [&](const Member& m) { return m.connection == id; });
        log("leave " + std::to_string(id) + " member=" + std::to_string(c.memberId)
            + " room=" + std::to_string(room->serial));
        broadcast(*room, json{{"type", "roster"}, {"host", room->hostId}, {"members", membersJson(*room)}});
    }
};

RoomHub::RoomHub(HubOptions options) : impl_(std::make_unique<Impl>(std::move(options))) { }
RoomHub::~RoomHub() = default;

// Registers the connection through connection() and logs it; any actions queued by earlier work
// are returned here.
std::vector<Action> RoomHub::connectionOpened(ConnectionId connection)
{
    impl_->connection(connection);
    impl_->log("open " + std::to_string(connection));
    return impl_->take();
}

std::vector<Action> RoomHub::text(ConnectionId connection, std::string_view message)
{
    impl_->onText(connection, message);
    return impl_->take();
}

std::vector<Action> RoomHub::binary(ConnectionId connection, std::span<const std::byte> message)
{
    impl_->onBinary(connection, message);
    return impl_->take();
}

std::vector<Action> RoomHub::connectionClosed(ConnectionId connection)
{
    impl_->onClosed(connection);
    return impl_->take();
}

// Counts idle rooms waiting for their host too, not only occupied ones.
std::size_t RoomHub::roomCount() const { return impl_->rooms.size(); }

} // namespace tn::server
