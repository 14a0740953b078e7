// The WebSocket client against the real server base, over loopback.
// Run inside a private network namespace: unshare --net sh -c 'ip link set lo up && ctest -L net'

#include "ws_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tn::test::ws;

// ---------------------------------------------------------------------------
// A working connection ends exactly once, with an error only when it broke.

enum class End { ClientClose, ServerClose, ServerDrop };
// One parameterised case: the transport, how the working connection ends, and the callbacks
// expected, in order.
struct EndCase {
    const char* name;
    bool tls;
    End end;
    const char* events; // expected open/error/closed order
};

// Makes gtest print only the case name for a failing parameter.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndTest : public WebSocketTest, public ::testing::WithParamInterface<EndCase> { };

TEST_P(EndTest, OpensExchangesAndEndsOnce)
{
    const auto& p = GetParam();
    TestServer srv(p.tls ? tlsOptions() : WsServerOptions{});
    WebSocketConfiguration cfg = p.tls ? trusting(pki_->caPem) : WebSocketConfiguration{};
    cfg.protocols = {"room", "room2"};
    cfg.maxMessageSize = 65536;
    Recorder rec;
    WebSocket ws(cfg);
    rec.attach(ws);
    // send before open returns false instead of queueing.
    EXPECT_FALSE(ws.send("too early"));
    ws.open(srv.url(p.tls ? "localhost" : "127.0.0.1"));
    // The last error is streamed on failure, to show why the open did not happen.
    ASSERT_TRUE(rec.waitFor('o')) << rec.lastError();
    EXPECT_TRUE(ws.isOpen());
    ConnectionId id = srv.waitOpened();
    ASSERT_NE(id, 0u);
    {
        std::lock_guard lock(srv.m);
        // The server reports the offered subprotocols joined by ", " in the order configured.
        EXPECT_EQ(srv.infos[0].offeredProtocols, "room, room2");
    }

    // The server echoes by default (the stream test turns this off), so both messages return, text
    // and binary kept as their own types.
    ASSERT_TRUE(ws.send("hello"));
    ASSERT_TRUE(ws.send(binary(3, std::byte{7})));
    ASSERT_TRUE(rec.waitMessages(2));
    {
        std::lock_guard lock(rec.m);
        EXPECT_EQ(std::get<std::string>(rec.messages[0]), "hello");
        EXPECT_EQ(std::get<binary>(rec.messages[1]), binary(3, std::byte{7}));
    }

    switch (p.end) {
    case End::ClientClose:
        ws.close();
        break;
    case End::ServerClose:
        srv.server.close(id);
        break;
    case End::ServerDrop:
        srv.server.drop(id);
        break;
    }
    // Both sides must report the end before the state checks below.
    ASSERT_TRUE(rec.waitFor('c'));
    ASSERT_TRUE(srv.waitClosed());
    EXPECT_TRUE(ws.isClosed());
    EXPECT_FALSE(ws.send("too late"));
    EXPECT_EQ(srv.server.connectionCount(), 0u);
    // Nothing more may follow the close.
    srv.server.stop();
    // The server is stopped first, so a callback arriving after the close would show in events.
    EXPECT_EQ(rec.events(), p.events);
    // Only the dropped connection reports an error, and its text contains " lost: ".
    if (p.end == End::ServerDrop) {
        EXPECT_NE(rec.lastError().find(" lost: "), std::string::npos) << rec.lastError();
    }
}

