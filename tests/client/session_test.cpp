/*
 * Runs Client sessions against a local room server and checks them only through poll snapshots and
 * the connection.log in a temporary home. RoomTest lets two clients meet over the server's real
 * protocol. ScriptedTest puts the server in manual mode so the test reads each request and answers
 * with texts, binaries, drops or closes. A scripted test must call join() before admitted() or
 * sendAndSettle(), and it uses nextJoin() for the connection that follows a retry. sendAndSettle's
 * trailing marker chat relies on the engine handling server messages in the order they were sent.
 */
#include "client_access.h"
#include "engine.h"
#include "engine_probe.h"
#include "fixture.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <SDL3/SDL_audio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <utility>

namespace tn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server::RoomFixture;
using test::hasLine;
using test::retrying;
using test::waitFor;

// Both strings are distinctive so the log checks can search for them; hostKey is 64 characters, 40
// 'f' followed by 24 '1'.
const std::string roomCode = "12345-67890";
const std::string hostKey = std::string(40, 'f') + std::string(24, '1');

class SessionTest : public ::testing::Test {
protected:
    // Each test gets its own home, so connection.log holds only that test's entries.
    test::TempHome home;
};

// The real room protocol of the local server, two engines meeting.
class RoomTest : public SessionTest {
protected:
    RoomFixture room;
};

