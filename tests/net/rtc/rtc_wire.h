#pragma once

// A UDP relay on loopback between the two peers of a test. Each peer is handed the relay's address
// in place of the other's host candidate, so every datagram of the link crosses the relay, where a
// test can drop, alter, reorder or add datagrams in either direction.
//
// In the Terminate mode DTLS ends at the relay on both sides: the peers of one process share one
// certificate, so each accepts the relay as the other. The filter then sees the SCTP packets in
// the clear and may forge them: the relay is a hostile peer that speaks SCTP to each side.

#include "net/rtc/rtc.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace tn::net::detail {
class Dtls;
}

namespace tn::net::test {

using Datagram = std::vector<uint8_t>;

enum class Toward { Offerer, Answerer };

class Wire {
public:
    enum class Mode { Forward, Terminate };
    // What crosses in place of one datagram (in the Terminate mode: one SCTP packet) on its way
    // toward a peer; an empty list drops it. Runs on the relay's thread.
    using Filter = std::function<std::vector<Datagram>(Toward, Datagram)>;

    explicit Wire(Mode mode = Mode::Forward);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // For LinkOptions::candidate: a UDP host candidate on 127.0.0.1 gets the port of a relay of its
    // own; any other is left out, so that no path goes around the relay.
    std::optional<Candidate> rewrite(bool fromOfferer, const Candidate& candidate);

    // Once this returns, the filter that was set before neither runs nor will run.
    void setFilter(Filter filter);
    // Forward mode: what passes the filter waits `delay` plus a uniform `jitter` either way before
    // it goes on, both ways; datagrams that meet a shorter wait overtake, as on a real path.
    void setDelay(std::chrono::milliseconds delay, std::chrono::milliseconds jitter = {});
    // Sends a datagram as it is toward a peer, from where that peer last heard the other.
    void inject(Toward toward, Datagram datagram);

    // Datagrams that the peers sent toward `toward`, before the filter saw them: all of them, or
    // those whose first byte is `first`.
    size_t count(Toward toward) const;
    size_t count(Toward toward, uint8_t first) const;
    // Terminate mode: the handshakes with both peers are done.
    bool bothLegsUp() const;

private:
    struct Relay {
        int fd = -1;
        sockaddr_in inner{}; // the peer whose candidate the relay stands for
        bool ofOfferer = false;
        std::optional<sockaddr_in> outer; // the other peer, once it sent here
    };
    struct Path {
        int fd = -1;
        sockaddr_in to{};
    };

    void run();
    void receive(Relay& relay, const sockaddr_in& from, Datagram datagram);
    void sendToward(Toward toward, const Datagram& datagram);
    void terminate(Toward toward, const Datagram& datagram);
    void forwardPlain(Toward toward, Datagram packet);
    void flushLeg(Toward toward);
    void runTimers();
    int timerWait();
    std::vector<Datagram> filtered(Toward toward, Datagram datagram);
    void sendLater(int fd, const sockaddr_in& to, Datagram datagram);
    void sendDue();

    const Mode mode_;
    int wake_ = -1;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_; // relays_, injected_, the counts
    std::vector<std::unique_ptr<Relay>> relays_;
    std::map<std::pair<bool, uint16_t>, uint16_t> ports_; // (of offerer, real port) -> relay port
    std::vector<std::pair<Toward, Datagram>> injected_;
    size_t total_[2] = {0, 0};
    std::map<uint8_t, size_t> byFirst_[2];

    std::mutex filterMutex_;
    Filter filter_;
    std::atomic<int64_t> delayMs_{0}, jitterMs_{0};

    struct Delayed {
        std::chrono::steady_clock::time_point due;
        uint64_t order;
        int fd;
        sockaddr_in to;
        Datagram datagram;
        bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    // The relay's thread only.
    Path heard_[2];                         // to reach a peer: where it last sent a datagram from, through that relay
    Path forwarded_[2];                     // where the last datagram toward a peer went
    std::unique_ptr<detail::Dtls> legs_[2]; // Terminate mode: the endpoint facing each peer
    bool legStarted_[2] = {false, false};
    std::vector<Datagram> waiting_[2]; // SCTP packets for a leg not up yet
    std::atomic<bool> legUp_[2] = {false, false};
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
    uint64_t delayedCount_ = 0;
    std::mt19937 jitterRng_{7};

    std::thread thread_;
};

// --- DTLS records: a 13-byte header (content type, version, epoch, sequence number, length) ---

Datagram dtlsRecord(uint8_t type, uint16_t epoch, uint64_t sequence, const Datagram& body, uint16_t version = 0xfefd);
// The records of a datagram, each as a datagram of its own; a partial last one as it is.
std::vector<Datagram> splitRecords(const Datagram& datagram);
uint16_t recordEpoch(const Datagram& record);

// --- SCTP packets: a 12-byte common header (ports, verification tag, CRC32c), then chunks ---

uint32_t crc32c(const uint8_t* data, size_t size);
// Writes the checksum of the packet as it now is, so that the receiver looks past it.
void sealSctp(Datagram& packet);
bool sctpSealed(const Datagram& packet);
struct SctpChunk {
    size_t offset; // in the packet
    uint8_t type;
    uint16_t length; // as the chunk says
};
std::vector<SctpChunk> sctpChunks(const Datagram& packet);

} // namespace tn::net::test
