#pragma once

// What the tests of a hostile peer share: steady traffic on the voice channels, the checks that
// what arrived was sent, and the process's resident memory.

#include "resident_memory.h"
#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tn::net::test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using tn::test::rssKiB;

// One frame each way every few milliseconds, numbered from `first`, until stopped.
class Talk {
public:
    Talk(std::shared_ptr<DataChannel> a, std::shared_ptr<DataChannel> b, uint32_t first)
        : next_(first)
        , thread_([this, a, b] {
            while (!stop_) {
                const uint32_t i = next_;
                if (a)
                    a->send(frame(i, 1));
                if (b)
                    b->send(frame(i, 2));
                next_ = i + 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        })
    {
    }
    ~Talk() { stop(); }
    Talk(const Talk&) = delete;
    Talk& operator=(const Talk&) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Frames numbered below this may have been sent.
    uint32_t next() const { return next_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> next_;
    std::thread thread_;
};

inline uint32_t frameIndex(const binary& m)
{
    uint32_t index = 0;
    if (m.size() >= sizeof index)
        std::memcpy(&index, m.data(), sizeof index);
    return index;
}

// Under Harness::m: every message the side received is a whole frame the other side sent.
inline void expectOnlySent(const Side& side, uint8_t senderMark, uint32_t sentBelow, const char* who)
{
    EXPECT_EQ(side.texts, 0u) << who << " received text nobody sent";
    size_t bad = 0;
    for (const auto& m : side.received)
        bad += m.size() != kFrameSize || frameIndex(m) >= sentBelow || m != frame(frameIndex(m), senderMark);
    EXPECT_EQ(bad, 0u) << who << " received " << bad << " of " << side.received.size()
                       << " messages that were never sent";
}

// Under Harness::m: the side got a frame numbered `from` or later.
inline bool gotFrom(const Side& side, uint32_t from)
{
    for (const auto& m : side.received)
        if (m.size() == kFrameSize && frameIndex(m) >= from)
            return true;
    return false;
}

// Harness::pump for a condition that may change without a notice: it is looked at every 50 ms too.
inline bool poll(Harness& h, const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (h.pump(pred, std::chrono::milliseconds(50)))
            return true;
    return h.pump(pred, std::chrono::milliseconds(0));
}

inline bool ended(const Side& side)
{
    return side.reached(PeerConnection::State::Failed) || side.reached(PeerConnection::State::Disconnected)
        || side.reached(PeerConnection::State::Closed);
}

} // namespace tn::net::test
