// The real room-server process over real sockets on loopback.
#include "room_server_process.h"
#include "test_certs.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using json = nlohmann::json;
using tn::test::RoomClient;

// room-server with the given arguments.
struct ServerProcess : tn::test::RoomServerProcess {
    explicit ServerProcess(std::vector<std::string> args) : RoomServerProcess(ROOM_SERVER_EXE, std::move(args)) { }
};

// Host key used by every create below; the first test checks that no server output line contains
// it.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const json kCreate = {{"type", "create"}, {"code", "12345-67890"}, {"hostKey", kKey}, {"name", "Hana"}};
const json kJoin = {{"type", "join"}, {"code", "12345-67890"}, {"name", "Gus"}};

// Builds a binary relay frame of size bytes, all 0x5a, whose first four bytes carry to in
// little-endian order: to = 0x01020304 gives 04 03 02 01 followed by 0x5a filler; a size under 4
// keeps only the low bytes that fit.
tn::net::binary relayPacket(std::uint32_t to, std::size_t size = 1000)
{
    tn::net::binary p(size, std::byte{0x5a});
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        p[i] = static_cast<std::byte>((to >> (8 * i)) & 0xff);
    return p;
}

// Reverses relayPacket's header: it reads bytes 3 down to 0, so 04 03 02 01 yields 0x01020304; p
// must hold at least four bytes.
std::uint32_t leId(const tn::net::binary& p)
{
    std::uint32_t id = 0;
    for (int i = 3; i >= 0; --i)
        id = (id << 8) | std::to_integer<std::uint32_t>(p[static_cast<std::size_t>(i)]);
    return id;
}

} // namespace

TEST(RoomServer, TwoMembersTalkWhileABadClientMisbehaves)
{
    // The ice-server value is split at its first two commas, so the credential keeps its own
    // comma, as the welcome check below shows with "pa,ss".
    ServerProcess server({"--ice-server", "turn:127.0.0.1:3478,user,pa,ss"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();

    RoomClient host(url);
    ASSERT_TRUE(host.waitOpen());
    host.send(kCreate);
    const auto hw = host.nextJson();
    ASSERT_TRUE(hw);
    ASSERT_EQ(hw->at("type"), "welcome") << hw->dump();
    const auto hostId = hw->at("id").get<std::uint32_t>();
    EXPECT_EQ(hw->at("host"), hostId);
    EXPECT_EQ(hw->at("iceServers"),
              json::parse(R"([{"urls":["turn:127.0.0.1:3478"],"username":"user","credential":"pa,ss"}])"));

    RoomClient guest(url);
    ASSERT_TRUE(guest.waitOpen());
    guest.send(kJoin);
    const auto gw = guest.nextJson();
    ASSERT_TRUE(gw);
    ASSERT_EQ(gw->at("type"), "welcome") << gw->dump();
    const auto guestId = gw->at("id").get<std::uint32_t>();
    EXPECT_EQ(gw->at("host"), hostId);
    EXPECT_EQ(gw->at("members").size(), 2u);
    // The host learns of the guest only through a roster message; nextOfType waits for it and
    // discards anything else queued before it.
    const auto roster = host.nextOfType("roster");
    ASSERT_TRUE(roster);
    EXPECT_EQ(roster->at("members").size(), 2u);

    // The bad client: junk of every kind, answered or dropped, never fatal to others.
    RoomClient bad(url);
    ASSERT_TRUE(bad.waitOpen());
    bad.sendRaw("{{{{not json");
    bad.sendRaw(std::string(70000, 'x'));
    bad.sendBinary(relayPacket(guestId)); // not admitted
    bad.sendBinary(relayPacket(guestId, 1001));
    bad.send({{"type", "create"}, {"code", "12345-67890"}, {"hostKey", std::string(64, 'f')}, {"name", "Eve"}});
    bad.send({{"type", "signal"}, {"to", guestId}, {"candidate", {{"candidate", "x"}}}});
    // Exactly these four replies are read, in this order, so neither binary frame may draw a text
    // reply ahead of them, and the create with a different key must be refused rather than take
    // over the room.
    for (const char* expected :
         {"Malformed message.", "Message too large.", "This room code belongs to another host.", "Not in a room."}) {
        const auto e = bad.nextJson();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->at("message"), expected) << e->dump();
    }

    // Meanwhile the room works: signal, relay with the id rewritten, chat echo.
    guest.send({{"type", "signal"}, {"to", hostId}, {"relayKey", std::string(44, 'A')}});
    // The guest's signal reaches the host with from set to the guest's id and relayKey passed
    // through unchanged.
    const auto sig = host.nextOfType("signal");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->at("from"), guestId);
    EXPECT_EQ(sig->at("relayKey"), std::string(44, 'A'));

    // The host addresses the frame to the guest; the guest receives it with the first four bytes
    // rewritten to the host's id, at the same length and with the filler intact, checked at byte
    // 999.
    host.sendBinary(relayPacket(guestId));
    const auto relayed = guest.nextBinary();
    ASSERT_TRUE(relayed);
    ASSERT_EQ(relayed->size(), 1000u);
    EXPECT_EQ(leId(*relayed), hostId);
    EXPECT_EQ((*relayed)[999], std::byte{0x5a});

    guest.send({{"type", "chat"}, {"text", "hi"}});
    // The chat is echoed to its sender as well, and both copies carry the sender's join name.
    for (RoomClient* c : {&host, &guest}) {
        const auto chat = c->nextOfType("chat");
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->at("text"), "hi");
        EXPECT_EQ(chat->at("name"), "Gus");
    }

    // SIGTERM must give exit status 0 and close both client connections.
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_TRUE(host.waitClosed());
    EXPECT_TRUE(guest.waitClosed());
    const auto lines = server.allLines();
    // rfind(event, 0) == 0 is a prefix test, so each event must begin at least one output line.
    for (const char* event : {"create ", "join ", "refuse ", "drop ", "closed ", "stopping on SIGTERM"}) {
        EXPECT_TRUE(
            std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(event, 0) == 0; }))
            << "no line starting with " << event;
    }
    // Neither key, the room's nor the refused one, may appear anywhere in any output line.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(kKey), std::string::npos) << l;
        EXPECT_EQ(l.find(std::string(64, 'f')), std::string::npos) << l;
    }
}

