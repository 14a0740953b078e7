// Relay-only links through a real TURN server (coturn) on loopback, over each of its transports.

#include "frame_checks.h"
#include "rtc_harness.h"
#include "turn_server.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tn::net::test {
namespace {

using State = PeerConnection::State;
using Transport = tn::test::TurnServer::Transport;

struct TurnCase {
    const char* name;
    Transport transport;
    bool wrongPassword;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class Turn : public ::testing::TestWithParam<TurnCase> {
protected:
    void TearDown() override
    {
        release(a);
        release(b);
        h.pump([] { return true; }, 0ms);
    }

    Harness h;
    Side a, b;
    LinkOptions opt;
};

// What each side went through, for failure messages (call with h.m held or after the traffic).
std::string story(const Side& s)
{
    std::string text = "states:";
    for (auto st : s.states)
        text += " " + std::to_string(static_cast<int>(st));
    text += "; descriptions made:";
    for (const auto& d : s.descriptionTypes)
        text += " " + d;
    text += "; candidates made: " + std::to_string(s.candidatesOut.size());
    for (const auto& e : s.errors)
        text += "; error: " + e;
    return text + "\n";
}

bool relayed(const Candidate& c) { return c.candidate().find(" typ relay") != std::string::npos; }

TEST_P(Turn, RelayOnlyLinkGoesThroughTheServerOrFailsOnBadCredentials)
{
    const TurnCase& tc = GetParam();
    std::unique_ptr<tn::test::TurnServer> server;
    try {
        server = std::make_unique<tn::test::TurnServer>(tc.transport);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    // The relay's certificate is checked against the trust store; this one trusts the test's authority.
    if (tc.transport == Transport::Tls)
        setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
    opt.config.iceServers.emplace_back(server->url(tc.wrongPassword ? "not-the-password" : server->kPassword));
    opt.config.iceTransportPolicy = TransportPolicy::Relay;
    opt.config.maxMessageSize = kFrameSize;
    if (tc.wrongPassword)
        opt.config.connectTimeout = 3000ms;
    const auto start = std::chrono::steady_clock::now();
    wire(h, a, b, opt);

    if (tc.wrongPassword) {
        ASSERT_TRUE(h.pump([&] { return a.reached(State::Failed) && b.reached(State::Failed); }, 60s))
            << "offerer " << story(a) << "answerer " << story(b) << server->tail();
        // Let anything that was still on its way arrive before looking.
        h.pump([] { return false; }, 500ms);
        std::lock_guard lock(h.m);
        EXPECT_EQ(a.opens + b.opens, 0);
        EXPECT_EQ(b.announced, 0);
        EXPECT_FALSE(a.reached(State::Connected) || b.reached(State::Connected));
        for (const Side* s : {&a, &b})
            for (const auto& c : s->candidatesOut)
                EXPECT_FALSE(relayed(c)) << "a relay was granted: " << c.candidate();
        EXPECT_EQ(server->count("ALLOCATE processed, success"), 0u) << server->tail();
        // Refused for the password, not for anything else: the server knew the user.
        EXPECT_GT(
            server->count("user <" + std::string(server->kUser) + ">: incoming packet message processed, error 401"),
            0u)
            << server->tail();
        return;
    }

    ASSERT_TRUE(h.pump([&] { return (a.opens == 1 && b.opens == 1) || a.reached(State::Failed); }, 60s))
        << server->tail();
    ASSERT_FALSE(a.reached(State::Failed)) << "the link failed before it opened; the server saw:\n" << server->tail();
    std::printf(
        "[ figures ] %s: relayed channel open after %lld ms\n", tc.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    {
        std::lock_guard lock(h.m);
        EXPECT_TRUE(a.errors.empty() && b.errors.empty());
        for (const Side* s : {&a, &b}) {
            ASSERT_FALSE(s->candidatesOut.empty());
            for (const auto& c : s->candidatesOut)
                EXPECT_TRUE(relayed(c)) << "relay-only, yet: " << c.candidate();
        }
    }
    EXPECT_EQ(b.channel->label(), "voice");
    const Reliability r = b.channel->reliability();
    EXPECT_TRUE(r.unordered);
    ASSERT_TRUE(r.maxRetransmits.has_value());
    EXPECT_EQ(*r.maxRetransmits, 0u);

    constexpr uint32_t kCount = 200;
    // Spread out, as voice is: bursts of unreliable messages overflow the buffers of a busy machine.
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(a.channel->send(frame(i, 1)));
        ASSERT_TRUE(b.channel->send(frame(i, 2)));
        std::this_thread::sleep_for(2ms);
    }
    awaitArrivals(
        h, [&] { return std::min(a.received.size(), b.received.size()); }, kCount);
    std::lock_guard lock(h.m);
    for (const auto& [side, got] : {std::pair{uint8_t{2}, &a.received}, std::pair{uint8_t{1}, &b.received}}) {
        const std::set<uint32_t> seen = checkedFrames(*got, side);
        // Unreliable: some may be lost, but not most.
        EXPECT_GE(seen.size(), kCount / 2) << "from side " << int(side);
        std::printf("[ figures ] %s: %zu of %u frames arrived from side %d\n", GetParam().name, seen.size(), kCount,
                    int(side));
    }
    // Both sides took an allocation, and the data went through a permission or channel on it.
    EXPECT_GE(server->count("ALLOCATE processed, success"), 2u) << server->tail();
    EXPECT_GT(server->count("CREATE_PERMISSION processed, success") + server->count("CHANNEL_BIND processed, success"),
              0u)
        << server->tail();
}

INSTANTIATE_TEST_SUITE_P(Rtc, Turn,
                         ::testing::Values(TurnCase{"Udp", Transport::Udp, false},
                                           TurnCase{"Tcp", Transport::Tcp, false},
                                           TurnCase{"Tls", Transport::Tls, false},
                                           TurnCase{"UdpWrongPassword", Transport::Udp, true},
                                           TurnCase{"TcpWrongPassword", Transport::Tcp, true},
                                           TurnCase{"TlsWrongPassword", Transport::Tls, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A TLS relay whose certificate this side cannot trust is never used: no allocation is made
// through it, and the relay-only link fails by the connect timeout.
TEST_F(Turn, TlsRelayWithAnUntrustedCertificateIsNotUsed)
{
    tn::test::TurnServer server(Transport::Tls);
    unsetenv("SSL_CERT_FILE"); // the system's store, which knows nothing of the test's authority
    opt.config.iceServers.emplace_back(server.url());
    opt.config.iceTransportPolicy = TransportPolicy::Relay;
    opt.config.connectTimeout = 3000ms;
    wire(h, a, b, opt);
    ASSERT_TRUE(h.pump([&] { return a.reached(State::Failed) && b.reached(State::Failed); }, 60s)) << server.tail();
    std::lock_guard lock(h.m);
    EXPECT_EQ(a.opens + b.opens, 0);
    for (const Side* s : {&a, &b})
        for (const auto& c : s->candidatesOut)
            EXPECT_FALSE(relayed(c)) << "a relay was granted: " << c.candidate();
    EXPECT_EQ(server.count("ALLOCATE processed"), 0u) << server.tail();
}

} // namespace
} // namespace tn::net::test
