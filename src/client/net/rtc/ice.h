#pragma once

// One libnice agent per link: one stream of one component, trickled candidates, keepalive checks
// so that a vanished peer is noticed. Created and driven on the loop thread; send() from any thread.

#include "net/rtc/rtc.h"

#include <nice/agent.h>

#include "net/rtc/turn_tls.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tn::net::detail {

// A STUN or TURN server whose name was resolved before the agent sees it.
struct ResolvedServer {
    IceServer server;
    std::string address; // IP literal, without brackets
};

// Resolves the configuration's servers; one whose name does not resolve is left out. Blocks on the
// resolver: called on the thread that makes the connection, never on the loop.
std::vector<ResolvedServer> resolveServers(const std::vector<IceServer>& servers);

class IceHandler {
public:
    virtual ~IceHandler() = default;
    enum class State { Checking, Connected, Failed };
    virtual void iceCandidate(const std::string& candidate) = 0; // "candidate:...", without "a="
    virtual void iceState(State state) = 0;
    virtual void iceData(const uint8_t* data, size_t size) = 0;
};

class Ice {
public:
    // Throws std::runtime_error when libnice cannot make the agent.
    Ice(std::weak_ptr<IceHandler> handler, const std::vector<ResolvedServer>& servers, TransportPolicy policy,
        bool controlling);
    ~Ice();
    Ice(const Ice&) = delete;
    Ice& operator=(const Ice&) = delete;

    const std::string& localUfrag() const { return ufrag_; }
    const std::string& localPwd() const { return pwd_; }

    void gather();
    void setControlling(bool controlling);
    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    // false for a candidate libnice cannot use (a host name, say).
    bool addRemoteCandidate(const std::string& candidate);
    bool send(const uint8_t* data, size_t size);
    // A connectivity check on the selected pair now, outside libnice's own schedule (a keepalive
    // every 25 s). A peer that stopped hearing from this side answers it and takes the path up
    // again at once; libnice drops the answer, which it did not ask for. On the loop thread.
    void probe();
    // Detaches everything and lets libnice release its TURN allocations before the agent goes.
    void close();

private:
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    std::string ufrag_, pwd_;
    std::string remoteUfrag_, remotePwd_;
    bool controlling_ = false;
    uint64_t tieBreaker_ = 0;
    std::vector<gulong> signals_;
    std::vector<std::shared_ptr<TlsBridge>> bridges_;
    void* recvBox_ = nullptr;
    std::shared_mutex agentMutex_; // sends share it; close() takes it alone
};

} // namespace tn::net::detail
