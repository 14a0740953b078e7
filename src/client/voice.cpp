/*
 * Builds, sends, forwards and accepts fixed-size voice frames: an origin id and a sequence number,
 * each 32-bit little-endian, followed by kSamples 16-bit little-endian samples. Own frames go to
 * every peer. sendFrameTo prefers an open data channel and uses the room server relay only when it
 * is ready and either relayOnly is set or the direct link's grace period has passed, dropping
 * frames on backlog. handleVoiceFrame keeps the star shape, drops stale or repeated sequence
 * numbers per origin, forwards on the host and plays the rest.
 */
#include "engine.h"

namespace tn {

namespace {

// Little-endian on the wire whatever the host's byte order.
void writeLe32(net::binary& out, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = std::byte(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t readLe32(const net::binary& in, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(std::to_integer<uint8_t>(in[at + i])) << (8 * i);
    return value;
}

} // namespace

net::binary VoiceFrame::make(uint32_t origin, uint32_t sequence, std::span<const int16_t, kSamples> samples)
{
    net::binary frame(kSize);
    writeLe32(frame, 0, origin);
    writeLe32(frame, 4, sequence);
    for (size_t i = 0; i < kSamples; ++i) {
        // The cast keeps the two's-complement bits, so -2 becomes 0xFFFE and is written as the
        // bytes FE then FF.
        const auto sample = static_cast<uint16_t>(samples[i]);
        frame[kSamplesOffset + 2 * i] = std::byte(static_cast<uint8_t>(sample));
        frame[kSamplesOffset + 2 * i + 1] = std::byte(static_cast<uint8_t>(sample >> 8));
    }
    return frame;
}

uint32_t VoiceFrame::origin(const net::binary& frame) { return readLe32(frame, 0); }

uint32_t VoiceFrame::sequence(const net::binary& frame) { return readLe32(frame, 4); }

void Engine::sendOwnFrame(std::span<const int16_t, VoiceFrame::kSamples> samples)
{
    // Numbered even when nobody listens, so a talker's numbers have no gaps.
    const net::binary frame = VoiceFrame::make(selfId, nextSequence++, samples);
    for (auto& [id, peer] : peers)
        if (id != 0)
            sendFrameTo(id, peer, frame);
}

void Engine::sendFrameTo(uint32_t id, Peer& peer, const net::binary& frame)
{
    if (peer.channel && peer.channel->isOpen()) {
        // A congested link drops voice rather than delaying it; the relay would not be faster.
        if (peer.channel->bufferedAmount() > kMaxChannelBacklog)
            return;
        peer.channel->send(frame);
        std::lock_guard lock(stateMutex);
        ++publicState.voicePacketsSent;
        return;
    }
    if (!relayAvailable || !peer.relayReady)
        return;
    // Within kDirectLinkGrace of the peer's creation the relay is held back unless relayOnly is
    // set, giving the direct link time to open.
    if (!relayOnly && std::chrono::steady_clock::now() - peer.createdAt < kDirectLinkGrace)
        return;
    if (!socket || !socket->isOpen() || socket->bufferedAmount() > kMaxSocketBacklog)
        return;
    if (sendRelayFrame(id, peer, frame)) {
        std::lock_guard lock(stateMutex);
        ++publicState.voicePacketsSent;
    }
}

void Engine::handleVoiceFrame(uint32_t linkId, const net::binary& frame)
{
    if (frame.size() != VoiceFrame::kSize || peers.count(linkId) == 0)
        return;
    const uint32_t origin = VoiceFrame::origin(frame);
    if (origin == selfId || !isMember(origin))
        return;
    // The star: a guest speaks only for itself, and a guest hears only the host.
    if (selfId == hostId ? origin != linkId : linkId != hostId)
        return;

    const uint32_t sequence = VoiceFrame::sequence(frame);
    const auto last = lastSequence.find(origin);
    // The difference is read as signed, so numbers that wrap still move forward: last 0xFFFFFFFF
    // and new 0 give 1, which is kept; a repeat gives 0 and is dropped.
    if (last != lastSequence.end() && static_cast<int32_t>(sequence - last->second) <= 0)
        return;
    lastSequence[origin] = sequence;
    {
        std::lock_guard lock(stateMutex);
        ++publicState.voicePacketsReceived;
    }

    if (selfId == hostId)
        for (auto& [id, peer] : peers)
            if (id != linkId)
                sendFrameTo(id, peer, frame);
    playVoiceFrame(origin, frame);
}

} // namespace tn
