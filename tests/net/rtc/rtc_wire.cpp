/*
 * Relays every datagram between two loopback peers through one UDP socket per rewritten host
 * candidate, all served by one background thread, and in Terminate mode ends DTLS on each side.
 * rewrite creates the relay socket and gives the peer its port. run polls those sockets plus an
 * eventfd that other threads write to wake it, and hands each datagram to receive. receive learns
 * the other peer's address and counts the datagram, then either forwards it through the filter and
 * the optional delay queue or feeds it to the Dtls leg facing the sender, whose plaintext is
 * filtered and re-encrypted on the opposite leg. The free functions build and take apart DTLS
 * records and SCTP packets for use in filters.
 */
#include "rtc_wire.h"

#include "net/rtc/dtls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tn::net::test {
namespace {

using detail::Dtls;

// Most SCTP packets held per leg before its handshake finishes; forwardPlain drops any beyond
// this.
constexpr size_t kMaxWaiting = 256;

// Maps a direction to its slot in every two-element array of Wire: Offerer is 0, Answerer is 1.
int index(Toward t) { return t == Toward::Offerer ? 0 : 1; }
Toward other(Toward t) { return t == Toward::Offerer ? Toward::Answerer : Toward::Offerer; }

// Compares only address and port, so a recvfrom result matches a hand-built sockaddr_in whatever
// its padding holds.
bool sameAddress(const sockaddr_in& x, const sockaddr_in& y)
{
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

} // namespace

Wire::Wire(Mode mode) : mode_(mode)
{
    // Nonblocking, so run can read it once after every poll even when nothing was written; any
    // write from another thread ends the current poll early.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0)
        throw std::runtime_error("eventfd failed");
    if (mode_ == Mode::Terminate) {
        // The offerer takes the server's part (it offers actpass, the answerer becomes active).
        legs_[index(Toward::Offerer)] = std::make_unique<Dtls>(Dtls::Role::Client);
        legs_[index(Toward::Answerer)] = std::make_unique<Dtls>(Dtls::Role::Server);
        // The Server leg waits for the answerer's first flight. The offerer-facing Client leg is
        // started only by terminate, once that first DTLS datagram arrives; timerWait and
        // runTimers skip it until then.
        legStarted_[index(Toward::Answerer)] = true;
    }
    // Started last, after every member the thread reads is set.
    thread_ = std::thread([this] { run(); });
}

Wire::~Wire()
{
    // Taking filterMutex_ waits out a filter call in progress, so no test callback runs while the
    // object is torn down.
    setFilter(nullptr);
    stop_ = true;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // Joined before the sockets and the eventfd are closed, because the thread polls them.
    thread_.join();
    for (auto& r : relays_)
        close(r->fd);
    close(wake_);
}

std::optional<Candidate> Wire::rewrite(bool fromOfferer, const Candidate& candidate)
{
    // Splits the candidate line on whitespace; the check below reads fields by position: 2
    // transport, 4 address, 5 port, 7 candidate type.
    std::istringstream in(candidate.candidate());
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.size() < 8 || (words[2] != "UDP" && words[2] != "udp") || words[4] != "127.0.0.1" || words[7] != "host")
        return std::nullopt;
    const auto realPort = static_cast<uint16_t>(std::stoul(words[5]));
    uint16_t relayPort;
    {
        std::lock_guard lock(mutex_);
        // operator[] inserts 0 for a new key, so 0 marks a pair with no relay yet; a repeated
        // candidate for the same peer and port reuses its relay.
        auto& known = ports_[{fromOfferer, realPort}];
        if (!known) {
            auto relay = std::make_unique<Relay>();
            relay->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof local;
            // Binding to port 0 lets the kernel pick a free port, which getsockname reads back
            // into local.
            if (relay->fd < 0 || bind(relay->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
                || getsockname(relay->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
                throw std::runtime_error("relay socket failed");
            // Asks for 4 MiB receive and send buffers; a failed setsockopt is ignored and leaves
            // the defaults.
            const int buffer = 4 << 20;
            setsockopt(relay->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            setsockopt(relay->fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            relay->inner.sin_family = AF_INET;
            relay->inner.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            relay->inner.sin_port = htons(realPort);
            relay->ofOfferer = fromOfferer;
            // known refers into ports_, so this stores the relay port for later calls.
            known = ntohs(local.sin_port);
            relays_.push_back(std::move(relay));
        }
        relayPort = known;
    }
    // Wakes the thread so that its next pass, which rebuilds the pollfd list, polls the new
    // socket.
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i ? " " : "") + (i == 5 ? std::to_string(relayPort) : words[i]);
    return Candidate(text, candidate.mid());
}

void Wire::setFilter(Filter filter)
{
    std::lock_guard lock(filterMutex_);
    filter_ = std::move(filter);
}

void Wire::setDelay(std::chrono::milliseconds delay, std::chrono::milliseconds jitter)
{
    delayMs_ = delay.count();
    // Jitter is capped at the delay, so delay plus a draw in [-jitter, jitter] is never negative.
    // Example: delay 10 ms and jitter 30 ms give waits from 0 to 20 ms.
    jitterMs_ = std::min(jitter, delay).count();
}

void Wire::inject(Toward toward, Datagram datagram)
{
    {
        std::lock_guard lock(mutex_);
        // Queued under mutex_; the relay thread sends it after the wake below ends its poll.
        injected_.emplace_back(toward, std::move(datagram));
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

size_t Wire::count(Toward toward) const
{
    std::lock_guard lock(mutex_);
    return total_[index(toward)];
}

size_t Wire::count(Toward toward, uint8_t first) const
{
    std::lock_guard lock(mutex_);
    const auto& m = byFirst_[index(toward)];
    const auto it = m.find(first);
    return it == m.end() ? 0 : it->second;
}

// legUp_ is atomic, so the test thread may call this without mutex_.
bool Wire::bothLegsUp() const { return legUp_[0] && legUp_[1]; }

void Wire::run()
{
    // 64 KiB holds the largest UDP payload, so recvfrom never truncates a datagram.
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        // The eventfd is always entry 0, so relay i sits at fds[i + 1]. The raw pointers stay
        // valid because relays_ is only appended to.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        std::vector<Relay*> relays;
        {
            std::lock_guard lock(mutex_);
            for (auto& r : relays_) {
                fds.push_back({r->fd, POLLIN, 0});
                relays.push_back(r.get());
            }
        }
        // timerWait returns at most 50 ms, so stop_ and the DTLS timers are checked at least that
        // often.
        poll(fds.data(), fds.size(), timerWait());
        uint64_t drained;
        (void)!read(wake_, &drained, sizeof drained);
        std::vector<std::pair<Toward, Datagram>> injected;
        {
            std::lock_guard lock(mutex_);
            // The swap empties the queue under the lock, so sendToward runs without holding
            // mutex_.
            injected.swap(injected_);
        }
        for (const auto& [toward, d] : injected)
            sendToward(toward, d);
        for (size_t i = 0; i < relays.size(); ++i) {
            if (!(fds[i + 1].revents & POLLIN))
                continue;
            // Reads until recvfrom fails on the empty nonblocking socket, so one poll handles
            // every datagram queued on it.
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(relays[i]->fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    break;
                receive(*relays[i], from, Datagram(buffer.begin(), buffer.begin() + n));
            }
        }
        runTimers();
    }
}

void Wire::receive(Relay& relay, const sockaddr_in& from, Datagram datagram)
{
    const bool fromInner = sameAddress(from, relay.inner);
    if (!fromInner)
        relay.outer = from;
    // Example: for a relay standing for the offerer, a datagram from the offerer (inner) heads
    // toward the answerer, and one from the answerer (outer) heads toward the offerer.
    const bool senderIsOfferer = fromInner == relay.ofOfferer;
    const Toward toward = senderIsOfferer ? Toward::Answerer : Toward::Offerer;
    // Until the other peer has sent to this relay there is no outer address, so the datagram is
    // dropped before it is counted.
    if (fromInner && !relay.outer)
        return; // nowhere to go yet
    const sockaddr_in to = fromInner ? *relay.outer : relay.inner;
    // heard_ records how the sender last reached the relay, so sendToward and inject can answer it
    // the same way; forwarded_ records where this datagram goes.
    heard_[index(other(toward))] = {relay.fd, from};
    forwarded_[index(toward)] = {relay.fd, to};
    const auto kind = detail::classifyPacket(datagram.data(), datagram.size());
    {
        std::lock_guard lock(mutex_);
        ++total_[index(toward)];
        // An empty datagram counts in total_ only.
        if (!datagram.empty())
            ++byFirst_[index(toward)][datagram[0]];
    }
    // Datagrams classified as anything other than DTLS skip termination and are passed on below as
    // they are.
    if (mode_ == Mode::Terminate && kind == detail::PacketKind::Dtls) {
        terminate(toward, datagram);
        return;
    }
    // In Terminate mode the filter runs on the decrypted SCTP packets in forwardPlain instead, so
    // here the datagram passes unfiltered. In Forward mode an empty list from the filter drops it.
    const auto out = mode_ == Mode::Forward ? filtered(toward, std::move(datagram)) : std::vector<Datagram>{datagram};
    for (auto& d : out) {
        if (mode_ == Mode::Forward && delayMs_ > 0)
            sendLater(relay.fd, to, std::move(d));
        else
            sendto(relay.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

void Wire::sendLater(int fd, const sockaddr_in& to, Datagram datagram)
{
    // Each datagram draws its own wait, so a later one can fall due first and overtake.
    // delayedCount_ keeps equal due times in arrival order through Delayed::operator>.
    const int64_t jitter = jitterMs_;
    int64_t wait = delayMs_;
    if (jitter > 0)
        wait += std::uniform_int_distribution<int64_t>(-jitter, jitter)(jitterRng_);
    delayed_.push({std::chrono::steady_clock::now() + std::chrono::milliseconds(wait), delayedCount_++, fd, to,
                   std::move(datagram)});
}

void Wire::sendDue()
{
    const auto now = std::chrono::steady_clock::now();
    // delayed_ is a min-heap on due time, so sending while the top is due sends in due order.
    while (!delayed_.empty() && delayed_.top().due <= now) {
        const Delayed& d = delayed_.top();
        // Sent before pop, because d refers to the heap's top element.
        sendto(d.fd, d.datagram.data(), d.datagram.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        delayed_.pop();
    }
}

std::vector<Datagram> Wire::filtered(Toward toward, Datagram datagram)
{
    // Held for the whole callback, so setFilter blocks until a running filter returns.
    std::lock_guard lock(filterMutex_);
    if (!filter_)
        return {std::move(datagram)};
    return filter_(toward, std::move(datagram));
}

void Wire::sendToward(Toward toward, const Datagram& datagram)
{
    // Prefers where the peer last sent from. Before it has sent, this falls back to where the last
    // datagram toward it went; with neither, the datagram is dropped.
    const Path& heard = heard_[index(toward)];
    const Path& path = heard.fd >= 0 ? heard : forwarded_[index(toward)];
    if (path.fd < 0)
        return;
    sendto(path.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&path.to), sizeof path.to);
}

// A DTLS datagram from one peer, on its way toward the other: it ends at the leg facing the sender.
void Wire::terminate(Toward toward, const Datagram& datagram)
{
    // The datagram came from the peer opposite to toward, so the leg facing that sender decrypts
    // it, and any handshake replies go back to the sender.
    const Toward sender = other(toward);
    Dtls& leg = *legs_[index(sender)];
    detail::Datagrams plain, out;
    const auto event = leg.receive(datagram.data(), datagram.size(), plain, out);
    for (const auto& d : out)
        sendToward(sender, d);
    // Sends the SCTP packets that waited for this leg's handshake.
    if (event == Dtls::Event::Connected) {
        legUp_[index(sender)] = true;
        flushLeg(sender);
    }
    // The answerer's first flight starts the handshake with the offerer.
    if (!legStarted_[index(toward)]) {
        legStarted_[index(toward)] = true;
        detail::Datagrams hello;
        // start fills hello with the new leg's first flight.
        legs_[index(toward)]->start(hello);
        for (const auto& d : hello)
            sendToward(toward, d);
    }
    // Decrypted SCTP packets go on toward the other peer, re-encrypted on that peer's own leg.
    for (auto& p : plain)
        forwardPlain(toward, std::move(p));
}

void Wire::forwardPlain(Toward toward, Datagram packet)
{
    for (auto& p : filtered(toward, std::move(packet))) {
        // Encrypts on the leg facing the receiver once its handshake is done; until then up to
        // kMaxWaiting packets queue and later ones are dropped.
        if (legUp_[index(toward)]) {
            detail::Datagrams out;
            legs_[index(toward)]->send(p.data(), p.size(), out);
            for (const auto& d : out)
                sendToward(toward, d);
        } else if (waiting_[index(toward)].size() < kMaxWaiting) {
            waiting_[index(toward)].push_back(std::move(p));
        }
    }
}

void Wire::flushLeg(Toward toward)
{
    auto waiting = std::move(waiting_[index(toward)]);
    // A moved-from vector is valid but unspecified, so clear makes sure the queue is empty.
    waiting_[index(toward)].clear();
    for (const auto& p : waiting) {
        detail::Datagrams out;
        legs_[index(toward)]->send(p.data(), p.size(), out);
        for (const auto& d : out)
            sendToward(toward, d);
    }
}

int Wire::timerWait()
{
    int wait = 50;
    if (!delayed_.empty()) {
        // Rounded up so poll does not wake just before the top entry is due; an overdue entry
        // gives 0. Example: 12.3 ms left waits 13 ms.
        const auto due
            = std::chrono::ceil<std::chrono::milliseconds>(delayed_.top().due - std::chrono::steady_clock::now());
        wait = std::clamp<int>(static_cast<int>(due.count()), 0, wait);
    }
    for (int i = 0; i < 2; ++i) {
        if (!legs_[i] || !legStarted_[i])
            continue;
        if (const auto t = legs_[i]->timeout())
            wait = std::min<int>(wait, std::max<int>(1, static_cast<int>(t->count())));
    }
    return wait;
}

void Wire::runTimers()
{
    sendDue();
    for (const Toward t : {Toward::Offerer, Toward::Answerer}) {
        auto& leg = legs_[index(t)];
        if (!leg || !legStarted_[index(t)])
            continue;
        const auto wait = leg->timeout();
        // nullopt means the leg runs no timer; only a timer at zero or below makes the leg
        // retransmit.
        if (!wait || wait->count() > 0)
            continue;
        detail::Datagrams out;
        leg->handleTimeout(out);
        for (const auto& d : out)
            sendToward(t, d);
    }
}

// --- DTLS records ---

Datagram dtlsRecord(uint8_t type, uint16_t epoch, uint64_t sequence, const Datagram& body, uint16_t version)
{
    // The header is big-endian: type, version, epoch, then the low 48 bits of the sequence (six
    // bytes, shifts 40 down to 0) and the low 16 bits of the body size.
    Datagram r{type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
               static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
    for (int shift = 40; shift >= 0; shift -= 8)
        r.push_back(static_cast<uint8_t>(sequence >> shift));
    r.push_back(static_cast<uint8_t>(body.size() >> 8));
    r.push_back(static_cast<uint8_t>(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

std::vector<Datagram> splitRecords(const Datagram& datagram)
{
    std::vector<Datagram> out;
    size_t at = 0;
    while (at < datagram.size()) {
        size_t end = datagram.size();
        // A remainder shorter than the 13-byte header is kept whole. Otherwise the length at
        // offsets 11 and 12 ends the record, capped at the datagram's end. Example: 30 bytes with
        // a length of 10 give [0,23) and [23,30).
        if (datagram.size() - at >= 13) {
            const size_t length = static_cast<size_t>(datagram[at + 11]) << 8 | datagram[at + 12];
            end = std::min(datagram.size(), at + 13 + length);
        }
        out.emplace_back(datagram.begin() + static_cast<long>(at), datagram.begin() + static_cast<long>(end));
        at = end;
    }
    return out;
}

uint16_t recordEpoch(const Datagram& record)
{
    // The epoch sits at bytes 3 and 4; a record under 5 bytes reads as epoch 0.
    return record.size() < 5 ? 0 : static_cast<uint16_t>(record[3] << 8 | record[4]);
}

// --- SCTP ---

uint32_t crc32c(const uint8_t* data, size_t size)
{
    // Built once; static initialisation is thread-safe in C++11 and later.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0x82f63b78u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {

// Takes the packet by value, so zeroing checksum bytes 8 to 11 leaves the caller's copy intact;
// the CRC is computed with that field zeroed. Callers ensure at least 12 bytes.
uint32_t checksumOf(Datagram packet)
{
    std::memset(packet.data() + 8, 0, 4);
    return crc32c(packet.data(), packet.size());
}

} // namespace

// The checksum goes on the wire least significant byte first.
void sealSctp(Datagram& packet)
{
    if (packet.size() < 12)
        return;
    const uint32_t crc = checksumOf(packet);
    for (int i = 0; i < 4; ++i)
        packet[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

bool sctpSealed(const Datagram& packet)
{
    // A packet too short to carry the checksum counts as unsealed.
    if (packet.size() < 12)
        return false;
    const uint32_t crc = checksumOf(packet);
    for (int i = 0; i < 4; ++i)
        if (packet[8 + static_cast<size_t>(i)] != static_cast<uint8_t>(crc >> (8 * i)))
            return false;
    return true;
}

std::vector<SctpChunk> sctpChunks(const Datagram& packet)
{
    std::vector<SctpChunk> out;
    // Chunks start after the 12-byte common header; each needs at least its 4-byte type, flags and
    // length header.
    size_t at = 12;
    while (at + 4 <= packet.size()) {
        const auto length = static_cast<uint16_t>(packet[at + 2] << 8 | packet[at + 3]);
        out.push_back({at, packet[at], length});
        // A length under 4 cannot cover the chunk's own header; the chunk is still listed, but the
        // walk stops here instead of looping in place.
        if (length < 4)
            break;
        // Chunks are padded to a multiple of 4 bytes. Example: a chunk of length 17 advances 20.
        at += (static_cast<size_t>(length) + 3) & ~size_t{3};
    }
    return out;
}

} // namespace tn::net::test
