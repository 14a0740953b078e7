// The WebSocket client against the real server base, over loopback.
// Run inside a private network namespace: unshare --net sh -c 'ip link set lo up && ctest -L net'

#include "net/websocket.h"
#include "test_certs.h"
#include "ws_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tn::net::binary;
using tn::net::message_variant;
using tn::net::WebSocket;
using tn::net::WebSocketConfiguration;
using tn::server::ConnectionId;
using tn::server::WsServer;
using tn::server::WsServerEvents;
using tn::server::WsServerOptions;
namespace fs = std::filesystem;

// Generous: CI has two cores and may run sanitizers.
constexpr auto kWait = 30s;

template <class Pred> bool waitUntil(std::mutex& m, std::condition_variable& cv, Pred pred)
{
    std::unique_lock lock(m);
    return cv.wait_for(lock, kWait, pred);
}

// Counts what one client socket reports, and in which order.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::string order; // 'o' open, 'e' error, 'c' closed, 'm' message
    std::vector<std::string> errors;
    std::vector<message_variant> messages;

    void attach(WebSocket& ws)
    {
        ws.onOpen([this] { note('o'); });
        ws.onClosed([this] { note('c'); });
        ws.onError([this](std::string e) {
            std::lock_guard lock(m);
            errors.push_back(std::move(e));
            order += 'e';
            cv.notify_all();
        });
        ws.onMessage([this](message_variant msg) {
            std::lock_guard lock(m);
            messages.push_back(std::move(msg));
            order += 'm';
            cv.notify_all();
        });
    }
    void note(char c)
    {
        std::lock_guard lock(m);
        order += c;
        cv.notify_all();
    }
    bool waitFor(char c, std::size_t n = 1)
    {
        return waitUntil(m, cv, [&] { return std::count(order.begin(), order.end(), c) >= long(n); });
    }
    bool waitMessages(std::size_t n)
    {
        return waitUntil(m, cv, [&] { return messages.size() >= n; });
    }
    std::string events()
    { // order without messages
        std::lock_guard lock(m);
        std::string s;
        for (char c : order)
            if (c != 'm')
                s += c;
        return s;
    }
    std::string lastError()
    {
        std::lock_guard lock(m);
        return errors.empty() ? "" : errors.back();
    }
};

// Sends bytes on a raw TCP connection and returns all that comes back until
// the server closes it.
std::string rawExchange(std::uint16_t port, const std::string& out)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "socket failed";
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            in.append(buf, std::size_t(n));
    } else {
        in = "connect failed";
    }
    ::close(fd);
    return in;
}

// A server base that records its events and, unless told otherwise, echoes.
struct TestServer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ConnectionId> opened;
    std::map<ConnectionId, std::vector<std::string>> texts;
    std::vector<std::size_t> binarySizes;
    std::vector<tn::server::WsUpgradeInfo> infos;
    int closed = 0;
    bool echo = true;
    bool dropOnOpen = false;
    WsServer server; // last: stops before the members its events touch

    explicit TestServer(WsServerOptions options = {})
        : server(std::move(options),
                 WsServerEvents{[this](ConnectionId id, const tn::server::WsUpgradeInfo& info) {
                                    std::lock_guard lock(m);
                                    opened.push_back(id);
                                    infos.push_back(info);
                                    if (dropOnOpen)
                                        server.drop(id);
                                    cv.notify_all();
                                },
                                [this](ConnectionId id, std::string text) {
                                    std::lock_guard lock(m);
                                    if (echo)
                                        server.sendText(id, text);
                                    texts[id].push_back(std::move(text));
                                    cv.notify_all();
                                },
                                [this](ConnectionId id, std::vector<std::byte> data) {
                                    std::lock_guard lock(m);
                                    binarySizes.push_back(data.size());
                                    if (echo)
                                        server.sendBinary(id, std::move(data));
                                    cv.notify_all();
                                },
                                [this](ConnectionId) {
                                    std::lock_guard lock(m);
                                    ++closed;
                                    cv.notify_all();
                                }})
    {
        server.start();
    }

    ConnectionId waitOpened(std::size_t n = 1)
    {
        if (!waitUntil(m, cv, [&] { return opened.size() >= n; }))
            return 0;
        std::lock_guard lock(m);
        return opened[n - 1];
    }
    bool waitClosed(int n = 1)
    {
        return waitUntil(m, cv, [&] { return closed >= n; });
    }
    std::string url(const std::string& host = "127.0.0.1") const
    {
        return std::string(server.url().rfind("wss", 0) == 0 ? "wss://" : "ws://") + host + ":"
            + std::to_string(server.port()) + "/";
    }
};

