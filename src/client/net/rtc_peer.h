#pragma once

// The state behind a PeerConnection: one pipeline holding one webrtcbin, the negotiation, the
// fingerprint check and the teardown.

#include "net/callback.h"
#include "net/rtc.h"
#include "net/rtc_channel.h"
#include "net/rtc_sdp.h"

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tn::net::detail {

constexpr size_t kMaxQueuedRemoteCandidates = 256;

// Lock order: cbMutex before opMutex before channelsMutex; a channel's cbMutex is never taken
// while channelsMutex is held. opMutex and channelsMutex are never held while a user callback runs.
struct PeerCore : std::enable_shared_from_this<PeerCore> {
    Configuration config;

    // Calls into webrtcbin and negotiation state. Never taken on a GStreamer thread.
    std::mutex opMutex;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<gulong> handlers;
    bool torn = false;
    bool offerStarted = false, haveRemote = false, remoteApplied = false;
    SdpInfo remoteInfo;
    std::vector<SdpFingerprint> remoteFingerprints;
    std::vector<Candidate> queuedRemote;

    std::mutex channelsMutex; // leaf lock
    std::vector<std::shared_ptr<ChannelCore>> channels;
    bool channelsClosed = false;

    // User callbacks and what they see; never held while calling into webrtcbin.
    std::recursive_mutex cbMutex;
    Callback<void(Description)> descriptionCb{cbMutex};
    Callback<void(Candidate)> candidateCb{cbMutex};
    Callback<void(std::shared_ptr<DataChannel>)> channelCb{cbMutex};
    Callback<void(PeerConnection::State)> stateCb{cbMutex};
    // Written under cbMutex, read without it: asking for the state never waits for a callback.
    std::atomic<PeerConnection::State> state{PeerConnection::State::New};
    bool verified = false;
    bool localDelivered = false;
    std::vector<std::string> localMids;
    std::vector<std::pair<unsigned, std::string>> pendingLocal;

    std::atomic<bool> closing{false};
    int certificateAttempts = 0;

    void build();
    void setState(PeerConnection::State s);
    void resetPeerCallbacks();
    void clearCallbacks(); // the peer's and every channel's
    GstElement* refWebrtc();
    void addChannel(const std::shared_ptr<ChannelCore>& c);
    std::vector<std::shared_ptr<ChannelCore>> channelList();

    // What PeerConnection's methods do (rtc_peer.cpp).
    std::shared_ptr<ChannelCore> createChannel(const std::string& label, const DataChannelInit& init);
    void applyRemote(Description description);
    void addRemote(const Candidate& candidate);

    // Teardown (rtc_teardown.cpp).
    void fail();
    void shutdown(bool notify, PeerConnection::State finalState);
    void teardown(bool notify);

    // Steps run on the worker.
    void setLocal(std::shared_ptr<GstWebRTCSessionDescription> desc);
    void remoteSet(bool wasOffer);
    void readConnectionState();
    void verify();
    void releaseChannels();

    // Steps run on GStreamer threads.
    void localDescriptionSet(const std::string& sdp, GstWebRTCSDPType type);
    void localCandidate(unsigned mline, const std::string& text);
    void dataChannelAnnounced(GstWebRTCDataChannel* channel);
};

// Runs a PeerCore step on the worker if the core still exists then.
void postToPeer(const std::weak_ptr<PeerCore>& weak, void (PeerCore::*step)());

} // namespace tn::net::detail
