#pragma once

// Two peer connections in one process, signalled the way the engine does it: every library
// callback posts a task, and the test thread runs the tasks (it plays the engine's worker).

#include "net/rtc/rtc.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tn::net::test {

using namespace std::chrono_literals;

constexpr size_t kFrameSize = 968;

inline binary frame(uint32_t index, uint8_t side)
{
    binary b(kFrameSize);
    std::memcpy(b.data(), &index, sizeof index);
    for (size_t i = sizeof index; i < b.size(); ++i)
        b[i] = std::byte(static_cast<uint8_t>(i * 7 + side));
    return b;
}

// Signalling between processes goes one line per item, with the texts hex-encoded.
inline std::string toHex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Bursts of unreliable frames can overflow a busy machine's socket buffers; the engine sends
// one frame every 20 ms anyway. Call after each send.
inline void pace(uint32_t i)
{
    if (i % 10 == 9)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline DataChannelInit voiceInit()
{
    DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    return init;
}

class Harness {
public:
    std::mutex m;
    std::condition_variable cv;

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m);
            tasks_.push_back(std::move(task));
        }
        cv.notify_all();
    }

    // Runs posted tasks on this thread until pred() (checked under m) holds or the time is up.
    bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(m);
        for (;;) {
            while (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
            }
            if (pred())
                return true;
            if (cv.wait_until(lock, deadline) == std::cv_status::timeout && tasks_.empty())
                return pred();
        }
    }

    void notify() { cv.notify_all(); }

private:
    std::deque<std::function<void()>> tasks_;
};

// For unreliable traffic, where some frames may never come: runs tasks until `arrived()` (checked
// under h.m) reaches `expected`, or nothing more has come for `quiet`, or `limit` has passed.
inline void awaitArrivals(Harness& h, const std::function<size_t()>& arrived, size_t expected,
                          std::chrono::milliseconds quiet = std::chrono::seconds(3),
                          std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t last = 0;
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        size_t now = 0;
        if (h.pump([&] { return (now = arrived()) >= expected; }, std::chrono::milliseconds(250)))
            return;
        if (now != last) {
            last = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange >= quiet) {
            return;
        }
    }
}

struct Side {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> channel;
    // Guarded by Harness::m.
    std::vector<PeerConnection::State> states;
    int opens = 0, closes = 0, announced = 0, localCandidates = 0;
    std::vector<binary> received;
    size_t texts = 0; // text messages received; nothing here sends any
    std::vector<std::string> errors;
    std::vector<std::string> descriptionTypes;
    std::vector<Candidate> candidatesOut;
    std::optional<Description> heldDescription;
    std::function<void()> onFrame; // runs on the library thread after each received frame

    bool reached(PeerConnection::State s) const
    {
        for (auto x : states)
            if (x == s)
                return true;
        return false;
    }
};

struct LinkOptions {
    Configuration config;
    bool candidatesFirst = false; // every description waits until a candidate went first
    std::function<std::string(std::string)> tamperOffer, tamperAnswer;
    // What each side's candidate becomes on its way to the other; nothing leaves it out.
    std::function<std::optional<Candidate>(bool fromOfferer, const Candidate&)> candidate;
};

