// The WebSocket server base under bad peers, restarts and destruction from its own events.
// Run inside a private network namespace: unshare --net sh -c 'ip link set lo up && ctest -L net'

#include "ws_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tn::test::ws;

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
