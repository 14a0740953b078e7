#include "net/rtc/sctp.h"
#include "net/rtc/loop.h"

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

constexpr auto kTimerTick = std::chrono::milliseconds(10);
// Datagrams carry SCTP packets of at most this much, so that with DTLS and UDP around them they
// cross any path.
constexpr size_t kWireMtu = 1200;
// What SCTP is told the path takes. Its congestion window never falls below one such packet after
// a timeout, nor below two after a loss: in packets of the wire's size these floors (RFC 4960's)
// are below what one voice stream keeps in flight over a path of 100 ms, so that random loss
// throttled the sender to a fraction of its frames. Counted in these larger packets, the floors
// hold a stream's worth. Nothing this large reaches the wire: output() cuts what SCTP bundles
// into packets of kWireMtu, and messages are fragmented to fit them.
constexpr uint32_t kWindowMtu = 4800;
constexpr int kBufferSize = 1024 * 1024;
constexpr size_t kCommonHeader = 12, kDataHeader = 16;
constexpr uint8_t kData = 0;
// Retransmission timer bounds, in ms. The upper one follows the path: twice its round trip and a
// margin, never below the floor, so that a slow path is not taken for a broken one.
constexpr uint32_t kRtoMin = 200, kRtoMaxFloor = 250, kRtoMaxMargin = 50, kInitRtoMax = 1000;
constexpr int kAdaptEvery = 100; // timer ticks
constexpr uint32_t kNeverGiveUp = 0xffff;
constexpr uint32_t kHeartbeat = 1000;  // ms without traffic, plus the RTO
constexpr uint32_t kDelayedAck = 20;   // ms
constexpr uint32_t kInitialWindow = 4; // packets; the burst limit caps it there anyway

struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::weak_ptr<Sctp>> live;
    uintptr_t nextId = 1;
    size_t sockets = 0;
    Clock::time_point lastTick;
    int ticks = 0;
};

// Never destroyed: usrsctp may call in while static objects are destroyed.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
{
    guarded([&] {
        if (auto sctp = Sctp::find(reinterpret_cast<uintptr_t>(addr)))
            sctp->output(buffer, length);
    });
    return 0;
}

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

int sendCallback(struct socket*, uint32_t free, void* ulp)
{
    guarded([&] {
        if (auto sctp = Sctp::find(reinterpret_cast<uintptr_t>(ulp)))
            sctp->onSendSpace(free);
    });
    return 0;
}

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
        // Voice, not bulk data: a lost packet is abandoned, not waited for, so the retransmission
        // timer only has to notice a dead path and probe it. Its default bounds (1 s to 60 s)
        // leave a listener in silence for seconds after each loss and up to a minute after a
        // break; these keep every probe within a fraction of a second (adaptTimers()).
        usrsctp_sysctl_set_sctp_rto_min_default(kRtoMin);
        usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxFloor);
        usrsctp_sysctl_set_sctp_rto_initial_default(kRtoMaxFloor);
        usrsctp_sysctl_set_sctp_init_rto_max_default(kInitRtoMax);
        // The link gives up when ICE does, or when nothing came from the peer for the
        // connection's failure time; never after a count of timeouts that short timers reach
        // in a few seconds of a break.
        usrsctp_sysctl_set_sctp_assoc_rtx_max_default(kNeverGiveUp);
        usrsctp_sysctl_set_sctp_path_rtx_max_default(kNeverGiveUp);
        // An idle link still hears its peer often enough to tell a dead path from a quiet one.
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(kHeartbeat);
        // Acknowledge within a frame's time, so that a sender one packet at a time (after a
        // loss) is not held by the 200 ms default.
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(kDelayedAck);
        usrsctp_sysctl_set_sctp_nrsack_enable(1);
        usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindow);
    });
}

// usrsctp's clock runs only while an association exists.
void startTimersLocked(Registry& r)
{
    if (r.sockets++ > 0)
        return;
    r.lastTick = Clock::now();
    GSource* source = Loop::instance().schedule(kTimerTick, [] {
        Registry& reg = registry();
        uint32_t elapsed;
        std::vector<std::shared_ptr<Sctp>> adapt;
        {
            std::lock_guard lock(reg.mutex);
            if (reg.sockets == 0)
                return false;
            const auto now = Clock::now();
            elapsed = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - reg.lastTick).count());
            reg.lastTick += std::chrono::milliseconds(elapsed);
            if (++reg.ticks % kAdaptEvery == 0)
                for (const auto& [id, weak] : reg.live)
                    if (auto sctp = weak.lock())
                        adapt.push_back(std::move(sctp));
        }
        usrsctp_handle_timers(elapsed);
        for (const auto& sctp : adapt)
            sctp->adaptTimers();
        return true;
    });
    g_source_unref(source);
}

template <typename T> bool setOption(struct socket* s, int level, int name, const T& value)
{
    return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

} // namespace

std::shared_ptr<Sctp> Sctp::find(uintptr_t id)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(id);
    return it == r.live.end() ? nullptr : it->second.lock();
}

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

std::shared_ptr<Sctp> Sctp::create(std::weak_ptr<SctpHandler> handler, uint16_t remotePort, size_t maxReceiveSize)
{
    auto sctp = std::make_shared<Sctp>(std::move(handler), remotePort, maxReceiveSize);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live[sctp->id_] = sctp;
    startTimersLocked(r);
    return sctp;
}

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
    params.spp_pathmtu = kWindowMtu;
    setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
    // The fragment size is given less the overhead usrsctp adds back (an IPv4 header's 20 bytes
    // more than the DATA chunk's and the common header's): chunks of a fragmented message then
    // fill one wire packet each.
    sctp_assoc_value segment{SCTP_ALL_ASSOC, static_cast<uint32_t>(kWireMtu - kCommonHeader - kDataHeader - 20)};
    setOption(socket_, IPPROTO_SCTP, SCTP_MAXSEG, segment);
}

