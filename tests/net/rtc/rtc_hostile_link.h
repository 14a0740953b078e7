#pragma once

// A link of two peers of this process through the relay of rtc_wire.h, for the tests of a hostile
// path or peer, and the pieces they build datagrams from.

#include "net/rtc/dcep.h"
#include "net/rtc/dtls.h"
#include "rtc_hostile.h"
#include "rtc_wire.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tn::net::test {

using State = PeerConnection::State;

// After this many attacked datagrams (or SCTP packets) of an open link, the path behaves again.
inline constexpr int kAttacked = 200;
inline constexpr uint32_t kFresh = 100000; // frames sent once an attack is over are numbered from here

inline const char* stateName(State s)
{
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return names[static_cast<int>(s)];
}

inline bool isDtls(const Datagram& d) { return detail::classifyPacket(d.data(), d.size()) == detail::PacketKind::Dtls; }

inline Datagram randomBytes(std::mt19937& rng, size_t n)
{
    Datagram d(n);
    for (auto& b : d)
        b = static_cast<uint8_t>(rng());
    return d;
}

inline void put16(Datagram& d, uint16_t v)
{
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}

inline void put32(Datagram& d, uint32_t v)
{
    put16(d, static_cast<uint16_t>(v >> 16));
    put16(d, static_cast<uint16_t>(v));
}

inline uint32_t get32(const Datagram& d, size_t at)
{
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16
        | static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

// --- SCTP pieces ---

inline Datagram chunk(uint8_t type, uint8_t flags, const Datagram& body)
{
    Datagram c{type, flags};
    put16(c, static_cast<uint16_t>(body.size() + 4));
    c.insert(c.end(), body.begin(), body.end());
    while (c.size() % 4)
        c.push_back(0);
    return c;
}

// One whole message (flags B and E) unless told otherwise.
inline Datagram dataChunk(uint32_t tsn, uint16_t stream, uint32_t ppid, const Datagram& payload, uint8_t flags = 3)
{
    Datagram body;
    put32(body, tsn);
    put16(body, stream);
    put16(body, 0);
    put32(body, ppid);
    body.insert(body.end(), payload.begin(), payload.end());
    return chunk(0, flags, body);
}

// A packet under the given common header (ports and verification tag), checksum made good.
inline Datagram sctpPacket(const std::array<uint8_t, 8>& head, const std::vector<Datagram>& chunks)
{
    Datagram p(head.begin(), head.end());
    p.resize(12, 0);
    for (const auto& c : chunks)
        p.insert(p.end(), c.begin(), c.end());
    sealSctp(p);
    return p;
}

inline Datagram dcepOpen(const std::string& label)
{
    const auto open = detail::encodeDcepOpen({{}, 0, label, ""});
    return Datagram(open.begin(), open.end());
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        opt.config.connectTimeout = 15s;
        opt.config.maxMessageSize = kFrameSize;
    }

    void TearDown() override
    {
        if (relay)
            relay->setFilter(nullptr);
        stopTalk();
        release(a);
        release(b);
        h.pump([] { return true; }, 0ms);
        relay.reset();
    }

    void start(Wire::Mode mode)
    {
        relay = std::make_unique<Wire>(mode);
        opt.candidate = [w = relay.get()](bool fromOfferer, const Candidate& c) { return w->rewrite(fromOfferer, c); };
        wire(h, a, b, opt);
        a.pc->onDataChannel([this](std::shared_ptr<DataChannel>) {
            std::lock_guard lock(h.m);
            ++a.announced;
            h.notify();
        });
    }

    // Under h.m.
    bool bothOpen() const { return a.opens == 1 && b.opens == 1; }

    // Both channels open, or a side ended.
    bool settle()
    {
        return h.pump([&] { return bothOpen() || ended(a) || ended(b); }, 60s);
    }

    void startTalk(uint32_t first)
    {
        stopTalk();
        std::shared_ptr<DataChannel> ca, cb;
        {
            std::lock_guard lock(h.m);
            ca = a.channel;
            cb = b.channel;
        }
        talk = std::make_unique<Talk>(ca, cb, first);
    }

    void stopTalk()
    {
        if (!talk)
            return;
        talk->stop();
        sentBelow = std::max(sentBelow, talk->next());
        talk.reset();
    }

    // Fresh frames both ways: true once each side received one, false if the link ended first.
    bool carriesFreshFrames()
    {
        const auto start = std::chrono::steady_clock::now();
        startTalk(kFresh);
        poll(
            h, [&] { return (gotFrom(a, kFresh) && gotFrom(b, kFresh)) || ended(a) || ended(b); }, 60s);
        stopTalk();
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::lock_guard lock(h.m);
        return gotFrom(a, kFresh) && gotFrom(b, kFresh);
    }

    // A side that ended is in a final state, and its channel takes nothing more.
    void expectEndedCleanly(const Side& s, const char* who)
    {
        const State st = s.pc->state();
        EXPECT_TRUE(st == State::Failed || st == State::Disconnected || st == State::Closed)
            << who << " state " << static_cast<int>(st);
        if (s.channel) {
            EXPECT_FALSE(s.channel->isOpen()) << who;
            EXPECT_FALSE(s.channel->send(frame(0, 0))) << who;
        }
    }

    // The link carries fresh frames, or has ended cleanly where that is allowed.
    void expectCarriesOnOrEndedCleanly(bool mustCarryOn)
    {
        const bool carried = carriesFreshFrames();
        std::cout << "[ outcome  ] " << (carried ? "the link carried on" : "the link ended") << " (" << waited.count()
                  << " ms); offerer " << stateName(a.pc->state()) << ", answerer " << stateName(b.pc->state())
                  << std::endl;
        if (mustCarryOn) {
            EXPECT_TRUE(carried);
        } else if (!carried) {
            std::lock_guard lock(h.m);
            EXPECT_TRUE(ended(a) || ended(b));
        }
        bool aEnded, bEnded;
        {
            std::lock_guard lock(h.m);
            aEnded = ended(a);
            bEnded = ended(b);
        }
        if (aEnded)
            expectEndedCleanly(a, "offerer");
        if (bEnded)
            expectEndedCleanly(b, "answerer");
    }

    // Nothing either side received was forged, and no channel but the offerer's one was announced.
    void expectNothingForged()
    {
        std::lock_guard lock(h.m);
        expectOnlySent(a, 2, sentBelow, "offerer");
        expectOnlySent(b, 1, sentBelow, "answerer");
        EXPECT_EQ(a.announced, 0);
        EXPECT_LE(b.announced, 1);
    }

    Harness h;
    Side a, b;
    LinkOptions opt;
    std::unique_ptr<Wire> relay;
    std::unique_ptr<Talk> talk;
    uint32_t sentBelow = 0;
    std::chrono::milliseconds waited{0};
    // The relay's thread only, but for the flags.
    std::mt19937 rng{20240611};
    std::atomic<bool> armed{false};
    std::atomic<int> attacked{0};
};

} // namespace tn::net::test
