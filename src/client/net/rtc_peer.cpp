/*
 * Drives one webrtcbin through negotiation, the remote certificate check and the handover of data
 * channels to the user. Signal handlers and promise replies run on GStreamer threads and reach the
 * core only through weak boxes, so a destroyed core just drops them. Any step that needs opMutex
 * is posted to the worker, because that lock is never taken on a GStreamer thread. A link counts
 * as Connected only after verify() has matched the DTLS certificate against the remote
 * fingerprints. Only then does releaseChannels() announce remote channels and make channels ready.
 */
#include "net/rtc_peer.h"
#include "net/rtc_association.h"
#include "net/rtc_certificate.h"
#include "net/rtc_ice.h"
#include "net/rtc_worker.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tn::net::detail {
namespace {

// Connected can come a moment before the certificate is readable: it is asked for again soon, so
// that the wait adds little to the time to open, for up to 5 s in all.
constexpr auto kCertificateRetryDelay = std::chrono::milliseconds(5);
// certificateAttempts is raised before the check, so attempts 1 to 1000 schedule a retry and
// attempt 1001 fails the link.
constexpr int kCertificateRetries = 1000;

using PeerBox = std::weak_ptr<PeerCore>;

// Blocks until webrtcbin settles the promise. Any outcome other than a reply counts as failure,
// and so does a reply carrying an "error" field. A reply with no structure at all counts as
// success.
bool replyFailed(GstPromise* promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return true;
    const GstStructure* reply = gst_promise_get_reply(promise);
    return reply && gst_structure_has_field(reply, "error");
}

// --- webrtcbin signal handlers and promise replies (GStreamer threads) ---

void onIceCandidate(GstElement*, guint mline, gchar* text, gpointer data)
{
    // A null candidate text becomes empty, and localCandidate drops empty text.
    guarded([&] {
        if (auto core = static_cast<PeerBox*>(data)->lock())
            core->localCandidate(mline, text ? text : "");
    });
}

void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data)
{
    guarded([&] {
        if (auto core = static_cast<PeerBox*>(data)->lock())
            core->dataChannelAnnounced(channel);
    });
}

// The handler only posts the read to the worker; readConnectionState takes the property value
// there.
void onConnectionStateNotify(GObject*, GParamSpec*, gpointer data)
{
    // Reading the property here could deadlock: the worker reads it.
    guarded([&] { postToPeer(*static_cast<PeerBox*>(data), &PeerCore::readConnectionState); });
}

// Only error messages matter: each one fails the link from the worker. Every message is dropped
// here and never queued on the bus.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    guarded([&] {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            postToPeer(*static_cast<PeerBox*>(data), &PeerCore::fail);
    });
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Carries the name of the reply field that matches the request, so one handler serves both offers
// and answers.
struct SessionReply {
    PeerBox peer;
    const char* field; // "offer" or "answer"
};

// The description is taken from the reply and handed to the worker. setLocal takes opMutex, and
// opMutex may not be taken on this GStreamer thread. A failed or empty reply fails the link
// instead.
void onSessionCreated(GstPromise* promise, gpointer data)
{
    guarded([&] {
        auto* box = static_cast<SessionReply*>(data);
        auto core = box->peer.lock();
        if (!core)
            return;
        GstWebRTCSessionDescription* desc = nullptr;
        if (!replyFailed(promise))
            gst_structure_get(gst_promise_get_reply(promise), box->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                              nullptr);
        if (!desc) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        // gst_structure_get returned its own copy; the shared_ptr frees it once the posted step
        // and webrtcbin's call are done with it.
        std::shared_ptr<GstWebRTCSessionDescription> owned(desc, gst_webrtc_session_description_free);
        Worker::instance().post([weak = box->peer, owned] {
            if (auto c = weak.lock())
                c->setLocal(owned);
        });
    });
}

// Holds the SDP text taken before the description was set, so the reply can deliver it without
// asking webrtcbin for it.
struct LocalSetReply {
    PeerBox peer;
    std::string sdp;
    GstWebRTCSDPType type;
};

void onLocalSet(GstPromise* promise, gpointer data)
{
    guarded([&] {
        auto* box = static_cast<LocalSetReply*>(data);
        auto core = box->peer.lock();
        if (!core)
            return;
        if (replyFailed(promise)) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        // Runs on this GStreamer thread, since localDescriptionSet takes only cbMutex.
        core->localDescriptionSet(box->sdp, box->type);
    });
}

