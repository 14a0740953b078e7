#pragma once

// One SCTP association over DTLS (usrsctp in AF_CONN mode, no threads of its own): the packets it
// makes go to its handler, which encrypts and sends them; what DTLS decrypted comes in through
// input(). Everything runs on the loop thread but send(), bufferedAmount() and output.

#include "net/rtc/rtc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

struct socket;

namespace tn::net::detail {

constexpr uint16_t kSctpPort = 5000;
// Streams each way; a channel on a higher stream id cannot be opened.
constexpr uint16_t kSctpStreams = 1024;

class SctpHandler {
public:
    virtual ~SctpHandler() = default;
    // An SCTP packet to encrypt and send; on any thread that sends, or the loop.
    virtual void sctpOutput(const uint8_t* data, size_t size) = 0;
    // The rest come on the loop thread only.
    virtual void sctpUp() = 0;
    virtual void sctpDown() = 0; // lost, aborted or shut down by the peer
    virtual void sctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) = 0;
    // The peer reset these streams of its own (it closed their channels).
    virtual void sctpStreamsReset(const std::vector<uint16_t>& streams) = 0;
    // The peer took this side's reset of these streams.
    virtual void sctpOwnResetsDone(const std::vector<uint16_t>& streams) = 0;
};

class Sctp : public std::enable_shared_from_this<Sctp> {
public:
    // On the loop thread. Throws std::runtime_error when usrsctp cannot make the socket.
    static std::shared_ptr<Sctp> create(std::weak_ptr<SctpHandler> handler, uint16_t remotePort, size_t maxReceiveSize);
    Sctp(std::weak_ptr<SctpHandler> handler, uint16_t remotePort, size_t maxReceiveSize);
    ~Sctp();
    Sctp(const Sctp&) = delete;
    Sctp& operator=(const Sctp&) = delete;

    void connect();
    void input(const uint8_t* data, size_t size);

    enum class SendResult { Sent, Full, Failed };
    SendResult send(uint16_t stream, uint32_t ppid, const Reliability& reliability, const void* data, size_t size);
    // Asks the peer to close these streams' channels; false when the request could not go out now.
    bool resetStreams(const std::vector<uint16_t>& streams);
    // Bytes given to a stream that have not yet been put on the wire. What was sent and waits for
    // its acknowledgement does not count: a voice sender must not stop because the path lost a
    // packet, only when the path cannot take what it is given.
    size_t bufferedAmount(uint16_t stream);
    // Fits the retransmission timer's upper bound to the path's round trip; on the loop thread.
    void adaptTimers();
    // Aborts the association, so the peer learns at once; nothing is delivered afterwards.
    void close();

    // usrsctp's entry points.
    static std::shared_ptr<Sctp> find(uintptr_t id);
    void output(const void* data, size_t size);
    void received(const uint8_t* data, size_t size, uint16_t stream, uint32_t ppid, int flags);
    void onSendSpace(uint32_t free);

private:
    void notification(const uint8_t* data, size_t size);

    std::weak_ptr<SctpHandler> handler_;
    uintptr_t id_;
    uint16_t remotePort_;
    size_t maxReceiveSize_;
    struct socket* socket_ = nullptr;
    std::shared_mutex socketMutex_; // sends share it; close() takes it alone
    uint32_t sendBufferSize_ = 0;
    uint32_t rtoMax_ = 0; // ms, as last set; the loop thread's

    // A message that arrives in pieces; one at a time, as nothing interleaves them.
    std::vector<uint8_t> partial_;
    bool partialTooLarge_ = false;

    void countSent(const uint8_t* packet, size_t size);

    std::mutex statsMutex_;
    std::unordered_map<uint16_t, uint64_t> unsent_; // given to send(), not yet in a packet
    bool sentAny_ = false;
    uint32_t highestTsn_ = 0; // of the DATA chunks that left
};

} // namespace tn::net::detail
