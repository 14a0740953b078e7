#pragma once

// The state behind a DataChannel: its stream, its options and what its user has been shown.

#include "net/callback.h"
#include "net/rtc/rtc.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tn::net::detail {

struct PeerCore;
class Sctp;

// What waits for a user who has not set onMessage yet: this many messages, and this many bytes.
constexpr size_t kMaxPendingMessages = 1024;
constexpr size_t kMaxPendingBytes = 1024 * 1024;

// Throws std::invalid_argument for options a channel cannot have.
void checkChannelOptions(const std::string& label, const DataChannelInit& init);

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    ChannelCore(std::weak_ptr<PeerCore> owner, std::string label_, std::string protocol_, Reliability reliability_)
        : peer(std::move(owner))
        , label(std::move(label_))
        , protocol(std::move(protocol_))
        , reliability(reliability_)
    {
    }

    std::weak_ptr<PeerCore> peer;
    bool remote = false; // announced by the other side
    bool negotiated = false;
    // Written before the user sees the channel, read-only afterwards.
    std::string label, protocol;
    Reliability reliability;

    // The stream, once this side's DTLS role says which ids are ours; -1 until then.
    std::atomic<int> stream{-1};
    // Loop thread: no stream was free when it was this channel's turn, so it never opens. A
    // stream freed later goes to a channel made later, whose OPEN is sent as it is made.
    bool noStream = false;
    // Set on the loop thread when the channel opens; sends on other threads read it.
    std::mutex transportMutex;
    std::shared_ptr<Sctp> transport;
    size_t remoteMaxMessage = 65536; // under transportMutex

    // Written on the loop thread; a teardown on the caller's thread reads them.
    std::atomic<bool> awaitingAck{false};
    std::atomic<bool> resetSent{false};

    std::recursive_mutex cbMutex; // user callbacks and delivery state
    Callback<void()> openCb{cbMutex}, closedCb{cbMutex};
    Callback<void(message_variant)> messageCb{cbMutex};
    bool ready = false;     // known to the user
    bool rawOpen = false;   // open on the wire
    bool rawClosed = false; // closed on the wire
    bool openDelivered = false, closedDelivered = false;
    std::deque<message_variant> pending;
    size_t pendingBytes = 0;

    std::atomic<bool> opened{false}, closed{false};

    // Delivers, in order, what the user has not seen yet. The caller holds no lock, and holds a
    // reference: a callback may drop the user's last one.
    void deliver();
    void makeReady();
    void received(message_variant message);
    void markOpen(std::shared_ptr<Sctp> sctp, size_t remoteMax);
    void markClosed();
    void clearCallbacks();
    std::shared_ptr<Sctp> sender();
};

} // namespace tn::net::detail