struct RemoteSetReply {
    PeerBox peer;
    bool offer;
};

// On success the worker runs remoteSet, which takes opMutex, so it cannot run here.
void onRemoteSet(GstPromise* promise, gpointer data)
{
    guarded([&] {
        auto* box = static_cast<RemoteSetReply*>(data);
        auto core = box->peer.lock();
        if (!core)
            return;
        if (replyFailed(promise)) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        Worker::instance().post([weak = box->peer, offer = box->offer] {
            if (auto c = weak.lock())
                c->remoteSet(offer);
        });
    });
}

// Asks webrtcbin for an offer or an answer; the reply goes on through onSessionCreated. Caller holds opMutex.
void createSession(PeerCore& core, bool offer)
{
    // The box is freed by the promise's destroy notify, whether or not a reply ever arrives.
    auto* box = new SessionReply{core.weak_from_this(), offer ? "offer" : "answer"};
    GstPromise* promise = gst_promise_new_with_change_func(onSessionCreated, box, deleteBoxNotify<SessionReply>);
    g_signal_emit_by_name(core.webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

} // namespace

// Only a weak pointer is captured, so a queued step never keeps a core alive, and a core destroyed
// before the step runs makes it do nothing.
void postToPeer(const std::weak_ptr<PeerCore>& weak, void (PeerCore::*step)())
{
    Worker::instance().post([weak, step] {
        if (auto core = weak.lock())
            ((*core).*step)();
    });
}

// Max-bundle puts every section on one transport, which verify() relies on when it reads a single
// sctp-transport. Each handler and the bus sync handler get their own weak box, freed by GLib's
// destroy notify. The handler ids are kept in handlers.
void PeerCore::build()
{
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (webrtc)
            gst_object_unref(webrtc);
        if (pipeline)
            gst_object_unref(pipeline);
        // Both are cleared so no later step uses an element that was just released.
        pipeline = webrtc = nullptr;
        throw std::runtime_error("WebRTC support is missing: GStreamer element 'webrtcbin' not found");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configureIce(webrtc, config);
    assignAssociationId(webrtc);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, onBusMessage, new PeerBox(weak_from_this()), deleteBoxNotify<PeerBox>);
    gst_object_unref(bus);

    const auto connect = [&](const char* name, GCallback fn) {
        handlers.push_back(g_signal_connect_data(webrtc, name, fn, new PeerBox(weak_from_this()), deleteBox<PeerBox>,
                                                 GConnectFlags(0)));
    };
    connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
    connect("on-data-channel", G_CALLBACK(onDataChannelSignal));
    connect("notify::connection-state", G_CALLBACK(onConnectionStateNotify));

    // Channels can only be created once the element is PLAYING.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // Releases the handlers and the pipeline built above before the error leaves the method.
        teardown(false);
        throw std::runtime_error("WebRTC peer connection could not be started");
    }
}

