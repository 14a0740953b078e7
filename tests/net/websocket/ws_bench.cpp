// Text round trip through the client and the server base on loopback.
// Prints figures; not a test. Usage: tn_ws_bench [rounds] [bytes]

#include "net/websocket/websocket.h"
#include "ws_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using clock = std::chrono::steady_clock;
    // Both arguments are clamped to at least 1, so a zero, negative or non-numeric argument (atoi
    // then gives 0) still gives a valid run. With no arguments the run is 5000 rounds of 100
    // bytes.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const std::size_t bytes = argc > 2 ? std::size_t(std::max(1, std::atoi(argv[2]))) : 100;

    tn::server::WsServer server;
    // The events are given in order: open, text, binary, closed. Only text is set, and it sends
    // each message back on the connection it came from.
    server.setEvents({nullptr,
                      [&server](tn::server::ConnectionId id, std::string t) { server.sendText(id, std::move(t)); },
                      nullptr, nullptr});
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server: %s\n", e.what());
        return 1;
    }

    std::mutex m;
    std::condition_variable cv;
    bool open = false, closed = false;
    int received = 0;
    tn::net::WebSocket ws;
    ws.onOpen([&] {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    });
    ws.onClosed([&] {
        std::lock_guard l(m);
        closed = true;
        cv.notify_all();
    });
    ws.onError([](std::string e) { std::fprintf(stderr, "client: %s\n", e.c_str()); });
    ws.onMessage([&](tn::net::message_variant) {
        std::lock_guard l(m);
        ++received;
        cv.notify_all();
    });
    ws.open(server.url());
    {
        std::unique_lock l(m);
        // The wait also ends on `closed`, so a refused or failed connection exits with 1 instead
        // of blocking forever.
        cv.wait(l, [&] { return open || closed; });
        if (!open)
            return 1;
    }

    const std::string text(bytes, 'x');
    std::vector<double> us;
    us.reserve(std::size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock::now();
        ws.send(text);
        std::unique_lock l(m);
        // Only one message is in flight at a time, so round i is done once the count of replies
        // exceeds i.
        cv.wait(l, [&] { return received > i || closed; });
        if (closed)
            return 1;
        us.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Picks a percentile by index into the sorted samples. With 5000 samples, q = 0.99 picks
    // us[4950]. The min keeps q near 1 on the last element, and with one round every figure is
    // that single sample.
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    std::printf("text round trip, %zu B, %d rounds: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", bytes,
                rounds, at(0.5), at(0.9), at(0.99), us.back());
    ws.resetCallbacks();
    ws.close();
    server.stop();
    return 0;
}
