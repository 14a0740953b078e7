/*
 * Sets up and wires the link to one room member. createPeer records the member, sends our relay
 * key first when a relay exists, and, unless relay-only, makes a peer connection. Every library
 * callback on that connection or its channel holds only a weak pointer to the engine and hands its
 * work to postFor, tagged with the generation current when the link was made. The offerer creates
 * the voice channel itself, while the other side receives it through onDataChannel. Both paths end
 * in attach, which adopts at most one channel per member and turns its open, close and message
 * events into engine tasks.
 */
#include "audio_trace.h"
#include "engine.h"

#include <nlohmann/json.hpp>

namespace tn {

namespace {

constexpr const char* kVoiceLabel = "voice";

} // namespace

void Engine::createPeer(uint32_t id, bool offerer)
{
    // A member already linked, or one arriving when kMaxPeers is reached, gets no peer and no
    // relay key; nothing reports it.
    if (peers.count(id) != 0 || peers.size() >= kMaxPeers)
        return;
    // operator[] creates the entry here, so the member stays in peers even when no connection is
    // made below.
    Peer& peer = peers[id];
    peer.createdAt = std::chrono::steady_clock::now();

    // Before the connection exists, so the key is always the first signal the member gets from us.
    if (relayAvailable)
        sendJson({{"type", "signal"}, {"to", id}, {"relayKey", relayPublicKey}});
    // A relay-only member keeps an entry with a timestamp and gets a relay key, but has no
    // connection and none of the callbacks below.
    if (relayOnly)
        return;

    peer.connection = std::make_shared<net::PeerConnection>(net::Configuration(peerConfiguration));

    // A weak pointer keeps the connection's callbacks from holding the engine alive; once it is
    // gone, weak.lock() fails and the event is dropped.
    const std::weak_ptr<Engine> weak = weak_from_this();
    // Captured by value, so every task posted for this link carries the generation of its creation
    // rather than the one current when the event fires.
    const uint64_t linkGeneration = generation;
    net::PeerConnection& connection = *peer.connection;
    connection.onLocalDescription([weak, id, linkGeneration](net::Description description) {
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration, [engine, id, description = std::move(description)] {
                engine->sendDescription(id, description);
            });
    });
    connection.onLocalCandidate([weak, id, linkGeneration](net::Candidate candidate) {
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration,
                            [engine, id, candidate = std::move(candidate)] { engine->sendCandidate(id, candidate); });
    });
    connection.onDataChannel([weak, id, linkGeneration](std::shared_ptr<net::DataChannel> channel) {
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration,
                            [engine, id, channel = std::move(channel)] { engine->attach(id, channel); });
    });
    // Only Failed is acted on; every other state change is ignored.
    connection.onStateChange([weak, id, linkGeneration](net::PeerConnection::State state) {
        if (state != net::PeerConnection::State::Failed)
            return;
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration, [engine, id] { engine->connectionFailed(id); });
    });

    // Only one side creates the channel, so each pair gets one voice channel instead of two
    // crossing ones.
    if (offerer) {
        net::DataChannelInit init;
        init.reliability.unordered = true;
        init.reliability.maxRetransmits = 0; // a late frame is worth nothing
        attach(id, connection.createDataChannel(kVoiceLabel, init));
    }
}

void Engine::attach(uint32_t id, const std::shared_ptr<net::DataChannel>& channel)
{
    const auto it = peers.find(id);
    // One adopted channel per member; anything else offered is refused.
    if (it == peers.end() || channel->label() != kVoiceLabel || it->second.channel) {
        channel->close();
        return;
    }
    it->second.channel = channel;

    const std::weak_ptr<Engine> weak = weak_from_this();
    const uint64_t linkGeneration = generation;
    channel->onOpen([weak, linkGeneration] {
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration, [engine] { engine->channelOpened(); });
    });
    channel->onClosed([weak, id, linkGeneration] {
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration, [engine, id] { engine->channelClosed(id); });
    });
    // Text messages and binary ones of any length other than VoiceFrame::kSize are dropped on the
    // library thread before the engine is locked.
    channel->onMessage([weak, id, linkGeneration](net::message_variant message) {
        // Sorted out here, so a flood of junk costs no task.
        auto* bytes = std::get_if<net::binary>(&message);
        if (!bytes || bytes->size() != VoiceFrame::kSize)
            return;
        // Trace output appears only when AudioTrace::get() returns one; the frame's origin and
        // sequence are read from the raw bytes.
        if (AudioTrace* trace = AudioTrace::get())
            trace->line("net %u %u", VoiceFrame::origin(*bytes), VoiceFrame::sequence(*bytes));
        if (auto engine = weak.lock())
            engine->postFor(linkGeneration,
                            [engine, id, frame = std::move(*bytes)] { engine->handleVoiceFrame(id, frame); });
    });
}

void Engine::channelOpened()
{
    // Which channel opened is not known here; on the host any guest's opening says the same.
    const char* status = selfId == hostId ? "Hosting room" : "Voice connected";
    std::lock_guard lock(stateMutex);
    publicState.status = status;
}

void Engine::channelClosed(uint32_t id) { addLine("Voice link closed: " + std::to_string(id)); }

void Engine::connectionFailed(uint32_t id)
{
    // The hint depends on relayAvailable: with a relay the line points to it, without one it
    // points at the TURN settings.
    addLine("Direct voice unavailable for " + std::to_string(id)
            + (relayAvailable ? "; secure relay available." : ". Check TURN server settings."));
}

} // namespace tn
