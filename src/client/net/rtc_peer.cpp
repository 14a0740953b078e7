#include "net/rtc.h"
#include "net/rtc_sdp.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tn::net {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueuedRemoteCandidates = 256;
constexpr size_t kMaxPendingMessages = 1024;
constexpr int kCertificateRetries = 100;
constexpr auto kCertificateRetryDelay = std::chrono::milliseconds(50);

// Set while a thread runs inside a GStreamer callback: calls into webrtcbin from there can
// deadlock on its internal lock, so such calls go to the worker instead.
thread_local int tlsLibraryDepth = 0;

struct LibraryScope {
    LibraryScope() { ++tlsLibraryDepth; }
    ~LibraryScope() { --tlsLibraryDepth; }
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

bool inLibraryThread() { return tlsLibraryDepth > 0; }

// Set while a user callback runs. Our own locks may be held then, so a teardown requested
// from there is finished on the worker, never inline.
thread_local int tlsUserDepth = 0;

template <typename F, typename... Args> void callUser(const F& f, Args&&... args) {
    struct Depth {
        Depth() { ++tlsUserDepth; }
        ~Depth() { --tlsUserDepth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth;
    f(std::forward<Args>(args)...);
}

// One thread per process runs the follow-up calls into webrtcbin that must not happen on its
// own threads, the certificate checks and the connect timeouts.
class Worker {
public:
    static Worker& instance() {
        // Never destroyed: connections may still post work while static objects are destroyed.
        static Worker* worker = new Worker;
        return *worker;
    }

    void post(std::function<void()> task) { postAt(Clock::time_point::min(), std::move(task)); }

    void postAt(Clock::time_point when, std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace(std::make_pair(when, sequence_++), std::move(task));
        }
        cv_.notify_one();
    }

private:
    Worker() : thread_([this] { run(); }) { thread_.detach(); }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (tasks_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = tasks_.begin();
            if (first->first.first > Clock::now()) {
                cv_.wait_until(lock, first->first.first);
                continue;
            }
            auto task = std::move(first->second);
            tasks_.erase(first);
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A follow-up step of one link must not end the worker of every link.
            }
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
    uint64_t sequence_ = 0;
    std::thread thread_;
};

void ensureGstreamer() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        // OpenSSL's own exit handler would free state that the DTLS threads may still be using.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            error = std::string("GStreamer could not be initialised: ") + (err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return;
        }
        for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "sctpenc", "sctpdec"}) {
            GstElementFactory* factory = gst_element_factory_find(name);
            if (!factory) {
                error = std::string("WebRTC support is missing: GStreamer element '") + name + "' not found";
                return;
            }
            gst_object_unref(factory);
        }
    });
    if (!error.empty()) throw std::runtime_error(error);
}

std::string resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
    char text[NI_MAXHOST] = {};
    const int rc = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    const bool v6 = result->ai_family == AF_INET6;
    freeaddrinfo(result);
    if (rc != 0) return {};
    return v6 ? "[" + std::string(text) + "]" : std::string(text);
}

// libnice never gathers on loopback. On a host with no other interface up (a sandbox, a
// machine offline) a link could then never form, although both ends can reach each other, so the
// loopback addresses are handed to the agent. libnice has no headers here: the few calls are
// looked up in the copy that webrtcbin already loaded.
void addLoopbackWhenAlone(GObject* agent) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    bool other = false;
    std::vector<std::string> loopback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            continue; // libnice skips these too
        if (!(i->ifa_flags & IFF_LOOPBACK)) {
            other = true;
            break;
        }
        char text[NI_MAXHOST] = {};
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(i->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) loopback.push_back(text);
    }
    freeifaddrs(list);
    if (other || loopback.empty()) return;
    void* lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    using NewFn = void* (*)();
    using SetFn = gboolean (*)(void*, const char*);
    using AddFn = gboolean (*)(GObject*, const void*);
    using FreeFn = void (*)(void*);
    auto make = reinterpret_cast<NewFn>(dlsym(lib, "nice_address_new"));
    auto set = reinterpret_cast<SetFn>(dlsym(lib, "nice_address_set_from_string"));
    auto add = reinterpret_cast<AddFn>(dlsym(lib, "nice_agent_add_local_address"));
    auto drop = reinterpret_cast<FreeFn>(dlsym(lib, "nice_address_free"));
    if (make && set && add && drop) {
        for (const auto& ip : loopback) {
            void* address = make();
            if (address && set(address, ip.c_str())) add(agent, address);
            if (address) drop(address);
        }
    }
    dlclose(lib);
}

const EVP_MD* digestFor(const std::string& algorithm) {
    static const std::pair<const char*, const char*> names[] = {
        {"sha-1", "SHA1"}, {"sha-224", "SHA224"}, {"sha-256", "SHA256"}, {"sha-384", "SHA384"}, {"sha-512", "SHA512"}};
    for (const auto& [sdpName, sslName] : names)
        if (algorithm == sdpName) return EVP_get_digestbyname(sslName);
    return nullptr;
}

