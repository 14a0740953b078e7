/*
 * These are the helpers that the WebSocket client tests and server tests share. Recorder attaches
 * to a client socket and keeps its events as a string of letters, all under one mutex. TestServer
 * wraps a WsServer whose events write into TestServer's own fields and, by default, echo. Every
 * wait goes through waitUntil, which is bounded by kWait and returns false rather than failing, so
 * callers must assert on the result. Both Recorder and TestServer notify their condition variable
 * after each change made under the lock, and that is what lets those waits see a consistent state.
 * WebSocketTest makes one set of certificates per suite and removes it afterwards.
 */
#pragma once

// What the WebSocket client tests and the server base tests share: a recorder of
// client events, a recording echo server, raw TCP exchanges and test certificates.

#include "net/websocket/websocket.h"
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

namespace tn::test::ws {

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
inline constexpr auto kWait = std::chrono::seconds(30);

// Returns the predicate's last value. It is true as soon as the predicate holds and false if it
// still fails after kWait. The predicate always runs with m held.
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
    // Error texts in arrival order, one for each 'e' in order.
    std::vector<std::string> errors;
    std::vector<message_variant> messages;

    // Installs all four handlers. Each one appends to order under m and then notifies, so order
    // records the events interleaved as the client delivered them.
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
    // Counts occurrences rather than checking for presence, so waitFor('c', 2) waits for a second
    // close. The cast to long matches the signed type that std::count returns.
    bool waitFor(char c, std::size_t n = 1)
    {
        return waitUntil(m, cv, [&] { return std::count(order.begin(), order.end(), c) >= long(n); });
    }
    bool waitMessages(std::size_t n)
    {
        return waitUntil(m, cv, [&] { return messages.size() >= n; });
    }
    // For example, an order of "ommec" gives "oec", so tests can compare event sequences whatever
    // number of messages arrived.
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
        // Gives an empty string when no error has been recorded.
        return errors.empty() ? "" : errors.back();
    }
};

// Sends bytes on a raw TCP connection and returns all that comes back until
// the server closes it.
inline std::string rawExchange(std::uint16_t port, const std::string& out)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The failure strings "socket failed" and "connect failed" differ from an empty reply, which
    // means the server closed without answering.
    if (fd < 0)
        return "socket failed";
    // The 30-second receive timeout bounds the read loop if the server never closes. recv then
    // fails and the loop ends with whatever has arrived.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string in;
    // MSG_NOSIGNAL stops a reset peer from raising SIGPIPE. A short send counts as a failure, just
    // like a refused connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        char buf[4096];
        // Reads until recv returns 0 (an orderly close) or fails.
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
    // Connection ids in the order their onOpen ran; waitOpened(n) returns the nth.
    std::vector<ConnectionId> opened;
    std::map<ConnectionId, std::vector<std::string>> texts;
    std::vector<std::size_t> binarySizes;
    std::vector<tn::server::WsUpgradeInfo> infos;
    int closed = 0;
    bool echo = true;
    bool dropOnOpen = false;
    WsServer server; // last: stops before the members its events touch

    // The four handlers are open, text, binary and closed, in that order. Each takes m before
    // touching the records. The open, text and binary handlers call back into server while still
    // holding m.
    explicit TestServer(WsServerOptions options = {})
        : server(std::move(options),
                 WsServerEvents{[this](ConnectionId id, const tn::server::WsUpgradeInfo& info) {
                                    std::lock_guard lock(m);
                                    opened.push_back(id);
                                    infos.push_back(info);
                                    // Lets a test have the server end a connection from inside its
                                    // own onOpen.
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
        // Starting here makes url() and port() usable as soon as construction finishes; an
        // exception from start propagates out of the constructor.
        server.start();
    }

    ConnectionId waitOpened(std::size_t n = 1)
    {
        // Returns 0 on timeout, and callers treat 0 as "no connection".
        if (!waitUntil(m, cv, [&] { return opened.size() >= n; }))
            return 0;
        std::lock_guard lock(m);
        // m is taken again after waitUntil released it. opened only grows, so index n - 1 is still
        // valid.
        return opened[n - 1];
    }
    bool waitClosed(int n = 1)
    {
        return waitUntil(m, cv, [&] { return closed >= n; });
    }
    std::string url(const std::string& host = "127.0.0.1") const
    {
        // The scheme follows the server's own url, wss if it starts with "wss" and ws otherwise.
        // The host can be swapped so that tests can reach a server by name or by IP against
        // matching certificates.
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
        // mkdtemp fills in the XXXXXX in place and creates the directory. In a void function,
        // ASSERT_NE returns early on failure, leaving dir empty.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tn::test::TestPki pki(dir);
        caPem = pki.makeCa("ca");
        // A second, independent CA, so that tests can configure a client to trust the wrong one.
        otherCaPem = pki.makeCa("otherca");
        const auto byName = pki.makeLeaf("byname", "DNS:localhost");
        const auto byIp = pki.makeLeaf("byip", "IP:127.0.0.1");
        nameCert = byName.certificate;
        nameKey = byName.key;
        ipCert = byIp.certificate;
        ipKey = byIp.key;
    }
};

// pki_ is created in SetUpTestSuite and shared by every test in the suite until TearDownTestSuite
// deletes it and removes its folder.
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
        // The error_code overload keeps teardown from throwing if the folder is already gone.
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
    // Client settings that accept server certificates chaining to the given CA file.
    static WebSocketConfiguration trusting(const fs::path& ca)
    {
        WebSocketConfiguration c;
        c.caCertificatePemFile = ca.string();
        return c;
    }
    static inline Pki* pki_ = nullptr;
};

} // namespace tn::test::ws