TEST(RoomServer, OptionsReachTheWelcome)
{
    // Each case starts its own server and compares only the welcome fields it lists, so other
    // welcome fields may differ.
    struct Case {
        std::vector<std::string> args;
        const char* welcome; // the fields these options decide
    };
    // With no options, relay is available and voice transport is auto; --relay-only switches
    // voiceTransport to relay, and a bare stun URL yields an empty username and credential.
    const std::vector<Case> cases{
        {{}, R"({"relayAvailable":true,"voiceTransport":"auto","iceTransportPolicy":"all","iceServers":[]})"},
        {{"--no-relay"},
         R"({"relayAvailable":false,"voiceTransport":"auto","iceTransportPolicy":"all","iceServers":[]})"},
        {{"--relay-only", "--ice-policy", "relay", "--ice-server", "stun:127.0.0.1:19302"},
         R"({"relayAvailable":true,"voiceTransport":"relay","iceTransportPolicy":"relay",
           "iceServers":[{"urls":["stun:127.0.0.1:19302"],"username":"","credential":""}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.welcome);
        ServerProcess server(c.args);
        const std::string url = server.url();
        ASSERT_FALSE(url.empty()) << server.errors();
        RoomClient host(url);
        ASSERT_TRUE(host.waitOpen());
        host.send(kCreate);
        const auto w = host.nextJson();
        ASSERT_TRUE(w);
        const json expected = json::parse(c.welcome);
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(w->at(key), value) << key;
        // SIGINT must also end the server with status 0.
        server.signal(SIGINT);
        EXPECT_EQ(server.wait(), 0);
    }
}

TEST(RoomServer, BadUsageExitsWith2)
{
    // Each list fails on its own: an unknown flag, a missing, non-numeric or out-of-range port, a
    // certificate without a key or a key without a certificate, both relay modes at once, an
    // unknown ICE policy, an empty ICE server, and a server with a user but no credential.
    const std::vector<std::vector<std::string>> cases{
        {"--bogus"},
        {"--port"},
        {"--port", "x"},
        {"--port", "70000"},
        {"--cert", "c.pem"},
        {"--key", "k.pem"},
        {"--no-relay", "--relay-only"},
        {"--ice-policy", "sometimes"},
        {"--ice-server", ""},
        {"--ice-server", "stun:h:1,useronly"},
    };
    for (const auto& args : cases) {
        ServerProcess server(args);
        // A usage error must exit with status 2 and print something; args.front() names the
        // failing case in the message.
        EXPECT_EQ(server.wait(), 2) << args.front();
        EXPECT_FALSE(server.errors().empty()) << args.front();
    }
}

TEST(RoomServer, ServesWssWithItsCertificate)
{
    tn::test::TestPki pki(std::filesystem::temp_directory_path() / ("tn-room-tls-" + std::to_string(getpid())));
    const std::string ca = pki.makeCa("ca");
    const auto leaf = pki.makeLeaf("server", "IP:127.0.0.1");

    ServerProcess server({"--cert", leaf.certificate, "--key", leaf.key});
    std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();
    url.replace(0, 2, "wss");
    tn::net::WebSocketConfiguration config;
    // The client checks the server's certificate against the CA made above, so the connection
    // depends on the server presenting the leaf passed with --cert.
    config.caCertificatePemFile = ca;
    RoomClient host(url, config);
    ASSERT_TRUE(host.waitOpen());
    host.send(kCreate);
    const auto w = host.nextJson();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->at("type"), "welcome");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    std::filesystem::remove_all(pki.dir);
}