// Every fingerprint of a supported algorithm must match the certificate, and at least one must exist.
bool certificateMatches(const char* pem, const std::vector<SdpFingerprint>& fingerprints) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (!bio) return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return false;
    bool checked = false, ok = true;
    for (const auto& fp : fingerprints) {
        const EVP_MD* md = digestFor(fp.algorithm);
        if (!md) continue;
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!X509_digest(cert, md, buf, &len)) {
            ok = false;
            break;
        }
        checked = true;
        if (len != fp.digest.size() || std::memcmp(buf, fp.digest.data(), len) != 0) {
            ok = false;
            break;
        }
    }
    X509_free(cert);
    return checked && ok;
}

// The close of a channel goes out from webrtcbin's own thread a moment later; stopping the pipeline
// before it has gone would leave the other side waiting for ICE to fail. A peer that does not
// answer the close is given this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
constexpr auto kClosePoll = std::chrono::milliseconds(5);

// Stops and frees a torn-down pipeline once its channels are closed (or the grace is over). Runs
// on the worker so that neither the caller nor other links wait for it.
// Teardowns still running on the worker. A process that exits with some pending would have
// OpenSSL's and the C library's exit handlers free what webrtcbin's threads still use, so exit
// waits for them (bounded).
struct PendingTeardowns {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

PendingTeardowns& pendingTeardowns() {
    static auto* pending = new PendingTeardowns; // never destroyed: used from an exit handler
    return *pending;
}

void waitForTeardownsAtExit() {
    auto& p = pendingTeardowns();
    std::unique_lock lock(p.mutex);
    p.cv.wait_for(lock, std::chrono::seconds(3), [&] { return p.count == 0; });
}

void teardownStarted() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(waitForTeardownsAtExit); });
    std::lock_guard lock(pendingTeardowns().mutex);
    ++pendingTeardowns().count;
}

void teardownFinished() {
    auto& p = pendingTeardowns();
    {
        std::lock_guard lock(p.mutex);
        --p.count;
    }
    p.cv.notify_all();
}

void finishTeardown(GstElement* pipe, std::vector<GstWebRTCDataChannel*> channels, Clock::time_point deadline) {
    const bool pending = std::any_of(channels.begin(), channels.end(), [](GstWebRTCDataChannel* c) {
        GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(c, "ready-state", &readyState, nullptr);
        return readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
    });
    if (pending && Clock::now() < deadline) {
        auto shared = std::make_shared<std::vector<GstWebRTCDataChannel*>>(std::move(channels));
        Worker::instance().postAt(Clock::now() + kClosePoll,
                                  [pipe, shared, deadline] { finishTeardown(pipe, std::move(*shared), deadline); });
        return;
    }
    if (pipe) {
        gst_element_set_state(pipe, GST_STATE_NULL);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    for (auto* c : channels) gst_object_unref(c);
    if (pipe) gst_object_unref(pipe);
    teardownFinished();
}

template <typename T> void deleteBox(gpointer data, GClosure*) { delete static_cast<T*>(data); }
template <typename T> void deleteBoxNotify(gpointer data) { delete static_cast<T*>(data); }

} // namespace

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
    std::function<void()> openCb, closedCb;
    std::function<void(message_variant)> messageCb;
    bool ready = false;     // link verified and channel known to the user
    bool rawOpen = false;   // the library reported it open
    bool rawClosed = false; // the library reported it closed
    bool openDelivered = false, closedDelivered = false;
    std::deque<message_variant> pending;

    std::atomic<bool> opened{false}, closed{false};
    std::atomic<size_t> cachedBuffered{0};

    // Delivers, in order, what the user has not seen yet. Caller holds no lock.
    void deliver() {
        std::lock_guard lock(cbMutex);
        if (!ready) return;
        if (rawOpen && !rawClosed) opened = true;
        if (opened && !openDelivered && openCb) {
            openDelivered = true;
            auto cb = openCb;
            callUser(cb);
        }
        while (opened && !pending.empty() && messageCb) {
            auto message = std::move(pending.front());
            pending.pop_front();
            auto cb = messageCb;
            callUser(cb, std::move(message));
        }
        if (rawClosed && opened && !closedDelivered && closedCb) {
            closedDelivered = true;
            auto cb = closedCb;
            callUser(cb);
        }
    }

    void makeReady() {
        {
            std::lock_guard lock(cbMutex);
            ready = true;
        }
        deliver();
    }

    void received(message_variant message) {
        std::lock_guard lock(cbMutex);
        if (ready && opened && messageCb && pending.empty()) {
            auto cb = messageCb;
            callUser(cb, std::move(message));
            return;
        }
        if (pending.size() < kMaxPendingMessages) pending.push_back(std::move(message));
        deliver();
    }

    void markOpen() {
        {
            std::lock_guard lock(cbMutex);
            rawOpen = true;
        }
        deliver();
    }

    void markClosed() {
        {
            std::lock_guard lock(cbMutex);
            rawClosed = true;
            closed = true;
        }
        deliver();
    }

    void clearCallbacks() {
        std::lock_guard lock(cbMutex);
        openCb = nullptr;
        closedCb = nullptr;
        messageCb = nullptr;
    }

    GstWebRTCDataChannel* refChannel() {
        std::lock_guard lock(gstMutex);
        return ch ? static_cast<GstWebRTCDataChannel*>(gst_object_ref(ch)) : nullptr;
    }

    void connectSignals();
    void readInfo(); // from the library's properties, for a channel the other side announced
    // Disconnects, closes and returns the channel for the caller to unref after the pipeline stops.
    GstWebRTCDataChannel* detach();
};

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
    std::function<void(Description)> descriptionCb;
    std::function<void(Candidate)> candidateCb;
    std::function<void(std::shared_ptr<DataChannel>)> channelCb;
    std::function<void(PeerConnection::State)> stateCb;
    PeerConnection::State state = PeerConnection::State::New;
    bool verified = false;
    bool localDelivered = false;
    std::vector<std::string> localMids;
    std::vector<std::pair<unsigned, std::string>> pendingLocal;

    std::atomic<bool> closing{false};
    int certificateAttempts = 0;

    void setState(PeerConnection::State s) {
        std::lock_guard lock(cbMutex);
        using S = PeerConnection::State;
        if (state == s || state == S::Failed || state == S::Closed) return;
        state = s;
        if (stateCb) {
            auto cb = stateCb;
            callUser(cb, s);
        }
    }

    void clearCallbacks() {
        {
            std::lock_guard lock(cbMutex);
            descriptionCb = nullptr;
            candidateCb = nullptr;
            channelCb = nullptr;
            stateCb = nullptr;
        }
        std::lock_guard lock(channelsMutex);
        for (auto& c : channels) c->clearCallbacks();
    }

    GstElement* refWebrtc() {
        std::lock_guard lock(opMutex);
        return torn || !webrtc ? nullptr : static_cast<GstElement*>(gst_object_ref(webrtc));
    }

    void addChannel(const std::shared_ptr<ChannelCore>& c) {
        std::lock_guard lock(channelsMutex);
        channels.push_back(c);
    }

    void build();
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