// Failed and Closed are final, and a repeat of the current state is ignored. For example, a
// Connected that arrives after Closed is never reported. The callback runs under cbMutex.
void PeerCore::setState(PeerConnection::State s)
{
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

// Returns an added reference, or null once torn, so a caller can read properties without holding
// opMutex. The caller must unref what it gets.
GstElement* PeerCore::refWebrtc()
{
    std::lock_guard lock(opMutex);
    return torn || !webrtc ? nullptr : static_cast<GstElement*>(gst_object_ref(webrtc));
}

void PeerCore::addChannel(const std::shared_ptr<ChannelCore>& c)
{
    std::lock_guard lock(channelsMutex);
    channels.push_back(c);
}

// Returns a copy, so callers can walk the channels and take channel locks without holding
// channelsMutex, the leaf lock.
std::vector<std::shared_ptr<ChannelCore>> PeerCore::channelList()
{
    std::lock_guard lock(channelsMutex);
    return channels;
}

// --- what PeerConnection's methods do ---

std::shared_ptr<ChannelCore> PeerCore::createChannel(const std::string& label, const DataChannelInit& init)
{
    auto core = std::make_shared<ChannelCore>();
    core->peer = weak_from_this();
    // A maxMessageSize left unset in the configuration is stored as 0.
    core->maxMessageSize = config.maxMessageSize.value_or(0);
    core->label = label;
    core->protocol = init.protocol;
    core->reliability = init.reliability;
    core->id = init.id;
    GstStructure* options = channelOptions(init);
    {
        std::lock_guard lock(opMutex);
        if (torn) {
            gst_structure_free(options);
            throw std::logic_error("The peer connection is closed");
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel)
            throw std::runtime_error("The data channel \"" + label + "\" could not be created");
        core->ch = channel;
        core->connectSignals();
        // A locally made channel knows its label and options now. A remote channel becomes ready
        // for release only after readInfo on the worker.
        core->infoReady = true;
        addChannel(core);
        // The first channel makes the offer; later ones ride on the association already negotiated.
        if (!offerStarted && !haveRemote) {
            offerStarted = true;
            createSession(*this, true);
        }
    }
    // Called after opMutex is released, because releaseChannels takes cbMutex, which comes before
    // opMutex. If the link is already verified, the new channel is made ready at once.
    releaseChannels();
    return core;
}

// Checks the description before webrtcbin sees it. It must have an application section, at least
// one fingerprint with a known digest, and an ICE ufrag at media or session level. Fingerprints of
// the application section win over session-level ones. The text is parsed twice: once for these
// checks and the later certificate match, and once into the GStreamer form.
void PeerCore::applyRemote(Description description)
{
    SdpInfo info = parseSdp(description.generateSdp());
    const auto app
        = std::find_if(info.media.begin(), info.media.end(), [](const SdpMedia& m) { return m.kind == "application"; });
    if (app == info.media.end())
        throw std::invalid_argument("Remote description has no data channel (m=application) section");
    auto fingerprints = app->fingerprints.empty() ? info.sessionFingerprints : app->fingerprints;
    if (std::none_of(fingerprints.begin(), fingerprints.end(),
                     [](const SdpFingerprint& f) { return isKnownDigest(f.algorithm); }))
        throw std::invalid_argument("Remote description has no usable DTLS fingerprint");
    if (!app->hasIceUfrag && !info.sessionIceUfrag)
        throw std::invalid_argument("Remote description has no ICE credentials (a=ice-ufrag)");

    const bool offer = description.type() == Description::Type::Offer;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.generateSdp().c_str(), &sdp) != GST_SDP_OK || !sdp) {
        if (sdp)
            gst_sdp_message_free(sdp);
        throw std::invalid_argument("Remote description could not be parsed");
    }
    GstWebRTCSessionDescription* desc
        = gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    std::shared_ptr<GstWebRTCSessionDescription> owned(desc, gst_webrtc_session_description_free);

    // Moves into the lambda the state it sets, so the same body can run here or on the worker.
    auto apply = [core = shared_from_this(), info = std::move(info), fingerprints = std::move(fingerprints), owned,
                  offer]() mutable {
        bool first = false;
        {
            std::lock_guard lock(core->opMutex);
            if (core->torn)
                throw std::logic_error("The peer connection is closed");
            // Rules: a remote offer is refused while the local offer awaits its answer; an answer
            // needs a local offer and is accepted only once. A later remote offer, after a first
            // one, renegotiates.
            if (offer && core->offerStarted && !core->haveRemote)
                throw std::invalid_argument("Remote offer received while the local offer is unanswered");
            if (!offer && !core->offerStarted)
                throw std::invalid_argument("Remote answer received without a local offer");
            if (!offer && core->haveRemote)
                throw std::invalid_argument("Remote answer received twice");
            // Only the first remote description arms the connect timeout.
            first = !core->haveRemote;
            core->haveRemote = true;
            core->remoteInfo = std::move(info);
            core->remoteFingerprints = std::move(fingerprints);
            auto* box = new RemoteSetReply{core, offer};
            GstPromise* promise = gst_promise_new_with_change_func(onRemoteSet, box, deleteBoxNotify<RemoteSetReply>);
            g_signal_emit_by_name(core->webrtc, "set-remote-description", owned.get(), promise);
            gst_promise_unref(promise);
        }
        if (first) {
            // After connectTimeout the link fails unless verify() has set verified by then.
            Worker::instance().postAt(Clock::now() + core->config.connectTimeout, [weak = std::weak_ptr(core)] {
                auto c = weak.lock();
                if (!c)
                    return;
                {
                    std::lock_guard lock(c->cbMutex);
                    if (c->verified)
                        return;
                }
                c->fail();
            });
        }
    };
    // Outside library threads the body runs here, so its exceptions reach the caller of
    // setRemoteDescription.
    if (!inLibraryThread()) {
        apply();
        return;
    }
    // Inside a library callback the description is applied from the worker; a refusal there fails the link.
    Worker::instance().post([apply = std::move(apply), weak = weak_from_this()]() mutable {
        try {
            apply();
        } catch (const std::exception&) {
            if (auto c = weak.lock())
                c->fail();
        }
    });
}

