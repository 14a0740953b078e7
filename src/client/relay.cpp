/*
 * Carries voice frames end to end through the server socket when the relay is used. takeRelayKey
 * derives a per-member AES-256 key by X25519 agreement with the member's announced base64 point,
 * after which that key never changes. sendRelayFrame seals one frame into a packet of member id,
 * random nonce, ciphertext and GCM tag. handleRelayPacket checks the size, sender and membership,
 * opens the packet with the same key and passes the frame to handleVoiceFrame.
 */
#include "engine.h"

#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/gcm.h>
#include <nlohmann/json.hpp>

namespace tn {

namespace {

// Base64 of 32 bytes: 11 groups of up to 3 input bytes, each written as 4 characters, gives 44.
constexpr size_t kRelayKeyText = 44;
constexpr size_t kRelayKeyBytes = 32;
constexpr size_t kNonceOffset = 4;
constexpr size_t kNonceSize = 12;
// The packet is a 4-byte id, a 12-byte nonce at offset 4, the ciphertext at offset 16 and the
// 16-byte tag after it. The assert ties that total to Engine::kRelayPacketSize.
constexpr size_t kCipherOffset = kNonceOffset + kNonceSize;
constexpr size_t kTagOffset = kCipherOffset + VoiceFrame::kSize;
constexpr size_t kTagSize = 16;
static_assert(kTagOffset + kTagSize == Engine::kRelayPacketSize);

constexpr const char* kRelayStatus = "Voice connected (secure relay)";

// mbedtls takes unsigned char pointers, so these reinterpret the std::byte storage of a binary,
// starting at offset at.
unsigned char* bytesOf(net::binary& data, size_t at = 0) { return reinterpret_cast<unsigned char*>(data.data() + at); }

const unsigned char* bytesOf(const net::binary& data, size_t at = 0)
{
    return reinterpret_cast<const unsigned char*>(data.data() + at);
}

// The X25519 agreement with the member's announced point, straight into `key`.
bool agree(mbedtls_ecp_group& group, const mbedtls_mpi& own, mbedtls_ctr_drbg_context& drbg,
           const std::array<unsigned char, kRelayKeyBytes>& remote, std::array<unsigned char, 32>& key)
{
    mbedtls_ecp_point point;
    mbedtls_mpi secret;
    // The shared secret is written little-endian into key, the byte order X25519 uses. drbg
    // supplies the random input that mbedtls_ecdh_compute_shared takes.
    mbedtls_ecp_point_init(&point);
    mbedtls_mpi_init(&secret);
    // The point import clears the top bit of the last byte itself. A low-order
    // point gives a secret of 0, which would make every member's key the same.
    const bool agreed = mbedtls_ecp_point_read_binary(&group, &point, remote.data(), remote.size()) == 0
        && mbedtls_ecdh_compute_shared(&group, &secret, &point, &own, mbedtls_ctr_drbg_random, &drbg) == 0
        && mbedtls_mpi_cmp_int(&secret, 0) != 0 && mbedtls_mpi_write_binary_le(&secret, key.data(), key.size()) == 0;
    // Both are freed whichever step failed; the short-circuit leaves the later steps unrun.
    mbedtls_mpi_free(&secret);
    mbedtls_ecp_point_free(&point);
    return agreed;
}

} // namespace

void Engine::takeRelayKey(Peer& peer, const nlohmann::json& key)
{
    const std::string text = key.get<std::string>();
    // Once a key is fixed, a repeat of the same text is ignored and a different one only logs. The
    // first key stays.
    if (peer.relayReady) {
        // Whoever could swap a member's key could read that member's voice.
        if (text != peer.remoteRelayKey)
            addLine("Rejected changed voice relay key");
        return;
    }
    // A wrongly sized or undecodable key is dropped silently and leaves relayReady false, so a
    // later announcement can still set it.
    if (text.size() != kRelayKeyText)
        return;
    std::array<unsigned char, kRelayKeyBytes> raw{};
    size_t length = 0;
    if (mbedtls_base64_decode(raw.data(), raw.size(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size())
            != 0
        || length != kRelayKeyBytes)
        return;
    std::array<unsigned char, 32> shared{};
    if (!agree(keyGroup, privateKey, drbg, raw, shared))
        return;
    // Key, flag and text are set only after the agreement succeeds.
    peer.sharedKey = shared;
    peer.relayReady = true;
    peer.remoteRelayKey = text;
}

bool Engine::sendRelayFrame(uint32_t id, const Peer& peer, const net::binary& frame)
{
    // Frames are dropped, not queued, while the socket is missing, not open, or holding more than
    // kMaxSocketBacklog unwritten bytes.
    if (!socket || !socket->isOpen() || socket->bufferedAmount() > kMaxSocketBacklog)
        return false;
    if (frame.size() != VoiceFrame::kSize)
        return false;

    net::binary packet(kRelayPacketSize);
    // The id goes out least significant byte first: 0x01020304 becomes 04 03 02 01.
    for (size_t i = 0; i < 4; ++i)
        packet[i] = std::byte(static_cast<uint8_t>(id >> (8 * i)));
    // A fresh random nonce is drawn for each packet, while the same GCM key is used for every
    // frame to this peer.
    if (mbedtls_ctr_drbg_random(&drbg, bytesOf(packet, kNonceOffset), kNonceSize) != 0)
        return false;

    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // 256 is the key length in bits, the whole 32-byte shared key.
    const bool sealed = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, peer.sharedKey.data(), 256) == 0
        && mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, VoiceFrame::kSize, bytesOf(packet, kNonceOffset),
                                     kNonceSize, nullptr, 0, bytesOf(frame), bytesOf(packet, kCipherOffset), kTagSize,
                                     bytesOf(packet, kTagOffset))
            == 0;
    mbedtls_gcm_free(&gcm);
    // A failed seal sends nothing and counts nothing.
    if (!sealed)
        return false;