// A drop gives open, error, closed; a clean close from either side gives open then closed. Each
// case runs over plain and TLS.
const EndCase kEndCases[] = {
    {"WsClientClose", false, End::ClientClose, "oc"}, {"WsServerClose", false, End::ServerClose, "oc"},
    {"WsServerDrop", false, End::ServerDrop, "oec"},  {"WssClientClose", true, End::ClientClose, "oc"},
    {"WssServerClose", true, End::ServerClose, "oc"}, {"WssServerDrop", true, End::ServerDrop, "oec"},
};
INSTANTIATE_TEST_SUITE_P(Ends, EndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

// ---------------------------------------------------------------------------
// Connections that never open: one error with a readable text, then one close.

struct FailCase {
    const char* name;
    // Sets up the server (may leave it stopped) and the client; returns the URL.
    std::function<std::string(TestServer&, WebSocketConfiguration&, Pki&)> setup;
    // Expected error; "PORT" is replaced by the server's port.
    const char* error;
    // Builds the server's options from the test PKI; every function below returns a value, which
    // the test dereferences.
    std::optional<WsServerOptions> (*serverOptions)(Pki&);
};

std::optional<WsServerOptions> plainServer(Pki&) { return WsServerOptions{}; }
std::optional<WsServerOptions> nameServer(Pki& p)
{
    WsServerOptions o;
    o.certificatePemFile = p.nameCert.string();
    o.keyPemFile = p.nameKey.string();
    return o;
}
std::optional<WsServerOptions> ipServer(Pki& p)
{
    WsServerOptions o;
    o.certificatePemFile = p.ipCert.string();
    o.keyPemFile = p.ipKey.string();
    return o;
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailTest : public WebSocketTest, public ::testing::WithParamInterface<FailCase> { };

TEST_P(FailTest, ReportsOneErrorThenClosed)
{
    const auto& p = GetParam();
    // The server is created before setup, so setup can stop or reconfigure it and its port is
    // known for the expected text.
    TestServer srv(*p.serverOptions(*pki_));
    WebSocketConfiguration cfg;
    std::string url = p.setup(srv, cfg, *pki_);
    Recorder rec;
    WebSocket ws(cfg);
    rec.attach(ws);
    ws.open(url);
    // A failed connection must give exactly one error, then one close, and no open.
    ASSERT_TRUE(rec.waitFor('c'));
    EXPECT_EQ(rec.events(), "ec");
    std::string expected = p.error;
    if (auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(srv.server.port()));
    EXPECT_EQ(rec.lastError(), expected);
    EXPECT_TRUE(ws.isClosed());
    std::lock_guard lock(srv.m);
    // The server never saw the connection open.
    EXPECT_TRUE(srv.opened.empty());
}

const FailCase kFailCases[] = {
    {"RefusedPort",
     [](TestServer& s, WebSocketConfiguration&, Pki&) {
         // The port stays known after stop, so the client connects to a closed port and is
         // refused.
         s.server.stop();
         return s.url();
     },
     "connecting to 127.0.0.1:PORT failed: Connection refused", plainServer},
    {"UpgradeRefused",
     [](TestServer& s, WebSocketConfiguration&, Pki&) {
         s.server.refuseUpgrades(403);
         return s.url();
     },
     "server 127.0.0.1:PORT declined the WebSocket upgrade: HTTP 403 Forbidden", plainServer},
    {"HandshakeNeverCompletes",
     [](TestServer& s, WebSocketConfiguration& c, Pki&) {
         // Stalled handshakes make the short connection timeout the only way the attempt ends.
         s.server.stallHandshakes(true);
         c.connectionTimeout = 300ms;
         return s.url();
     },
     "connection timed out after 300 ms", plainServer},
    {"TlsHandshakeNeverCompletes",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
         s.server.stallHandshakes(true);
         c.connectionTimeout = 300ms;
         c.caCertificatePemFile = k.caPem.string();
         return s.url("localhost");
     },
     "connection timed out after 300 ms", nameServer},
    {"CertificateFromAnotherCa",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
         // Trusting a CA other than the one that signed the server's certificate fails
         // verification.
         c.caCertificatePemFile = k.otherCaPem.string();
         return s.url("localhost");
     },
     "TLS handshake with localhost:PORT failed: certificate verify failed: unable to get local "
     "issuer certificate",
     nameServer},
    {"NameCertReachedByIp",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
         // A certificate issued for a name, reached by IP, fails with an IP mismatch.
         c.caCertificatePemFile = k.caPem.string();
         return s.url("127.0.0.1");
     },
     "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: IP address mismatch", nameServer},
    {"IpCertReachedByName",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
         // A certificate issued for an IP, reached by name, fails with a hostname mismatch.
         c.caCertificatePemFile = k.caPem.string();
         return s.url("localhost");
     },
     "TLS handshake with localhost:PORT failed: certificate verify failed: hostname mismatch", ipServer},
};
INSTANTIATE_TEST_SUITE_P(Failures, FailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(WebSocketTest, CloseWhileConnectingGivesOnlyClosed)
{
    for (bool tls : {false, true}) {
        TestServer srv(tls ? tlsOptions() : WsServerOptions{});
        // Stalling keeps the connection in its connecting state when close is called.
        srv.server.stallHandshakes(true);
        Recorder rec;
        WebSocket ws(tls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        rec.attach(ws);
        ws.open(srv.url("localhost"));
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.isClosed());
        ws.close();
        ASSERT_TRUE(rec.waitFor('c'));
        // Closing before open gives a close with no error.
        EXPECT_EQ(rec.events(), "c");
    }
}

TEST_F(WebSocketTest, TrustedCertificatesOpenByNameAndByIp)
{
    for (bool byIp : {false, true}) {
        // Each address form is tried against a server built with tlsOptions(byIp); both must open
        // under the trusted CA.
        TestServer srv(tlsOptions(byIp));
        Recorder rec;
        WebSocket ws(trusting(pki_->caPem));
        rec.attach(ws);
        ws.open(srv.url(byIp ? "127.0.0.1" : "localhost"));
        EXPECT_TRUE(rec.waitFor('o')) << rec.lastError();
        ws.close();
        EXPECT_TRUE(rec.waitFor('c'));
        EXPECT_EQ(rec.events(), "oc");
    }
}

TEST_F(WebSocketTest, UnreadableUrlsAndSettingsThrowWithoutCallbacks)
{
    // Rejected: wrong scheme, empty host, empty host with a port, port 0, port above 65535,
    // non-digit port, empty port, unclosed bracket, no scheme, userinfo.
    const char* bad[] = {"http://127.0.0.1/", "ws://",    "ws://:80/",  "ws://h:0/", "ws://h:65536/",
                         "ws://h:12ab/",      "ws://h:/", "ws://[::1/", "no scheme", "ws://u@h/"};
    for (const char* url : bad) {
        Recorder rec;
        WebSocket ws;
        rec.attach(ws);
        // open throws invalid_argument, leaves the socket closed and fires no callback.
        EXPECT_THROW(ws.open(url), std::invalid_argument) << url;
        EXPECT_TRUE(ws.isClosed());
        EXPECT_EQ(rec.events(), "");
    }
    WebSocketConfiguration proxy;
    proxy.proxyServer = "http://127.0.0.1:3128";
    // A proxy setting and an unreadable CA file make open throw runtime_error; port 1 is never
    // reached.
    EXPECT_THROW(WebSocket(proxy).open("ws://127.0.0.1:1/"), std::runtime_error);
    EXPECT_THROW(WebSocket(trusting("/nonexistent/ca.pem")).open("wss://127.0.0.1:1/"), std::runtime_error);

    TestServer srv;
    WebSocket ws;
    ws.open(srv.url());
    // A second open on a socket already opening throws logic_error.
    EXPECT_THROW(ws.open(srv.url()), std::logic_error);
}

// ---------------------------------------------------------------------------

TEST_F(WebSocketTest, UnansweredPingsEndTheConnection)
{
    TestServer srv;
    WebSocketConfiguration cfg;
    // Twenty intervals of slack: a loaded machine may answer a ping late, but not
    // a whole second late.
    cfg.pingInterval = 50ms;
    cfg.maxOutstandingPings = 20;
    Recorder rec;
    WebSocket ws(cfg);
    rec.attach(ws);
    ws.open(srv.url());
    ASSERT_TRUE(rec.waitFor('o'));
    ConnectionId id = srv.waitOpened();
    // While the server answers, many intervals pass without harm.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(ws.send("tick"));
        ASSERT_TRUE(rec.waitMessages(std::size_t(i) + 1));
        // Each pass lasts longer than one ping interval, so pings run while the server answers.
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(rec.events(), "o");
    // Once the server stops answering, the client ends after 20 unanswered pings and names that in
    // the error.
    srv.server.stopAnswering(id);
    ASSERT_TRUE(rec.waitFor('c'));
    EXPECT_EQ(rec.events(), "oec");
    EXPECT_EQ(rec.lastError(),
              "connection to 127.0.0.1:" + std::to_string(srv.server.port()) + " lost: no answer to 20 pings");
}

TEST_F(WebSocketTest, TextsAboveTheLimitStillArriveBothWays)
{
    TestServer srv;
    WebSocketConfiguration cfg;
    cfg.maxMessageSize = 65536;
    Recorder rec;
    WebSocket ws(cfg);
    rec.attach(ws);
    ws.open(srv.url());
    ASSERT_TRUE(rec.waitFor('o'));
    // Texts at, just above and well above maxMessageSize are all echoed back whole.
    for (std::size_t n : {65536u, 65537u, 300000u})
        ASSERT_TRUE(ws.send(std::string(n, 'x')));
    ASSERT_TRUE(rec.waitMessages(3));
    std::lock_guard lock(rec.m);
    EXPECT_EQ(std::get<std::string>(rec.messages[0]).size(), 65536u);
    EXPECT_EQ(std::get<std::string>(rec.messages[1]).size(), 65537u);
    EXPECT_EQ(std::get<std::string>(rec.messages[2]).size(), 300000u);
    // order also records messages: one open, then three messages, with no error or close.
    EXPECT_EQ(rec.order, "ommm");
}

TEST_F(WebSocketTest, SteadyBinaryStreamArrivesWholeAndDrains)
{
    TestServer srv;
    // With echo off, nothing comes back; the server only records the sizes it received.
    srv.echo = false;
    Recorder rec;
    WebSocket ws;
    rec.attach(ws);
    ws.open(srv.url());
    ASSERT_TRUE(rec.waitFor('o'));
    constexpr int kCount = 50;
    std::size_t peak = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(ws.send(binary(1000, std::byte(i))));
        peak = std::max(peak, ws.bufferedAmount());
        // The buffer can never hold more than everything sent: 50 × 1000 = 50000 bytes.
        EXPECT_LE(ws.bufferedAmount(), std::size_t(kCount) * 1000);
        std::this_thread::sleep_for(20ms); // 50 per second
    }
    ASSERT_TRUE(waitUntil(srv.m, srv.cv, [&] { return srv.binarySizes.size() == kCount; }));
    EXPECT_EQ(srv.binarySizes, std::vector<std::size_t>(kCount, 1000));
    // Written means no longer buffered.
    for (int i = 0; i < 1000 && ws.bufferedAmount() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ws.bufferedAmount(), 0u);
    std::printf("peak bufferedAmount at 50 x 1000 B/s: %zu\n", peak);
}