// Test certificates, made once per run into a temporary folder.
struct Pki {
    fs::path dir;
    fs::path caPem, otherCaPem;
    fs::path nameCert, nameKey; // for DNS name "localhost"
    fs::path ipCert, ipKey;     // for IP 127.0.0.1

    void make()
    {
        char tmpl[] = "/tmp/tn-ws-pki-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tn::test::TestPki pki(dir);
        caPem = pki.makeCa("ca");
        otherCaPem = pki.makeCa("otherca");
        const auto byName = pki.makeLeaf("byname", "DNS:localhost");
        const auto byIp = pki.makeLeaf("byip", "IP:127.0.0.1");
        nameCert = byName.certificate;
        nameKey = byName.key;
        ipCert = byIp.certificate;
        ipKey = byIp.key;
    }
};

class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new Pki;
        pki_->make();
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(pki_->dir, ec);
        delete pki_;
        pki_ = nullptr;
    }
    static WsServerOptions tlsOptions(bool byIp = false)
    {
        WsServerOptions o;
        o.certificatePemFile = (byIp ? pki_->ipCert : pki_->nameCert).string();
        o.keyPemFile = (byIp ? pki_->ipKey : pki_->nameKey).string();
        return o;
    }
    static WebSocketConfiguration trusting(const fs::path& ca)
    {
        WebSocketConfiguration c;
        c.caCertificatePemFile = ca.string();
        return c;
    }
    static inline Pki* pki_ = nullptr;
};

// ---------------------------------------------------------------------------
// A working connection ends exactly once, with an error only when it broke.

enum class End { ClientClose, ServerClose, ServerDrop };
struct EndCase {
    const char* name;
    bool tls;
    End end;
    const char* events; // expected open/error/closed order
};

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
    EXPECT_FALSE(ws.send("too early"));
    ws.open(srv.url(p.tls ? "localhost" : "127.0.0.1"));
    ASSERT_TRUE(rec.waitFor('o')) << rec.lastError();
    EXPECT_TRUE(ws.isOpen());
    ConnectionId id = srv.waitOpened();
    ASSERT_NE(id, 0u);
    {
        std::lock_guard lock(srv.m);
        EXPECT_EQ(srv.infos[0].offeredProtocols, "room, room2");
    }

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
    ASSERT_TRUE(rec.waitFor('c'));
    ASSERT_TRUE(srv.waitClosed());
    EXPECT_TRUE(ws.isClosed());
    EXPECT_FALSE(ws.send("too late"));
    EXPECT_EQ(srv.server.connectionCount(), 0u);
    // Nothing more may follow the close.
    srv.server.stop();
    EXPECT_EQ(rec.events(), p.events);
    if (p.end == End::ServerDrop) {
        EXPECT_NE(rec.lastError().find(" lost: "), std::string::npos) << rec.lastError();
    }
}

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
    TestServer srv(*p.serverOptions(*pki_));
    WebSocketConfiguration cfg;
    std::string url = p.setup(srv, cfg, *pki_);
    Recorder rec;
    WebSocket ws(cfg);
    rec.attach(ws);
    ws.open(url);
    ASSERT_TRUE(rec.waitFor('c'));
    EXPECT_EQ(rec.events(), "ec");
    std::string expected = p.error;
    if (auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(srv.server.port()));
    EXPECT_EQ(rec.lastError(), expected);
    EXPECT_TRUE(ws.isClosed());
    std::lock_guard lock(srv.m);
    EXPECT_TRUE(srv.opened.empty());
}

const FailCase kFailCases[] = {
    {"RefusedPort",
     [](TestServer& s, WebSocketConfiguration&, Pki&) {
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
         c.caCertificatePemFile = k.otherCaPem.string();
         return s.url("localhost");
     },
     "TLS handshake with localhost:PORT failed: certificate verify failed: unable to get local "
     "issuer certificate",
     nameServer},
    {"NameCertReachedByIp",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
         c.caCertificatePemFile = k.caPem.string();
         return s.url("127.0.0.1");
     },
     "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: IP address mismatch", nameServer},
    {"IpCertReachedByName",
     [](TestServer& s, WebSocketConfiguration& c, Pki& k) {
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
        srv.server.stallHandshakes(true);
        Recorder rec;
        WebSocket ws(tls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        rec.attach(ws);
        ws.open(srv.url("localhost"));
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.isClosed());
        ws.close();
        ASSERT_TRUE(rec.waitFor('c'));
        EXPECT_EQ(rec.events(), "c");
    }
}

