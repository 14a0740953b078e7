/*
 * Runs SCTP associations in user space with usrsctp over the AF_CONN family, with no network
 * sockets. Each Sctp gets a numeric id that serves as its address and as its callback context. A
 * process-wide registry maps ids to weak pointers, so usrsctp callbacks reach only live objects.
 * Outgoing packets go to the handler's sctpOutput, and packets from below enter through input().
 * Timers tick on the loop while any socket created through create() is open. Objects must be made
 * with create() and are closed with close() or on destruction.
 */
#include "net/rtc_sctp.h"
#include "net/rtc_loop.h"

#include <glib.h>
#include <usrsctp.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tn::net::detail {
namespace {

// usrsctp timers are advanced from the loop about this often.
constexpr auto kTimerTick = std::chrono::milliseconds(10);
// SCTP packets carry at most this much, so that with DTLS and UDP around them they cross any path.
constexpr uint32_t kPathMtu = 1200;
// Asked for as both the send and the receive buffer; the send size actually granted is read back
// in the constructor.
constexpr int kBufferSize = 1024 * 1024;

// Ids start at 1, so no socket uses id 0. sockets counts the objects entered through create(), and
// lastTick is the clock position already passed to usrsctp.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::weak_ptr<Sctp>> live;
    uintptr_t nextId = 1;
    size_t sockets = 0;
    Clock::time_point lastTick;
};

// Never destroyed: usrsctp may call in while static objects are destroyed.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// addr is the id registered as an address; the packet goes to that object's handler, if it still
// exists.
int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
{
    guarded([&] {
        if (auto sctp = Sctp::find(reinterpret_cast<uintptr_t>(addr)))
            sctp->output(buffer, length);
    });
    return 0;
}

// A null buffer passes nothing on. Otherwise the data is copied out in received() and then freed
// here with std::free.
int receiveCallback(struct socket*, union sctp_sockstore, void* data, size_t size, struct sctp_rcvinfo info, int flags,
                    void* ulp)
{
    if (!data)
        return 1;
    guarded([&] {
        if (auto sctp = Sctp::find(reinterpret_cast<uintptr_t>(ulp)))
            sctp->received(static_cast<const uint8_t*>(data), size, info.rcv_sid, ntohl(info.rcv_ppid), flags);
    });
    std::free(data);
    return 1;
}

// free is the space usrsctp reports as left in the send buffer; onSendSpace derives the bytes
// still in flight from it.
int sendCallback(struct socket*, uint32_t free, void* ulp)
{
    guarded([&] {
        if (auto sctp = Sctp::find(reinterpret_cast<uintptr_t>(ulp)))
            sctp->onSendSpace(free);
    });
    return 0;
}

// Runs once per process, however many sockets are made. ECN, ASCONF and AUTH are switched off
// through sysctl before any socket exists.
void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // No threads: the loop drives the timers, and no raw sockets listen for SCTP off the network.
        usrsctp_init_nothreads(0, connOutput, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        usrsctp_sysctl_set_sctp_blackhole(2);
    });
}

// usrsctp's clock runs only while an association exists.
void startTimersLocked(Registry& r)
{
    // Only the first counted socket starts the timer: a count of 0 becoming 1 schedules it, 1
    // becoming 2 just counts.
    if (r.sockets++ > 0)
        return;
    r.lastTick = Clock::now();
    // The callback returns false once no socket is counted, and keeps ticking otherwise.
    GSource* source = Loop::instance().schedule(kTimerTick, [] {
        Registry& reg = registry();
        uint32_t elapsed;
        {
            std::lock_guard lock(reg.mutex);
            if (reg.sockets == 0)
                return false;
            const auto now = Clock::now();
            elapsed = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - reg.lastTick).count());
            // Only whole milliseconds are passed on, and lastTick moves by exactly that much, so
            // remainders carry over. For example, 10.7 ms since the last tick passes 10 and leaves
            // 0.7 for the next tick.
            reg.lastTick += std::chrono::milliseconds(elapsed);
        }
        usrsctp_handle_timers(elapsed);
        return true;
    });
    g_source_unref(source);
}

template <typename T> bool setOption(struct socket* s, int level, int name, const T& value)
{
    return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

} // namespace

// Returns null for an unknown id or for an object already destroyed.
std::shared_ptr<Sctp> Sctp::find(uintptr_t id)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(id);
    return it == r.live.end() ? nullptr : it->second.lock();
}

