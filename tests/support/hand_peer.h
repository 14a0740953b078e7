#pragma once

// A room member built straight on the peer connection API, the way a browser
// client would be: it makes its own channel, writes candidates in its own form
// and orders its signals as it likes. The test plays the room server between it
// and an engine, so it can also change what passes.

#include "net/rtc/rtc.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tn::test {

class HandPeer {
public:
    struct Options {
        bool offerer = true;          // creates the "voice" channel and offers
        bool candidatesFirst = false; // the description waits until a candidate went out
        bool bareCandidates = false;  // candidates without the "a=" prefix
        std::function<std::string(std::string)> tamperDescription;
    };

    explicit HandPeer(Options options) : options_(std::move(options))
    {
        pc = std::make_shared<net::PeerConnection>(net::Configuration{});
        pc->onLocalDescription([this](net::Description d) {
            std::string sdp = d.generateSdp();
            if (options_.tamperDescription)
                sdp = options_.tamperDescription(sdp);
            const nlohmann::json signal = {{"description", {{"type", d.typeString()}, {"sdp", sdp}}}};
            std::lock_guard lock(mutex_);
            if (options_.candidatesFirst && candidatesSent_ == 0)
                heldDescription_ = signal;
            else
                outgoing_.push_back(signal);
        });
        pc->onLocalCandidate([this](net::Candidate c) {
            std::string text = c.candidate();
            if (options_.bareCandidates)
                text.erase(0, 2);
            std::lock_guard lock(mutex_);
            outgoing_.push_back({{"candidate", {{"candidate", text}, {"mid", c.mid()}}}});
            ++candidatesSent_;
            if (heldDescription_) {
                outgoing_.push_back(*heldDescription_);
                heldDescription_.reset();
            }
        });
        pc->onDataChannel([this](std::shared_ptr<net::DataChannel> offered) {
            // Registering callbacks from inside this one would deadlock the library: the test thread adopts it.
            std::lock_guard lock(mutex_);
            announced_.push_back(std::move(offered));
        });
        pc->onStateChange([this](net::PeerConnection::State state) {
            std::lock_guard lock(mutex_);
            states_.push_back(state);
        });
        if (options_.offerer) {
            net::DataChannelInit init;
            init.reliability.unordered = true;
            init.reliability.maxRetransmits = 0;
            adopt(pc->createDataChannel("voice", init));
        }
    }
    ~HandPeer()
    {
        if (channel)
            channel->resetCallbacks();
        pc->resetCallbacks();
    }
    HandPeer(const HandPeer&) = delete;
    HandPeer& operator=(const HandPeer&) = delete;

    // Signals this side wants sent: "signal" bodies without "type", "from" or "to".
    std::vector<nlohmann::json> takeOutgoing()
    {
        std::vector<std::shared_ptr<net::DataChannel>> announced;
        std::vector<nlohmann::json> out;
        {
            std::lock_guard lock(mutex_);
            announced.swap(announced_);
            out.assign(outgoing_.begin(), outgoing_.end());
            outgoing_.clear();
        }
        for (auto& c : announced)
            if (!channel)
                adopt(std::move(c));
        return out;
    }

    // A "signal" from the engine.
    void apply(const nlohmann::json& signal)
    {
        if (const auto d = signal.find("description"); d != signal.end())
            pc->setRemoteDescription(
                net::Description(d->at("sdp").get<std::string>(), d->at("type").get<std::string>()));
        else if (const auto c = signal.find("candidate"); c != signal.end())
            pc->addRemoteCandidate(net::Candidate(c->at("candidate").get<std::string>(), c->value("mid", "0")));
    }

    bool open() const { return channel && channel->isOpen(); }
    bool closed()
    {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool failed()
    {
        std::lock_guard lock(mutex_);
        for (auto s : states_)
            if (s == net::PeerConnection::State::Failed)
                return true;
        return false;
    }
    std::vector<net::binary> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::shared_ptr<net::PeerConnection> pc;
    std::shared_ptr<net::DataChannel> channel;

private:
    void adopt(std::shared_ptr<net::DataChannel> c)
    {
        channel = std::move(c);
        channel->onClosed([this] {
            std::lock_guard lock(mutex_);
            closed_ = true;
        });
        channel->onMessage([this](net::message_variant m) {
            if (auto* bytes = std::get_if<net::binary>(&m)) {
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(*bytes));
            }
        });
    }

    Options options_;
    std::mutex mutex_;
    std::deque<nlohmann::json> outgoing_;
    std::optional<nlohmann::json> heldDescription_;
    int candidatesSent_ = 0;
    std::vector<std::shared_ptr<net::DataChannel>> announced_;
    std::vector<net::PeerConnection::State> states_;
    std::vector<net::binary> received_;
    bool closed_ = false;
};

} // namespace tn::test