namespace {

using PeerBox = std::weak_ptr<PeerCore>;
using ChannelBox = std::weak_ptr<ChannelCore>;

void postToPeer(const std::weak_ptr<PeerCore>& weak, void (PeerCore::*step)()) {
    Worker::instance().post([weak, step] {
        if (auto core = weak.lock()) ((*core).*step)();
    });
}

bool replyFailed(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return true;
    const GstStructure* reply = gst_promise_get_reply(promise);
    return reply && gst_structure_has_field(reply, "error");
}

// Every entry from GStreamer runs through here: it marks the thread, and no exception may unwind
// through C frames.
template <typename F> void guarded(F&& body) noexcept {
    LibraryScope scope;
    try {
        body();
    } catch (...) {
    }
}

// --- webrtcbin signal handlers (GStreamer threads) ---

void onIceCandidate(GstElement*, guint mline, gchar* text, gpointer data) {
    guarded([&] {
        if (auto core = static_cast<PeerBox*>(data)->lock()) core->localCandidate(mline, text ? text : "");
    });
}

void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    guarded([&] {
        if (auto core = static_cast<PeerBox*>(data)->lock()) core->dataChannelAnnounced(channel);
    });
}

void onConnectionStateNotify(GObject*, GParamSpec*, gpointer data) {
    // Reading the property here could deadlock: the worker reads it.
    guarded([&] { postToPeer(*static_cast<PeerBox*>(data), &PeerCore::readConnectionState); });
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    guarded([&] {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) postToPeer(*static_cast<PeerBox*>(data), &PeerCore::fail);
    });
    gst_message_unref(message);
    return GST_BUS_DROP;
}

struct SessionReply {
    PeerBox peer;
    const char* field; // "offer" or "answer"
};

void onSessionCreated(GstPromise* promise, gpointer data) {
    guarded([&] {
        auto* box = static_cast<SessionReply*>(data);
        auto core = box->peer.lock();
        if (!core) return;
        GstWebRTCSessionDescription* desc = nullptr;
        if (!replyFailed(promise))
            gst_structure_get(gst_promise_get_reply(promise), box->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                              nullptr);
        if (!desc) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        std::shared_ptr<GstWebRTCSessionDescription> owned(desc, gst_webrtc_session_description_free);
        Worker::instance().post([weak = box->peer, owned] {
            if (auto c = weak.lock()) c->setLocal(owned);
        });
    });
}