// The socket is tied to this object's id both as its address and as the context of its callbacks.
// Linger 0 turns close into an abort. Every failure path deregisters the address before throwing.
Sctp::Sctp(std::weak_ptr<SctpHandler> handler, uint16_t remotePort, size_t maxReceiveSize)
    : handler_(std::move(handler))
    , remotePort_(remotePort)
    , maxReceiveSize_(maxReceiveSize)
{
    initOnce();
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        id_ = r.nextId++;
    }
    usrsctp_register_address(reinterpret_cast<void*>(id_));
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receiveCallback, sendCallback, 0,
                             reinterpret_cast<void*>(id_));
    if (!socket_) {
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
        throw std::runtime_error("SCTP socket could not be made");
    }
    usrsctp_set_non_blocking(socket_, 1);
    linger abortOnClose{1, 0};
    setOption(socket_, SOL_SOCKET, SO_LINGER, abortOnClose);
    setOption(socket_, SOL_SOCKET, SO_SNDBUF, kBufferSize);
    setOption(socket_, SOL_SOCKET, SO_RCVBUF, kBufferSize);
    int sendBuffer = 0;
    socklen_t len = sizeof sendBuffer;
    // The send buffer size reported by usrsctp is kept only when positive; onSendSpace computes
    // usage from it.
    if (usrsctp_getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len) == 0 && sendBuffer > 0)
        sendBufferSize_ = static_cast<uint32_t>(sendBuffer);
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    setOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
    setOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, 1);
    setOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
    sctp_initmsg init{};
    init.sinit_num_ostreams = kSctpStreams;
    init.sinit_max_instreams = kSctpStreams;
    setOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init);
    // Subscribes to the three notification kinds that notification() handles.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        setOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event);
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = reinterpret_cast<void*>(id_);
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        usrsctp_close(socket_);
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
        throw std::runtime_error("SCTP socket could not be bound");
    }
}

Sctp::~Sctp() { close(); }

// Only objects made here are entered in the registry and counted for timers; callbacks cannot find
// an object constructed without this step.
std::shared_ptr<Sctp> Sctp::create(std::weak_ptr<SctpHandler> handler, uint16_t remotePort, size_t maxReceiveSize)
{
    auto sctp = std::make_shared<Sctp>(std::move(handler), remotePort, maxReceiveSize);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live[sctp->id_] = sctp;
    startTimersLocked(r);
    return sctp;
}

// The remote address carries the same id, so the packets this socket sends go out through
// connOutput to this object's handler. Path MTU discovery is off, and the path MTU is fixed at
// kPathMtu.
void Sctp::connect()
{
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(remotePort_);
    remote.sconn_addr = reinterpret_cast<void*>(id_);
    std::shared_lock lock(socketMutex_);
    if (!socket_)
        return;
    // Non-blocking: EINPROGRESS; both sides connect at once and SCTP settles the collision.
    usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kPathMtu;
    setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

void Sctp::input(const uint8_t* data, size_t size) { usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0); }

void Sctp::output(const void* data, size_t size)
{
    if (auto h = handler_.lock())
        h->sctpOutput(static_cast<const uint8_t*>(data), size);
}

// A retransmission limit takes precedence over a lifetime limit when both are set. Without either,
// messages are fully reliable. The ppid goes out in network byte order.
Sctp::SendResult Sctp::send(uint16_t stream, uint32_t ppid, const Reliability& reliability, const void* data,
                            size_t size)
{
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.unordered ? SCTP_UNORDERED : 0);
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    if (reliability.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *reliability.maxRetransmits;
    } else if (reliability.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(reliability.maxPacketLifeTime->count());
    }
    {
        // Counted first: the acknowledgement that frees it may come before sendv returns.
        std::lock_guard lock(statsMutex_);
        pending_[stream] += size;
        pendingTotal_ += size;
        used_ += size;
    }
    ssize_t sent = -1;
    int error = ENOTCONN;
    {
        std::shared_lock lock(socketMutex_);
        if (socket_) {
            sent = usrsctp_sendv(socket_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            error = errno;
        }
    }
    // Anything short of the whole message undoes the counts. The subtractions are clamped, because
    // onSendSpace may already have lowered them.
    if (sent == static_cast<ssize_t>(size))
        return SendResult::Sent;
    {
        std::lock_guard lock(statsMutex_);
        auto& mine = pending_[stream];
        mine -= std::min<uint64_t>(mine, size);
        pendingTotal_ -= std::min<uint64_t>(pendingTotal_, size);
        used_ -= std::min<uint64_t>(used_, size);
    }
    // Full means the buffer had no room for now. Any other shortfall, or a closed socket, is
    // Failed.
    return sent < 0 && (error == EWOULDBLOCK || error == EAGAIN) ? SendResult::Full : SendResult::Failed;
}

