/*
 * Builds and reads the two DCEP control messages. encodeDcepOpen writes a 12-byte big-endian
 * header (message type, channel type, priority, reliability parameter, label length, protocol
 * length), then the label and protocol bytes. encodeDcepAck is the single type byte. parseDcep
 * reverses the OPEN layout and rejects what it cannot frame.
 */
#include "net/rtc/dcep.h"

namespace tn::net::detail {
namespace {

constexpr uint8_t kMessageAck = 0x02;
constexpr uint8_t kMessageOpen = 0x03;
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kPartialRexmit = 0x01;
constexpr uint8_t kPartialTimed = 0x02;
constexpr size_t kOpenHeader = 12;

// Big-endian, high byte first: 0x1234 is written as 0x12 then 0x34.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

} // namespace

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open)
{
    const Reliability& r = open.reliability;
    uint8_t type = kReliable;
    uint32_t parameter = 0;
    // A retransmit limit wins over a lifetime when both are set. For example, maxRetransmits 3
    // with unordered gives channel type 0x81 and parameter 3.
    if (r.maxRetransmits) {
        type = kPartialRexmit;
        parameter = *r.maxRetransmits;
    } else if (r.maxPacketLifeTime) {
        type = kPartialTimed;
        parameter = static_cast<uint32_t>(r.maxPacketLifeTime->count());
    }
    if (r.unordered)
        type |= kUnorderedBit;
    std::vector<uint8_t> out;
    out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
    out.push_back(kMessageOpen);
    out.push_back(type);
    // With label "chat" and an empty protocol, the message is 12 + 4 = 16 bytes.
    put16(out, open.priority);
    put32(out, parameter);
    put16(out, static_cast<uint16_t>(open.label.size()));
    put16(out, static_cast<uint16_t>(open.protocol.size()));
    out.insert(out.end(), open.label.begin(), open.label.end());
    out.insert(out.end(), open.protocol.begin(), open.protocol.end());
    return out;
}

std::vector<uint8_t> encodeDcepAck() { return {kMessageAck}; }

std::optional<DcepMessage> parseDcep(const uint8_t* data, size_t size)
{
    if (size == 0)
        return std::nullopt;
    // An ACK is recognised by its first byte alone, whatever follows it.
    if (data[0] == kMessageAck)
        return DcepMessage{DcepType::Ack, {}};
    if (data[0] != kMessageOpen || size < kOpenHeader)
        return std::nullopt;
    DcepMessage m{DcepType::Open, {}};
    const uint8_t type = data[1];
    const uint32_t parameter = get32(data + 4);
    // The unordered bit is masked off, so each reliability type matches ordered or not; any other
    // type rejects the message.
    switch (type & ~kUnorderedBit) {
    case kReliable:
        break;
    case kPartialRexmit:
        m.open.reliability.maxRetransmits = parameter;
        break;
    case kPartialTimed:
        m.open.reliability.maxPacketLifeTime = std::chrono::milliseconds(parameter);
        break;
    default:
        return std::nullopt;
    }
    m.open.reliability.unordered = (type & kUnorderedBit) != 0;
    m.open.priority = get16(data + 2);
    const size_t labelSize = get16(data + 8), protocolSize = get16(data + 10);
    // Each length is at most 65535, so the sum cannot overflow; both strings must lie inside the
    // received bytes.
    if (kOpenHeader + labelSize + protocolSize > size)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(data + kOpenHeader);
    m.open.label.assign(text, labelSize);
    m.open.protocol.assign(text + labelSize, protocolSize);
    return m;
}

} // namespace tn::net::detail