struct LocalSetReply {
    PeerBox peer;
    std::string sdp;
    GstWebRTCSDPType type;
};

void onLocalSet(GstPromise* promise, gpointer data) {
    guarded([&] {
        auto* box = static_cast<LocalSetReply*>(data);
        auto core = box->peer.lock();
        if (!core) return;
        if (replyFailed(promise)) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        core->localDescriptionSet(box->sdp, box->type);
    });
}

struct RemoteSetReply {
    PeerBox peer;
    bool offer;
};

void onRemoteSet(GstPromise* promise, gpointer data) {
    guarded([&] {
        auto* box = static_cast<RemoteSetReply*>(data);
        auto core = box->peer.lock();
        if (!core) return;
        if (replyFailed(promise)) {
            postToPeer(core, &PeerCore::fail);
            return;
        }
        Worker::instance().post([weak = box->peer, offer = box->offer] {
            if (auto c = weak.lock()) c->remoteSet(offer);
        });
    });
}

// --- data channel signal handlers (GStreamer threads) ---

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
    guarded([&] {
        if (auto c = static_cast<ChannelBox*>(data)->lock()) c->markOpen();
    });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
    guarded([&] {
        if (auto c = static_cast<ChannelBox*>(data)->lock()) c->markClosed();
    });
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    guarded([&] {
        auto c = static_cast<ChannelBox*>(data)->lock();
        if (!c) return;
        gsize size = 0;
        const auto* ptr = bytes ? static_cast<const std::byte*>(g_bytes_get_data(bytes, &size)) : nullptr;
        if (c->maxMessageSize && size > c->maxMessageSize) return;
        c->received(ptr ? binary(ptr, ptr + size) : binary{});
    });
}

void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    guarded([&] {
        auto c = static_cast<ChannelBox*>(data)->lock();
        if (!c) return;
        std::string str = text ? text : "";
        if (c->maxMessageSize && str.size() > c->maxMessageSize) return;
        c->received(std::move(str));
    });
}

GstStructure* channelOptions(const DataChannelInit& init) {
    const auto& r = init.reliability;
    if (r.maxRetransmits && r.maxPacketLifeTime)
        throw std::invalid_argument("A data channel takes maxRetransmits or maxPacketLifeTime, not both");
    if (r.maxRetransmits && *r.maxRetransmits > 65535)
        throw std::invalid_argument("Data channel maxRetransmits is out of range");
    if (r.maxPacketLifeTime && (r.maxPacketLifeTime->count() < 0 || r.maxPacketLifeTime->count() > 65535))
        throw std::invalid_argument("Data channel maxPacketLifeTime is out of range");
    if (init.negotiated && !init.id) throw std::invalid_argument("A negotiated data channel needs an id");
    if (init.id && *init.id > 65534) throw std::invalid_argument("Data channel id is out of range");
    GstStructure* s = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, !r.unordered,
                                        "max-retransmits", G_TYPE_INT,
                                        r.maxRetransmits ? static_cast<int>(*r.maxRetransmits) : -1,
                                        "max-packet-lifetime", G_TYPE_INT,
                                        r.maxPacketLifeTime ? static_cast<int>(r.maxPacketLifeTime->count()) : -1,
                                        "negotiated", G_TYPE_BOOLEAN, init.negotiated, "protocol", G_TYPE_STRING,
                                        init.protocol.c_str(), nullptr);
    if (init.id) gst_structure_set(s, "id", G_TYPE_INT, static_cast<int>(*init.id), nullptr);
    return s;
}

} // namespace

// --- ChannelCore ---

void ChannelCore::connectSignals() {
    std::lock_guard lock(gstMutex);
    const auto connect = [&](const char* name, GCallback fn) {
        handlers.push_back(g_signal_connect_data(ch, name, fn, new ChannelBox(weak_from_this()),
                                                 deleteBox<ChannelBox>, GConnectFlags(0)));
    };
    connect("on-open", G_CALLBACK(onChannelOpen));
    connect("on-close", G_CALLBACK(onChannelClose));
    connect("on-message-data", G_CALLBACK(onChannelData));
    connect("on-message-string", G_CALLBACK(onChannelString));
}

void ChannelCore::readInfo() {
    GstWebRTCDataChannel* c = refChannel();
    if (!c) return;
    gchar* lbl = nullptr;
    gchar* proto = nullptr;
    gboolean ordered = TRUE;
    gint retransmits = -1, lifetime = -1, stream = -1;
    GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(c, "label", &lbl, "protocol", &proto, "ordered", &ordered, "max-retransmits", &retransmits,
                 "max-packet-lifetime", &lifetime, "id", &stream, "ready-state", &readyState, nullptr);
    gst_object_unref(c);
    label = lbl ? lbl : "";
    protocol = proto ? proto : "";
    g_free(lbl);
    g_free(proto);
    reliability.unordered = !ordered;
    if (retransmits >= 0) reliability.maxRetransmits = static_cast<unsigned>(retransmits);
    if (lifetime >= 0) reliability.maxPacketLifeTime = std::chrono::milliseconds(lifetime);
    if (stream >= 0 && stream <= 65535) id = static_cast<uint16_t>(stream);
    infoReady = true;
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) markOpen();
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) markClosed();
}

