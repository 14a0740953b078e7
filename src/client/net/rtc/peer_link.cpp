// The link under the channels: ICE brings datagrams, DTLS turns them into SCTP packets once the
// peer's certificate matched its fingerprint. All on the loop thread but the output of SCTP.

#include "net/rtc/certificate.h"
#include "net/rtc/loop.h"
#include "net/rtc/peer.h"

#include <openssl/x509.h>

namespace tn::net::detail {
namespace {

// DTLS may come before this side has its role or its ICE pair: a handshake's worth is kept.
constexpr size_t kMaxEarlyDatagrams = 32;
constexpr size_t kMaxEarlyBytes = 64 * 1024;
// Longer than SCTP's heartbeats leave an idle link unheard.
constexpr auto kProbeAfter = std::chrono::seconds(2);
constexpr auto kProbeEvery = std::chrono::milliseconds(500);

} // namespace

void PeerCore::iceCandidate(const std::string& candidate)
{
    if (closing)
        return;
    std::lock_guard lock(cbMutex);
    try {
        callUser(candidateCb, Candidate(candidate, localMid));
    } catch (const std::invalid_argument&) {
        // A candidate form we cannot express is left out; the others still connect.
    }
}

void PeerCore::iceState(IceHandler::State s)
{
    if (closing)
        return;
    switch (s) {
    case IceHandler::State::Checking:
        if (remoteApplied)
            setState(PeerConnection::State::Connecting);
        break;
    case IceHandler::State::Connected:
        if (!iceConnected) {
            iceConnected = true;
            startDtls();
        }
        break;
    case IceHandler::State::Failed:
        if (verified && remoteEnded)
            return;
        fail();
        break;
    }
}

void PeerCore::iceData(const uint8_t* data, size_t size)
{
    if (closing || classifyPacket(data, size) != PacketKind::Dtls)
        return;
    lastHeard = Clock::now();
    bool ready;
    {
        std::lock_guard lock(ioMutex);
        ready = dtls != nullptr;
    }
    if (!ready || !iceConnected) {
        if (early.size() < kMaxEarlyDatagrams && earlyBytes + size <= kMaxEarlyBytes) {
            early.emplace_back(data, data + size);
            earlyBytes += size;
        }
        return;
    }
    dtlsInput(data, size);
}

void PeerCore::startDtls()
{
    Datagrams out;
    Dtls::Event event = Dtls::Event::None;
    {
        std::lock_guard lock(ioMutex);
        if (!dtls || !iceConnected)
            return;
        event = dtls->start(out);
    }
    sendDatagrams(out, ice);
    dtlsEvent(event);
    auto held = std::move(early);
    early.clear();
    earlyBytes = 0;
    for (const auto& d : held) {
        if (closing)
            return;
        dtlsInput(d.data(), d.size());
    }
    scheduleDtlsTimer();
}

void PeerCore::dtlsInput(const uint8_t* data, size_t size)
{
    Datagrams plain, out;
    Dtls::Event event;
    {
        std::lock_guard lock(ioMutex);
        if (!dtls)
            return;
        event = dtls->receive(data, size, plain, out);
    }
    sendDatagrams(out, ice);
    dtlsEvent(event);
    if (!verified) {
        if (!closing)
            scheduleDtlsTimer(); // the flight just sent may need sending again
        return;                  // nothing from a peer that has not proven who it is goes further
    }
    for (const auto& p : plain) {
        if (closing || !sctp)
            return;
        sctp->input(p.data(), p.size());
    }
}

void PeerCore::dtlsEvent(Dtls::Event event)
{
    switch (event) {
    case Dtls::Event::None:
        return;
    case Dtls::Event::Failed:
        if (verified)
            remoteClosed();
        else
            fail();
        return;
    case Dtls::Event::Closed:
        remoteClosed();
        return;
    case Dtls::Event::Connected:
        break;
    }
    Loop::cancel(dtlsTimer);
    X509* cert;
    {
        std::lock_guard lock(ioMutex);
        cert = dtls ? dtls->peerCertificate() : nullptr;
    }
    const bool matches = certificateMatches(cert, remoteFingerprints);
    X509_free(cert);
    if (!matches) {
        fail();
        return;
    }
    verified = true;
    setState(PeerConnection::State::Connected);
    if (closing)
        return;
    watchPath();
    try {
        sctp = Sctp::create(std::static_pointer_cast<SctpHandler>(shared_from_this()), remoteSctpPort,
                            localMaxMessage ? localMaxMessage : SIZE_MAX);
    } catch (const std::exception&) {
        fail();
        return;
    }
    sctp->connect();
}

void PeerCore::scheduleDtlsTimer()
{
    std::optional<std::chrono::milliseconds> wait;
    {
        std::lock_guard lock(ioMutex);
        if (dtls)
            wait = dtls->timeout();
    }
    Loop::cancel(dtlsTimer);
    if (!wait || closing)
        return;
    dtlsTimer = Loop::instance().schedule(std::max(*wait, std::chrono::milliseconds(1)), [weak = weak_from_this()] {
        auto core = weak.lock();
        if (!core || core->closing)
            return false;
        Datagrams out;
        Dtls::Event event = Dtls::Event::None;
        {
            std::lock_guard lock(core->ioMutex);
            if (core->dtls)
                event = core->dtls->handleTimeout(out);
        }
        core->sendDatagrams(out, core->ice);
        // The source ends here; the next wait is asked for anew.
        Loop::instance().post([weak = std::weak_ptr(core)] {
            if (auto c = weak.lock(); c && !c->closing && !c->verified)
                c->scheduleDtlsTimer();
        });
        core->dtlsEvent(event);
        return false;
    });
}

// Both ends run this, so that both see a dead path end, whichever of them ICE notices first (if
// it does: its own keepalives outlast a break of this length). SCTP's heartbeats keep a quiet link
// heard. While the peer is silent, connectivity checks go out twice a second: a browser stops
// taking a path it has not heard answer for 15 s, and takes it up again on such a check.
void PeerCore::watchPath()
{
    GSource* timer = Loop::instance().schedule(std::min(kProbeEvery, config.failureTimeout), [weak = weak_from_this()] {
        auto core = weak.lock();
        if (!core || core->closing)
            return false;
        const auto quiet = Clock::now() - core->lastHeard;
        if (quiet >= core->config.failureTimeout) {
            core->fail();
            return false;
        }
        if (quiet >= kProbeAfter && core->ice)
            core->ice->probe();
        return true;
    });
    g_source_unref(timer);
}

void PeerCore::sendDatagrams(const Datagrams& out, const std::shared_ptr<Ice>& through)
{
    if (!through)
        return;
    for (const auto& d : out)
        through->send(d.data(), d.size());
}

void PeerCore::sctpOutput(const uint8_t* data, size_t size)
{
    Datagrams out;
    std::shared_ptr<Ice> through;
    {
        std::lock_guard lock(ioMutex);
        if (!dtls || !dtls->send(data, size, out))
            return;
        through = ioIce;
    }
    sendDatagrams(out, through);
}

} // namespace tn::net::detail