// Until the remote description is applied, candidates wait in queuedRemote. Only the first 256 are
// kept and later ones are dropped. On a library thread the work is posted, since it takes opMutex.
void PeerCore::addRemote(const Candidate& candidate)
{
    auto run = [weak = weak_from_this(), candidate] {
        auto c = weak.lock();
        if (!c)
            return;
        std::lock_guard lock(c->opMutex);
        if (c->torn)
            return;
        if (!c->remoteApplied) {
            if (c->queuedRemote.size() < kMaxQueuedRemoteCandidates)
                c->queuedRemote.push_back(candidate);
            return;
        }
        // The first two characters of the candidate text are cut off before it goes to webrtcbin.
        // The m-line index is found by looking up the mid in the remote description.
        const std::string text = candidate.candidate().substr(2);
        g_signal_emit_by_name(c->webrtc, "add-ice-candidate", mlineForMid(c->remoteInfo, candidate.mid()),
                              text.c_str());
    };
    if (inLibraryThread())
        Worker::instance().post(run);
    else
        run();
}

// --- steps run on the worker ---

void PeerCore::setLocal(std::shared_ptr<GstWebRTCSessionDescription> desc)
{
    // The SDP text is made before opMutex is taken. If the core is torn, the box is deleted here,
    // because no promise owns it yet.
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    auto* box = new LocalSetReply{weak_from_this(), text ? text : "", desc->type};
    g_free(text);
    std::lock_guard lock(opMutex);
    if (torn) {
        delete box;
        return;
    }
    GstPromise* promise = gst_promise_new_with_change_func(onLocalSet, box, deleteBoxNotify<LocalSetReply>);
    g_signal_emit_by_name(webrtc, "set-local-description", desc.get(), promise);
    gst_promise_unref(promise);
}

// Queued candidates are passed on in arrival order only once the remote description is in. After a
// remote offer, an answer is then requested.
void PeerCore::remoteSet(bool wasOffer)
{
    std::lock_guard lock(opMutex);
    if (torn)
        return;
    remoteApplied = true;
    for (const auto& c : queuedRemote) {
        const std::string text = c.candidate().substr(2);
        g_signal_emit_by_name(webrtc, "add-ice-candidate", mlineForMid(remoteInfo, c.mid()), text.c_str());
    }
    queuedRemote.clear();
    if (wasOffer)
        createSession(*this, false);
}

// Connected from webrtcbin becomes Connected for the user only once verified. Until then it starts
// or continues verify(). Failed fails the link. New, Closed and other states change nothing here.
void PeerCore::readConnectionState()
{
    GstElement* element = refWebrtc();
    if (!element)
        return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(element, "connection-state", &s, nullptr);
    gst_object_unref(element);
    using S = PeerConnection::State;
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        setState(S::Connecting);
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: {
        bool isVerified;
        {
            std::lock_guard lock(cbMutex);
            isVerified = verified;
        }
        if (isVerified)
            setState(S::Connected);
        else
            verify();
        break;
    }
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        setState(S::Disconnected);
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        fail();
        break;
    default:
        break;
    }
}

// Reads the peer's certificate as PEM through sctp-transport, then its DTLS transport, then
// remote-certificate. It checks the PEM against the fingerprints from the remote description. Each
// object reference is released as soon as it has been read. If no certificate is readable yet,
// another try is scheduled 5 ms later, and running out of tries fails the link.
void PeerCore::verify()
{
    if (closing)
        return;
    {
        std::lock_guard lock(cbMutex);
        if (verified)
            return;
    }
    GstElement* element = refWebrtc();
    if (!element)
        return;
    std::vector<SdpFingerprint> expected;
    {
        std::lock_guard lock(opMutex);
        expected = remoteFingerprints;
    }
    gchar* pem = nullptr;
    GObject* sctp = nullptr;
    g_object_get(element, "sctp-transport", &sctp, nullptr);
    gst_object_unref(element);
    if (sctp) {
        GObject* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        if (dtls) {
            g_object_get(dtls, "remote-certificate", &pem, nullptr);
            g_object_unref(dtls);
        }
        g_object_unref(sctp);
    }
    if (!pem) {
        // Connected can be reported a moment before the certificate is readable.
        if (++certificateAttempts > kCertificateRetries) {
            fail();
            return;
        }
        Worker::instance().postAt(Clock::now() + kCertificateRetryDelay, [weak = weak_from_this()] {
            if (auto c = weak.lock())
                c->verify();
        });
        return;
    }
    const bool ok = certificateMatches(pem, expected);
    g_free(pem);
    if (!ok) {
        fail();
        return;
    }
    {
        std::lock_guard lock(cbMutex);
        // verified is set before Connected is reported, so a callback that reacts to Connected
        // already sees a verified link.
        verified = true;
    }
    setState(PeerConnection::State::Connected);
    releaseChannels();
}

