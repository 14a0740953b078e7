// Control messages of the data channel establishment protocol, as a peer sends them on an SCTP
// stream: parsed, and an OPEN written again is the same message, but for the parameter a reliable
// channel does not use.

#include "net/rtc/dcep.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using tn::net::detail::DcepType;

// Prints what broke to stderr and aborts, which libFuzzer records as a crash for this input.
void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

} // namespace

// Only inputs the parser accepts are checked; a rejected input returns 0 at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto message = tn::net::detail::parseDcep(data, size);
    if (!message)
        return 0;
    require(size > 0, "a message out of nothing");
    if (message->type == DcepType::Ack) {
        // An ACK is judged by its first byte alone; nothing after it is checked.
        require(data[0] == 0x02, "an ACK that does not say so");
        return 0;
    }
    // An OPEN needs its type byte and the 12-byte fixed header that comes before the label and
    // protocol.
    require(data[0] == 0x03 && size >= 12, "an OPEN that does not say so");
    const auto& open = message->open;
    // Bytes may follow the label and protocol, so the total may be below size but never above it.
    require(12 + open.label.size() + open.protocol.size() <= size, "label or protocol past the message's end");
    require(!(open.reliability.maxRetransmits && open.reliability.maxPacketLifeTime), "two partial reliabilities");

    const auto written = tn::net::detail::encodeDcepOpen(open);
    std::vector<std::uint8_t> expected(data, data + written.size());
    // When the channel type's low seven bits are zero (a reliable channel, ordered or not), the
    // encoder writes zeros for the 4-byte parameter at offsets 4 to 7, whatever the input held
    // there.
    if ((data[1] & 0x7f) == 0x00)
        expected[4] = expected[5] = expected[6] = expected[7] = 0;
    require(written.size() <= size && written == expected, "an OPEN written again differs");

    // Reading the written bytes again must give back every field that the first parse took.
    const auto again = tn::net::detail::parseDcep(written.data(), written.size());
    require(again && again->type == DcepType::Open, "a written OPEN does not read back");
    const auto& back = again->open;
    require(back.label == open.label && back.protocol == open.protocol && back.priority == open.priority,
            "label, protocol or priority changed");
    require(back.reliability.unordered == open.reliability.unordered
                && back.reliability.maxRetransmits == open.reliability.maxRetransmits
                && back.reliability.maxPacketLifeTime == open.reliability.maxPacketLifeTime,
            "reliability changed");
    return 0;
}