// Wires offerer a and answerer b together through h. The answerer adopts the announced channel.
inline void wire(Harness& h, Side& a, Side& b, const LinkOptions& opt)
{
    a.pc = std::make_shared<PeerConnection>(opt.config);
    b.pc = std::make_shared<PeerConnection>(opt.config);

    const auto attach = [&h](Side& side, const std::shared_ptr<DataChannel>& ch) {
        ch->onOpen([&h, &side] {
            std::lock_guard lock(h.m);
            ++side.opens;
            h.notify();
        });
        ch->onClosed([&h, &side] {
            std::lock_guard lock(h.m);
            ++side.closes;
            h.notify();
        });
        ch->onMessage([&h, &side](message_variant msg) {
            std::function<void()> after;
            {
                std::lock_guard lock(h.m);
                if (auto* bin = std::get_if<binary>(&msg))
                    side.received.push_back(std::move(*bin));
                else
                    ++side.texts;
                after = side.onFrame;
                h.notify();
            }
            if (after)
                after();
        });
    };

    const auto link = [&h, &opt](Side& from, Side& to, bool fromOfferer) {
        auto apply = [&h, &to](const Description& d) {
            try {
                to.pc->setRemoteDescription(d);
            } catch (const std::exception& e) {
                std::lock_guard lock(h.m);
                to.errors.push_back(e.what());
            }
        };
        from.pc->onLocalDescription([&h, &from, &opt, fromOfferer, apply](Description d) {
            h.post([&h, &from, &opt, fromOfferer, apply, d]() mutable {
                {
                    std::lock_guard lock(h.m);
                    from.descriptionTypes.push_back(d.typeString());
                }
                const auto& tamper = fromOfferer ? opt.tamperOffer : opt.tamperAnswer;
                if (tamper)
                    d = Description(tamper(d.generateSdp()), d.typeString());
                bool hold;
                {
                    std::lock_guard lock(h.m);
                    hold = opt.candidatesFirst && from.localCandidates == 0;
                    if (hold)
                        from.heldDescription = d;
                }
                if (!hold)
                    apply(d);
            });
        });
        from.pc->onLocalCandidate([&h, &from, &to, &opt, fromOfferer, apply](Candidate c) {
            h.post([&h, &from, &to, &opt, fromOfferer, apply, c] {
                std::optional<Description> held;
                {
                    std::lock_guard lock(h.m);
                    ++from.localCandidates;
                    from.candidatesOut.push_back(c);
                    std::swap(held, from.heldDescription);
                }
                try {
                    const auto passed = opt.candidate ? opt.candidate(fromOfferer, c) : std::optional<Candidate>(c);
                    if (passed)
                        to.pc->addRemoteCandidate(*passed);
                } catch (const std::exception& e) {
                    std::lock_guard lock(h.m);
                    to.errors.push_back(e.what());
                }
                // Queued behind the candidates already waiting, so they all reach the peer first.
                if (held)
                    h.post([apply, d = *held] { apply(d); });
            });
        });
        from.pc->onStateChange([&h, &from](PeerConnection::State s) {
            std::lock_guard lock(h.m);
            from.states.push_back(s);
            h.notify();
        });
    };
    link(a, b, true);
    link(b, a, false);

    b.pc->onDataChannel([&h, &b, attach](std::shared_ptr<DataChannel> ch) {
        {
            std::lock_guard lock(h.m);
            ++b.announced;
        }
        h.post([&b, ch, attach] {
            // Like the engine: a channel announced for a link already released is not adopted.
            if (b.channel || !b.pc)
                return;
            b.channel = ch;
            attach(b, ch);
        });
    });
    a.channel = a.pc->createDataChannel("voice", voiceInit());
    attach(a, a.channel);
}

// Flips one hex digit of the first fingerprint, so that the SDP stays well formed.
inline std::string tamperFingerprint(std::string sdp)
{
    const auto pos = sdp.find("a=fingerprint:");
    const auto space = sdp.find(' ', pos);
    if (pos == std::string::npos || space == std::string::npos)
        return sdp;
    char& c = sdp[space + 1];
    c = c == 'A' ? 'B' : 'A';
    return sdp;
}

// Moves the media-level fingerprint line to the session level, where it is just as valid.
inline std::string fingerprintToSession(std::string sdp)
{
    const auto pos = sdp.find("a=fingerprint:");
    const auto end = sdp.find("\r\n", pos);
    const auto media = sdp.find("m=");
    if (pos == std::string::npos || end == std::string::npos || media == std::string::npos || media > pos)
        return sdp;
    const std::string line = sdp.substr(pos, end + 2 - pos);
    sdp.erase(pos, line.size());
    sdp.insert(media, line);
    return sdp;
}

// Drops the callbacks and the connections, as the engine's record removal does.
inline void release(Side& s)
{
    if (s.channel)
        s.channel->resetCallbacks();
    if (s.pc)
        s.pc->resetCallbacks();
    if (s.pc)
        s.pc->close();
    s.channel.reset();
    s.pc.reset();
}

} // namespace tn::net::test
