/*
 * Implements PeerConnection's operations in two halves. On the caller's thread, opMutex guards the
 * decision whether an offer, answer or channel is allowed, so misuse throws there; the work itself
 * is then posted. On the loop thread, the ICE agent is created, the local description written and
 * the remote one applied, and the DTLS endpoint and connect timer are set up. Each posted step
 * holds only a weak reference and does nothing once the core is gone or closing. A failure to
 * create ICE, DTLS or the SDP ends in fail().
 */
#include "net/rtc/peer.h"
#include "net/rtc/certificate.h"
#include "net/rtc/loop.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace tn::net::detail {
namespace {

// RFC 8445's ice-char: letters, digits, '+' and '/'.
bool validIceText(const std::string& s, size_t minSize)
{
    // Lengths run from minSize to 256; callers pass 4 for a ufrag and 22 for a password.
    return s.size() >= minSize && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
           });
}

uint64_t randomSessionId()
{
    uint64_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    // Clearing the top bit keeps the id below 2^63.
    return id & 0x7fffffffffffffffULL;
}

} // namespace

void PeerCore::setState(PeerConnection::State s)
{
    // Once the state is Failed or Closed, it never changes again, and setting the current state
    // again does not call the callback a second time. The callback runs with cbMutex held.
    std::lock_guard lock(cbMutex);
    using S = PeerConnection::State;
    if (state == s || state == S::Failed || state == S::Closed)
        return;
    state = s;
    callUser(stateCb, s);
}

void PeerCore::resetPeerCallbacks()
{
    std::lock_guard lock(cbMutex);
    descriptionCb.reset();
    candidateCb.reset();
    channelCb.reset();
    stateCb.reset();
}

void PeerCore::clearCallbacks()
{
    resetPeerCallbacks();
    // Each channel's reset waits for a callback of it running elsewhere: not under the list's lock.
    for (auto& c : channelList())
        c->clearCallbacks();
}

std::vector<std::shared_ptr<ChannelCore>> PeerCore::channelList()
{
    std::lock_guard lock(channelsMutex);
    // Returns a copy, so callers can call into each channel without holding channelsMutex, as the
    // lock order requires.
    return channels;
}

void PeerCore::onLoop(void (PeerCore::*step)())
{
    // The task holds only a weak reference, and `closing` is checked when the task runs, not when
    // it is posted.
    Loop::instance().post([weak = weak_from_this(), step] {
        auto core = weak.lock();
        if (core && !core->closing)
            ((*core).*step)();
    });
}

// --- what PeerConnection's methods do, on the caller's thread ---

std::shared_ptr<ChannelCore> PeerCore::createChannel(const std::string& label, const DataChannelInit& init)
{
    // Throws on bad options before any state is touched.
    checkChannelOptions(label, init);
    auto core = std::make_shared<ChannelCore>(weak_from_this(), label, init.protocol, init.reliability);
    core->negotiated = init.negotiated;
    core->ready = true; // the user holds it from the start
    // Without an explicit id, the stream is left for assignStreams once the DTLS role is known.
    if (init.id)
        core->stream = *init.id;
    bool offer = false;
    {
        std::lock_guard lock(opMutex);
        if (torn || closing)
            throw std::logic_error("The peer connection is closed");
        {
            std::lock_guard channelLock(channelsMutex);
            // Listed now so that sctpUp() finds the channel and opens it when the association
            // comes up.
            channels.push_back(core);
        }
        // The first channel makes the offer; later ones ride on the association already negotiated.
        if (!offerStarted && !haveRemote) {
            offerStarted = true;
            offer = true;
        }
    }
    if (offer) {
        // A later channel's openChannel returns early until SCTP is up; sctpUp() then opens every
        // listed channel.
        onLoop(&PeerCore::makeOffer);
    } else {
        Loop::instance().post([weak = weak_from_this(), core] {
            auto peer = weak.lock();
            if (peer && !peer->closing)
                peer->openChannel(core);
        });
    }
    return core;
}

