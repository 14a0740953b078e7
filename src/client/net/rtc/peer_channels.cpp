// Channels on their SCTP streams: ids by DTLS role, the OPEN/ACK of in-band channels, messages by
// payload identifier, and closing by stream reset. All on the loop thread.

#include "net/rtc/loop.h"
#include "net/rtc/peer.h"

#include <algorithm>
#include <set>

namespace tn::net::detail {
namespace {

// How long to wait before retrying after usrsctp refuses a reset while another is in flight.
constexpr auto kResetRetry = std::chrono::milliseconds(20);

// DCEP OPEN and ACK messages go ordered and reliable.
const Reliability kControl{}; // ordered and reliable

// Called only for the four data ppids that sctpMessage accepts. The empty-message ppids ignore
// their payload, and kPpidBinary falls through to the default case.
message_variant toMessage(uint32_t ppid, std::vector<uint8_t>& data)
{
    switch (ppid) {
    case kPpidString:
        return std::string(data.begin(), data.end());
    case kPpidStringEmpty:
        return std::string();
    case kPpidBinaryEmpty:
        return binary();
    default: {
        binary out(data.size());
        std::transform(data.begin(), data.end(), out.begin(), [](uint8_t b) { return std::byte(b); });
        return out;
    }
    }
}

} // namespace

std::shared_ptr<ChannelCore> PeerCore::channelOn(uint16_t stream)
{
    std::lock_guard lock(channelsMutex);
    // Linear scan; the first channel on the stream wins.
    for (auto& c : channels)
        if (c->stream == stream)
            return c;
    return nullptr;
}

// The DTLS client takes even ids, the server odd ones (RFC 8832).
void PeerCore::assignStreams()
{
    std::lock_guard lock(channelsMutex);
    // Streams still waiting for a reset in `resetting` count as used, so an unfinished stream is
    // not handed out again.
    std::set<int> used;
    for (auto& c : channels)
        if (c->stream >= 0)
            used.insert(c->stream);
    for (const auto& entry : resetting)
        used.insert(entry.first);
    // For example, a client with streams 0 and 2 in use and 4 still resetting gives the next
    // channel stream 6.
    int next = role == Dtls::Role::Client ? 0 : 1;
    for (auto& c : channels) {
        if (c->stream >= 0 || c->noStream)
            continue;
        while (used.count(next))
            next += 2;
        // `next` only grows, so every channel after the first one to overflow is also marked
        // noStream.
        if (next >= kSctpStreams) {
            c->noStream = true; // no stream left: the channel never opens
            continue;
        }
        c->stream = next;
        used.insert(next);
    }
}

void PeerCore::openChannel(const std::shared_ptr<ChannelCore>& channel)
{
    // Assigns a stream to a channel created after the role became known.
    if (roleKnown && channel->stream < 0)
        assignStreams();
    // Ensures each channel is opened once, and only after SCTP is up and the channel has a stream.
    if (!sctpIsUp || channel->stream < 0 || channel->closed || channel->opened || channel->awaitingAck)
        return;
    if (channel->negotiated) {
        // Negotiated channels skip DCEP because both sides agreed on the stream beforehand.
        channel->markOpen(sctp, remoteMaxMessage);
        return;
    }
    DcepOpen open{channel->reliability, 0, channel->label, channel->protocol};
    const auto message = encodeDcepOpen(open);
    // A failed send closes the channel; otherwise it waits for an ACK or for data.
    if (sctp->send(static_cast<uint16_t>(channel->stream), kPpidControl, kControl, message.data(), message.size())
        == Sctp::SendResult::Sent)
        channel->awaitingAck = true;
    else
        channel->markClosed();
}

void PeerCore::sctpUp()
{
    if (sctpIsUp)
        return;
    sctpIsUp = true;
    // Iterates a copy because openChannel may call assignStreams, which takes channelsMutex.
    for (auto& c : channelList())
        openChannel(c);
}

void PeerCore::sctpDown() { remoteClosed(); }

void PeerCore::sctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data)
{
    if (closing)
        return;
    if (ppid == kPpidControl) {
        const auto message = parseDcep(data.data(), data.size());
        if (!message)
            return;
        if (message->type == DcepType::Open) {
            remoteOpen(stream, message->open);
            return;
        }
        // Any DCEP message other than OPEN acknowledges a pending open on its stream.
        auto channel = channelOn(stream);
        if (channel && channel->awaitingAck) {
            channel->awaitingAck = false;
            channel->markOpen(sctp, remoteMaxMessage);
        }
        return;
    }
    // Data with any other payload identifier is dropped.
    if (ppid != kPpidString && ppid != kPpidBinary && ppid != kPpidStringEmpty && ppid != kPpidBinaryEmpty)
        return;
    auto channel = channelOn(stream);
    if (!channel)
        return;
    if (channel->awaitingAck) {
        // Data on the stream says the peer took the OPEN, even if its ACK was overtaken.
        channel->awaitingAck = false;
        channel->markOpen(sctp, remoteMaxMessage);
    }
    channel->received(toMessage(ppid, data));
}