TEST_F(RoomTest, HostAndGuestAreAdmittedAndSeeEachOther)
{
    Client host;
    host.connect(room.url(), "Ana", roomCode, true, hostKey);
    ClientStatus h = waitFor(host, [](auto& s) { return s.inRoom; });
    ASSERT_TRUE(h.inRoom) << h.status;
    EXPECT_TRUE(h.isHost);
    EXPECT_EQ(h.status, "Hosting room");
    EXPECT_NE(h.selfId, 0u);
    // The host's own id is the host id of its welcome.
    EXPECT_EQ(h.selfId, h.hostId);
    EXPECT_EQ(h.roomCode, roomCode);
    ASSERT_EQ(h.roster.size(), 1u);
    EXPECT_EQ(h.roster[0].name, "Ana");

    Client guest;
    guest.connect(room.url(), "Bo", roomCode, false, "");
    ClientStatus g = waitFor(guest, [](auto& s) { return s.inRoom; });
    ASSERT_TRUE(g.inRoom) << g.status;
    EXPECT_FALSE(g.isHost);
    EXPECT_EQ(g.status, "Connecting voice...");
    EXPECT_EQ(g.hostId, h.selfId);
    EXPECT_NE(g.selfId, h.selfId);
    // The host's roster grows to two entries once the guest is admitted, with the guest listed
    // second.
    h = waitFor(host, [](auto& s) { return s.roster.size() == 2; });
    ASSERT_EQ(h.roster.size(), 2u);
    EXPECT_EQ(h.roster[1].name, "Bo");
    EXPECT_EQ(h.roster[1].id, g.selfId);

    const std::string log = test::readFile(home.file("connection.log"));
    // Each expected line is searched for with its leading space and trailing newline, so only
    // whole log messages match.
    for (const char* line : {" Opening room transport\n", " Room transport open; requesting membership\n",
                             " Host membership accepted\n", " Guest membership accepted\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // Neither the room code nor the host key may appear anywhere in the log.
    EXPECT_EQ(log.find(roomCode), std::string::npos);
    EXPECT_EQ(log.find(hostKey), std::string::npos);
}

TEST_F(RoomTest, ChatReachesEveryoneAndIsCutAtACharacter)
{
    Client host, guest;
    host.connect(room.url(), "Ana", roomCode, true, hostKey);
    ASSERT_TRUE(waitFor(host, [](auto& s) { return s.inRoom; }).inRoom);
    guest.connect(room.url(), "Bo", roomCode, false, "");
    ASSERT_TRUE(waitFor(guest, [](auto& s) { return s.inRoom; }).inRoom);

    // A chat of non-ASCII UTF-8 text reaches both members unchanged.
    guest.sendChat("héllo");
    for (Client* c : {&host, &guest})
        EXPECT_TRUE(hasLine(waitFor(*c, [](auto& s) { return hasLine(s, "Bo: héllo"); }), "Bo: héllo"));

    // 999 bytes and a two-byte character: the cut at 1000 would split it.
    const std::string straddling = std::string(999, 'a') + "é" + "tail";
    guest.sendChat(straddling);
    // The 1000-byte cut would split "é", so the text is cut after the 999 'a's; "é" and "tail" are
    // both dropped.
    const std::string expected = "Bo: " + std::string(999, 'a');
    EXPECT_TRUE(hasLine(waitFor(host, [&](auto& s) { return hasLine(s, expected); }), expected));

    guest.sendChat(std::string(1500, 'z'));
    // Plain ASCII longer than 1000 bytes is cut at exactly 1000: 1500 'z's give 1000.
    const std::string cut = "Bo: " + std::string(1000, 'z');
    EXPECT_TRUE(hasLine(waitFor(host, [&](auto& s) { return hasLine(s, cut); }), cut));

    // Text that was never UTF-8 still fails in the JSON writer.
    guest.sendChat("\xff\xfe");
    // Found anywhere: a line about the voice link may come after it.
    const auto networkLine = [](const ClientStatus& s) {
        // Returns the first line that starts with "Network: ", or an empty string if there is
        // none.
        for (const std::string& l : s.lines)
            if (l.rfind("Network: ", 0) == 0)
                return l;
        return std::string();
    };
    const ClientStatus g = waitFor(guest, [&](auto& s) { return !networkLine(s).empty(); });
    // The writer's json exception text becomes one Network line on the guest, and the session goes
    // on.
    EXPECT_EQ(networkLine(g).rfind("Network: [json.exception.type_error.316]", 0), 0u) << networkLine(g);

    // An empty chat is not sent: "Bo: " never shows up, and the later "after" chat proves that
    // chat still flows.
    guest.sendChat("");
    guest.sendChat("after");
    EXPECT_TRUE(hasLine(waitFor(host, [](auto& s) { return hasLine(s, "Bo: after"); }), "Bo: after"));
    const ClientStatus h = host.poll();
    EXPECT_EQ(std::count_if(h.lines.begin(), h.lines.end(), [](auto& l) { return l == "Bo: "; }), 0);
}

TEST_F(RoomTest, LostServerIsRetriedWithBackOffAndTheRoomComesBack)
{
    Client host, guest;
    host.connect(room.url(), "Ana", roomCode, true, hostKey);
    ASSERT_TRUE(waitFor(host, [](auto& s) { return s.inRoom; }).inRoom);
    guest.connect(room.url(), "Bo", roomCode, false, "");
    ASSERT_TRUE(waitFor(guest, [](auto& s) { return s.inRoom; }).inRoom);
    guest.sendChat("before");
    ASSERT_TRUE(hasLine(waitFor(host, [](auto& s) { return hasLine(s, "Bo: before"); }), "Bo: before"));
    const ClientStatus before = host.poll();

    // Stopping the server makes the host lose the room, and the guest loses it too.
    room.stop();
    const ClientStatus lost = waitFor(host, retrying);
    EXPECT_TRUE(lost.reconnecting);
    EXPECT_FALSE(lost.inRoom);
    // While reconnecting the roster is emptied, but selfId and roomCode are kept.
    EXPECT_TRUE(lost.roster.empty());
    EXPECT_EQ(lost.status.rfind("Reconnecting in 1s: ", 0), 0u) << lost.status;
    EXPECT_EQ(lost.selfId, before.selfId) << "ids stay from the last welcome";
    EXPECT_EQ(lost.roomCode, roomCode);

    // Each failed reopen (connection refused) doubles the delay.
    for (const char* step : {"Reconnecting in 2s: Server: ", "Reconnecting in 4s: Server: "}) {
        // The 15s wait covers the 2s and 4s back-off delays together with each refused reopen.
        const ClientStatus s = waitFor(
            host, [&](auto& x) { return x.status.rfind(step, 0) == 0; }, 15s);
        EXPECT_EQ(s.status.rfind(step, 0), 0u) << s.status;
        EXPECT_NE(s.detail.find("Connection refused"), std::string::npos) << s.detail;
    }

    room.restart();
    const ClientStatus h = waitFor(
        host, [](auto& s) { return s.inRoom; }, 15s);
    ASSERT_TRUE(h.inRoom) << h.status;
    EXPECT_FALSE(h.reconnecting);
    EXPECT_TRUE(hasLine(h, "Bo: before")) << "lines survive reconnection";
    // The guest reconnects on its own schedule, so it gets a longer wait before both members are
    // back.
    const ClientStatus g = waitFor(
        guest, [](auto& s) { return s.inRoom && s.roster.size() == 2; }, 20s);
    EXPECT_TRUE(g.inRoom) << g.status;
    EXPECT_EQ(waitFor(host, [](auto& s) { return s.roster.size() == 2; }).roster.size(), 2u);

    const std::string log = test::readFile(home.file("connection.log"));
    // The log shows both the loss and a retry entry, as distinct from the first open.
    EXPECT_NE(log.find(" Retrying room transport\n"), std::string::npos);
    EXPECT_NE(log.find(" Transport lost: "), std::string::npos);
}

// The test plays the server and answers the engine itself.
class ScriptedTest : public SessionTest {
protected:
    // In manual mode the fixture does not answer on its own; the test reads and writes every
    // message.
    static RoomFixture::Options manual()
    {
        RoomFixture::Options options;
        options.manual = true;
        return options;
    }

    // room is declared before client, so it is built first and destroyed last, outliving the
    // client's connection.
    ScriptedTest() : room(manual()) { }

    // Connects and returns the server side of the connection after the
    // membership request, which it checks.
    server::ConnectionId join(bool asHost = false)
    {
        client.connect(room.url(), "Bo", roomCode, asHost, asHost ? hostKey : "");
        const auto id = room.waitForConnection();
        EXPECT_TRUE(id);
        const auto request = room.nextText(*id);
        EXPECT_TRUE(request);
        const json expected = asHost
            ? json{{"type", "create"}, {"name", "Bo"}, {"code", roomCode}, {"hostKey", hostKey}}
            : json{{"type", "join"}, {"name", "Bo"}, {"code", roomCode}};
        EXPECT_EQ(request.value_or(""), expected.dump());
        return id.value_or(0);
    }

    // By default member 7 is admitted into a room whose host is 1; the members list puts the host
    // first, so the own entry is roster[1].
    static std::string welcome(uint32_t self = 7, uint32_t host = 1)
    {
        return json{{"type", "welcome"},
                    {"id", self},
                    {"host", host},
                    {"code", roomCode},
                    {"members", json::array({{{"id", host}, {"name", "Ana"}}, {{"id", self}, {"name", "Bo"}}})}}
            .dump();
    }

    // admitted waits for inRoom; callers assert on the snapshot it returns.
    ClientStatus admitted(server::ConnectionId id, uint32_t self = 7, uint32_t host = 1)
    {
        room.sendText(id, welcome(self, host));
        return waitFor(client, [](auto& s) { return s.inRoom; });
    }

    // Sends a marker chat after `text` so that the test knows the engine has
    // handled everything before it.
    ClientStatus sendAndSettle(server::ConnectionId id, const std::string& text)
    {
        // The counter makes each marker unique, so an older marker line cannot satisfy the wait.
        const std::string marker = std::to_string(++markers);
        room.sendText(id, text);
        room.sendText(id, json{{"type", "chat"}, {"name", "marker"}, {"text", marker}}.dump());
        // Waiting until the marker is the last line means lines[size - 2] is whatever line the
        // message before it produced, if it produced one.
        return waitFor(client, [&](auto& s) { return !s.lines.empty() && s.lines.back() == "marker: " + marker; });
    }

    // The membership request of the engine's next connection.
    server::ConnectionId nextJoin()
    {
        // After a retry the client always rejoins as a guest; nextOfType skips any other message
        // to find that join.
        const auto id = room.waitForConnection();
        EXPECT_TRUE(id);
        EXPECT_EQ(room.nextOfType(id.value_or(0), "join").value_or(""),
                  json({{"type", "join"}, {"name", "Bo"}, {"code", roomCode}}).dump());
        return id.value_or(0);
    }

    // Marker numbers used by sendAndSettle, counted across the whole test.
    int markers = 0;

    RoomFixture room;
    Client client;
};

TEST_F(ScriptedTest, MalformedMessagesLeaveOneLineAndTheSessionGoesOn)
{
    const auto id = join();
    ASSERT_TRUE(admitted(id).inRoom);
    const struct {
        std::string message;
        std::string line; // empty: ignored silently
    } cases[] = {
        {"not json",
         "Network: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
         "parsing value - invalid literal; last read: 'no'"},
        {R"({"type":"chat"} x)",
         "Network: [json.exception.parse_error.101] parse error at line 1, column 17: syntax "
         "error while parsing value - invalid literal; last read: '\"chat\"} x'; expected "
         "end of input"},
        {"[1,2]", "Network: [json.exception.type_error.306] cannot use value() with array"},
        {R"({"type":"signal"})", "Network: [json.exception.out_of_range.403] key 'from' not found"},
        {R"({"type":"talk","id":"7"})", "Network: [json.exception.type_error.302] type must be number, but is string"},
        {R"({"type":"chat","text":null})", "Network: [json.exception.type_error.302] type must be string, but is null"},
        {R"({"type":5})", "Network: [json.exception.type_error.302] type must be string, but is number"},
        {R"({"type":"roster","host":1,"members":{"id":1}})", "Network: Invalid room roster"},
        {R"({"type":"roster","host":1,"members":[1,2,3,4,5,6,7,8,9]})", "Network: Invalid room roster"},
        {R"({"type":"roster","host":1,"members":[{"id":1,"name":"A"},{"id":2,"name":"B","talking":1}]})",
         "Network: [json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"type":"roster","host":1,"members":[{"id":1,"name":"A"},{"name":"B"}]})",
         "Network: [json.exception.out_of_range.403] key 'id' not found"},
        {R"({"type":"error","message":3})",
         "Network: [json.exception.type_error.302] type must be string, but is number"},
        {welcome(9, 9), ""},
        {R"({"type":"unknown"})", ""},
        {R"({"no":"type"})", ""},
        {R"({"type":"signal","from":1})", ""},
        {std::string(65537, ' '), ""},
        // Refused before parsing: a value this deep would overflow the stack when copied or written.
        {R"({"type":"signal","from":1,"x":)" + std::string(32700, '[') + std::string(32700, ']') + "}",
         "Network: Server message nested too deeply"},
        {R"({"type":"chat","name":"N","text":"t","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "Network: Server message nested too deeply"},
        {R"({"type":"chat","name":"N","text":"t","x":)" + std::string(63, '[') + std::string(63, ']') + "}", "N: t"},
    };
    // Every case runs on the same admitted session, so each case also proves the earlier ones left
    // it intact.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        // The line count taken before the message tells whether the message added a line besides
        // the marker.
        const size_t before = client.poll().lines.size();
        const ClientStatus s = sendAndSettle(id, c.message);
        ASSERT_GE(s.lines.size(), 2u);
        if (c.line.empty()) {
            // Silent cases add only the marker line; on failure the message shows the line just
            // before the marker.
            EXPECT_EQ(s.lines.size(), before + 1) << s.lines[s.lines.size() - 2];
        } else {
            // Cases with a line add exactly that line plus the marker.
            EXPECT_EQ(s.lines.size(), before + 2);
            EXPECT_EQ(s.lines[s.lines.size() - 2], c.line);
        }
        // Nothing of this touches the admitted session.
        EXPECT_TRUE(s.inRoom);
        EXPECT_EQ(s.selfId, 7u);
        ASSERT_EQ(s.roster.size(), 2u);
        EXPECT_EQ(s.roster[1].name, "Bo");
        EXPECT_EQ(s.status, "Connecting voice...");
    }
}

TEST_F(ScriptedTest, RosterTalkAndChatUpdates)
{
    const auto id = join();
    ASSERT_TRUE(admitted(id).inRoom);
    // A roster with id 7 listed twice is kept as given, with three entries.
    ClientStatus s = sendAndSettle(
        id,
        R"({"type":"roster","host":1,"members":[{"id":1,"name":"Ana"},{"id":7,"name":"Bo"},{"id":7,"name":"Twin","talking":true}]})");
    ASSERT_EQ(s.roster.size(), 3u);
    EXPECT_TRUE(s.roster[2].talking);
    s = sendAndSettle(id, R"({"type":"talk","id":7,"active":true})");
    // A talk message sets every roster entry that has the id, not just the first.
    EXPECT_TRUE(s.roster[1].talking && s.roster[2].talking) << "every entry with the id";
    s = sendAndSettle(id, R"({"type":"talk","id":7})");
    EXPECT_FALSE(s.roster[1].talking || s.roster[2].talking) << "absent active clears";
    s = sendAndSettle(id, R"({"type":"talk","id":99,"active":"not read"})");
    // Four settled messages give four marker lines and nothing else, so an unknown id's "active"
    // value is never read.
    EXPECT_EQ(s.lines.size(), 4u) << "an unknown id reads nothing";
    s = sendAndSettle(id, R"({"type":"chat","text":"hi"})");
    // A chat without a name is shown as from "Peer".
    EXPECT_EQ(s.lines[s.lines.size() - 2], "Peer: hi");
    s = sendAndSettle(id, R"({"type":"chat","name":"Ana"})");
    // A chat without text shows as the name followed by an empty text.
    EXPECT_EQ(s.lines[s.lines.size() - 2], "Ana: ");
    s = sendAndSettle(id, R"({"type":"roster","host":1,"members":[]})");
    // An empty member list under the same host id only empties the roster; a new host id ends the
    // session, as ServerEndingTheSessionIsFinal shows.
    EXPECT_TRUE(s.roster.empty());
    EXPECT_TRUE(s.inRoom);
}

TEST_F(ScriptedTest, WelcomeBuildsThePeerConfiguration)
{
    using Servers = std::vector<std::tuple<std::string, std::string, std::string>>; // host, user, password
    const struct {
        json fields;
        Servers servers;
        bool relayPolicy;
        bool relayOnly;
    } cases[] = {
        {json::object(), {}, false, false},
        {{{"iceServers", nullptr}}, {}, false, false},
        {{{"iceServers", json::array({{{"urls", "stun:a.example:3478"}}})}}, {{"a.example", "", ""}}, false, false},
        {{{"iceServers",
           json::array(
               {{{"urls", {"turn:u:p@h1.example:3478", "turns:h2.example"}}, {"username", "x"}, {"credential", "y"}}})},
          {"iceTransportPolicy", "relay"}},
         {{"h1.example", "x", "y"}, {"h2.example", "x", "y"}},
         true,
         false},
        {{{"iceServers", {{"b", {{"urls", "stun:b.example"}}}, {"a", {{"urls", "stun:a.example"}}}}},
          {"iceTransportPolicy", "Relay"},
          {"voiceTransport", "relay"}},
         {{"a.example", "", ""}, {"b.example", "", ""}},
         false,
         true},
    };
    // Cases: no ICE list, null, one STUN URL string, a URL array whose credentials come from the
    // username and credential fields rather than the URL, and servers given as an object, taken
    // here in key order. "Relay" with a capital letter does not set the relay policy, while
    // voiceTransport "relay" sets relayOnly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        // Each case calls connect again and is served on a new server connection.
        const auto id = join();
        json message = json::parse(welcome());
        message.update(c.fields);
        room.sendText(id, message.dump());
        ASSERT_TRUE(waitFor(client, [](auto& x) { return x.inRoom; }).inRoom);

        auto engine = ClientAccess::engine(client);
        std::promise<std::tuple<net::Configuration, bool>> seen;
        // The lambda runs on the engine's worker, so the fields are read without racing it; get()
        // blocks until it has run.
        engine->push([&] { seen.set_value({engine->peerConfiguration, engine->relayOnly}); });
        auto [config, relayOnly] = seen.get_future().get();
        Servers servers;
        for (const auto& server : config.iceServers)
            servers.emplace_back(server.hostname, server.username, server.password);
        EXPECT_EQ(servers, c.servers);
        EXPECT_EQ(config.iceTransportPolicy == net::TransportPolicy::Relay, c.relayPolicy);
        // The message size is the same in every case, whatever the welcome holds.
        EXPECT_EQ(config.maxMessageSize, 968u);
        EXPECT_EQ(relayOnly, c.relayOnly);
    }
}