void PeerCore::applyRemote(Description description)
{
    SdpInfo info = parseSdp(description.generateSdp());
    const auto app
        = std::find_if(info.media.begin(), info.media.end(), [](const SdpMedia& m) { return m.kind == "application"; });
    if (app == info.media.end())
        throw std::invalid_argument("Remote description has no data channel (m=application) section");
    // Media-level fingerprints take precedence, and session-level ones fill in when the section
    // has none.
    auto fingerprints = app->fingerprints.empty() ? info.sessionFingerprints : app->fingerprints;
    if (std::none_of(fingerprints.begin(), fingerprints.end(),
                     [](const SdpFingerprint& f) { return isKnownDigest(f.algorithm); }))
        throw std::invalid_argument("Remote description has no usable DTLS fingerprint");
    if (app->iceUfrag.empty())
        app->iceUfrag = info.sessionIceUfrag;
    if (app->icePwd.empty())
        app->icePwd = info.sessionIcePwd;
    if (app->iceUfrag.empty() || app->icePwd.empty())
        throw std::invalid_argument("Remote description has no ICE credentials (a=ice-ufrag, a=ice-pwd)");
    if (!validIceText(app->iceUfrag, 4) || !validIceText(app->icePwd, 22))
        throw std::invalid_argument("Remote description has malformed ICE credentials");
    if (app->setup.empty())
        app->setup = info.sessionSetup;
    // An empty setup is allowed; remoteDescription reads it according to whether this is an offer
    // or an answer.
    if (!app->setup.empty() && app->setup != "actpass" && app->setup != "active" && app->setup != "passive")
        throw std::invalid_argument("Remote description has an unknown DTLS role (a=setup:" + app->setup + ")");
    app->fingerprints = std::move(fingerprints);
    SdpMedia media = std::move(*app);
    // Only the application section is kept, and remoteDescription reads it as media.front().
    info.media.assign(1, std::move(media));

    const bool offer = description.type() == Description::Type::Offer;
    {
        std::lock_guard lock(opMutex);
        if (torn || closing)
            throw std::logic_error("The peer connection is closed");
        // Together these checks allow exactly one exchange: an offer needs neither a prior remote
        // description nor a local offer, and an answer needs a local offer and no prior remote
        // description.
        if (offer && haveRemote)
            throw std::invalid_argument("Remote offer received again: renegotiation is not supported");
        if (offer && offerStarted)
            throw std::invalid_argument("Remote offer received while the local offer is unanswered");
        if (!offer && !offerStarted)
            throw std::invalid_argument("Remote answer received without a local offer");
        if (!offer && haveRemote)
            throw std::invalid_argument("Remote answer received twice");
        // Set before posting, so a repeated call throws even if the first has not been applied on
        // the loop yet.
        haveRemote = true;
    }
    Loop::instance().post([weak = weak_from_this(), info = std::move(info), offer]() mutable {
        auto core = weak.lock();
        if (core && !core->closing)
            core->remoteDescription(std::move(info), offer);
    });
}

void PeerCore::addRemote(const Candidate& candidate)
{
    // substr(2) drops the "a=" prefix, because Ice takes the bare "candidate:..." text.
    Loop::instance().post([weak = weak_from_this(), text = candidate.candidate().substr(2)] {
        auto core = weak.lock();
        if (!core || core->closing)
            return;
        // Candidates that arrive before the remote description is applied are queued, up to 256;
        // any beyond that are dropped.
        if (!core->remoteApplied || !core->ice) {
            if (core->queuedCandidates.size() < kMaxQueuedRemoteCandidates)
                core->queuedCandidates.push_back(text);
            return;
        }
        core->ice->addRemoteCandidate(text);
    });
}

// --- negotiation, on the loop ---

void PeerCore::startIce(bool controlling)
{
    ice = std::make_shared<Ice>(std::static_pointer_cast<IceHandler>(shared_from_this()), servers,
                                config.iceTransportPolicy, controlling);
    std::lock_guard lock(ioMutex);
    // ice is used only on the loop thread; senders on other threads reach the agent through ioIce,
    // guarded by ioMutex.
    ioIce = ice;
}