GstWebRTCDataChannel* ChannelCore::detach() {
    GstWebRTCDataChannel* c = nullptr;
    std::vector<gulong> ids;
    {
        std::lock_guard lock(gstMutex);
        std::swap(c, ch);
        std::swap(ids, handlers);
    }
    if (!c) return nullptr;
    for (gulong id_ : ids) g_signal_handler_disconnect(c, id_);
    GstWebRTCDataChannelState readyState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(c, "ready-state", &readyState, nullptr);
    // Closing tells the other side at once; stopping the pipeline alone does not.
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || readyState == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING)
        gst_webrtc_data_channel_close(c);
    return c;
}

// --- PeerCore ---

void PeerCore::build() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (webrtc) gst_object_unref(webrtc);
        if (pipeline) gst_object_unref(pipeline);
        pipeline = webrtc = nullptr;
        throw std::runtime_error("WebRTC support is missing: GStreamer element 'webrtcbin' not found");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    // webrtcbin takes a single STUN server: the first one of the configuration is used. Every
    // TURN server is added. libnice does not resolve TURN host names, so all names are resolved here;
    // a server whose name does not resolve is left out.
    bool haveStun = false;
    for (const auto& server : config.iceServers) {
        const std::string address = resolveHost(server.hostname);
        if (address.empty()) continue;
        const std::string port = std::to_string(server.port);
        if (server.type == IceServer::Type::Stun) {
            if (haveStun) continue;
            haveStun = true;
            g_object_set(webrtc, "stun-server", ("stun://" + address + ":" + port).c_str(), nullptr);
            continue;
        }
        std::string url = server.relayType == IceServer::RelayType::TurnTls ? "turns://" : "turn://";
        url += percentEncode(server.username) + ":" + percentEncode(server.password) + "@" + address + ":" + port;
        if (server.relayType == IceServer::RelayType::TurnTcp) url += "?transport=tcp";
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", url.c_str(), &added);
    }

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // UPnP would reach for the local router; keepalive checks let a vanished peer end the link.
            GObjectClass* cls = G_OBJECT_GET_CLASS(agent);
            if (g_object_class_find_property(cls, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
            if (g_object_class_find_property(cls, "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            addLoopbackWhenAlone(agent);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, onBusMessage, new PeerBox(weak_from_this()), deleteBoxNotify<PeerBox>);
    gst_object_unref(bus);

    const auto connect = [&](const char* name, GCallback fn) {
        handlers.push_back(
            g_signal_connect_data(webrtc, name, fn, new PeerBox(weak_from_this()), deleteBox<PeerBox>, GConnectFlags(0)));
    };
    connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
    connect("on-data-channel", G_CALLBACK(onDataChannelSignal));
    connect("notify::connection-state", G_CALLBACK(onConnectionStateNotify));

    // Channels can only be created once the element is PLAYING.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        teardown(false);
        throw std::runtime_error("WebRTC peer connection could not be started");
    }
}

void PeerCore::fail() {
    if (closing) return;
    setState(PeerConnection::State::Failed);
    shutdown(true, PeerConnection::State::Failed);
}

void PeerCore::shutdown(bool notify, PeerConnection::State finalState) {
    if (closing.exchange(true)) return;
    if (!notify) clearCallbacks();
    {
        std::lock_guard lock(cbMutex);
        if (state != PeerConnection::State::Failed) state = finalState;
    }
    if (inLibraryThread() || tlsUserDepth > 0) {
        // Stopping the pipeline from its own thread would wait on itself.
        Worker::instance().post([self = shared_from_this(), notify] { self->teardown(notify); });
        return;
    }
    teardown(notify);
}

void PeerCore::teardown(bool notify) {
    GstElement* pipe = nullptr;
    GstElement* element = nullptr;
    std::vector<gulong> ids;
    {
        std::lock_guard lock(opMutex);
        if (torn) return;
        torn = true;
        std::swap(pipe, pipeline);
        std::swap(element, webrtc);
        std::swap(ids, handlers);
    }
    if (element)
        for (gulong id : ids) g_signal_handler_disconnect(element, id);
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
        std::lock_guard lock(channelsMutex);
        channelsClosed = true;
        list = channels;
    }
    std::vector<GstWebRTCDataChannel*> detached;
    for (auto& c : list) {
        if (auto* ptr = c->detach()) detached.push_back(ptr);
        c->markClosed(); // delivers onClosed to channels the user saw open, unless callbacks were reset
    }
    // Always on the worker: stopping the pipeline joins webrtcbin's threads, which the caller's
    // own locks might be holding up.
    if (pipe || !detached.empty()) {
        teardownStarted();
        auto shared = std::make_shared<std::vector<GstWebRTCDataChannel*>>(std::move(detached));
        Worker::instance().post([pipe, shared, deadline = Clock::now() + kCloseGrace] {
            finishTeardown(pipe, std::move(*shared), deadline);
        });
    }
    {
        std::lock_guard lock(channelsMutex);
        channels.clear();
    }
    if (notify) {
        std::lock_guard lock(cbMutex);
        if (state == PeerConnection::State::Closed && stateCb) {
            auto cb = stateCb;
            callUser(cb, PeerConnection::State::Closed);
        }
    }
}

void PeerCore::setLocal(std::shared_ptr<GstWebRTCSessionDescription> desc) {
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

void PeerCore::localDescriptionSet(const std::string& sdp, GstWebRTCSDPType type) {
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
    for (const auto& m : info.media) localMids.push_back(m.mid.empty() ? "0" : m.mid);
    localDelivered = true;
    if (descriptionCb) {
        auto cb = descriptionCb;
        callUser(cb, std::move(*description));
    }
    // Candidates gathered before the description was out follow it, in order.
    auto queued = std::move(pendingLocal);
    pendingLocal.clear();
    for (auto& [mline, text] : queued) localCandidate(mline, text);
}

void PeerCore::localCandidate(unsigned mline, const std::string& text) {
    if (text.empty()) return;
    std::lock_guard lock(cbMutex);
    if (!localDelivered) {
        pendingLocal.emplace_back(mline, text);
        return;
    }
    const std::string mid = mline < localMids.size() ? localMids[mline] : "0";
    try {
        Candidate candidate(text, mid);
        if (candidateCb) {
            auto cb = candidateCb;
            callUser(cb, std::move(candidate));
        }
    } catch (const std::invalid_argument&) {
        // A candidate form we cannot express is left out; the others still connect.
    }
}

void PeerCore::dataChannelAnnounced(GstWebRTCDataChannel* channel) {
    if (closing || !channel) return;
    auto core = std::make_shared<ChannelCore>();
    core->peer = weak_from_this();
    core->remote = true;
    core->maxMessageSize = config.maxMessageSize.value_or(0);
    {
        // Under the list's lock, so that a teardown taking its snapshot either sees this channel
        // or makes us drop it.
        std::lock_guard lock(channelsMutex);
        if (channelsClosed) return;
        core->ch = static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel));
        // Signals are connected at once so that no event is missed; the properties are read on
        // the worker, since reading them here can deadlock.
        core->connectSignals();
        channels.push_back(core);
    }
    Worker::instance().post([weak = std::weak_ptr<ChannelCore>(core), peer = weak_from_this()] {
        auto c = weak.lock();
        auto p = peer.lock();
        if (!c || !p || p->closing) return;
        c->readInfo();
        p->releaseChannels();
    });
}

