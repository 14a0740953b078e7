#include "net/rtc/certificate.h"
#include "net/rtc/loop.h"
#include "net/rtc/peer.h"

#include <stdexcept>
#include <thread>

namespace tn::net {

namespace {

// What this side accepts when the configuration sets no limit.
constexpr size_t kDefaultMaxMessageSize = 262144;

} // namespace

void preload()
{
    // The loop thread and the certificate are all a first link needs that later ones do not; both
    // take well under a millisecond, so they are made at once.
    try {
        detail::Loop::instance();
        detail::localCertificate();
    } catch (const std::exception&) {
        // The PeerConnection constructor reports it.
    }
}

PeerConnection::PeerConnection(const Configuration& config)
{
    // A broken OpenSSL is known here rather than at the first handshake.
    detail::localCertificate();
    detail::Loop::instance();
    core_ = std::make_shared<detail::PeerCore>();
    core_->config = config;
    core_->localMaxMessage = config.maxMessageSize.value_or(kDefaultMaxMessageSize);
    core_->servers = detail::resolveServers(config.iceServers);
}

PeerConnection::~PeerConnection()
{
    try {
        core_->shutdown(false, State::Closed);
    } catch (...) {
        // Nothing may leave a destructor; what was not torn down goes with the core.
    }
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback)
{
    core_->descriptionCb.set(std::move(callback));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback)
{
    core_->candidateCb.set(std::move(callback));
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback)
{
    core_->channelCb.set(std::move(callback));
}

void PeerConnection::onStateChange(std::function<void(State)> callback) { core_->stateCb.set(std::move(callback)); }

void PeerConnection::resetCallbacks() { core_->resetPeerCallbacks(); }

// The methods that may call back into the user keep the core in a local: the callback may drop
// the last reference to this PeerConnection.

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init)
{
    auto core = core_;
    return std::make_shared<DataChannel>(core->createChannel(label, init));
}

void PeerConnection::setRemoteDescription(Description description) { core_->applyRemote(std::move(description)); }

void PeerConnection::addRemoteCandidate(Candidate candidate) { core_->addRemote(candidate); }

void PeerConnection::close()
{
    auto core = core_;
    core->shutdown(true, State::Closed);
}

PeerConnection::State PeerConnection::state() const { return core_->state; }

} // namespace tn::net
