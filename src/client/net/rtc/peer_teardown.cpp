// How a connection ends. The caller's part never waits: it silences what the user sees and hands
// the rest to the loop, where the channels are reset, SCTP aborts and DTLS says close_notify, so
// that the peer learns at once, and the agent releases its TURN allocations.

#include "net/exit_guard.h"
#include "net/rtc/loop.h"
#include "net/rtc/peer.h"

namespace tn::net::detail {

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
    // may still be queued on the loop, and must not call into a user who has gone.
    if (!notify)
        clearCallbacks();
    if (already)
        return;
    {
        std::lock_guard lock(cbMutex);
        if (state != PeerConnection::State::Failed)
            state = finalState;
    }
    {
        std::lock_guard lock(opMutex);
        torn = true;
    }
    // Exit waits for the rest, so that the peer still hears of the end.
    auto work = std::make_shared<PendingWork>();
    if (Loop::instance().onLoopThread() || inUserCallback()) {
        // Inside the loop's own work (an SCTP callback, say) the transports must not go at once,
        // and our locks may be held inside a user callback.
        Loop::instance().post([self = shared_from_this(), notify, work] { self->finish(self->closeChannels(notify)); });
        return;
    }
    Loop::instance().post(
        [self = shared_from_this(), streams = closeChannels(notify), work] { self->finish(streams); });
}

std::vector<uint16_t> PeerCore::closeChannels(bool notify)
{
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
        std::lock_guard lock(channelsMutex);
        channelsClosed = true;
        list.swap(channels);
    }
    std::vector<uint16_t> streams;
    for (auto& c : list)
        if (c->stream >= 0 && !c->resetSent && (c->opened || c->awaitingAck))
            streams.push_back(static_cast<uint16_t>(c->stream.load()));
    for (auto& c : list) {
        c->closed = true;
        c->markClosed(); // onClosed for channels the user saw open, unless callbacks were reset
    }
    if (notify) {
        std::lock_guard lock(cbMutex);
        if (state == PeerConnection::State::Closed)
            callUser(stateCb, PeerConnection::State::Closed);
    }
    return streams;
}

void PeerCore::finish(const std::vector<uint16_t>& streams)
{
    Loop::cancel(resetTimer);
    // The peer sees its channels close at once.
    if (sctp)
        sctp->resetStreams(streams);
    releaseTransports();
}

void PeerCore::remoteClosed()
{
    if (remoteEnded || closing)
        return;
    remoteEnded = true;
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
        std::lock_guard lock(channelsMutex);
        list.swap(channels);
    }
    for (auto& c : list) {
        c->closed = true;
        c->markClosed();
    }
    setState(PeerConnection::State::Disconnected);
    // This may run inside usrsctp's own callback, where closing its socket must not happen.
    Loop::instance().post([weak = weak_from_this()] {
        if (auto core = weak.lock(); core && !core->closing)
            core->releaseTransports();
    });
}

void PeerCore::releaseTransports()
{
    Loop::cancel(dtlsTimer);
    if (sctp) {
        sctp->close();
        sctp.reset();
    }
    Datagrams out;
    std::shared_ptr<Ice> through;
    {
        std::lock_guard lock(ioMutex);
        if (dtls)
            dtls->close(out);
        dtls.reset();
        through = std::move(ioIce);
    }
    sendDatagrams(out, through);
    if (ice) {
        ice->close();
        ice.reset();
    }
    early.clear();
    earlyBytes = 0;
}

} // namespace tn::net::detail