void PeerCore::remoteSet(bool wasOffer) {
    std::lock_guard lock(opMutex);
    if (torn) return;
    remoteApplied = true;
    for (const auto& c : queuedRemote) {
        const std::string text = c.candidate().substr(2);
        g_signal_emit_by_name(webrtc, "add-ice-candidate", mlineForMid(remoteInfo, c.mid()), text.c_str());
    }
    queuedRemote.clear();
    if (wasOffer) {
        auto* box = new SessionReply{weak_from_this(), "answer"};
        GstPromise* promise = gst_promise_new_with_change_func(onSessionCreated, box, deleteBoxNotify<SessionReply>);
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
        gst_promise_unref(promise);
    }
}

void PeerCore::readConnectionState() {
    GstElement* element = refWebrtc();
    if (!element) return;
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

void PeerCore::verify() {
    if (closing) return;
    {
        std::lock_guard lock(cbMutex);
        if (verified) return;
    }
    GstElement* element = refWebrtc();
    if (!element) return;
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
            if (auto c = weak.lock()) c->verify();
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
        verified = true;
    }
    setState(PeerConnection::State::Connected);
    releaseChannels();
}

void PeerCore::releaseChannels() {
    {
        std::lock_guard lock(cbMutex);
        if (!verified || closing) return;
    }
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
        std::lock_guard lock(channelsMutex);
        list = channels;
    }
    for (auto& c : list) {
        if (!c->infoReady) continue;
        bool announce = false;
        {
            std::lock_guard lock(c->cbMutex);
            if (c->ready) continue;
            announce = c->remote;
            if (announce && c->rawClosed) {
                c->ready = true; // closed before the user could see it: never announced
                continue;
            }
        }
        if (announce) {
            std::lock_guard lock(cbMutex);
            if (closing) return;
            if (channelCb) {
                auto cb = channelCb;
                callUser(cb, std::make_shared<DataChannel>(c));
            }
        }
        c->makeReady();
    }
}

} // namespace detail