void Sctp::input(const uint8_t* data, size_t size) { usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0); }

namespace {

struct PacketChunk {
    size_t at;     // in the packet
    size_t length; // as the chunk says
    size_t padded; // with its padding, as far as the packet goes
};

// Calls `visit` with each chunk after the common header; false when they are not chunks as
// usrsctp makes them (the chunks before the fault have been visited).
template <typename Visit> bool forEachChunk(const uint8_t* packet, size_t size, Visit&& visit)
{
    for (size_t at = kCommonHeader; at + 4 <= size;) {
        const size_t length = static_cast<size_t>(packet[at + 2]) << 8 | packet[at + 3];
        if (length < 4 || at + length > size)
            return false;
        const size_t padded = std::min((length + 3) & ~size_t{3}, size - at);
        visit(PacketChunk{at, length, padded});
        at += padded;
    }
    return true;
}

} // namespace

void Sctp::output(const void* data, size_t size)
{
    const auto* packet = static_cast<const uint8_t*>(data);
    countSent(packet, size);
    auto h = handler_.lock();
    if (!h)
        return;
    std::vector<PacketChunk> chunks;
    if (size <= kWireMtu || !forEachChunk(packet, size, [&](const PacketChunk& c) { chunks.push_back(c); })) {
        h->sctpOutput(packet, size);
        return;
    }
    // Cut a bundle into packets of the wire's size: its control chunks first, as they came, then
    // as many DATA chunks as fit each packet. A chunk too large for one goes alone, as it is.
    std::vector<uint8_t> out(packet, packet + kCommonHeader);
    bool hasData = false;
    const auto flush = [&] {
        if (out.size() > kCommonHeader) {
            std::memset(out.data() + 8, 0, 4);
            const uint32_t crc = usrsctp_crc32c(out.data(), out.size());
            std::memcpy(out.data() + 8, &crc, sizeof crc);
            h->sctpOutput(out.data(), out.size());
        }
        out.resize(kCommonHeader);
        hasData = false;
    };
    for (const PacketChunk& c : chunks) {
        const bool isData = packet[c.at] == kData;
        if (isData && hasData && out.size() + c.padded > kWireMtu)
            flush();
        out.insert(out.end(), packet + c.at, packet + c.at + c.padded);
        hasData = hasData || isData;
    }
    flush();
}

// What leaves for the first time is no longer unsent: the DATA chunks of a packet whose TSN is
// new, each with its stream and payload. Retransmissions carry TSNs already seen.
void Sctp::countSent(const uint8_t* packet, size_t size)
{
    std::lock_guard lock(statsMutex_);
    forEachChunk(packet, size, [&](const PacketChunk& c) {
        if (packet[c.at] != kData || c.length < kDataHeader)
            return;
        uint32_t tsn;
        uint16_t stream;
        std::memcpy(&tsn, packet + c.at + 4, sizeof tsn);
        std::memcpy(&stream, packet + c.at + 8, sizeof stream);
        tsn = ntohl(tsn);
        if (sentAny_ && static_cast<int32_t>(tsn - highestTsn_) <= 0)
            return;
        sentAny_ = true;
        highestTsn_ = tsn;
        const auto it = unsent_.find(ntohs(stream));
        if (it != unsent_.end())
            it->second -= std::min<uint64_t>(it->second, c.length - kDataHeader);
    });
}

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
        // Counted first: the packet that carries it may leave before sendv returns.
        std::lock_guard lock(statsMutex_);
        unsent_[stream] += size;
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
    if (sent == static_cast<ssize_t>(size))
        return SendResult::Sent;
    {
        std::lock_guard lock(statsMutex_);
        auto& mine = unsent_[stream];
        mine -= std::min<uint64_t>(mine, size);
    }
    return sent < 0 && (error == EWOULDBLOCK || error == EAGAIN) ? SendResult::Full : SendResult::Failed;
}

void Sctp::onSendSpace(uint32_t free)
{
    // An empty buffer holds nothing unsent, whatever went without a first transmission (a
    // message that expired or was abandoned in the queue).
    std::lock_guard lock(statsMutex_);
    if (free >= sendBufferSize_)
        unsent_.clear();
}

size_t Sctp::bufferedAmount(uint16_t stream)
{
    std::lock_guard lock(statsMutex_);
    const auto it = unsent_.find(stream);
    return it == unsent_.end() ? 0 : static_cast<size_t>(it->second);
}

void Sctp::adaptTimers()
{
    std::shared_lock lock(socketMutex_);
    if (!socket_)
        return;
    sctp_status status{};
    socklen_t len = sizeof status;
    if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0)
        return;
    const uint32_t rtoMax = std::max(kRtoMaxFloor, 2 * status.sstat_primary.spinfo_srtt + kRtoMaxMargin);
    if (rtoMax == rtoMax_)
        return;
    sctp_rtoinfo info{};
    info.srto_max = rtoMax; // the others stay
    if (setOption(socket_, IPPROTO_SCTP, SCTP_RTOINFO, info))
        rtoMax_ = rtoMax;
}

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
