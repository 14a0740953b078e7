#include "net/rtc_init.h"
#include "net/rtc_peer.h"
#include "net/rtc_worker.h"

#include <stdexcept>

namespace tn::net {

using detail::inLibraryThread;

PeerConnection::PeerConnection(const Configuration& config)
{
    detail::ensureGstreamer();
    core_ = std::make_shared<detail::PeerCore>();
    core_->config = config;
    core_->build();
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
    if (inLibraryThread())
        // The library holds its own lock around its callbacks; creating a channel there would deadlock.
        throw std::logic_error("createDataChannel cannot be called from inside a connection callback");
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