TEST_F(ScriptedTest, WelcomeFailingPartWayKeepsWhatWasDone)
{
    const struct {
        json change; // merged into a good welcome
        std::string line;
        bool inRoom;
    } cases[] = {
        {{{"members", json::array()}, {"code", 5}},
         "Network: [json.exception.type_error.302] type must be string, but is number",
         true},
        {{{"members", nullptr}}, "Network: Invalid room roster", false},
        {{{"iceServers", json::array({{{"urls", "bogus:x"}}})}}, "Network: Unknown ICE server protocol: bogus", false},
        {{{"relayAvailable", "yes"}},
         "Network: [json.exception.type_error.302] type must be boolean, but is string",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        const auto id = join();
        json message = json::parse(welcome());
        message.update(c.change);
        room.sendText(id, message.dump());
        const ClientStatus s = waitFor(client, [](auto& x) { return !x.lines.empty(); });
        ASSERT_FALSE(s.lines.empty());
        // Only the start of the last line is compared, so any text after the expected prefix is
        // allowed.
        EXPECT_EQ(s.lines.back().substr(0, c.line.size()), c.line);
        EXPECT_EQ(s.inRoom, c.inRoom);
        // A welcome that fails part way leaves the pre-welcome status and no room code, even when
        // inRoom is set.
        EXPECT_EQ(s.status, "Connecting to room server...");
        EXPECT_EQ(s.roomCode, "");
        // The own id was stored: a second welcome is ignored until a reset.
        const ClientStatus after = sendAndSettle(id, welcome());
        EXPECT_EQ(after.inRoom, c.inRoom);
    }
}

// A welcome naming the own id 0 does not admit the engine, so the next welcome
// is taken as well and starts the audio again: the first devices must close.
TEST_F(ScriptedTest, WelcomeTakenAgainAfterOwnIdZeroKeepsOneSetOfAudio)
{
    const auto id = join();
    ASSERT_TRUE(admitted(id, 0, 1).inRoom);
    // Reads the playback device and the microphone stream's device on the worker; the microphone
    // part is 0 when there is no stream.
    const auto devices = [this] {
        return test::onWorker(client, [](Engine& e) {
            return std::pair(e.playbackDevice, e.microphoneStream ? SDL_GetAudioStreamDevice(e.microphoneStream) : 0);
        });
    };
    const auto first = devices();
    ASSERT_TRUE(first);
    ASSERT_NE(first->first, 0u);
    ASSERT_NE(first->second, 0u);

    sendAndSettle(id, welcome(0, 1));
    const auto second = devices();
    ASSERT_TRUE(second);
    SDL_AudioSpec spec;
    int frames = 0;
    // After the second welcome the first device ids no longer answer SDL_GetAudioDeviceFormat,
    // while the new ones do.
    EXPECT_FALSE(SDL_GetAudioDeviceFormat(first->first, &spec, &frames)) << "the first speaker is still open";
    EXPECT_FALSE(SDL_GetAudioDeviceFormat(first->second, &spec, &frames)) << "the first microphone is still open";
    EXPECT_TRUE(SDL_GetAudioDeviceFormat(second->first, &spec, &frames)) << SDL_GetError();
    EXPECT_TRUE(SDL_GetAudioDeviceFormat(second->second, &spec, &frames)) << SDL_GetError();
}

TEST_F(ScriptedTest, ErrorOutcomes)
{
    const std::string offline = "Host is offline or code does not exist.";
    struct Case {
        const char* what;
        bool admittedFirst;
        json error;
        std::string status; // after the error
        bool reconnecting;
    };
    // Only "That host is already online." as a fatal error leads to a retry; any other fatal text
    // ends the session, and a non-fatal error leaves an admitted session as it was.
    const Case cases[] = {
        {"first join refused", false, {{"type", "error"}, {"message", offline}}, offline, false},
        {"refused without text", false, {{"type", "error"}}, "Server rejected the request", false},
        {"admitted, not fatal", true, {{"type", "error"}, {"message", "slow down"}}, "Connecting voice...", false},
        {"admitted, fatal, other text",
         true,
         {{"type", "error"}, {"message", "banned"}, {"fatal", true}},
         "banned",
         false},
        {"admitted, fatal, retried text",
         true,
         {{"type", "error"}, {"message", "That host is already online."}, {"fatal", true}},
         "Reconnecting in 1s: That host is already online.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = join();
        if (c.admittedFirst) {
            ASSERT_TRUE(admitted(id).inRoom);
        }
        // This default has to match the text the engine shows for an error without a message.
        const std::string message = c.error.value("message", "Server rejected the request");
        room.sendText(id, c.error.dump());
        const ClientStatus s
            = waitFor(client, [&](auto& x) { return hasLine(x, "Server: " + message) && x.status == c.status; });
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.reconnecting, c.reconnecting);
        // Each case adds exactly one line, the server's text.
        EXPECT_EQ(s.lines, std::vector<std::string>{"Server: " + message});
        EXPECT_EQ(s.inRoom, c.status == "Connecting voice...");
    }
}

TEST_F(ScriptedTest, RetriedRefusalAfterAReconnectKeepsRetrying)
{
    const std::string offline = "Host is offline or code does not exist.";
    auto id = join();
    ASSERT_TRUE(admitted(id).inRoom);
    // A dropped connection from an admitted session starts the 1s back-off.
    room.drop(id);
    ClientStatus s = waitFor(client, retrying);
    EXPECT_EQ(s.status.rfind("Reconnecting in 1s: ", 0), 0u) << s.status;
    id = nextJoin(); // the same join once more, after the delay
    room.sendText(id, json{{"type", "error"}, {"message", offline}}.dump());
    // During a reconnect a refused join doubles the delay to 2s and keeps retrying, where the same
    // refusal on the first join is final.
    s = waitFor(client, [](auto& x) { return x.status.rfind("Reconnecting in 2s", 0) == 0; });
    EXPECT_EQ(s.status, "Reconnecting in 2s: " + offline);
    EXPECT_TRUE(s.reconnecting);
}

TEST_F(ScriptedTest, ServerEndingTheSessionIsFinal)
{
    const struct {
        std::string message;
        std::string status;
    } cases[] = {
        {R"({"type":"closed"})", "Room closed"},
        {R"({"type":"closed","message":"Host ended the room"})", "Host ended the room"},
        {R"({"type":"roster","host":2,"members":[]})", "The host left the room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto id = join();
        ASSERT_TRUE(admitted(id).inRoom);
        room.sendText(id, c.message);
        const ClientStatus s = waitFor(client, [&](auto& x) { return x.status == c.status; });
        EXPECT_EQ(s.status, c.status);
        // A final end of session puts the same text in detail as in status.
        EXPECT_EQ(s.detail, c.status);
        EXPECT_FALSE(s.inRoom);
        EXPECT_FALSE(s.reconnecting);
        EXPECT_TRUE(s.roster.empty());
        EXPECT_TRUE(room.waitForClosed(id)) << "the engine closes its socket";
        // Waits 1.5s for a new connection to prove that no retry follows.
        EXPECT_FALSE(room.waitForConnection(1500ms)) << "and never comes back";
    }
}

TEST_F(ScriptedTest, ErrorThenCloseOfOneSocketIsOneLoss)
{
    const auto id = join();
    ASSERT_TRUE(admitted(id).inRoom);
    // A drop reaches the client as an error followed by the close; both must count as one loss.
    room.drop(id); // the client sees an error and then the close
    const ClientStatus s = waitFor(client, retrying);
    ASSERT_FALSE(s.lines.empty());
    EXPECT_EQ(s.lines.back().rfind("Server: ", 0), 0u);
    // The status carries the loss's own line after the back-off text.
    EXPECT_EQ(s.status, "Reconnecting in 1s: " + s.lines.back());
    EXPECT_EQ(s.detail, s.lines.back());
    // The pause gives a second loss time to reach the log if one were recorded.
    std::this_thread::sleep_for(300ms);
    const std::string log = test::readFile(home.file("connection.log"));
    size_t losses = 0;
    // Each search starts one character past the last match, so every occurrence is counted once.
    for (size_t at = log.find("Transport lost: "); at != std::string::npos; at = log.find("Transport lost: ", at + 1))
        ++losses;
    EXPECT_EQ(losses, 1u) << log;
    // Only the one loss line was added.
    EXPECT_EQ(client.poll().lines.size(), 1u);
}

TEST_F(ScriptedTest, ServerGoingAwayAtEveryStageEndsInARetryThatWorks)
{
    const json create = {{"type", "create"}, {"name", "Bo"}, {"code", roomCode}, {"hostKey", hostKey}};

    // Before the upgrade: the server refuses it.
    room.refuseUpgrades(403);
    client.connect(room.url(), "Bo", roomCode, true, hostKey);
    ClientStatus s = waitFor(client, retrying);
    // The line names the server address with the fixture's port and the HTTP status that refused
    // the upgrade.
    const std::string refused = "Server: server 127.0.0.1:" + std::to_string(room.port())
        + " declined the WebSocket upgrade: HTTP 403 Forbidden";
    EXPECT_EQ(s.lines, std::vector<std::string>{refused});
    EXPECT_EQ(s.status, "Reconnecting in 1s: " + refused);
    // 0 stops refusing, so later upgrades succeed.
    room.refuseUpgrades(0);

    // After the request: the connection drops before any welcome.
    auto id = room.waitForConnection();
    ASSERT_TRUE(id);
    // As a host the client sends the same create request on each retry.
    EXPECT_EQ(room.nextText(*id).value_or(""), create.dump());
    room.drop(*id);
    s = waitFor(client, [](auto& x) { return x.status.rfind("Reconnecting in 2s", 0) == 0; });
    EXPECT_EQ(s.status.rfind("Reconnecting in 2s: Server: ", 0), 0u) << s.status;

    // The same request once more, now answered.
    id = room.waitForConnection();
    ASSERT_TRUE(id);
    EXPECT_EQ(room.nextText(*id).value_or(""), create.dump());
    // In welcome(7, 7) the own id is the host's, so the client shows "Hosting room".
    room.sendText(*id, welcome(7, 7));
    s = waitFor(client, [](auto& x) { return x.inRoom; });
    EXPECT_TRUE(s.inRoom);
    EXPECT_EQ(s.status, "Hosting room");
    EXPECT_FALSE(s.reconnecting);
    // The two lines are the refused upgrade and the dropped connection.
    EXPECT_EQ(s.lines.size(), 2u) << "lines are kept across the retries";

    // Mid-session the server closes normally: no error line, a fresh back-off.
    room.close(*id);
    s = waitFor(client, retrying);
    // A normal close adds no line and starts the back-off again at 1s rather than going on to 4s.
    EXPECT_EQ(s.status, "Reconnecting in 1s: Room transport closed");
    EXPECT_EQ(s.lines.size(), 2u);
    const std::string log = test::readFile(home.file("connection.log"));
    // find and rfind agree only when the text occurs at most once, so later opens must be logged
    // as retries.
    EXPECT_EQ(log.find(" Opening room transport\n"), log.rfind(" Opening room transport\n")) << "only the first open";
    EXPECT_NE(log.find(" Retrying room transport\n"), std::string::npos);
}

TEST_F(ScriptedTest, SecretsInServerTextsNeverReachTheLog)
{
    // The host is never admitted here; the error arrives straight after the create request.
    const auto id = join(true);
    room.sendText(id, json{{"type", "error"}, {"message", "bad key " + hostKey + " for " + roomCode}}.dump());
    const ClientStatus s = waitFor(client, [](auto& x) { return x.status.rfind("bad key", 0) == 0; });
    // The user's line keeps the server text as it was sent.
    EXPECT_EQ(s.lines.back(), "Server: bad key " + hostKey + " for " + roomCode) << "the user sees it unredacted";
    const std::string log = test::readFile(home.file("connection.log"));
    EXPECT_EQ(log.find(hostKey), std::string::npos) << log;
    EXPECT_EQ(log.find(roomCode), std::string::npos) << log;
    // In the log both secrets are replaced by "[redacted]" in place.
    EXPECT_NE(log.find("Server request error: bad key [redacted] for [redacted]"), std::string::npos) << log;
}

TEST_F(ScriptedTest, BinaryOfTheWrongSizeAndHugeTextsAreDropped)
{
    const auto id = join();
    ASSERT_TRUE(admitted(id).inRoom);
    // None of these binaries adds a line or changes the session; the 1000-byte one is dropped as
    // well.
    for (size_t size : {999, 1000, 1001})
        room.sendBinary(id, std::vector<std::byte>(size));
    // A text of exactly 65536 bytes is still parsed.
    const std::string chat = R"({"type":"chat","name":"N","text":")";
    // The quoted prefix, the 'q's and the closing two characters add up to exactly 65536 bytes.
    std::string big = chat + std::string(65536 - chat.size() - 2, 'q') + "\"}";
    ASSERT_EQ(big.size(), 65536u);
    const ClientStatus s = sendAndSettle(id, big);
    ASSERT_EQ(s.lines.size(), 2u);
    // The line is "N: " followed by the 'q's: 3 + 65536 - chat.size() - 2 characters.
    EXPECT_EQ(s.lines[0].size(), 3 + 65536 - chat.size() - 2);
    EXPECT_TRUE(s.inRoom);
}

} // namespace
} // namespace tn