void PeerCore::remoteOpen(uint16_t stream, const DcepOpen& open)
{
    // The peer may open channels only on its own parity; for example, while this side is the
    // client, an OPEN on stream 4 is refused.
    const bool ours = ourStream(stream);
    size_t remoteCount = 0;
    bool taken = false;
    for (auto& c : channelList()) {
        taken = taken || c->stream == stream;
        // Counts the remote channels still open toward the limit of kMaxRemoteChannels.
        remoteCount += c->remote && !c->closed;
    }
    if (ours || taken || remoteCount >= kMaxRemoteChannels || stream >= kSctpStreams) {
        // Refused: the stream is reset, so the peer sees its channel close.
        sctp->resetStreams({stream});
        return;
    }
    auto core = std::make_shared<ChannelCore>(weak_from_this(), open.label, open.protocol, open.reliability);
    core->remote = true;
    core->stream = stream;
    {
        std::lock_guard lock(channelsMutex);
        // Once teardown has set channelsClosed, the new channel is dropped without an ACK.
        if (channelsClosed)
            return;
        channels.push_back(core);
    }
    const auto ack = encodeDcepAck();
    // The ACK's send result is not checked; the channel opens either way.
    sctp->send(stream, kPpidControl, kControl, ack.data(), ack.size());
    core->markOpen(sctp, remoteMaxMessage);
    {
        std::lock_guard lock(cbMutex);
        if (closing)
            return;
        if (channelCb.isSet())
            callUser(channelCb, std::make_shared<DataChannel>(core));
    }
    // Made ready only after the channel callback has run.
    core->makeReady();
}

bool PeerCore::ourStream(int stream) const { return stream >= 0 && (stream % 2 == 0) == (role == Dtls::Role::Client); }

void PeerCore::resetsDone(uint16_t stream, uint8_t done)
{
    const auto it = resetting.find(stream);
    if (it == resetting.end())
        return;
    // For example, a stream with both resets due (3) drops to 2 when its own reset is done,
    // reaches 0 when the peer's is done, and is erased, so it can be reused.
    it->second &= static_cast<uint8_t>(~done);
    if (it->second == 0)
        resetting.erase(it);
}

void PeerCore::sctpOwnResetsDone(const std::vector<uint16_t>& streams)
{
    for (uint16_t stream : streams)
        resetsDone(stream, kOwnDue);
}

void PeerCore::sctpStreamsReset(const std::vector<uint16_t>& streams)
{
    for (uint16_t stream : streams) {
        resetsDone(stream, kPeersDue);
        auto channel = channelOn(stream);
        if (!channel)
            continue;
        {
            std::lock_guard lock(channelsMutex);
            // Removed from the list before markClosed, so a later channel lookup no longer finds
            // it.
            channels.erase(std::remove(channels.begin(), channels.end(), channel), channels.end());
        }
        // The peer closed its side: ours goes too, unless it went first.
        if (!channel->resetSent) {
            channel->resetSent = true;
            channel->closed = true;
            // Only this side's parity is recorded, since only those streams are handed out here,
            // and only when the reset was accepted.
            if (sctp->resetStreams({stream}) && ourStream(stream))
                resetting[stream] |= kOwnDue;
        }
        channel->markClosed();
    }
    // Also sends any local closes that are still pending.
    flushResets();
}

// Sends the resets of the channels closed here. A reset still in flight makes usrsctp refuse a
// new one for a moment: it is tried again shortly.
void PeerCore::flushResets()
{
    if (!sctp || closing)
        return;
    std::vector<std::shared_ptr<ChannelCore>> closing_;
    std::vector<uint16_t> streams;
    for (auto& c : channelList()) {
        // Picks channels closed locally, not yet reset, and known to the peer.
        if (c->closed && !c->resetSent && c->stream >= 0 && (c->opened || c->awaitingAck)) {
            closing_.push_back(c);
            streams.push_back(static_cast<uint16_t>(c->stream.load()));
        }
    }
    if (streams.empty())
        return;
    // If the batch is refused, one retry timer tries it again; no second timer is scheduled while
    // one is pending.
    if (!sctp->resetStreams(streams)) {
        if (!resetTimer)
            resetTimer = Loop::instance().schedule(kResetRetry, [weak = weak_from_this()] {
                if (auto core = weak.lock()) {
                    // Clears resetTimer so that a later refusal can schedule a new retry.
                    Loop::cancel(core->resetTimer);
                    core->flushResets();
                }
                return false;
            });
        return;
    }
    {
        std::lock_guard lock(channelsMutex);
        for (auto& c : closing_) {
            c->resetSent = true;
            channels.erase(std::remove(channels.begin(), channels.end(), c), channels.end());
        }
    }
    // Held before any close callback runs, so nothing it sets off can take the streams.
    for (auto& c : closing_)
        if (ourStream(c->stream))
            resetting[static_cast<uint16_t>(c->stream.load())] |= kOwnDue | kPeersDue;
    for (auto& c : closing_)
        c->markClosed();
}

} // namespace tn::net::detail