TEST_F(WebSocketTest, TrustedCertificatesOpenByNameAndByIp)
{
    for (bool byIp : {false, true}) {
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
    const char* bad[] = {"http://127.0.0.1/", "ws://",    "ws://:80/",  "ws://h:0/", "ws://h:65536/",
                         "ws://h:12ab/",      "ws://h:/", "ws://[::1/", "no scheme", "ws://u@h/"};
    for (const char* url : bad) {
        Recorder rec;
        WebSocket ws;
        rec.attach(ws);
        EXPECT_THROW(ws.open(url), std::invalid_argument) << url;
        EXPECT_TRUE(ws.isClosed());
        EXPECT_EQ(rec.events(), "");
    }
    WebSocketConfiguration proxy;
    proxy.proxyServer = "http://127.0.0.1:3128";
    EXPECT_THROW(WebSocket(proxy).open("ws://127.0.0.1:1/"), std::runtime_error);
    EXPECT_THROW(WebSocket(trusting("/nonexistent/ca.pem")).open("wss://127.0.0.1:1/"), std::runtime_error);

    TestServer srv;
    WebSocket ws;
    ws.open(srv.url());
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
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(rec.events(), "o");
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
    for (std::size_t n : {65536u, 65537u, 300000u})
        ASSERT_TRUE(ws.send(std::string(n, 'x')));
    ASSERT_TRUE(rec.waitMessages(3));
    std::lock_guard lock(rec.m);
    EXPECT_EQ(std::get<std::string>(rec.messages[0]).size(), 65536u);
    EXPECT_EQ(std::get<std::string>(rec.messages[1]).size(), 65537u);
    EXPECT_EQ(std::get<std::string>(rec.messages[2]).size(), 300000u);
    EXPECT_EQ(rec.order, "ommm");
}

TEST_F(WebSocketTest, SteadyBinaryStreamArrivesWholeAndDrains)
{
    TestServer srv;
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
    EXPECT_GT(ws.bufferedAmount(), 12 * kMiB);
    EXPECT_LE(ws.bufferedAmount(), 32 * kMiB);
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
    ws.resetCallbacks();
    srv.server.sendText(id, "unseen");
    ws.close();
    ASSERT_TRUE(srv.waitClosed());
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
        const bool useTls = i % 4 == 3;
        TestServer& srv = i % 3 == 2 ? (useTls ? tlsDropping : plainDropping) : (useTls ? tls : plain);
        auto ws = std::make_shared<WebSocket>(useTls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        std::mutex m;
        std::condition_variable cv;
        bool gone = false;
        const std::string url = srv.url(useTls ? "localhost" : "127.0.0.1");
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
    const std::string unused = "ws://127.0.0.1:1/"; // nothing listens: refused at once

    enum Mode { Never, Connecting, Open, Sending, InOpen, InMessage, InClosed, InError, Stalled, Closing, kModes };
    std::atomic<long> longestDestroyUs{0};
    std::atomic<int> failures{0};
    const auto timedReset = [&](std::shared_ptr<WebSocket>& ws) {
        const auto start = std::chrono::steady_clock::now();
        ws.reset();
        const long us = long(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        for (long seen = longestDestroyUs; us > seen && !longestDestroyUs.compare_exchange_weak(seen, us);) { }
    };

    const auto round = [&](int thread, int i) {
        const Mode mode = Mode((thread + i) % kModes);
        const bool useTls = (mode == Open || mode == InMessage) && i % 2 == 1;
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::shared_ptr<WebSocket> ws;
            bool done = false;
        } slot;
        slot.ws = std::make_shared<WebSocket>(useTls ? trusting(pki_->caPem) : WebSocketConfiguration{});
        const auto destroyHere = [&slot, &timedReset] {
            std::lock_guard lock(slot.m);
            timedReset(slot.ws);
            slot.done = true;
            slot.cv.notify_all();
        };
        const auto waitDone = [&] {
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
                if (slot.ws)
                    slot.ws->send("echo me");
            });
            ws.onMessage([destroyHere](message_variant) { destroyHere(); });
            ws.open(url);
            waitDone();
            break;
        case InClosed:
            ws.onClosed(destroyHere);
            ws.open(dropping.url());
            waitDone();
            break;
        case InError:
            ws.onError([destroyHere](std::string) { destroyHere(); });
            ws.open(unused);
            waitDone();
            break;
        case Stalled:
            ws.open(stalled.url());
            break;
        case kModes:
            break;
        }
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
    for (TestServer* s : {&plain, &tls, &dropping})
        EXPECT_TRUE(waitUntil(s->m, s->cv, [&] { return s->closed == int(s->opened.size()); }));
    std::printf("longest socket destruction: %ld us\n", longestDestroyUs.load());
}

// ---------------------------------------------------------------------------
// The server base under bad input: each fault costs only its own connection.

TEST_F(WebSocketTest, ServerSurvivesBadPeersAndBoundsItsQueues)
{
    WsServerOptions opt;
    opt.maxMessageSize = 100000;
    opt.maxQueuedBytes = 50000;
    TestServer srv(opt);

    Recorder good;
    WebSocket goodWs;
    good.attach(goodWs);
    goodWs.open(srv.url());
    ASSERT_TRUE(good.waitFor('o'));
    ConnectionId goodId = srv.waitOpened(1);

    // Oversized message: the server ends that connection.
    Recorder big;
    WebSocket bigWs;
    big.attach(bigWs);
    bigWs.open(srv.url());
    ASSERT_TRUE(big.waitFor('o'));
    srv.waitOpened(2);
    ASSERT_TRUE(bigWs.send(std::string(100001, 'b')));
    ASSERT_TRUE(big.waitFor('c'));

    // Send queue overflow: dropped, not grown.
    Recorder flood;
    WebSocket floodWs;
    flood.attach(floodWs);
    floodWs.open(srv.url());
    ASSERT_TRUE(flood.waitFor('o'));
    ConnectionId floodId = srv.waitOpened(3);
    srv.server.sendText(floodId, std::string(60000, 'f'));
    ASSERT_TRUE(flood.waitFor('c'));
    EXPECT_EQ(flood.events(), "oec");

    // Not WebSocket at all: junk is cut off, a plain HTTP request gets 400.
    static const char junk[] = "\x16\x03\x01junk\0\r\n\r\n";
    EXPECT_EQ(rawExchange(srv.server.port(), std::string(junk, sizeof junk - 1)), "");
    EXPECT_EQ(rawExchange(srv.server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

    ASSERT_TRUE(srv.waitClosed(2));
    ASSERT_TRUE(goodWs.send("still here"));
    ASSERT_TRUE(good.waitMessages(1));
    EXPECT_EQ(good.events(), "o");
    EXPECT_TRUE(srv.server.running());
    EXPECT_EQ(srv.server.connections(), std::vector<ConnectionId>{goodId});
}

TEST_F(WebSocketTest, ServerDestroyedFromItsOwnEventEndsItsConnections)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<WsServer> server;
    bool gone = false, stopRefused = false;
    WsServerEvents events;
    events.onOpen = [&](ConnectionId, const tn::server::WsUpgradeInfo&) {
        try {
            server->stop(); // cannot join its own thread
        } catch (const std::logic_error&) {
            stopRefused = true;
        }
    };
    events.onText = [&](ConnectionId, std::string) {
        std::lock_guard lock(m);
        server.reset();
        gone = true;
        cv.notify_all();
    };
    events.onClosed = [&](ConnectionId) { ADD_FAILURE() << "an event after the server was destroyed"; };
    server = std::make_unique<WsServer>(WsServerOptions{}, std::move(events));
    const auto port = server->start();

    Recorder rec;
    WebSocket ws;
    rec.attach(ws);
    ws.open("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(rec.waitFor('o'));
    ASSERT_TRUE(ws.send("end it"));
    ASSERT_TRUE(waitUntil(m, cv, [&] { return gone; }));
    ASSERT_TRUE(rec.waitFor('c'));
    EXPECT_TRUE(stopRefused);
}

TEST_F(WebSocketTest, ServerRestartKeepsItsPort)
{
    TestServer srv;
    auto port = srv.server.port();
    srv.server.stop();
    EXPECT_FALSE(srv.server.running());
    EXPECT_EQ(srv.server.start(), port);
    Recorder rec;
    WebSocket ws;
    rec.attach(ws);
    ws.open(srv.url());
    EXPECT_TRUE(rec.waitFor('o'));
    // The client can see its upgrade answered before the server's onOpen has run.
    EXPECT_NE(srv.waitOpened(), 0u);
    srv.server.stop(); // ends the connection from the server side
    EXPECT_TRUE(rec.waitFor('c'));
    std::lock_guard lock(srv.m);
    EXPECT_EQ(srv.closed, 1);
}

} // namespace
