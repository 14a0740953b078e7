#pragma once

// The state behind a PeerConnection: negotiation, then ICE, DTLS and SCTP on the loop thread, the
// fingerprint check, the channels on their streams, and the teardown.

#include "net/callback.h"
#include "net/rtc/channel.h"
#include "net/rtc/dcep.h"
#include "net/rtc/dtls.h"
#include "net/rtc/ice.h"
#include "net/rtc/rtc.h"
#include "net/rtc/sctp.h"
#include "net/rtc/sdp.h"

#include <glib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tn::net::detail {

constexpr size_t kMaxQueuedRemoteCandidates = 256;
// Channels the other side may open on one link; what it opens beyond is refused.
constexpr size_t kMaxRemoteChannels = 256;

// Lock order: cbMutex before opMutex before channelsMutex; ioMutex is a leaf; a channel's cbMutex
// is never taken while channelsMutex is held. Only cbMutex is held while a user callback runs.
struct PeerCore : std::enable_shared_from_this<PeerCore>, IceHandler, SctpHandler {
    Configuration config;
    std::vector<ResolvedServer> servers;
    size_t localMaxMessage = 0;

    // What the caller's thread decides at once, so that a misuse throws there.
    std::mutex opMutex;
    bool offerStarted = false, haveRemote = false, torn = false;

    // Loop thread only.
    std::shared_ptr<Ice> ice;
    bool iceConnected = false, verified = false, sctpIsUp = false, remoteEnded = false;
    std::string localMid = "0";
    std::vector<SdpFingerprint> remoteFingerprints;
    uint16_t remoteSctpPort = kSctpPort;
    size_t remoteMaxMessage = 65536;
    bool remoteApplied = false;
    std::vector<std::string> queuedCandidates;
    Datagrams early; // DTLS that came before this side could take it
    size_t earlyBytes = 0;
    GSource* dtlsTimer = nullptr;
    Clock::time_point lastHeard; // the last datagram from the peer
    GSource* resetTimer = nullptr;
    // Streams of this side's parity whose channel closed while a reset is still to go either way:
    // given to no new channel until both are done, or the end of the old channel would end it.
    enum ResetsDue : uint8_t { kOwnDue = 1, kPeersDue = 2 };
    std::map<uint16_t, uint8_t> resetting;
    std::shared_ptr<Sctp> sctp;
    Dtls::Role role = Dtls::Role::Client;
    bool roleKnown = false;

    // The DTLS endpoint and the agent it sends through; reached from every thread that sends.
    std::mutex ioMutex;
    std::unique_ptr<Dtls> dtls;
    std::shared_ptr<Ice> ioIce;

    std::mutex channelsMutex; // leaf lock
    std::vector<std::shared_ptr<ChannelCore>> channels;
    bool channelsClosed = false;

    // User callbacks and what they see.
    std::recursive_mutex cbMutex;
    Callback<void(Description)> descriptionCb{cbMutex};
    Callback<void(Candidate)> candidateCb{cbMutex};
    Callback<void(std::shared_ptr<DataChannel>)> channelCb{cbMutex};
    Callback<void(PeerConnection::State)> stateCb{cbMutex};
    // Written under cbMutex, read without it: asking for the state never waits for a callback.
    std::atomic<PeerConnection::State> state{PeerConnection::State::New};
    std::atomic<bool> closing{false};

    void setState(PeerConnection::State s);
    void resetPeerCallbacks();
    void clearCallbacks(); // the peer's and every channel's
    std::vector<std::shared_ptr<ChannelCore>> channelList();
    // Runs `step` on the loop if the core still exists and is not closing then.
    void onLoop(void (PeerCore::*step)());

    // What PeerConnection's methods do (peer.cpp).
    std::shared_ptr<ChannelCore> createChannel(const std::string& label, const DataChannelInit& init);
    void applyRemote(Description description);
    void addRemote(const Candidate& candidate);
    void closeChannel(const std::shared_ptr<ChannelCore>& channel);

    // Negotiation, on the loop (peer.cpp).
    void makeOffer();
    void remoteDescription(SdpInfo info, bool offer);
    void startIce(bool controlling);
    void deliverLocal(bool offer);
    void connectTimedOut();

    // The link below the channels, on the loop (peer_link.cpp).
    void iceCandidate(const std::string& candidate) override;
    void iceState(IceHandler::State s) override;
    void iceData(const uint8_t* data, size_t size) override;
    void startDtls();
    void dtlsInput(const uint8_t* data, size_t size);
    void dtlsEvent(Dtls::Event event);
    void scheduleDtlsTimer();
    void watchPath();
    void sendDatagrams(const Datagrams& out, const std::shared_ptr<Ice>& through);
    void sctpOutput(const uint8_t* data, size_t size) override;

    // Channels on the wire, on the loop (peer_channels.cpp).
    void sctpUp() override;
    void sctpDown() override;
    void sctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) override;
    void sctpStreamsReset(const std::vector<uint16_t>& streams) override;
    void sctpOwnResetsDone(const std::vector<uint16_t>& streams) override;
    void resetsDone(uint16_t stream, uint8_t done);
    bool ourStream(int stream) const;
    void assignStreams();
    void openChannel(const std::shared_ptr<ChannelCore>& channel);
    void remoteOpen(uint16_t stream, const DcepOpen& open);
    void flushResets();
    std::shared_ptr<ChannelCore> channelOn(uint16_t stream);

    // Teardown (peer_teardown.cpp).
    void fail();
    void shutdown(bool notify, PeerConnection::State finalState);
    // What the user sees end, on the caller's thread: the streams whose peer must hear of it.
    std::vector<uint16_t> closeChannels(bool notify);
    void finish(const std::vector<uint16_t>& streams); // on the loop
    void remoteClosed();
    void releaseTransports();
};

} // namespace tn::net::detail