TEST_F(WebSocketTest, CloseDropsUnsentQueueAndEndsAgainstAStalledPeer)
{
    TestServer srv;
    Recorder rec;
    WebSocket ws;
    rec.attach(ws);
    ws.open(srv.url());
    ASSERT_TRUE(rec.waitFor('o'));
    srv.server.stopAnswering(srv.waitOpened());
    // The kernel holds far less than 32 MiB for a peer that never reads, so
    // most of it must still count as buffered.
    constexpr std::size_t kMiB = 1 << 20;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(ws.send(binary(kMiB, std::byte{1})));
    // Of 32 MiB sent to a peer that does not read, more than 12 MiB must still be buffered.
    EXPECT_GT(ws.bufferedAmount(), 12 * kMiB);
    EXPECT_LE(ws.bufferedAmount(), 32 * kMiB);
    // close drops the unsent queue and still completes against the stalled peer, with no error.
    ws.close();
    EXPECT_FALSE(ws.send("after close"));
    ASSERT_TRUE(rec.waitFor('c'));
    EXPECT_EQ(rec.events(), "oc");
    EXPECT_EQ(ws.bufferedAmount(), 0u);
}

TEST_F(WebSocketTest, NothingFiresAfterResetCallbacks)
{
    TestServer srv;
    Recorder rec;
    WebSocket ws;
    rec.attach(ws);
    ws.open(srv.url());
    ASSERT_TRUE(rec.waitFor('o'));
    ConnectionId id = srv.waitOpened();
    // After resetCallbacks, neither the server's text nor the close may fire a callback, so order
    // stays "o".
    ws.resetCallbacks();
    srv.server.sendText(id, "unseen");
    ws.close();
    ASSERT_TRUE(srv.waitClosed());
    // With no onClosed callback left, isClosed is polled, for up to 10 s.
    for (int i = 0; i < 1000 && !ws.isClosed(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ws.isClosed());
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.order, "o");
}

