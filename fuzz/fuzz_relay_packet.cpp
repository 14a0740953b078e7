// The relay's packet handling on a host linked to guests 2 and 3 (both keys
// in) or on guest 2, with no socket: relayed frames that get past the tag go
// on to the voice-frame tests and the host's forwarding.
//
// Input: byte 0 bit 0: seen from guest 2 instead of the host; bit 1: the rest
// is a frame that the test seals for sender 2 (or, at the guest, the host) with
// the right key, else the rest is the packet as the server would pass it.

#include "engine.h"

#include <mbedtls/gcm.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint32_t kHost = 1;
constexpr uint32_t kGuest = 2;
constexpr uint32_t kOther = 3;

std::shared_ptr<tn::Engine> host, guest, other;

void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

std::shared_ptr<tn::Engine> member(uint32_t self)
{
    auto engine = tn::Engine::create();
    engine->renewRelayKeys();
    engine->selfId = self;
    engine->hostId = kHost;
    engine->relayAvailable = true;
    engine->relayOnly = true;
    engine->publicState.roster = {{kHost, "A", false}, {kGuest, "B", false}, {kOther, "C", false}};
    return engine;
}

void link(tn::Engine& a, tn::Engine& b)
{
    a.takeRelayKey(a.peers[b.selfId], nlohmann::json(b.relayPublicKey));
    b.takeRelayKey(b.peers[a.selfId], nlohmann::json(a.relayPublicKey));
}

tn::net::binary seal(const std::array<unsigned char, 32>& key, uint32_t sender, tn::net::binary frame)
{
    frame.resize(tn::VoiceFrame::kSize);
    tn::net::binary packet(tn::Engine::kRelayPacketSize);
    for (size_t i = 0; i < 4; ++i)
        packet[i] = std::byte(static_cast<uint8_t>(sender >> (8 * i)));
    auto* out = reinterpret_cast<unsigned char*>(packet.data());
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    require(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 256) == 0, "test key set-up");
    require(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, frame.size(), out + 4, 12, nullptr, 0,
                                      reinterpret_cast<const unsigned char*>(frame.data()), out + 16, 16, out + 984)
                == 0,
            "test seal");
    mbedtls_gcm_free(&gcm);
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host = member(kHost);
    guest = member(kGuest);
    other = member(kOther);
    link(*host, *guest);
    link(*host, *other);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool atGuest = (data[0] & 1) != 0;
    const bool sealed = (data[0] & 2) != 0;
    tn::Engine& engine = atGuest ? *guest : *host;
    const uint32_t sender = atGuest ? kHost : kGuest;
    engine.lastSequence.clear();
    engine.publicState = {};
    engine.publicState.roster = {{kHost, "A", false}, {kGuest, "B", false}, {kOther, "C", false}};

    tn::net::binary rest(size - 1);
    for (size_t i = 1; i < size; ++i)
        rest[i - 1] = std::byte(data[i]);
    const tn::net::binary packet = sealed ? seal(engine.peers.at(sender).sharedKey, sender, rest) : rest;
    engine.handleRelayPacket(packet);

    const tn::ClientStatus& s = engine.publicState;
    if (sealed)
        require(s.relayPacketsReceived == 1, "a packet sealed with the right key was dropped");
    else
        require(s.relayPacketsReceived == 0, "a packet not sealed with the key was taken");
    require(s.voicePacketsReceived <= s.relayPacketsReceived, "voice counted without a packet");
    require(s.relayPacketsSent == 0 && s.voicePacketsSent == 0, "sent without a socket");
    require(engine.lastSequence.size() <= 1, "one packet, one origin");
    return 0;
}
