/*
 * Holds the state a data channel shares between the user's DataChannel handle and the peer and
 * SCTP side. That side reports events through markOpen, received and markClosed, and makeReady
 * allows delivery at all. deliver runs under cbMutex and hands open, held messages and close to
 * their callbacks in that order, each event at most once. It only does so when the callback is
 * set, so events that come before a callback are held until one is. DataChannel's callback setters
 * run deliver again, and its sends read the transport and the remote size limit under
 * transportMutex.
 */
#include "net/rtc/channel.h"
#include "net/rtc/dcep.h"
#include "net/rtc/loop.h"
#include "net/rtc/peer.h"
#include "net/rtc/sctp.h"

#include <stdexcept>

namespace tn::net {
namespace detail {

// Each limit matches a 16-bit field, and the id must be below kSctpStreams. A present
// maxRetransmits of 0 is valid. Violations throw std::invalid_argument.
void checkChannelOptions(const std::string& label, const DataChannelInit& init)
{
    const auto& r = init.reliability;
    if (r.maxRetransmits && r.maxPacketLifeTime)
        throw std::invalid_argument("A data channel takes maxRetransmits or maxPacketLifeTime, not both");
    if (r.maxRetransmits && *r.maxRetransmits > 65535)
        throw std::invalid_argument("Data channel maxRetransmits is out of range");
    if (r.maxPacketLifeTime && (r.maxPacketLifeTime->count() < 0 || r.maxPacketLifeTime->count() > 65535))
        throw std::invalid_argument("Data channel maxPacketLifeTime is out of range");
    if (init.negotiated && !init.id)
        throw std::invalid_argument("A negotiated data channel needs an id");
    if (init.id && *init.id >= kSctpStreams)
        throw std::invalid_argument("Data channel id is out of range");
    if (label.size() > 65535 || init.protocol.size() > 65535)
        throw std::invalid_argument("Data channel label or protocol is too long");
}

namespace {

size_t messageSize(const message_variant& m)
{
    return std::visit([](const auto& v) { return v.size(); }, m);
}

} // namespace

void ChannelCore::deliver()
{
    std::lock_guard lock(cbMutex);
    if (!ready)
        return;
    // opened latches only when the open arrived before any close; a channel closed first never
    // reports open.
    if (rawOpen && !rawClosed)
        opened = true;
    if (opened && !openDelivered && openCb.isSet()) {
        openDelivered = true;
        callUser(openCb);
    }
    // isSet is checked on every pass, so a message callback that clears itself stops the drain and
    // leaves the rest queued.
    while (opened && !pending.empty() && messageCb.isSet()) {
        auto message = std::move(pending.front());
        pending.pop_front();
        pendingBytes -= messageSize(message);
        callUser(messageCb, std::move(message));
    }
    // Close is reported only after open was, so a channel that never opened reports neither.
    if (rawClosed && opened && !closedDelivered && closedCb.isSet()) {
        closedDelivered = true;
        callUser(closedCb);
    }
}

void ChannelCore::makeReady()
{
    {
        std::lock_guard lock(cbMutex);
        // Until ready is set, deliver returns at once, even for an open channel with queued
        // messages.
        ready = true;
    }
    deliver();
}

void ChannelCore::received(message_variant message)
{
    std::lock_guard lock(cbMutex);
    // The direct path is taken only when nothing is queued, so a new message never overtakes held
    // ones.
    if (ready && opened && messageCb.isSet() && pending.empty()) {
        callUser(messageCb, std::move(message));
        return;
    }
    const size_t size = messageSize(message);
    // A message that would exceed kMaxPendingMessages or kMaxPendingBytes is dropped without
    // notice.
    if (pending.size() < kMaxPendingMessages && pendingBytes + size <= kMaxPendingBytes) {
        pendingBytes += size;
        pending.push_back(std::move(message));
    }
    deliver();
}

void ChannelCore::markOpen(std::shared_ptr<Sctp> sctp, size_t remoteMax)
{
    {
        std::lock_guard lock(transportMutex);
        transport = std::move(sctp);
        remoteMaxMessage = remoteMax;
    }
    {
        std::lock_guard lock(cbMutex);
        // The transport is stored even so, but a channel already closed is not marked open.
        if (rawClosed)
            return;
        rawOpen = true;
    }
    deliver();
}

void ChannelCore::markClosed()
{
    {
        // The transport is dropped first, so sends fail from here on even before the close is
        // delivered.
        std::lock_guard lock(transportMutex);
        transport.reset();
    }
    {
        std::lock_guard lock(cbMutex);
        rawClosed = true;
        closed = true;
    }
    deliver();
}

void ChannelCore::clearCallbacks()
{
    std::lock_guard lock(cbMutex);
    openCb.reset();
    closedCb.reset();
    messageCb.reset();
}

std::shared_ptr<Sctp> ChannelCore::sender()
{
    std::lock_guard lock(transportMutex);
    return transport;
}

} // namespace detail

// --- DataChannel ---

DataChannel::DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) { }
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label; }
std::string DataChannel::protocol() const { return core_->protocol; }
Reliability DataChannel::reliability() const { return core_->reliability; }
std::optional<uint16_t> DataChannel::id() const
{
    const int stream = core_->stream;
    // A negative stream means no id is assigned yet.
    if (stream < 0)
        return std::nullopt;
    return static_cast<uint16_t>(stream);
}