// --- DataChannel ---

using detail::inLibraryThread;
using detail::Worker;

DataChannel::DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label; }
std::string DataChannel::protocol() const { return core_->protocol; }
Reliability DataChannel::reliability() const { return core_->reliability; }
std::optional<uint16_t> DataChannel::id() const {
    if (core_->id) return core_->id;
    // The library picks the stream of an in-band channel when the link comes up.
    if (inLibraryThread()) return std::nullopt;
    GstWebRTCDataChannel* c = core_->refChannel();
    if (!c) return std::nullopt;
    gint stream = -1;
    g_object_get(c, "id", &stream, nullptr);
    gst_object_unref(c);
    if (stream < 0 || stream > 65535) return std::nullopt;
    return static_cast<uint16_t>(stream);
}

bool DataChannel::isOpen() const { return core_->opened && !core_->closed; }
bool DataChannel::isClosed() const { return core_->closed; }

size_t DataChannel::bufferedAmount() const {
    // Reading the property inside a library callback can deadlock: the last value read stands in.
    if (inLibraryThread()) return core_->cachedBuffered;
    GstWebRTCDataChannel* c = core_->refChannel();
    if (!c) return 0;
    guint64 amount = 0;
    g_object_get(c, "buffered-amount", &amount, nullptr);
    gst_object_unref(c);
    core_->cachedBuffered = static_cast<size_t>(amount);
    return static_cast<size_t>(amount);
}

bool DataChannel::send(const binary& data) {
    if (!isOpen()) return false;
    std::lock_guard lock(core_->gstMutex);
    if (!core_->ch) return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(core_->ch, bytes, &error);
    g_bytes_unref(bytes);
    if (error) g_error_free(error);
    return ok;
}

bool DataChannel::send(const message_variant& data) {
    if (const auto* bin = std::get_if<binary>(&data)) return send(*bin);
    if (!isOpen()) return false;
    std::lock_guard lock(core_->gstMutex);
    if (!core_->ch) return false;
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_string_full(core_->ch, std::get<std::string>(data).c_str(), &error);
    if (error) g_error_free(error);
    return ok;
}

void DataChannel::close() {
    if (core_->closed.exchange(true)) return;
    auto run = [core = core_] {
        if (GstWebRTCDataChannel* c = core->refChannel()) {
            gst_webrtc_data_channel_close(c);
            gst_object_unref(c);
        }
    };
    if (inLibraryThread())
        Worker::instance().post(run);
    else
        run();
}

void DataChannel::onOpen(std::function<void()> callback) {
    {
        std::lock_guard lock(core_->cbMutex);
        core_->openCb = std::move(callback);
    }
    core_->deliver();
}

void DataChannel::onClosed(std::function<void()> callback) {
    {
        std::lock_guard lock(core_->cbMutex);
        core_->closedCb = std::move(callback);
    }
    core_->deliver();
}

void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    {
        std::lock_guard lock(core_->cbMutex);
        core_->messageCb = std::move(callback);
    }
    core_->deliver();
}

void DataChannel::resetCallbacks() { core_->clearCallbacks(); }

// --- PeerConnection ---

PeerConnection::PeerConnection(const Configuration& config) {
    detail::ensureGstreamer();
    core_ = std::make_shared<detail::PeerCore>();
    core_->config = config;
    core_->build();
}

PeerConnection::~PeerConnection() { core_->shutdown(false, State::Closed); }

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    std::lock_guard lock(core_->cbMutex);
    core_->descriptionCb = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard lock(core_->cbMutex);
    core_->candidateCb = std::move(callback);
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    std::lock_guard lock(core_->cbMutex);
    core_->channelCb = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(core_->cbMutex);
    core_->stateCb = std::move(callback);
}

void PeerConnection::resetCallbacks() {
    std::lock_guard lock(core_->cbMutex);
    core_->descriptionCb = nullptr;
    core_->candidateCb = nullptr;
    core_->channelCb = nullptr;
    core_->stateCb = nullptr;
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    if (inLibraryThread())
        // The library holds its own lock around its callbacks; creating a channel there would deadlock.
        throw std::logic_error("createDataChannel cannot be called from inside a connection callback");
    auto core = std::make_shared<detail::ChannelCore>();
    core->peer = core_;
    core->maxMessageSize = core_->config.maxMessageSize.value_or(0);
    core->label = label;
    core->protocol = init.protocol;
    core->reliability = init.reliability;
    core->id = init.id;
    GstStructure* options = detail::channelOptions(init);
    {
        std::lock_guard lock(core_->opMutex);
        if (core_->torn) {
            gst_structure_free(options);
            throw std::logic_error("The peer connection is closed");
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) throw std::runtime_error("The data channel \"" + label + "\" could not be created");
        core->ch = channel;
        core->connectSignals();
        core->infoReady = true;
        core_->addChannel(core);
        // The first channel makes the offer; later ones ride on the association already negotiated.
        if (!core_->offerStarted && !core_->haveRemote) {
            core_->offerStarted = true;
            auto* box = new detail::SessionReply{core_, "offer"};
            GstPromise* promise = gst_promise_new_with_change_func(detail::onSessionCreated, box,
                                                                   detail::deleteBoxNotify<detail::SessionReply>);
            g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, promise);
            gst_promise_unref(promise);
        }
    }
    core_->releaseChannels();
    return std::make_shared<DataChannel>(core);
}