void PeerCore::makeOffer()
{
    try {
        startIce(true);
    } catch (const std::exception&) {
        fail();
        return;
    }
    // The offer is delivered before gathering starts, so local candidates trickle out after it
    // through iceCandidate.
    deliverLocal(true);
    ice->gather();
}

void PeerCore::deliverLocal(bool offer)
{
    LocalSdp local;
    local.sessionId = randomSessionId();
    local.mid = localMid;
    local.iceUfrag = ice->localUfrag();
    local.icePwd = ice->localPwd();
    local.fingerprint = localCertificate().fingerprint;
    local.setup = offer ? "actpass" : role == Dtls::Role::Client ? "active" : "passive";
    local.sctpPort = kSctpPort;
    local.maxMessageSize = localMaxMessage;
    std::optional<Description> description;
    try {
        description.emplace(writeSdp(local), offer ? "offer" : "answer");
    } catch (const std::exception&) {
        fail();
        return;
    }
    std::lock_guard lock(cbMutex);
    callUser(descriptionCb, std::move(*description));
}

void PeerCore::remoteDescription(SdpInfo info, bool offer)
{
    SdpMedia& media = info.media.front();
    remoteFingerprints = std::move(media.fingerprints);
    remoteSctpPort = media.sctpPort.value_or(kSctpPort);
    // No size announced means 64 KiB; 0 means any size.
    remoteMaxMessage = media.maxMessageSize.value_or(65536);
    if (offer) {
        localMid = media.mid.empty() ? "0" : media.mid;
        // The answerer takes the client's part unless the offerer insists on it.
        role = media.setup == "active" ? Dtls::Role::Server : Dtls::Role::Client;
        try {
            startIce(false);
        } catch (const std::exception&) {
            fail();
            return;
        }
    } else {
        // An answer without a=setup is active (RFC 4145).
        role = media.setup == "passive" ? Dtls::Role::Client : Dtls::Role::Server;
    }
    // For an answer, the agent comes from makeOffer, so it is missing if that step failed.
    if (!ice) {
        fail();
        return;
    }
    // Lets openChannel assign streams for channels created from now on.
    roleKnown = true;
    try {
        std::lock_guard lock(ioMutex);
        // Created under ioMutex because sending threads read dtls.
        dtls = std::make_unique<Dtls>(role);
    } catch (const std::exception&) {
        fail();
        return;
    }
    assignStreams();
    // Credentials are set before any remote candidate is added.
    ice->setRemoteCredentials(media.iceUfrag, media.icePwd);
    remoteApplied = true;
    if (offer) {
        deliverLocal(false);
        ice->gather();
    }
    for (const auto& c : media.candidates)
        ice->addRemoteCandidate(c);
    // Candidates queued by addRemote are added after those carried in the description.
    for (const auto& c : queuedCandidates)
        ice->addRemoteCandidate(c);
    queuedCandidates.clear();
    setState(PeerConnection::State::Connecting);
    // A one-shot timer: the task returns false, so it fires only once.
    GSource* timer = Loop::instance().schedule(config.connectTimeout, [weak = weak_from_this()] {
        auto core = weak.lock();
        if (core && !core->closing)
            core->connectTimedOut();
        return false;
    });
    // Our reference is dropped at once; the timer cannot be cancelled, and after teardown it does
    // nothing.
    g_source_unref(timer);
    // If ICE connected before the description was applied, DTLS starts here.
    if (iceConnected)
        startDtls();
}

void PeerCore::connectTimedOut()
{
    // The connection fails unless `verified` has been set by the time the timeout fires.
    if (!verified)
        fail();
}

void PeerCore::closeChannel(const std::shared_ptr<ChannelCore>& channel)
{
    Loop::instance().post([weak = weak_from_this(), channel] {
        auto core = weak.lock();
        // A channel that never reached the wire is marked closed at once; otherwise flushResets
        // picks it up, as it is already marked closed.
        if (!core || core->closing || !core->sctp || channel->stream < 0
            || (!channel->opened && !channel->awaitingAck)) {
            channel->markClosed();
            return;
        }
        core->flushResets();
    });
}

} // namespace tn::net::detail
