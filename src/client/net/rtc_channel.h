#pragma once

// The state behind a DataChannel: the library's channel and what its user has been shown.

#include "net/callback.h"
#include "net/rtc.h"

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tn::net::detail {

struct PeerCore;

constexpr size_t kMaxPendingMessages = 1024;

// Closure data given to GLib: a box it frees when the handler or promise goes.
template <typename T> void deleteBox(gpointer data, GClosure*) { delete static_cast<T*>(data); }
template <typename T> void deleteBoxNotify(gpointer data) { delete static_cast<T*>(data); }

// The options of create-data-channel. Throws std::invalid_argument for options a channel cannot have.
GstStructure* channelOptions(const DataChannelInit& init);

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    std::weak_ptr<PeerCore> peer;
    size_t maxMessageSize = 0; // 0 = no limit of our own
    bool remote = false;       // announced by the other side

    // Written before the user sees the channel, read-only afterwards.
    std::string label, protocol;
    Reliability reliability;
    std::optional<uint16_t> id;
    std::atomic<bool> infoReady{false};

    std::mutex gstMutex; // guards ch and handlers; held only around non-blocking GStreamer calls
    GstWebRTCDataChannel* ch = nullptr;
    std::vector<gulong> handlers;

    std::recursive_mutex cbMutex; // user callbacks and delivery state
    Callback<void()> openCb{cbMutex}, closedCb{cbMutex};
    Callback<void(message_variant)> messageCb{cbMutex};
    bool ready = false;     // link verified and channel known to the user
    bool rawOpen = false;   // the library reported it open
    bool rawClosed = false; // the library reported it closed
    bool openDelivered = false, closedDelivered = false;
    std::deque<message_variant> pending;

    std::atomic<bool> opened{false}, closed{false};
    std::atomic<size_t> cachedBuffered{0};

    // Delivers, in order, what the user has not seen yet. The caller holds no lock, and holds a
    // reference: a callback may drop the user's last one.
    void deliver();
    void makeReady();
    void received(message_variant message);
    void markOpen();
    void markClosed();
    void clearCallbacks();

    GstWebRTCDataChannel* refChannel();
    void connectSignals();
    void readInfo(); // from the library's properties, for a channel the other side announced
    // Disconnects, closes and returns the channel for the caller to unref after the pipeline stops.
    GstWebRTCDataChannel* detach();
};

} // namespace tn::net::detail