// Usage is the buffer size minus the reported free space. When pending exceeds usage, each stream
// is scaled by the same ratio. For example, stream 1 at 600 and stream 2 at 400 with 500 used
// become 300 and 200. An empty buffer clears everything.
void Sctp::onSendSpace(uint32_t free)
{
    std::lock_guard lock(statsMutex_);
    used_ = sendBufferSize_ > free ? sendBufferSize_ - free : 0;
    if (used_ == 0) {
        pending_.clear();
        pendingTotal_ = 0;
        return;
    }
    if (pendingTotal_ <= used_)
        return;
    // Less is waiting than was given since the buffer was empty: every stream's share shrinks alike.
    uint64_t total = 0;
    for (auto& [stream, bytes] : pending_) {
        bytes = bytes * used_ / pendingTotal_;
        total += bytes;
    }
    pendingTotal_ = total;
}

// A stream's buffered amount never exceeds the bytes in use; 0 for a stream that has sent nothing.
size_t Sctp::bufferedAmount(uint16_t stream)
{
    std::lock_guard lock(statsMutex_);
    const auto it = pending_.find(stream);
    return it == pending_.end() ? 0 : static_cast<size_t>(std::min(it->second, used_));
}

// Builds the request with its variable-length stream list. It returns true for an empty list and
// false when the socket is closed or the option is refused.
bool Sctp::resetStreams(const std::vector<uint16_t>& streams)
{
    if (streams.empty())
        return true;
    std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<uint16_t>(streams.size());
    std::memcpy(request->srs_stream_list, streams.data(), streams.size() * sizeof(uint16_t));
    std::shared_lock lock(socketMutex_);
    return socket_
        && usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                              static_cast<socklen_t>(buffer.size()))
        == 0;
}

// The socket is swapped out under the exclusive lock, so a second call returns at once, and sends
// holding the shared lock finish first. Removal from the registry makes later callbacks for this
// id find nothing.
void Sctp::close()
{
    struct socket* s;
    {
        std::unique_lock lock(socketMutex_);
        s = std::exchange(socket_, nullptr);
    }
    if (!s)
        return;
    usrsctp_close(s); // with SO_LINGER 0: an ABORT, which still goes out through the handler
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(id_);
        if (r.sockets > 0)
            --r.sockets;
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

// Messages that arrive in pieces are joined up to maxReceiveSize_. With a limit of 1000, pieces of
// 600 and 600 mark the message as too large, and it is dropped whole when its last piece arrives.
// A complete single-piece message over the limit is dropped too.
void Sctp::received(const uint8_t* data, size_t size, uint16_t stream, uint32_t ppid, int flags)
{
    if (flags & MSG_NOTIFICATION) {
        notification(data, size);
        return;
    }
    auto h = handler_.lock();
    if (!h)
        return;
    if (!(flags & MSG_EOR) || !partial_.empty() || partialTooLarge_) {
        // A message in pieces: gathered up to what this side accepts, dropped whole beyond it.
        if (!partialTooLarge_ && partial_.size() + size <= maxReceiveSize_)
            partial_.insert(partial_.end(), data, data + size);
        else {
            partialTooLarge_ = true;
            partial_.clear();
        }
        if (!(flags & MSG_EOR))
            return;
        const bool whole = !partialTooLarge_;
        partialTooLarge_ = false;
        std::vector<uint8_t> message = std::move(partial_);
        partial_.clear();
        if (whole)
            h->sctpMessage(stream, ppid, std::move(message));
        return;
    }
    if (size > maxReceiveSize_)
        return;
    h->sctpMessage(stream, ppid, std::vector<uint8_t>(data, data + size));
}

// Every notification is checked for its full length before its fields are read.
void Sctp::notification(const uint8_t* data, size_t size)
{
    auto h = handler_.lock();
    const auto* n = reinterpret_cast<const sctp_notification*>(data);
    if (!h || size < sizeof n->sn_header)
        return;
    switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        if (size < sizeof(sctp_assoc_change))
            return;
        switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
            h->sctpUp();
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
            h->sctpDown();
            break;
        default:
            break;
        }
        break;
    case SCTP_SHUTDOWN_EVENT:
        h->sctpDown();
        break;
    case SCTP_STREAM_RESET_EVENT: {
        const auto& e = n->sn_strreset_event;
        if (size < sizeof e || (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
            return;
        // The stream list follows the fixed part, and its length is capped at the bytes received.
        // A length of the fixed part plus 4 gives 2 streams. Incoming resets are streams the peer
        // closed; outgoing ones are this side's own resets being completed.
        const size_t length = std::min<size_t>(e.strreset_length, size);
        const size_t count = length > sizeof e ? (length - sizeof e) / sizeof(uint16_t) : 0;
        std::vector<uint16_t> streams(count);
        std::memcpy(streams.data(), data + sizeof e, count * sizeof(uint16_t));
        if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
            h->sctpStreamsReset(streams);
        if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN)
            h->sctpOwnResetsDone(streams);
        break;
    }
    default:
        break;
    }
}

} // namespace tn::net::detail
