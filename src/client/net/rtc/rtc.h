#pragma once

// Peer connections and data channels for data-only WebRTC links: ICE, DTLS 1.2, SCTP and the data
// channel establishment protocol. Nothing here includes the libraries behind them.

#include "net/message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::net {

// One STUN or TURN server, parsed from a URL such as "stun:host:3478",
// "turn:user:pass@[::1]:3478?transport=tcp" or "turns://host".
// Throws std::invalid_argument on a URL it cannot use.
struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    explicit IceServer(const std::string& url);

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    RelayType relayType = RelayType::TurnUdp;
    std::string username;
    std::string password;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    // Largest message this side accepts; larger received messages are dropped.
    std::optional<size_t> maxMessageSize;
    // A link that has not reached Connected this long after the remote description was
    // applied is reported Failed and closed. Tests shorten it.
    std::chrono::milliseconds connectTimeout{30000};
    // A connected link that has heard nothing from its peer this long is reported Failed and
    // closed, on both sides alike; a shorter break of the path never ends it. Tests shorten it.
    std::chrono::milliseconds failureTimeout{30000};
};

// A session description. Throws std::invalid_argument for a type other than "offer" or
// "answer", or for text that is not an SDP.
class Description {
public:
    enum class Type { Offer, Answer };

    Description(const std::string& sdp, const std::string& type);

    Type type() const { return type_; }
    std::string typeString() const;
    // The SDP text with CRLF line ends.
    std::string generateSdp() const { return sdp_; }
    operator std::string() const { return sdp_; }

private:
    std::string sdp_;
    Type type_;
};

// One ICE candidate. Accepts the text with or without the "a=" prefix; its text form has it.
// Throws std::invalid_argument on text that is not a candidate line.
class Candidate {
public:
    Candidate(const std::string& candidate, const std::string& mid);

    std::string candidate() const { return "a=" + text_; }
    std::string mid() const { return mid_; }
    operator std::string() const { return candidate(); }

private:
    std::string text_; // "candidate:..." without the prefix
    std::string mid_;
};

struct Reliability {
    bool unordered = false;
    std::optional<unsigned> maxRetransmits;
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
};

struct DataChannelInit {
    Reliability reliability;
    bool negotiated = false;
    std::optional<uint16_t> id;
    std::string protocol;
};

namespace detail {
struct ChannelCore;
struct PeerCore;
} // namespace detail

// Starts the process's link thread and makes its DTLS certificate (together well under a
// millisecond), so that nothing is left for the first connection. Safe to call any number of times
// from any thread; a failure is reported by the PeerConnection constructor.
void preload();

// Callbacks run on the process's link thread (or, for an event that happened before its callback
// was set, on the thread that sets it). After resetCallbacks() returns none runs or will run.
// Messages that arrive before onMessage is set are kept (a bounded number) and delivered then.
// Destroying a DataChannel only drops a reference: it never blocks, also inside its own callbacks.
class DataChannel {
public:
    explicit DataChannel(std::shared_ptr<detail::ChannelCore> core);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    std::string protocol() const;
    Reliability reliability() const;
    std::optional<uint16_t> id() const;

    bool isOpen() const;
    bool isClosed() const;
    // Bytes given to this channel that have not yet gone out on the wire (sent bytes waiting for
    // their acknowledgement do not count).
    size_t bufferedAmount() const;

    // false when the channel is not open, the message is larger than the peer accepts
    // (a=max-message-size), or SCTP's send buffer is full.
    bool send(const binary& data);
    bool send(const message_variant& data);
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(message_variant)> callback);
    void resetCallbacks();

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

// Negotiation is automatic: the first created channel makes the offer, an applied remote offer is
// answered, candidates trickle out after the local description. The remote DTLS certificate is
// checked against the remote description's fingerprint before any channel, open event or message
// reaches the user; a mismatch reports Failed and closes the link.
//
// The destructor may run on any thread, in any state, also inside one of the connection's own
// callbacks. It clears the callbacks of the connection and of its channels (none runs once it
// returns); resetting the channels' streams, so that the peer sees them close, and releasing the
// transports are left to the link thread. It waits for nothing but the callbacks of this connection
// already running on other threads, so it blocks no longer than they take, and never for the
// network. Callbacks must therefore not wait for the thread that destroys their connection, and two
// connections must not destroy each other from inside their callbacks at the same time.
class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

    // Throws std::runtime_error when OpenSSL cannot make the DTLS certificate. Resolves the host
    // names of the ICE servers, so it may wait for the resolver.
    explicit PeerConnection(const Configuration& config = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
    void onStateChange(std::function<void(State)> callback);
    void resetCallbacks();

    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
    // Throws std::invalid_argument for a description this connection cannot use.
    void setRemoteDescription(Description description);
    // Candidates before the remote description are queued here; an unknown mid maps to m-line 0.
    void addRemoteCandidate(Candidate candidate);
    void close();
    State state() const;

private:
    std::shared_ptr<detail::PeerCore> core_;
};

} // namespace tn::net