void PeerConnection::setRemoteDescription(Description description) {
    detail::SdpInfo info = detail::parseSdp(description.generateSdp());
    const auto app = std::find_if(info.media.begin(), info.media.end(),
                                  [](const detail::SdpMedia& m) { return m.kind == "application"; });
    if (app == info.media.end())
        throw std::invalid_argument("Remote description has no data channel (m=application) section");
    auto fingerprints = app->fingerprints.empty() ? info.sessionFingerprints : app->fingerprints;
    if (std::none_of(fingerprints.begin(), fingerprints.end(),
                     [](const detail::SdpFingerprint& f) { return detail::digestFor(f.algorithm) != nullptr; }))
        throw std::invalid_argument("Remote description has no usable DTLS fingerprint");
    if (!app->hasIceUfrag && !info.sessionIceUfrag)
        throw std::invalid_argument("Remote description has no ICE credentials (a=ice-ufrag)");

    const bool offer = description.type() == Description::Type::Offer;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.generateSdp().c_str(), &sdp) != GST_SDP_OK || !sdp)
        throw std::invalid_argument("Remote description could not be parsed");
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    std::shared_ptr<GstWebRTCSessionDescription> owned(desc, gst_webrtc_session_description_free);

    auto apply = [core = core_, info = std::move(info), fingerprints = std::move(fingerprints), owned, offer]() mutable {
        bool first = false;
        {
            std::lock_guard lock(core->opMutex);
            if (core->torn) throw std::logic_error("The peer connection is closed");
            if (offer && core->offerStarted && !core->haveRemote)
                throw std::invalid_argument("Remote offer received while the local offer is unanswered");
            if (!offer && !core->offerStarted)
                throw std::invalid_argument("Remote answer received without a local offer");
            if (!offer && core->haveRemote) throw std::invalid_argument("Remote answer received twice");
            first = !core->haveRemote;
            core->haveRemote = true;
            core->remoteInfo = std::move(info);
            core->remoteFingerprints = std::move(fingerprints);
            auto* box = new detail::RemoteSetReply{core, offer};
            GstPromise* promise = gst_promise_new_with_change_func(detail::onRemoteSet, box,
                                                                   detail::deleteBoxNotify<detail::RemoteSetReply>);
            g_signal_emit_by_name(core->webrtc, "set-remote-description", owned.get(), promise);
            gst_promise_unref(promise);
        }
        if (first) {
            Worker::instance().postAt(detail::Clock::now() + core->config.connectTimeout,
                                      [weak = std::weak_ptr<detail::PeerCore>(core)] {
                                          auto c = weak.lock();
                                          if (!c) return;
                                          {
                                              std::lock_guard lock(c->cbMutex);
                                              if (c->verified) return;
                                          }
                                          c->fail();
                                      });
        }
    };
    if (!inLibraryThread()) {
        apply();
        return;
    }
    // Inside a library callback the description is applied from the worker; a refusal there fails the link.
    Worker::instance().post([apply = std::move(apply), weak = std::weak_ptr<detail::PeerCore>(core_)]() mutable {
        try {
            apply();
        } catch (const std::exception&) {
            if (auto c = weak.lock()) c->fail();
        }
    });
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    auto run = [weak = std::weak_ptr<detail::PeerCore>(core_), candidate] {
        auto c = weak.lock();
        if (!c) return;
        std::lock_guard lock(c->opMutex);
        if (c->torn) return;
        if (!c->remoteApplied) {
            if (c->queuedRemote.size() < detail::kMaxQueuedRemoteCandidates) c->queuedRemote.push_back(candidate);
            return;
        }
        const std::string text = candidate.candidate().substr(2);
        g_signal_emit_by_name(c->webrtc, "add-ice-candidate", detail::mlineForMid(c->remoteInfo, candidate.mid()),
                              text.c_str());
    };
    if (inLibraryThread())
        Worker::instance().post(run);
    else
        run();
}

void PeerConnection::close() { core_->shutdown(true, State::Closed); }

PeerConnection::State PeerConnection::state() const {
    std::lock_guard lock(core_->cbMutex);
    return core_->state;
}

} // namespace tn::net