    socket->send(packet);
    {
        std::lock_guard lock(stateMutex);
        ++publicState.relayPacketsSent;
    }
    std::lock_guard lock(stateMutex);
    publicState.status = kRelayStatus;
    return true;
}

void Engine::handleRelayPacket(const net::binary& packet)
{
    if (!relayAvailable || packet.size() != kRelayPacketSize)
        return;
    uint32_t sender = 0;
    // Decoded least significant byte first, mirroring sendRelayFrame.
    for (size_t i = 0; i < 4; ++i)
        sender |= static_cast<uint32_t>(std::to_integer<uint8_t>(packet[i])) << (8 * i);
    const auto it = peers.find(sender);
    // Needs a peer entry with a fixed key, and a sender still listed in the roster.
    if (it == peers.end() || !it->second.relayReady || !isMember(sender))
        return;
    // Guests hear relayed voice only from the host, as on the direct links.
    if (selfId != hostId && sender != hostId)
        return;

    net::binary frame(VoiceFrame::kSize);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    const bool opened = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, it->second.sharedKey.data(), 256) == 0
        && mbedtls_gcm_auth_decrypt(&gcm, VoiceFrame::kSize, bytesOf(packet, kNonceOffset), kNonceSize, nullptr, 0,
                                    bytesOf(packet, kTagOffset), kTagSize, bytesOf(packet, kCipherOffset),
                                    bytesOf(frame))
            == 0;
    mbedtls_gcm_free(&gcm);
    // A wrong tag or a corrupted packet fails auth_decrypt and is dropped without being counted.
    if (!opened)
        return;

    {
        std::lock_guard lock(stateMutex);
        ++publicState.relayPacketsReceived;
    }
    {
        std::lock_guard lock(stateMutex);
        publicState.status = kRelayStatus;
    }
    handleVoiceFrame(sender, frame);
}

} // namespace tn
