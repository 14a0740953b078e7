/*
 * Applies messages from the room server to the Engine, chosen by their type field. A welcome sets
 * up membership, voice transport and ICE servers and starts audio; roster and talk update the
 * member list; signal goes to handleSignal; chat, closed and error reach the log or end the
 * session. applyRoster replaces the published roster and closes every peer link whose member is no
 * longer listed. Fields shown to other threads live in publicState and change only under
 * stateMutex.
 */
#include "engine.h"
#include "server_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace tn {

namespace {

constexpr const char* kHostOnlineAlready = "That host is already online.";
constexpr const char* kHostOffline = "Host is offline or code does not exist.";

// Falls back when the key is absent. A value that is present but not a string makes the JSON
// library throw.
std::string text(const nlohmann::json& message, const char* key, const char* fallback)
{
    return message.value(key, std::string(fallback));
}

} // namespace

// Member ids convert as the JSON library converts numbers and booleans, keeping
// the low 32 bits of an integer and cutting a fraction toward zero. Fractions too
// large for that are taken as 0 rather than converted with undefined behaviour.
uint32_t readMemberId(const nlohmann::json& value)
{
    // For example, 4294967297 gives 1, -3.7 becomes -3 and then 4294967293, and NaN or infinity
    // fails the comparison and gives 0.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(std::fabs(number) < 9.2e18))
            return 0;
        return static_cast<uint32_t>(static_cast<int64_t>(number));
    }
    return value.get<uint32_t>();
}

void Engine::handleServerMessage(const nlohmann::json& message)
{
    const std::string type = text(message, "type", "");

    if (type == "welcome") {
        // A welcome that arrives after selfId is set is ignored.
        if (selfId != 0)
            return;
        // Both ids are read before any state changes, so a welcome missing id or host throws with
        // the engine untouched.
        selfId = readMemberId(message.at("id"));
        const uint32_t host = readMemberId(message.at("host"));
        welcomedOnce = true;
        reconnectPending = false;
        hostId = host;
        retryCount = 0;
        // Reset before it is filled, so ICE servers and policy from an earlier welcome do not
        // carry over.
        peerConfiguration = net::Configuration{};
        logConnection(selfId == hostId ? "Host membership accepted" : "Guest membership accepted");
        relayAvailable = message.value("relayAvailable", false);
        relayOnly = text(message, "voiceTransport", "") == "relay";
        // Each peer message is limited to the size of one voice frame.
        peerConfiguration.maxMessageSize = VoiceFrame::kSize;
        if (text(message, "iceTransportPolicy", "") == "relay")
            peerConfiguration.iceTransportPolicy = net::TransportPolicy::Relay;
        if (const auto servers = message.find("iceServers"); servers != message.end()) {
            // Iterating a JSON value walks an array's elements, an object's values,
            // nothing for null and a single other value once.
            for (const auto& entry : *servers) {
                for (const auto& url : entry.at("urls")) {
                    net::IceServer iceServer(url.get<std::string>());
                    iceServer.username = text(entry, "username", "");
                    iceServer.password = text(entry, "credential", "");
                    peerConfiguration.iceServers.push_back(std::move(iceServer));
                }
            }
        }
        applyRoster(message.at("members"));
        {
            std::lock_guard lock(stateMutex);
            publicState.inRoom = true;
            publicState.reconnecting = false;
            publicState.selfId = selfId;
            publicState.hostId = hostId;
            publicState.isHost = selfId == hostId;
            publicState.roomCode = message.at("code").get<std::string>();
            publicState.status = selfId == hostId ? "Hosting room" : "Connecting voice...";
        }
        startAudio();
        // Guests offer; the host answers each guest's first signal.
        if (selfId != hostId)
            createPeer(hostId, true);
        return;
    }

    if (type == "roster") {
        const uint32_t host = readMemberId(message.at("host"));
        // A roster naming a different host ends the session instead of being applied.
        if (host == hostId)
            applyRoster(message.at("members"));
        else
            endSession("The host left the room");
        return;
    }

    if (type == "signal") {
        // Signals that arrive before a welcome are dropped.
        if (selfId != 0)
            handleSignal(message);
        return;
    }

    if (type == "talk") {
        const uint32_t id = readMemberId(message.at("id"));
        std::lock_guard lock(stateMutex);
        // active is read only when some entry matches, and then reused for every entry with that
        // id.
        std::optional<bool> active;
        for (RosterEntry& entry : publicState.roster) {
            if (entry.id != id)
                continue;
            if (!active)
                active = message.value("active", false);
            entry.talking = *active;
        }
        return;
    }

    if (type == "chat") {
        const std::string chat = text(message, "text", "");
        // A missing name shows as Peer.
        addLine(text(message, "name", "Peer") + ": " + chat);
        return;
    }

    if (type == "closed") {
        endSession(text(message, "message", "Room closed"));
        return;
    }

    if (type == "error") {
        const std::string reason = text(message, "message", "Server rejected the request");
        addLine("Server: " + reason);
        logConnection("Server request error: " + reason);
        // After a welcome, only an error marked fatal goes further; before a welcome, every error
        // does.
        if (selfId != 0 && !message.value("fatal", false))
            return;
        // The two reasons are matched as exact strings. Only after some earlier welcome do they go
        // to transportLost instead of endSession.
        if (welcomedOnce && (reason == kHostOnlineAlready || reason == kHostOffline))
            transportLost(reason);
        else
            endSession(reason);
    }
}

void Engine::applyRoster(const nlohmann::json& members)
{
    // A member without an id or a name also throws, before anything is published, because the
    // whole list is built first.
    if (!members.is_array() || members.size() > kMaxRosterSize)
        throw std::runtime_error("Invalid room roster");
    std::vector<RosterEntry> roster;
    roster.reserve(members.size());
    for (const auto& member : members) {
        RosterEntry entry;
        entry.id = readMemberId(member.at("id"));
        entry.name = member.at("name").get<std::string>();
        entry.talking = member.value("talking", false);
        roster.push_back(std::move(entry));
    }
    {
        std::lock_guard lock(stateMutex);
        publicState.roster = roster;
    }

    auto listed = [&roster](uint32_t id) {
        return std::any_of(roster.begin(), roster.end(), [id](const RosterEntry& e) { return e.id == id; });
    };
    std::vector<uint32_t> departed;
    // Ids are collected first because closePeer erases from peers, which would invalidate this
    // loop's iterator.
    for (const auto& [id, peer] : peers)
        if (!listed(id))
            departed.push_back(id);
    for (const uint32_t id : departed)
        closePeer(id);
    releaseDepartedPlayback(roster);
}

void Engine::closePeer(uint32_t id)
{
    const auto it = peers.find(id);
    if (it == peers.end())
        return;
    // Moved out and erased before closing, so the peer is already gone from peers when close runs.
    // Its callbacks are cleared before each close.
    Peer peer = std::move(it->second);
    peers.erase(it);
    if (peer.channel) {
        peer.channel->resetCallbacks();
        peer.channel->close();
    }
    if (peer.connection) {
        peer.connection->resetCallbacks();
        peer.connection->close();
    }
}

bool Engine::isMember(uint32_t id)
{
    std::lock_guard lock(stateMutex);
    return std::any_of(publicState.roster.begin(), publicState.roster.end(),
                       [id](const RosterEntry& entry) { return entry.id == id; });
}

} // namespace tn
