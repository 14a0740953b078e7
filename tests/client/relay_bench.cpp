// What the secure relay costs. First, per packet on this thread: sealing a frame
// and handing it to an open room socket (Engine::sendRelayFrame), and opening a
// received packet and taking its frame (Engine::handleRelayPacket). Then a
// relay-only room with three guest processes talking at 50 frames a second
// each: CPU (user + system, % of one core) and memory of the host process, which
// opens 150 packets a second and seals 300. Figures, not a test.
//
//   unshare --net sh -c 'ip link set lo up && build/tests/client/relay_bench'

#include "engine_probe.h"
#include "process_usage.h"
#include "relay_packets.h"
#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using tn::Client;
using tn::ClientStatus;
using tn::Engine;

const std::string kRoomCode = "33333-44444";
const std::string kHostKey = std::string(64, 'd');
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 10s;
constexpr size_t kGuests = 3;

bool keysReady(Client& client, size_t members)
{
    return tn::test::onWorker(client,
                              [members](Engine& e) {
                                  return e.peers.size() == members
                                      && std::all_of(e.peers.begin(), e.peers.end(),
                                                     [](const auto& p) { return p.second.relayReady; });
                              })
        .value_or(false);
}

struct Spread {
    double median = 0, p99 = 0;
};

Spread spread(std::vector<double> us)
{
    if (us.empty())
        return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Sealing on a host with an open socket, opening on an engine of its own.
int perPacket(const std::string& url)
{
    Client host;
    Client guest;
    host.connect(url, "Host", kRoomCode, true, kHostKey);
    if (!tn::test::waitFor(
             host, [](auto& s) { return s.inRoom; }, 30s)
             .inRoom)
        return 1;
    guest.connect(url, "Guest", kRoomCode, false, "");
    if (!tn::test::eventually([&] { return keysReady(host, 1) && keysReady(guest, 1); }, 30s))
        return 1;

    constexpr int kPackets = 5000;
    const auto sealed = tn::test::onWorker(
        host,
        [](Engine& e) {
            std::vector<double> us;
            auto& [id, peer] = *e.peers.begin();
            const tn::net::binary frame = tn::VoiceFrame::make(e.selfId, 0, tn::test::samplePattern(1));
            while (us.size() < kPackets) {
                // Only packets that go out count: wait for the socket to drain.
                if (e.socket->bufferedAmount() > 0) {
                    std::this_thread::yield();
                    continue;
                }
                const auto start = std::chrono::steady_clock::now();
                const bool sent = e.sendRelayFrame(id, peer, frame);
                const auto took = std::chrono::steady_clock::now() - start;
                if (sent)
                    us.push_back(std::chrono::duration<double, std::micro>(took).count());
                // Below the server's rate limit for one member's packets.
                std::this_thread::sleep_until(start + 400us);
            }
            return us;
        },
        120s);
    if (!sealed)
        return 1;

    // The guest's side, measured on an engine of its own with the same key, so
    // that no socket or task queue enters the figure.
    const auto key = tn::test::onWorker(guest, [](Engine& e) { return e.peers.begin()->second.sharedKey; });
    const uint32_t hostId = host.poll().selfId;
    const uint32_t guestId = guest.poll().selfId;
    auto reader = Engine::create();
    reader->selfId = guestId;
    reader->hostId = hostId;
    reader->relayAvailable = true;
    reader->publicState.roster = {{hostId, "Host", false}, {guestId, "Guest", false}};
    tn::Peer& fromHost = reader->peers[hostId];
    fromHost.sharedKey = *key;
    fromHost.relayReady = true;
    std::vector<tn::net::binary> packets;
    for (int i = 0; i < kPackets; ++i)
        packets.push_back(tn::test::sealRelay(
            *key, hostId, tn::VoiceFrame::make(hostId, static_cast<uint32_t>(i), tn::test::samplePattern(i)),
            static_cast<uint32_t>(i)));
    std::vector<double> opened;
    for (const auto& packet : packets) {
        const auto start = std::chrono::steady_clock::now();
        reader->handleRelayPacket(packet);
        opened.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (reader->publicState.relayPacketsReceived != static_cast<uint64_t>(kPackets)) {
        std::fprintf(stderr, "the reader dropped packets\n");
        return 1;
    }
    // For scale: the AES-256-GCM seal alone (key set-up and encryption), no nonce draw, no socket.
    std::vector<double> gcmOnly;
    const tn::net::binary frame = tn::VoiceFrame::make(hostId, 0, tn::test::samplePattern(2));
    for (int i = 0; i < kPackets; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const tn::net::binary packet = tn::test::sealRelay(*key, guestId, frame, static_cast<uint32_t>(i));
        gcmOnly.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const Spread g = spread(gcmOnly);
    std::printf("per packet: AES-256-GCM seal alone median %.1f us (p99 %.1f)\n", g.median, g.p99);

    const Spread s = spread(*sealed);
    const Spread o = spread(opened);
    std::printf("per packet: seal and hand to the socket median %.1f us (p99 %.1f); open and take the frame median "
                "%.1f us (p99 %.1f)\n",
                s.median, s.p99, o.median, o.p99);
    std::fflush(stdout);
    return 0;
}

int runHost(const std::string& url)
{
    Client host;
    host.connect(url, "Host", kRoomCode, true, kHostKey);
    if (!tn::test::waitFor(
             host, [](auto& s) { return s.inRoom; }, 30s)
             .inRoom)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!tn::test::eventually([&] { return keysReady(host, kGuests); }, 120s))
        return 1;
    std::this_thread::sleep_for(kWarmUp); // every guest is talking by now
    const tn::test::UsageWindow u = tn::test::measureUsage(host, kWindow);
    std::printf("result host cpu=%.1f%% rss=%.1fMB relay received/s=%.0f relay sent/s=%.0f\n", u.cpuPercent, u.rssMiB,
                u.perSecond(&ClientStatus::relayPacketsReceived), u.perSecond(&ClientStatus::relayPacketsSent));
    std::fflush(stdout);
    return 0;
}

// Talks at 50 frames a second until killed.
int runGuest(const std::string& url)
{
    Client guest;
    guest.connect(url, "Guest", kRoomCode, false, "");
    if (!tn::test::eventually([&] { return keysReady(guest, 1); }, 120s))
        return 1;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
        tn::test::onWorker(guest, [samples = tn::test::samplePattern(i)](Engine& e) {
            e.sendOwnFrame(samples);
            return true;
        });
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
}

int relayingRoom(const std::string& self, const std::string& url)
{
    tn::test::RoomServerProcess host(self, {"--host", url});
    if (host.lineStartingWith("ready") != "ready") {
        std::fprintf(stderr, "host did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<tn::test::RoomServerProcess>> members;
    for (size_t i = 0; i < kGuests; ++i)
        members.push_back(
            std::make_unique<tn::test::RoomServerProcess>(self, std::vector<std::string>{"--guest", url}));
    const auto result = host.lineStartingWith("result ");
    if (!result) {
        std::fprintf(stderr, "no figures from the host\n");
        return 1;
    }
    std::printf("relay-only room, %zu guests talking (each member its own process, cpu over %lld s): %s\n", kGuests,
                static_cast<long long>(kWindow.count()), result->substr(7).c_str());
    return 0; // the members are killed as their handles go
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--host") == 0)
        return runHost(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--guest") == 0)
        return runGuest(argv[2]);

    tn::test::TempHome home;
    int failed = 0;
    {
        tn::test::RoomServerProcess server(ROOM_SERVER_EXE, {"--address", "127.0.0.1", "--relay-only"});
        failed |= perPacket(server.url());
    }
    tn::test::RoomServerProcess server(ROOM_SERVER_EXE, {"--address", "127.0.0.1", "--relay-only"});
    failed |= relayingRoom("/proc/self/exe", server.url());
    return failed;
}
