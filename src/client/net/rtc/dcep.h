#pragma once

// The data channel establishment protocol (RFC 8832): the OPEN and ACK messages that announce an
// in-band channel on its SCTP stream, and the payload protocol identifiers of channel messages.

#include "net/rtc/rtc.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tn::net::detail {

enum Ppid : uint32_t {
    kPpidControl = 50,
    kPpidString = 51,
    kPpidBinary = 53,
    kPpidStringEmpty = 56,
    kPpidBinaryEmpty = 57,
};

struct DcepOpen {
    Reliability reliability;
    uint16_t priority = 0;
    std::string label;
    std::string protocol;
};

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> encodeDcepAck();

// What a control message says, or nothing for one that cannot be used: too short, of an unknown
// type or channel type, or with a label or protocol longer than the message.
enum class DcepType { Open, Ack };
struct DcepMessage {
    DcepType type;
    DcepOpen open; // for Open
};
std::optional<DcepMessage> parseDcep(const uint8_t* data, size_t size);

} // namespace tn::net::detail
