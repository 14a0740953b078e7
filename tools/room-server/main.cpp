// room-server: a local room server for tests, scripts and trying the client out.
// Prints "listening on ADDRESS:PORT" when ready, then one line per event.

#include "hub_actions.h"
#include "room.h"
#include "ws_server.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tn::server::Action;

constexpr const char* kUsage = "usage: room-server [--address A] [--port N] [--cert FILE --key FILE]\n"
                               "                   [--no-relay] [--relay-only] [--ice-policy relay|all]\n"
                               "                   [--ice-server URL[,USER,PASSWORD]]...\n";

std::mutex outputMutex;

// Flushed at once: tests and scripts wait for these lines through a pipe.
void printLine(std::string_view line)
{
    const std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "room-server: %s\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

struct Config {
    tn::server::WsServerOptions server;
    tn::server::HubOptions hub;
};

tn::server::IceServer parseIceServer(std::string_view arg)
{
    tn::server::IceServer s;
    const auto first = arg.find(',');
    s.urls.emplace_back(arg.substr(0, first));
    if (first != std::string_view::npos) {
        const auto rest = arg.substr(first + 1);
        const auto second = rest.find(',');
        if (second == std::string_view::npos)
            usage("--ice-server needs URL or URL,USER,PASSWORD");
        s.username = rest.substr(0, second);
        s.credential = rest.substr(second + 1); // a password may hold commas
    }
    if (s.urls.front().empty())
        usage("--ice-server needs a URL");
    return s;
}

Config parseArgs(int argc, char** argv)
{
    Config c;
    bool noRelay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc)
                usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--address") {
            c.server.address = value();
        } else if (arg == "--port") {
            const auto v = value();
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (ec != std::errc{} || end != v.data() + v.size() || port > 65535)
                usage("bad port");
            c.server.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--cert") {
            c.server.certificatePemFile = std::string(value());
        } else if (arg == "--key") {
            c.server.keyPemFile = std::string(value());
        } else if (arg == "--no-relay") {
            noRelay = true;
        } else if (arg == "--relay-only") {
            c.hub.relayOnly = true;
        } else if (arg == "--ice-policy") {
            const auto v = value();
            if (v != "relay" && v != "all")
                usage("--ice-policy takes relay or all");
            c.hub.iceRelayOnly = v == "relay";
        } else if (arg == "--ice-server") {
            c.hub.iceServers.push_back(parseIceServer(value()));
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usage("unknown argument " + std::string(arg));
        }
    }
    if (c.server.certificatePemFile.has_value() != c.server.keyPemFile.has_value()) {
        usage("--cert and --key go together");
    }
    if (noRelay && c.hub.relayOnly)
        usage("--relay-only needs the relay; drop --no-relay");
    c.hub.relay = !noRelay;
    return c;
}

void apply(tn::server::WsServer& server, std::vector<Action> actions)
{
    tn::server::applyActions(server, std::move(actions), "policy");
}

} // namespace

int main(int argc, char** argv)
{
    Config config = parseArgs(argc, argv);
    config.hub.log = printLine;
    // Above the client's 65536-byte limit, so an oversized text gets an answer
    // instead of a dead connection; far beyond it the connection ends.
    config.server.maxMessageSize = std::size_t{256} << 10;
    // A host whose network vanished would otherwise hold its room ("That host is
    // already online.") until the kernel gives up on the TCP connection.
    config.server.idleTimeout = std::chrono::seconds(45);

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client vanishing mid-write must not kill the server.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        tn::server::RoomHub hub(config.hub);
        tn::server::WsServer server(config.server);
        // Events arrive on the server's single I/O thread, one at a time, which is
        // all the serialisation the hub needs.
        tn::server::WsServerEvents events;
        events.onOpen = [&](tn::server::ConnectionId id, const tn::server::WsUpgradeInfo&) {
            apply(server, hub.connectionOpened(id));
        };
        events.onText = [&](tn::server::ConnectionId id, std::string text) { apply(server, hub.text(id, text)); };
        events.onBinary
            = [&](tn::server::ConnectionId id, std::vector<std::byte> bytes) { apply(server, hub.binary(id, bytes)); };
        events.onClosed = [&](tn::server::ConnectionId id) { apply(server, hub.connectionClosed(id)); };
        server.setEvents(std::move(events));

        const std::uint16_t port = server.start();
        printLine("listening on " + config.server.address + ":" + std::to_string(port));

        int signal = 0;
        sigwait(&stopSignals, &signal);
        printLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "room-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
