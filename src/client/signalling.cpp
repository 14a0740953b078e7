/*
 * Carries WebRTC link setup over the room server as "signal" messages. sendDescription and
 * sendCandidate wrap local data for one known peer, and handleSignal applies a member's
 * description or candidate to that member's peer, creating the peer on first contact. Candidates
 * that arrive before the remote description are queued per peer, up to kMaxPendingCandidates, and
 * flushed once the description is set.
 */
#include "engine.h"
#include "server_json.h"

#include <nlohmann/json.hpp>

namespace tn {

void Engine::sendDescription(uint32_t id, const net::Description& description)
{
    if (peers.count(id) == 0)
        return;
    sendJson({{"type", "signal"},
              {"to", id},
              {"description", {{"type", description.typeString()}, {"sdp", description.generateSdp()}}}});
}

void Engine::sendCandidate(uint32_t id, const net::Candidate& candidate)
{
    if (peers.count(id) == 0)
        return;
    const std::string mid = candidate.mid();
    // An empty mid is sent as "0", the same default handleSignal uses when a received candidate
    // has no mid.
    sendJson({{"type", "signal"},
              {"to", id},
              {"candidate", {{"candidate", candidate.candidate()}, {"mid", mid.empty() ? "0" : mid}}}});
}

void Engine::handleSignal(const nlohmann::json& message)
{
    // Until selfId is set there is no roster position to check a sender against, so every signal
    // is dropped.
    if (selfId == 0)
        return;
    const uint32_t from = readMemberId(message.at("from"));
    if (from == selfId || !isMember(from))
        return;
    // Guests only ever link to the host.
    if (selfId != hostId && from != hostId)
        return;

    if (peers.count(from) == 0)
        createPeer(from, false);
    const auto it = peers.find(from);
    if (it == peers.end())
        return; // the table is full
    Peer& peer = it->second;

    if (relayAvailable)
        if (const auto key = message.find("relayKey"); key != message.end())
            takeRelayKey(peer, *key);
    // A peer without a connection may still take a relay key above, but has nothing to apply
    // descriptions or candidates to.
    if (!peer.connection)
        return;

    if (const auto description = message.find("description"); description != message.end()) {
        const std::string type = description->at("type").get<std::string>();
        const std::string sdp = description->at("sdp").get<std::string>();
        peer.connection->setRemoteDescription(net::Description(sdp, type));
        peer.remoteDescriptionSet = true;
        // A refused candidate leaves the rest queued; later ones go straight through.
        for (const net::Candidate& candidate : peer.pendingCandidates)
            peer.connection->addRemoteCandidate(candidate);
        peer.pendingCandidates.clear();
        return;
    }

    if (const auto candidate = message.find("candidate"); candidate != message.end()) {
        const std::string text = candidate->at("candidate").get<std::string>();
        // An empty candidate text is dropped rather than passed to the connection.
        if (text.empty())
            return;
        net::Candidate remote(text, candidate->value("mid", std::string("0")));
        if (peer.remoteDescriptionSet)
            peer.connection->addRemoteCandidate(std::move(remote));
        else if (peer.pendingCandidates.size() < kMaxPendingCandidates)
            peer.pendingCandidates.push_back(std::move(remote));
    }
}

} // namespace tn
