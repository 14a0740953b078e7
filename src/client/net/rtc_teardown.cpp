// How a connection ends. The caller's part never waits for GStreamer: it clears what the user
// sees, disconnects every handler and closes the channels; stopping the pipeline, which joins
// webrtcbin's threads, is left to the worker.

#include "net/exit_guard.h"
#include "net/rtc_peer.h"
#include "net/rtc_worker.h"

#include <algorithm>
#include <utility>

namespace tn::net::detail {
namespace {

// The close of a channel goes out from webrtcbin's own thread a moment later; stopping the pipeline
// before it has gone would leave the other side waiting for ICE to fail. A peer that does not
// answer the close is given this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
constexpr auto kClosePoll = std::chrono::milliseconds(5);

// What a teardown left for the worker. Exit waits while one is in flight: OpenSSL's and the C
// library's exit handlers would free what webrtcbin's threads still use.
struct Remains {
    GstElement* pipeline = nullptr;
    std::vector<GstWebRTCDataChannel*> channels; // references we own
    Clock::time_point deadline;
    PendingWork work;
};

bool anyClosing(const std::vector<GstWebRTCDataChannel*>& channels)
{
    return std::any_of(channels.begin(), channels.end(), [](GstWebRTCDataChannel* c) {
        GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(c, "ready-state", &readyState, nullptr);
        return readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
    });
}

// Stops and frees a torn-down pipeline once its channels are closed (or the grace is over). Runs
// on the worker so that neither the caller nor other links wait for it, and never on one of the
// pipeline's own threads, where stopping it would wait on itself.
void finishTeardown(const std::shared_ptr<Remains>& remains)
{
    if (anyClosing(remains->channels) && Clock::now() < remains->deadline) {
        Worker::instance().postAt(Clock::now() + kClosePoll, [remains] { finishTeardown(remains); });
        return;
    }
    if (remains->pipeline) {
        gst_element_set_state(remains->pipeline, GST_STATE_NULL);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(remains->pipeline));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    for (auto* c : remains->channels)
        gst_object_unref(c);
    remains->channels.clear();
    if (GstElement* pipe = std::exchange(remains->pipeline, nullptr))
        gst_object_unref(pipe);
}

} // namespace

void PeerCore::fail()
{
    if (closing)
        return;
    setState(PeerConnection::State::Failed);
    shutdown(true, PeerConnection::State::Failed);
}

void PeerCore::shutdown(bool notify, PeerConnection::State finalState)
{
    const bool already = closing.exchange(true);
    // The destructor clears the callbacks even when a close or failure went first: its teardown
    // may still be queued on the worker, and must not call into a user who has gone.
    if (!notify)
        clearCallbacks();
    if (already)
        return;
    {
        std::lock_guard lock(cbMutex);
        if (state != PeerConnection::State::Failed)
            state = finalState;
    }
    if (inLibraryThread() || inUserCallback()) {
        // Stopping the pipeline from its own thread would wait on itself.
        Worker::instance().post(
            [self = shared_from_this(), notify, work = std::make_shared<PendingWork>()] { self->teardown(notify); });
        return;
    }
    teardown(notify);
}

void PeerCore::teardown(bool notify)
{
    GstElement* pipe = nullptr;
    GstElement* element = nullptr;
    std::vector<gulong> ids;
    {
        std::lock_guard lock(opMutex);
        if (torn)
            return;
        torn = true;
        std::swap(pipe, pipeline);
        std::swap(element, webrtc);
        std::swap(ids, handlers);
    }
    if (element)
        for (gulong id : ids)
            g_signal_handler_disconnect(element, id);
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
        std::lock_guard lock(channelsMutex);
        channelsClosed = true;
        list = channels;
    }
    auto remains = std::make_shared<Remains>();
    remains->pipeline = pipe;
    remains->deadline = Clock::now() + kCloseGrace;
    for (auto& c : list) {
        if (auto* ptr = c->detach())
            remains->channels.push_back(ptr);
        c->markClosed(); // delivers onClosed to channels the user saw open, unless callbacks were reset
    }
    // Always on the worker: stopping the pipeline joins webrtcbin's threads, which the caller's
    // own locks might be holding up.
    if (remains->pipeline || !remains->channels.empty())
        Worker::instance().post([remains] { finishTeardown(remains); });
    {
        std::lock_guard lock(channelsMutex);
        channels.clear();
    }
    if (notify) {
        std::lock_guard lock(cbMutex);
        if (state == PeerConnection::State::Closed)
            callUser(stateCb, PeerConnection::State::Closed);
    }
}

} // namespace tn::net::detail