TEST_F(WebSocketTest, CreateAndDestroyInEveryStateLeavesNothingBehind)
{
    TestServer plain, plainDropping;
    TestServer tls(tlsOptions()), tlsDropping(tlsOptions());
    plainDropping.dropOnOpen = tlsDropping.dropOnOpen = true;
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) {
        // Every fourth round uses TLS and every third round a dropping server. Example: i = 11
        // uses TLS and the TLS dropping server in case 2; i = 3 has a TLS config but is never
        // opened.
        const bool useTls = i % 4 == 3;
        TestServer& srv = i % 3 == 2 ? (useTls ? tlsDropping : plainDropping) : (useTls ? tls : plain);
        auto ws = std::make_shared<WebSocket>(useTls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        std::mutex m;
        std::condition_variable cv;
        bool gone = false;
        const std::string url = srv.url(useTls ? "localhost" : "127.0.0.1");
        // Resets the only shared_ptr from inside the socket's own callback, so destruction happens
        // during that callback.
        const auto destroyItself = [&ws, &m, &cv, &gone] {
            std::lock_guard lock(m);
            ws.reset();
            gone = true;
            cv.notify_all();
        };
        switch (i % 3) {
        case 0: // destroyed while connecting, or never opened
            if (i % 2 == 0)
                ws->open(url);
            ws.reset();
            break;
        case 1: // destroyed from inside its own onOpen
            ws->onOpen(destroyItself);
            ws->open(url);
            ASSERT_TRUE(waitUntil(m, cv, [&] { return gone; })) << i;
            break;
        case 2: // destroyed from inside onClosed after a server drop
            ws->onClosed(destroyItself);
            ws->open(url);
            ASSERT_TRUE(waitUntil(m, cv, [&] { return gone; })) << i;
            break;
        }
    }
    // Every connection the servers saw must end.
    for (TestServer* s : {&plain, &tls, &plainDropping, &tlsDropping}) {
        // Every connection a server opened must be closed.
        EXPECT_TRUE(waitUntil(s->m, s->cv, [&] { return s->closed == int(s->opened.size()); }));
    }
}

