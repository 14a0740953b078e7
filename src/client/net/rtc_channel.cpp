/*
 * Bridges webrtcbin's data channel to the user's DataChannel. Signal handlers hold a weak
 * reference to the shared ChannelCore and feed it open, close and message events. The core records
 * these events, and deliver() then hands them to the user under cbMutex, in order: open, then
 * queued messages, then close, and nothing before makeReady(). DataChannel reaches the library
 * channel under gstMutex. On a library thread it avoids property reads and closing, using a cached
 * value or posting to the worker instead.
 */
#include "net/rtc_channel.h"
#include "net/rtc_worker.h"

#include <stdexcept>

namespace tn::net {
namespace detail {
namespace {

using ChannelBox = std::weak_ptr<ChannelCore>;

// --- data channel signal handlers (GStreamer threads, webrtcbin's lock held) ---

void onChannelOpen(GstWebRTCDataChannel*, gpointer data)
{
    guarded([&] {
        // A handler may fire after the core is gone: the weak box then yields nothing and the
        // event is dropped.
        if (auto c = static_cast<ChannelBox*>(data)->lock())
            c->markOpen();
    });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data)
{
    guarded([&] {
        if (auto c = static_cast<ChannelBox*>(data)->lock())
            c->markClosed();
    });
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data)
{
    guarded([&] {
        auto c = static_cast<ChannelBox*>(data)->lock();
        if (!c)
            return;
        gsize size = 0;
        // A null GBytes is delivered as an empty binary message.
        const auto* ptr = bytes ? static_cast<const std::byte*>(g_bytes_get_data(bytes, &size)) : nullptr;
        // A message over the limit is dropped silently; a limit of zero lets every size through.
        if (c->maxMessageSize && size > c->maxMessageSize)
            return;
        c->received(ptr ? binary(ptr, ptr + size) : binary{});
    });
}

void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data)
{
    guarded([&] {
        auto c = static_cast<ChannelBox*>(data)->lock();
        if (!c)
            return;
        // A null string arrives as an empty text message.
        std::string str = text ? text : "";
        if (c->maxMessageSize && str.size() > c->maxMessageSize)
            return;
        c->received(std::move(str));
    });
}

} // namespace

GstStructure* channelOptions(const DataChannelInit& init)
{
    const auto& r = init.reliability;
    // A channel takes at most one of the two limits. Each limit must fit 16 bits, and an id must
    // be at most 65534.
    if (r.maxRetransmits && r.maxPacketLifeTime)
        throw std::invalid_argument("A data channel takes maxRetransmits or maxPacketLifeTime, not both");
    if (r.maxRetransmits && *r.maxRetransmits > 65535)
        throw std::invalid_argument("Data channel maxRetransmits is out of range");
    if (r.maxPacketLifeTime && (r.maxPacketLifeTime->count() < 0 || r.maxPacketLifeTime->count() > 65535))
        throw std::invalid_argument("Data channel maxPacketLifeTime is out of range");
    if (init.negotiated && !init.id)
        throw std::invalid_argument("A negotiated data channel needs an id");
    if (init.id && *init.id > 65534)
        throw std::invalid_argument("Data channel id is out of range");
    // A missing limit is passed as -1, and ordered is the inverse of unordered.
    GstStructure* s = gst_structure_new(
        "application/data-channel", "ordered", G_TYPE_BOOLEAN, !r.unordered, "max-retransmits", G_TYPE_INT,
        r.maxRetransmits ? static_cast<int>(*r.maxRetransmits) : -1, "max-packet-lifetime", G_TYPE_INT,
        r.maxPacketLifeTime ? static_cast<int>(r.maxPacketLifeTime->count()) : -1, "negotiated", G_TYPE_BOOLEAN,
        init.negotiated, "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    // The id key is set only when one was given; otherwise the library picks the stream.
    if (init.id)
        gst_structure_set(s, "id", G_TYPE_INT, static_cast<int>(*init.id), nullptr);
    return s;
}

// --- ChannelCore ---

void ChannelCore::deliver()
{
    std::lock_guard lock(cbMutex);
    if (!ready)
        return;
    // opened becomes true only if no close has been reported yet. A channel closed before it was
    // ready therefore never opens for the user and never gets a close callback.
    if (rawOpen && !rawClosed)
        opened = true;
    if (opened && !openDelivered && openCb.isSet()) {
        openDelivered = true;
        callUser(openCb);
    }
    // Messages wait until the channel has opened and a message callback is set. Each one is popped
    // before its callback runs, so a reentrant deliver() cannot hand it out twice.
    while (opened && !pending.empty() && messageCb.isSet()) {
        auto message = std::move(pending.front());
        pending.pop_front();
        callUser(messageCb, std::move(message));
    }
    // The close callback comes after any queued messages, and only for a channel that opened.
    if (rawClosed && opened && !closedDelivered && closedCb.isSet()) {
        closedDelivered = true;
        callUser(closedCb);
    }
}

void ChannelCore::makeReady()
{
    {
        std::lock_guard lock(cbMutex);
        ready = true;
    }
    deliver();
}

void ChannelCore::received(message_variant message)
{
    std::lock_guard lock(cbMutex);
    // The direct path needs an empty queue, so a new message never overtakes held ones.
    if (ready && opened && messageCb.isSet() && pending.empty()) {
        callUser(messageCb, std::move(message));
        return;
    }
    // The queue is capped: with 1024 messages held, the 1025th is lost.
    if (pending.size() < kMaxPendingMessages)
        pending.push_back(std::move(message));
    deliver();
}

void ChannelCore::markOpen()
{
    {
        std::lock_guard lock(cbMutex);
        rawOpen = true;
    }
    deliver();
}

void ChannelCore::markClosed()
{
    {
        std::lock_guard lock(cbMutex);
        rawClosed = true;
        // closed is the user-visible flag that send() and isOpen() read; rawClosed drives the
        // close callback.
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

GstWebRTCDataChannel* ChannelCore::refChannel()
{
    std::lock_guard lock(gstMutex);
    // Returns a new reference the caller must unref, or null once detach() has run.
    return ch ? static_cast<GstWebRTCDataChannel*>(gst_object_ref(ch)) : nullptr;
}

void ChannelCore::connectSignals()
{
    std::lock_guard lock(gstMutex);
    const auto connect = [&](const char* name, GCallback fn) {
        // Each handler gets its own box holding a weak pointer. GLib frees the box when the
        // handler goes, and the weak pointer keeps the core from being held alive by the channel.
        handlers.push_back(g_signal_connect_data(ch, name, fn, new ChannelBox(weak_from_this()), deleteBox<ChannelBox>,
                                                 GConnectFlags(0)));
    };
    connect("on-open", G_CALLBACK(onChannelOpen));
    connect("on-close", G_CALLBACK(onChannelClose));
    connect("on-message-data", G_CALLBACK(onChannelData));
    connect("on-message-string", G_CALLBACK(onChannelString));
}

void ChannelCore::readInfo()
{
    GstWebRTCDataChannel* c = refChannel();
    if (!c)
        return;
    gchar* lbl = nullptr;
    gchar* proto = nullptr;
    gboolean ordered = TRUE;
    gint retransmits = -1, lifetime = -1, stream = -1;
    GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Each default stands when the library gives no value; -1 means no limit or no stream yet.
    g_object_get(c, "label", &lbl, "protocol", &proto, "ordered", &ordered, "max-retransmits", &retransmits,
                 "max-packet-lifetime", &lifetime, "id", &stream, "ready-state", &readyState, nullptr);
    gst_object_unref(c);
    label = lbl ? lbl : "";
    protocol = proto ? proto : "";
    g_free(lbl);
    g_free(proto);
    reliability.unordered = !ordered;
    if (retransmits >= 0)
        reliability.maxRetransmits = static_cast<unsigned>(retransmits);
    if (lifetime >= 0)
        reliability.maxPacketLifeTime = std::chrono::milliseconds(lifetime);
    // Only a stream number that fits 16 bits becomes the id; otherwise id() asks the library again
    // later.
    if (stream >= 0 && stream <= 65535)
        id = static_cast<uint16_t>(stream);
    infoReady = true;
    // The state at reading time is recorded, since the open or close signal may already have
    // passed.
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        markOpen();
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
        markClosed();
}

GstWebRTCDataChannel* ChannelCore::detach()
{
    GstWebRTCDataChannel* c = nullptr;
    std::vector<gulong> ids;
    {
        std::lock_guard lock(gstMutex);
        // Both are taken out under the lock, so a concurrent send() finds null and fails, and a
        // second detach() returns null.
        std::swap(c, ch);
        std::swap(ids, handlers);
    }
    if (!c)
        return nullptr;
    for (gulong id_ : ids)
        g_signal_handler_disconnect(c, id_);
    GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(c, "ready-state", &readyState, nullptr);
    // Closing tells the other side at once; stopping the pipeline alone does not.
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING)
        gst_webrtc_data_channel_close(c);
    return c;
}

} // namespace detail

// --- DataChannel ---

using detail::inLibraryThread;
using detail::Worker;

DataChannel::DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) { }
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label; }
std::string DataChannel::protocol() const { return core_->protocol; }
Reliability DataChannel::reliability() const { return core_->reliability; }
std::optional<uint16_t> DataChannel::id() const
{
    // A known id, given or read earlier, is returned without touching the library.
    if (core_->id)
        return core_->id;
    // The library picks the stream of an in-band channel when the link comes up.
    if (inLibraryThread())
        return std::nullopt;
    GstWebRTCDataChannel* c = core_->refChannel();
    if (!c)
        return std::nullopt;
    gint stream = -1;
    g_object_get(c, "id", &stream, nullptr);
    gst_object_unref(c);
    if (stream < 0 || stream > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(stream);
}

// The channel counts as open only after the user saw it open and before any close, whether the
// library reported it or close() asked for it.
bool DataChannel::isOpen() const { return core_->opened && !core_->closed; }
bool DataChannel::isClosed() const { return core_->closed; }

size_t DataChannel::bufferedAmount() const
{
    // Reading the property inside a library callback can deadlock: the last value read stands in.
    if (inLibraryThread())
        return core_->cachedBuffered;
    GstWebRTCDataChannel* c = core_->refChannel();
    if (!c)
        return 0;
    guint64 amount = 0;
    g_object_get(c, "buffered-amount", &amount, nullptr);
    gst_object_unref(c);
    // Each read made off the library thread refreshes the value used inside callbacks.
    core_->cachedBuffered = static_cast<size_t>(amount);
    return static_cast<size_t>(amount);
}

bool DataChannel::send(const binary& data)
{
    // The lock is held across the send, so detach() cannot take the channel away during the call.
    if (!isOpen())
        return false;
    std::lock_guard lock(core_->gstMutex);
    if (!core_->ch)
        return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(core_->ch, bytes, &error);
    g_bytes_unref(bytes);
    // The error's details are discarded; the caller sees only false.
    if (error)
        g_error_free(error);
    return ok;
}

bool DataChannel::send(const message_variant& data)
{
    // Any variant that is not binary holds the string alternative.
    if (const auto* bin = std::get_if<binary>(&data))
        return send(*bin);
    if (!isOpen())
        return false;
    std::lock_guard lock(core_->gstMutex);
    if (!core_->ch)
        return false;
    GError* error = nullptr;
    const gboolean ok
        = gst_webrtc_data_channel_send_string_full(core_->ch, std::get<std::string>(data).c_str(), &error);
    if (error)
        g_error_free(error);
    return ok;
}

void DataChannel::close()
{
    // The exchange lets only the first call reach the library, and it marks the channel closed for
    // the user at once.
    if (core_->closed.exchange(true))
        return;
    auto run = [core = core_] {
        if (GstWebRTCDataChannel* c = core->refChannel()) {
            gst_webrtc_data_channel_close(c);
            gst_object_unref(c);
        }
    };
    // On a library thread the close is posted to the worker. The lambda's copy of the core keeps
    // it alive until the close runs.
    if (inLibraryThread())
        Worker::instance().post(run);
    else
        run();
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

// Clears all three callbacks under cbMutex; queued messages stay in place.
void DataChannel::resetCallbacks() { core_->clearCallbacks(); }

} // namespace tn::net
