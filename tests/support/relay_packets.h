/*
 * Seals and opens relay packets independently of the engine: sealRelay writes the id and a nonce,
 * then encrypts the frame into the packet; openRelay checks the length and the tag; base64
 * converts keys to text and unbase64 converts them back.
 */
#pragma once

// Relay packets sealed and opened by the test itself with Mbed TLS, so the
// engine's packets are checked against a reading of the layout of their own:
// member id, 12-byte nonce, 968 bytes of AES-256-GCM ciphertext, 16-byte tag.

#include "engine.h"

#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tn::test {

using RelayKey = std::array<unsigned char, 32>;

inline unsigned char* raw(net::binary& b, size_t at = 0) { return reinterpret_cast<unsigned char*>(b.data() + at); }

inline net::binary sealRelay(const RelayKey& key, uint32_t member, const net::binary& frame, uint32_t nonceSeed)
{
    net::binary packet(Engine::kRelayPacketSize);
    // Member id in bytes 0 to 3, little-endian: 0x0A0B0C0D is written 0D 0C 0B 0A.
    for (size_t i = 0; i < 4; ++i)
        packet[i] = std::byte(static_cast<uint8_t>(member >> (8 * i)));
    // Nonce byte i is byte i%4 of the seed XOR i: seed 0x01020304 gives byte 0 = 0x04 and byte 5 =
    // 0x03^5 = 0x06.
    for (size_t i = 0; i < 12; ++i)
        packet[4 + i] = std::byte(static_cast<uint8_t>(nonceSeed >> (8 * (i % 4))) ^ static_cast<uint8_t>(i));
    net::binary plain = frame;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 256);
    // No associated data; the ciphertext starts at 16 and the tag at 984, with 968 bytes between
    // them.
    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), raw(packet, 4), 12, nullptr, 0, raw(plain),
                              raw(packet, 16), 16, raw(packet, 984));
    mbedtls_gcm_free(&gcm);
    return packet;
}

inline std::optional<net::binary> openRelay(const RelayKey& key, net::binary packet)
{
    // A packet of the wrong length and a failed tag check both give nullopt.
    if (packet.size() != Engine::kRelayPacketSize)
        return std::nullopt;
    net::binary frame(VoiceFrame::kSize);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 256);
    const int result = mbedtls_gcm_auth_decrypt(&gcm, frame.size(), raw(packet, 4), 12, nullptr, 0, raw(packet, 984),
                                                16, raw(packet, 16), raw(frame));
    mbedtls_gcm_free(&gcm);
    if (result != 0)
        return std::nullopt;
    return frame;
}

inline std::string base64(std::span<const unsigned char> bytes)
{
    // Sized for short inputs such as a 32-byte key, whose text is 44 characters.
    std::array<unsigned char, 64> text{};
    size_t length = 0;
    mbedtls_base64_encode(text.data(), text.size(), &length, bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char*>(text.data()), length);
}

inline std::vector<unsigned char> unbase64(const std::string& text)
{
    // Decoding never yields more bytes than the text has characters; malformed text gives an empty
    // vector.
    std::vector<unsigned char> bytes(text.size());
    size_t length = 0;
    if (mbedtls_base64_decode(bytes.data(), bytes.size(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size())
        != 0)
        return {};
    bytes.resize(length);
    return bytes;
}

} // namespace tn::test