// Sockets created and destroyed from many threads at once, in every state and
// from inside every callback. Nothing may abort, hang or stay connected.
TEST_F(WebSocketTest, ManyThreadsCreateAndDestroyInEveryState)
{
    TestServer plain, tls(tlsOptions()), dropping, stalled;
    dropping.dropOnOpen = true;
    stalled.server.stallHandshakes(true);
    // Nothing listens on port 1, so an open there is refused at once.
    const std::string unused = "ws://127.0.0.1:1/"; // nothing listens: refused at once

    enum Mode { Never, Connecting, Open, Sending, InOpen, InMessage, InClosed, InError, Stalled, Closing, kModes };
    std::atomic<long> longestDestroyUs{0};
    std::atomic<int> failures{0};
    const auto timedReset = [&](std::shared_ptr<WebSocket>& ws) {
        const auto start = std::chrono::steady_clock::now();
        ws.reset();
        const long us = long(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        // Lock-free maximum: a failed compare_exchange_weak reloads seen, and the loop ends once
        // the stored value is at least us.
        for (long seen = longestDestroyUs; us > seen && !longestDestroyUs.compare_exchange_weak(seen, us);) { }
    };

    const auto round = [&](int thread, int i) {
        // Ten modes; threads at the same round start in different modes. With 30 rounds, each
        // thread runs every mode three times.
        const Mode mode = Mode((thread + i) % kModes);
        // TLS is used only for Open and InMessage on odd rounds.
        const bool useTls = (mode == Open || mode == InMessage) && i % 2 == 1;
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::shared_ptr<WebSocket> ws;
            bool done = false;
        } slot;
        slot.ws = std::make_shared<WebSocket>(useTls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        // Destroys the socket under slot.m, so the end-of-round reset and the InMessage callback
        // see either a live socket or null.
        const auto destroyHere = [&slot, &timedReset] {
            std::lock_guard lock(slot.m);
            timedReset(slot.ws);
            slot.done = true;
            slot.cv.notify_all();
        };
        const auto waitDone = [&] {
            // A wait that times out is counted, not asserted, because this runs on worker threads.
            if (!waitUntil(slot.m, slot.cv, [&] { return slot.done; }))
                ++failures;
        };
        const std::string url = useTls ? tls.url("localhost") : plain.url();
        WebSocket& ws = *slot.ws;
        switch (mode) {
        case Never:
            break;
        case Connecting:
            ws.open(url);
            break;
        case Open:
        case Sending:
        case Closing: {
            std::mutex m;
            std::condition_variable cv;
            bool open = false;
            ws.onOpen([&] {
                std::lock_guard lock(m);
                open = true;
                cv.notify_all();
            });
            ws.open(url);
            if (!waitUntil(m, cv, [&] { return open; }))
                ++failures;
            if (mode == Sending)
                for (int k = 0; k < 20; ++k)
                    ws.send(binary(4000, std::byte(k)));
            if (mode == Closing)
                ws.close();
            std::lock_guard lock(slot.m); // the callbacks above die with this scope
            // Done under slot.m, before m, cv and open go out of scope.
            slot.ws->resetCallbacks();
            break;
        }
        case InOpen:
            ws.onOpen(destroyHere);
            ws.open(url);
            waitDone();
            break;
        case InMessage:
            ws.onOpen([&slot] {
                std::lock_guard lock(slot.m);
                // The socket may already be gone if destroyHere ran on another callback.
                if (slot.ws)
                    slot.ws->send("echo me");
            });
            // The first message to come back destroys the socket from inside onMessage.
            ws.onMessage([destroyHere](message_variant) { destroyHere(); });
            ws.open(url);
            waitDone();
            break;
        case InClosed:
            ws.onClosed(destroyHere);
            // The dropping server closes right after open, so onClosed fires.
            ws.open(dropping.url());
            waitDone();
            break;
        case InError:
            ws.onError([destroyHere](std::string) { destroyHere(); });
            // The refused connection fires onError, which destroys the socket.
            ws.open(unused);
            waitDone();
            break;
        case Stalled:
            // The stalled server never completes the handshake, so the socket is destroyed below
            // while still connecting.
            ws.open(stalled.url());
            break;
        case kModes:
            break;
        }
        // Whatever each mode left alive is destroyed here, and the time it takes is recorded.
        std::lock_guard lock(slot.m);
        if (slot.ws)
            timedReset(slot.ws);
    };

    constexpr int kThreads = 8, kRounds = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                round(t, i);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every connection on these three servers must end.
    for (TestServer* s : {&plain, &tls, &dropping})
        EXPECT_TRUE(waitUntil(s->m, s->cv, [&] { return s->closed == int(s->opened.size()); }));
    std::printf("longest socket destruction: %ld us\n", longestDestroyUs.load());
}

} // namespace