// Does nothing before verification or while closing. Each channel is made ready at most once. A
// remote channel is first announced through channelCb. A remote channel that closed before release
// is marked ready without being announced or made ready. Channels whose properties have not been
// read yet wait for a later call.
void PeerCore::releaseChannels()
{
    {
        std::lock_guard lock(cbMutex);
        if (!verified || closing)
            return;
    }
    for (auto& c : channelList()) {
        if (!c->infoReady)
            continue;
        bool announce = false;
        {
            std::lock_guard lock(c->cbMutex);
            if (c->ready)
                continue;
            announce = c->remote;
            if (announce && c->rawClosed) {
                c->ready = true; // closed before the user could see it: never announced
                continue;
            }
        }
        if (announce) {
            std::lock_guard lock(cbMutex);
            if (closing)
                return;
            if (channelCb.isSet())
                callUser(channelCb, std::make_shared<DataChannel>(c));
        }
        c->makeReady();
    }
}

// --- steps run on GStreamer threads ---

void PeerCore::localDescriptionSet(const std::string& sdp, GstWebRTCSDPType type)
{
    // If the SDP cannot become a Description, the link fails from the worker and nothing is
    // delivered.
    std::optional<Description> description;
    try {
        description.emplace(sdp, type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer");
    } catch (const std::exception&) {
        postToPeer(weak_from_this(), &PeerCore::fail);
        return;
    }
    const SdpInfo info = parseSdp(sdp);
    std::lock_guard lock(cbMutex);
    localMids.clear();
    for (const auto& m : info.media)
        localMids.push_back(m.mid.empty() ? "0" : m.mid);
    localDelivered = true;
    callUser(descriptionCb, std::move(*description));
    // Candidates gathered before the description was out follow it, in order.
    auto queued = std::move(pendingLocal);
    pendingLocal.clear();
    for (auto& [mline, text] : queued)
        localCandidate(mline, text);
}

// Empty text, as from a null candidate, is ignored. Before the description is out, candidates are
// held in order. An m-line index past the known mids maps to "0": with one mid, mline 2 is sent as
// "0".
void PeerCore::localCandidate(unsigned mline, const std::string& text)
{
    if (text.empty())
        return;
    std::lock_guard lock(cbMutex);
    if (!localDelivered) {
        pendingLocal.emplace_back(mline, text);
        return;
    }
    const std::string mid = mline < localMids.size() ? localMids[mline] : "0";
    try {
        callUser(candidateCb, Candidate(text, mid));
    } catch (const std::invalid_argument&) {
        // A candidate form we cannot express is left out; the others still connect.
    }
}

void PeerCore::dataChannelAnnounced(GstWebRTCDataChannel* channel)
{
    if (closing || !channel)
        return;
    auto core = std::make_shared<ChannelCore>();
    core->peer = weak_from_this();
    core->remote = true;
    core->maxMessageSize = config.maxMessageSize.value_or(0);
    {
        // Under the list's lock, so that a teardown taking its snapshot either sees this channel
        // or makes us drop it.
        std::lock_guard lock(channelsMutex);
        if (channelsClosed)
            return;
        // Takes its own reference, since the channel pointer from the signal is only borrowed.
        core->ch = static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel));
        // Signals are connected at once so that no event is missed; the properties are read on
        // the worker, since reading them here can deadlock.
        core->connectSignals();
        channels.push_back(core);
    }
    // Weak pointers only: if the channel or the peer is gone, or the peer is closing, the read and
    // release are skipped.
    Worker::instance().post([weak = std::weak_ptr<ChannelCore>(core), peer = weak_from_this()] {
        auto c = weak.lock();
        auto p = peer.lock();
        if (!c || !p || p->closing)
            return;
        c->readInfo();
        p->releaseChannels();
    });
}

} // namespace tn::net::detail
