// The room server's message handling, fed by a few simulated connections.
//
// Input: lines, each one event. Byte 0 picks the connection (its value modulo 4),
// byte 1 the event, the rest of the line is the payload:
//   t  text message            b  binary message (the payload as it is)
//   r  relay packet: 1000 bytes to the member whose id is the payload's first
//      byte minus '0', the rest of the payload after the id
//   o  open     c  close     w  one second passes
// A message on a connection that is not open opens it first, as the server's
// socket layer always reports the open before anything else.

#include "room.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

using tn::server::Action;
using tn::server::ConnectionId;

void require(bool ok, const char* what, const Action& a)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s (connection %llu, %zu bytes)\n", what,
                 static_cast<unsigned long long>(a.connection), a.text.size() + a.bytes.size());
    std::abort();
}

struct Run {
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<tn::server::RoomHub> hub;
    std::array<ConnectionId, 4> ids{}; // 0: not open
    std::set<ConnectionId> open;
    ConnectionId nextId = 1;

    Run()
    {
        tn::server::HubOptions o;
        // Small limits, so that flood closing and room eviction are reachable.
        o.textLimit = {30, 10};
        o.binaryLimit = {30, 10};
        o.closeAfterDrops = 20;
        o.maxRooms = 3;
        o.iceServers = {{{"stun:stun.example.org", "turn:turn.example.org"}, "u", "p"}};
        o.clock = [this] { return now; };
        hub = std::make_unique<tn::server::RoomHub>(std::move(o));
    }

    // What the hub asks for must make sense on the wire.
    void check(const std::vector<Action>& actions)
    {
        for (const Action& a : actions) {
            require(open.count(a.connection) == 1, "action for a connection that is not open", a);
            switch (a.kind) {
            case Action::Kind::sendText:
                require(a.text.size() <= tn::server::kMaxTextSize, "text larger than a client accepts", a);
                require(!tn::server::nestedDeeperThan(a.text), "text nested too deep", a);
                require(nlohmann::json::accept(a.text), "text is not JSON", a);
                break;
            case Action::Kind::sendBinary:
                require(a.bytes.size() == tn::server::kRelayPacketSize, "binary of the wrong size", a);
                break;
            case Action::Kind::close:
                break;
            }
        }
    }

    // The bracket count that guards the parser must never let through what the
    // parser would build deeper.
    static void checkDepthScan(std::string_view text)
    {
        if (tn::server::nestedDeeperThan(text))
            return;
        std::size_t deepest = 0;
        const auto seen = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if (event == nlohmann::json::parse_event_t::object_start
                || event == nlohmann::json::parse_event_t::array_start)
                deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
            return true;
        };
        (void)nlohmann::json::parse(text, seen, false);
        require(deepest <= tn::server::kMaxJsonDepth, "text passed the depth scan but parses deeper", Action{});
    }

    ConnectionId ensureOpen(std::size_t slot)
    {
        if (ids[slot] == 0) {
            ids[slot] = nextId++;
            open.insert(ids[slot]);
            check(hub->connectionOpened(ids[slot]));
        }
        return ids[slot];
    }

    void event(std::string_view line)
    {
        if (line.size() < 2)
            return;
        const auto slot = static_cast<std::size_t>(static_cast<unsigned char>(line[0]) % 4);
        const std::string_view payload = line.substr(2);
        now += std::chrono::milliseconds(1);
        switch (line[1]) {
        case 't':
            checkDepthScan(payload);
            check(hub->text(ensureOpen(slot), payload));
            break;
        case 'b': {
            std::vector<std::byte> bytes(payload.size());
            for (std::size_t i = 0; i < payload.size(); ++i)
                bytes[i] = static_cast<std::byte>(payload[i]);
            check(hub->binary(ensureOpen(slot), bytes));
            break;
        }
        case 'r': {
            std::vector<std::byte> bytes(tn::server::kRelayPacketSize);
            if (!payload.empty())
                bytes[0] = static_cast<std::byte>(payload[0] - '0');
            for (std::size_t i = 1; i < payload.size() && i + 3 < bytes.size(); ++i)
                bytes[i + 3] = static_cast<std::byte>(payload[i]);
            check(hub->binary(ensureOpen(slot), bytes));
            break;
        }
        case 'o':
            ensureOpen(slot);
            break;
        case 'c':
            if (ids[slot] != 0) {
                const ConnectionId id = ids[slot];
                ids[slot] = 0;
                auto actions = hub->connectionClosed(id);
                open.erase(id);
                check(actions);
            }
            break;
        case 'w':
            now += std::chrono::seconds(1);
            break;
        default:
            break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Run run;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        run.event(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
    return 0;
}