bool DataChannel::isOpen() const { return core_->opened && !core_->closed; }
bool DataChannel::isClosed() const { return core_->closed; }

size_t DataChannel::bufferedAmount() const
{
    const int stream = core_->stream;
    auto sctp = core_->sender();
    return sctp && stream >= 0 ? sctp->bufferedAmount(static_cast<uint16_t>(stream)) : 0;
}

namespace {

bool sendOn(detail::ChannelCore& core, uint32_t ppid, uint32_t emptyPpid, const void* data, size_t size)
{
    if (!core.opened || core.closed)
        return false;
    std::shared_ptr<detail::Sctp> sctp;
    size_t limit;
    {
        std::lock_guard lock(core.transportMutex);
        sctp = core.transport;
        limit = core.remoteMaxMessage;
    }
    const int stream = core.stream;
    // A remoteMaxMessage of 0 sets no size limit; any other value refuses larger messages. Sending
    // also fails before open, after close, and with no transport or stream.
    if (!sctp || stream < 0 || (limit && size > limit))
        return false;
    // An empty message goes as one byte under its own identifier.
    static const uint8_t zero = 0;
    // The receiver can tell an empty message by its identifier and ignores the padding byte;
    // success means Sctp reported Sent.
    const bool empty = size == 0;
    return sctp->send(static_cast<uint16_t>(stream), empty ? emptyPpid : ppid, core.reliability, empty ? &zero : data,
                      empty ? 1 : size)
        == detail::Sctp::SendResult::Sent;
}

} // namespace

bool DataChannel::send(const binary& data)
{
    return sendOn(*core_, detail::kPpidBinary, detail::kPpidBinaryEmpty, data.data(), data.size());
}

bool DataChannel::send(const message_variant& data)
{
    if (const auto* bin = std::get_if<binary>(&data))
        return send(*bin);
    const auto& text = std::get<std::string>(data);
    return sendOn(*core_, detail::kPpidString, detail::kPpidStringEmpty, text.data(), text.size());
}

void DataChannel::close()
{
    // exchange makes close run only once. A live peer closes the channel through closeChannel;
    // without one the core is marked closed locally.
    if (core_->closed.exchange(true))
        return;
    if (auto peer = core_->peer.lock())
        peer->closeChannel(core_);
    else
        core_->markClosed();
}

// What was held back for a callback is delivered at once. The local reference keeps the core
// alive if that callback drops the last DataChannel.
void DataChannel::onOpen(std::function<void()> callback)
{
    auto core = core_;
    core->openCb.set(std::move(callback));
    core->deliver();
}

void DataChannel::onClosed(std::function<void()> callback)
{
    auto core = core_;
    core->closedCb.set(std::move(callback));
    core->deliver();
}

void DataChannel::onMessage(std::function<void(message_variant)> callback)
{
    auto core = core_;
    core->messageCb.set(std::move(callback));
    core->deliver();
}

void DataChannel::resetCallbacks() { core_->clearCallbacks(); }

} // namespace tn::net
