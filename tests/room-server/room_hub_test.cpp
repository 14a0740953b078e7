// The room protocol exchanges, driven straight through RoomHub: no sockets.
#include "room.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <set>

namespace tn::server {
namespace {

using json = nlohmann::json;

// Every key of `pattern` must be in `actual` with an equal value (recursively
// for objects, element by element for arrays of the same length), so a row
// names only what it is about.
bool matches(const json& actual, const json& pattern)
{
    // Arrays must match in length and element by element, and their order counts. Objects match
    // when every key in the pattern is present and matches. Anything else is compared with ==. So
    // {"type":"roster"} matches any roster, while "members":[{"id":1}] needs exactly one member.
    if (pattern.is_array()) {
        if (!actual.is_array() || actual.size() != pattern.size())
            return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (!matches(actual[i], pattern[i]))
                return false;
        }
        return true;
    }
    if (!pattern.is_object())
        return actual == pattern;
    if (!actual.is_object())
        return false;
    for (const auto& [key, value] : pattern.items()) {
        if (!actual.contains(key) || !matches(actual.at(key), value))
            return false;
    }
    return true;
}

// The default host key for create(); the log test searches every log line for it.
constexpr const char* kHostKey = "7f3a9c0e4b5d6a1f2e8c7b6a5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e";

// Builds the text of a create message. With the defaults, every room uses code 11111-22222 and
// kHostKey, so a second create() with the defaults targets the same room.
std::string create(const std::string& name, const std::string& code = "11111-22222", const std::string& key = kHostKey)
{
    return json{{"type", "create"}, {"name", name}, {"code", code}, {"hostKey", key}}.dump();
}
std::string join(const std::string& name, const std::string& code = "11111-22222")
{
    return json{{"type", "join"}, {"name", name}, {"code", code}}.dump();
}

// Runs the hub and keeps what each connection got.
struct Harness {
    HubOptions options;
    std::vector<std::string> logLines;
    std::unique_ptr<RoomHub> hub;
    std::vector<Action> last;

    explicit Harness(HubOptions o = {}) : options(std::move(o))
    {
        // Set after copying o, so it replaces any log callback passed in and every line ends up in
        // logLines.
        options.log = [this](std::string_view line) { logLines.emplace_back(line); };
        hub = std::make_unique<RoomHub>(options);
    }
    // Each wrapper stores the hub's actions in last and returns a reference to it. A reference
    // held by a test is therefore overwritten by the next call on this Harness.
    const std::vector<Action>& text(ConnectionId c, std::string_view msg) { return last = hub->text(c, msg); }
    const std::vector<Action>& open(ConnectionId c) { return last = hub->connectionOpened(c); }
    const std::vector<Action>& close(ConnectionId c) { return last = hub->connectionClosed(c); }
    const std::vector<Action>& binary(ConnectionId c, const std::vector<std::byte>& b)
    {
        return last = hub->binary(c, b);
    }
    // The host on 1 and `guests` guests on 2, 3, ...; member ids 1, 2, 3, ...
    void room(int guests)
    {
        open(1);
        text(1, create("Host"));
        for (int g = 0; g < guests; ++g) {
            open(static_cast<ConnectionId>(2 + g));
            text(static_cast<ConnectionId>(2 + g), join("Guest" + std::to_string(g + 1)));
        }
    }
};

// ---- the table ---------------------------------------------------------------

// `conn` sends `input` ("<open>"/"<close>" for the connection events); the hub
// must answer exactly the listed (connection, pattern) actions, in order.
struct Expect {
    ConnectionId conn;
    // JSON text, parsed and compared with matches, so extra fields in the actual action are
    // allowed.
    const char* pattern;
};
struct Step {
    ConnectionId conn;
    std::string input;
    std::vector<Expect> expect;
};
struct Exchange {
    const char* name;
    int guests; // room set up before the steps (-1: nothing, not even a host)
    std::vector<Step> steps;
};

// gtest prints a failing parameter through this, so the row's name appears instead of raw bytes.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

// Kept as a std::string that lives for the whole program, so the .c_str() pointers stored in table
// rows stay valid.
const std::string kNotIn = R"({"type":"error","message":"Not in a room."})";
const char* const kMalformed = R"({"type":"error","message":"Malformed message."})";

// A signal to member 1 whose "x" holds arrays nested `depth` deep, so the whole
// message nests one level more.
std::string deepSignal(std::size_t depth, const std::string& inner = "")
{
    // For example, deepSignal(2) gives {"type":"signal","to":1,"x":[[]]}: two arrays inside the
    // outer object, which is three levels in all.
    return R"({"type":"signal","to":1,"x":)" + std::string(depth, '[') + inner + std::string(depth, ']') + "}";
}

// Each row runs on a fresh Harness through ExchangeTest. With guests = 2, connections 1, 2 and 3
// hold members 1, 2 and 3, so the rows can name members and connections by the same numbers.
std::vector<Exchange> exchanges()
{
    // Some rows check limits by count. deepSignal(kMaxJsonDepth - 1) nests kMaxJsonDepth levels
    // and is relayed, while one more level is refused, so the hub accepts nesting up to
    // kMaxJsonDepth. In the host-leaving row, the returning host gets member id 4 and the
    // rejoining guest gets 5, so ids go on rising after members leave. The second rejected create
    // is sent after the real host closed, so an offline host's code still stays bound to its key.
    return {
        {"create_welcomes_host_alone",
         -1,
         {{1, "<open>", {}}, {1, create("Ann"), {{1, R"({"type":"welcome","id":1,"host":1,"code":"11111-22222",
                  "members":[{"id":1,"name":"Ann","talking":false}],
                  "relayAvailable":true,"voiceTransport":"auto","iceTransportPolicy":"all",
                  "iceServers":[]})"}}}}},
        {"join_welcomes_guest_and_sends_roster_to_the_others",
         1,
         {{3, "<open>", {}},
          {3,
           join("Cid"),
           {{3, R"({"type":"welcome","id":3,"host":1,"code":"11111-22222",
                  "members":[{"id":1,"name":"Host"},{"id":2,"name":"Guest1"},{"id":3,"name":"Cid"}]})"},
            {1, R"({"type":"roster","host":1,"members":[{"id":1},{"id":2},{"id":3,"name":"Cid","talking":false}]})"},
            {2, R"({"type":"roster","host":1})"}}}}},
        {"signal_goes_to_its_receiver_with_the_senders_id",
         2,
         {{1,
           R"({"type":"signal","to":2,"relayKey":"abc","description":{"type":"offer","sdp":"v=0"}})",
           {{2, R"({"type":"signal","from":1,"relayKey":"abc","description":{"type":"offer","sdp":"v=0"}})"}}},
          {3,
           R"({"type":"signal","to":1,"from":2,"candidate":{"candidate":"a=candidate:1","mid":"0"}})",
           {{1, R"({"type":"signal","from":3,"candidate":{"candidate":"a=candidate:1","mid":"0"}})"}}},
          // not in the room, or the sender itself: dropped
          {2, R"({"type":"signal","to":77,"candidate":{}})", {}},
          {2, R"({"type":"signal","to":2,"candidate":{}})", {}}}},
        {"talk_and_chat_reach_everyone_the_sender_included",
         1,
         {{2,
           R"({"type":"talk","active":true})",
           {{1, R"({"type":"talk","id":2,"name":"Guest1","active":true})"},
            {2, R"({"type":"talk","id":2,"name":"Guest1","active":true})"}}},
          {3, "<open>", {}},
          {3,
           join("Late"),
           {{3, R"({"type":"welcome","members":[{"id":1,"talking":false},{"id":2,"talking":true},{"id":3}]})"},
            {1, R"({"type":"roster"})"},
            {2, R"({"type":"roster"})"}}},
          {1,
           R"({"type":"chat","text":"héllo"})",
           {{1, R"({"type":"chat","id":1,"name":"Host","text":"héllo"})"},
            {2, R"({"type":"chat","id":1,"name":"Host","text":"héllo"})"},
            {3, R"({"type":"chat","id":1,"name":"Host","text":"héllo"})"}}}}},
        {"guest_leaving_sends_roster_to_the_rest",
         2,
         {{2,
           "<close>",
           {{1, R"({"type":"roster","host":1,"members":[{"id":1},{"id":3}]})"}, {3, R"({"type":"roster"})"}}}}},
        {"host_leaving_closes_the_room_for_the_guests",
         2,
         {{1,
           "<close>",
           {{2, R"({"type":"closed","message":"The host left the room"})"},
            {3, R"({"type":"closed","message":"The host left the room"})"}}},
          {2, R"({"type":"chat","text":"anyone?"})", {{2, kNotIn.c_str()}}},
          {2, join("Again"), {{2, R"({"type":"error","message":"Host is offline or code does not exist."})"}}},
          // the host comes back with its key and gets the room again, alone
          {4, "<open>", {}},
          {4, create("Host"), {{4, R"({"type":"welcome","id":4,"host":4,"members":[{"id":4}]})"}}},
          {2, join("Again"), {{2, R"({"type":"welcome","id":5,"host":4})"}, {4, R"({"type":"roster"})"}}}}},
        {"second_create_while_host_online_is_refused",
         0,
         {{2, "<open>", {}},
          {2, create("Twin"), {{2, R"({"type":"error","message":"That host is already online."})"}}}}},
        {"create_with_another_host_key_is_refused",
         0,
         {{2, "<open>", {}},
          {2,
           create("Thief", "11111-22222", std::string(64, 'a')),
           {{2, R"({"type":"error","message":"This room code belongs to another host."})"}}},
          {1, "<close>", {}},
          {2,
           create("Thief", "11111-22222", std::string(64, 'a')),
           {{2, R"({"type":"error","message":"This room code belongs to another host."})"}}},
          {2, create("Own", "99999-00000", std::string(64, 'a')), {{2, R"({"type":"welcome","host":2})"}}}}},
        {"join_of_unknown_code_is_refused",
         0,
         {{2, "<open>", {}},
          {2,
           join("Bob", "00000-00000"),
           {{2, R"({"type":"error","message":"Host is offline or code does not exist."})"}}}}},
        {"admitted_connection_cannot_ask_again",
         1,
         {{1, create("Host"), {{1, R"({"type":"error","message":"Already in a room."})"}}},
          {2, join("Guest1"), {{2, R"({"type":"error","message":"Already in a room."})"}}},
          {2, create("Sneaky", "22222-33333"), {{2, R"({"type":"error","message":"Already in a room."})"}}}}},
        {"not_admitted_messages_are_refused",
         0,
         {{2, "<open>", {}},
          {2, R"({"type":"signal","to":1,"candidate":{}})", {{2, kNotIn.c_str()}}},
          {2, R"({"type":"talk","active":true})", {{2, kNotIn.c_str()}}},
          {2, R"({"type":"chat","text":"hi"})", {{2, kNotIn.c_str()}}}}},
        {"malformed_and_unknown_messages",
         0,
         {{1, "not json", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, R"({"type":"chat","text":"x"} trailing)", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, "[1,2,3]", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, R"({"text":"no type"})", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, R"({"type":7})", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, "\"\xff\xfe\"", {{1, R"({"type":"error","message":"Malformed message."})"}}},
          {1, R"({"type":"welcome","id":1})", {{1, R"({"type":"error","message":"Unknown message type."})"}}},
          {1, std::string(kMaxTextSize + 1, ' '), {{1, R"({"type":"error","message":"Message too large."})"}}}}},
        // Copying and writing a value recurse: a deep one must never be built.
        {"deep_nesting_is_refused_before_it_is_parsed",
         1,
         {{2, deepSignal(32700), {{2, kMalformed}}},
          {2, deepSignal(kMaxJsonDepth), {{2, kMalformed}}},
          {2, deepSignal(kMaxJsonDepth - 1), {{1, R"({"type":"signal","from":2})"}}},
          {2, deepSignal(32700) + "x", {{2, kMalformed}}},
          {2, deepSignal(32700).substr(0, 40000), {{2, kMalformed}}},
          // brackets inside strings, escaped quotes included, are no nesting
          {2, deepSignal(1, "\"" + std::string(30000, '[') + "\""), {{1, R"({"type":"signal","from":2})"}}},
          {2, deepSignal(1, R"("\\\")" + std::string(100, '[') + "\""), {{1, R"({"type":"signal","from":2})"}}},
          // an escaped backslash ends in the string's own quote: what follows counts
          {2, deepSignal(1, R"("\\",)" + std::string(70, '[') + std::string(70, ']')), {{2, kMalformed}}},
          {2, "{\"type\":\"chat\",\"text\":\"ok\",\"x\":" + std::string(100, '{') + "}", {{2, kMalformed}}},
          {2, R"({"type":"chat","text":"still here"})", {{1, R"({"type":"chat"})"}, {2, R"({"type":"chat"})"}}}}},
        {"wrong_types_are_refused",
         1,
         {{3, "<open>", {}},
          {3,
           R"({"type":"create","code":12345,"hostKey":"k","name":"A"})",
           {{3, R"({"type":"error","message":"Invalid create message."})"}}},
          {3,
           R"({"type":"create","code":"1","hostKey":"","name":"A"})",
           {{3, R"({"type":"error","message":"Invalid create message."})"}}},
          {3,
           R"({"type":"create","code":"1","hostKey":"k"})",
           {{3, R"({"type":"error","message":"Invalid create message."})"}}},
          {3,
           R"({"type":"join","code":"11111-22222","name":["A"]})",
           {{3, R"({"type":"error","message":"Invalid join message."})"}}},
          {3,
           R"({"type":"join","code":"","name":"A"})",
           {{3, R"({"type":"error","message":"Invalid join message."})"}}},
          {3,
           R"({"type":"join","code":null,"name":"A"})",
           {{3, R"({"type":"error","message":"Invalid join message."})"}}},
          {2, R"({"type":"signal","to":"1"})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"signal","to":-1})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"signal","to":4294967297})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"signal","to":1.5})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"signal","to":true})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"signal"})", {{2, R"({"type":"error","message":"Invalid signal message."})"}}},
          {2, R"({"type":"talk","active":1})", {{2, R"({"type":"error","message":"Invalid talk message."})"}}},
          {2, R"({"type":"talk"})", {{2, R"({"type":"error","message":"Invalid talk message."})"}}},
          {2, R"({"type":"chat","text":5})", {{2, R"({"type":"error","message":"Invalid chat message."})"}}},
          {2, R"({"type":"chat","text":""})", {{2, R"({"type":"error","message":"Invalid chat message."})"}}},
          {2,
           json{{"type", "chat"}, {"text", std::string(kMaxChatSize + 1, 'x')}}.dump(),
           {{2, R"({"type":"error","message":"Invalid chat message."})"}}},
          // after all that the room still works
          {2,
           R"({"type":"chat","text":"ok"})",
           {{1, R"({"type":"chat","text":"ok"})"}, {2, R"({"type":"chat","text":"ok"})"}}}}},
    };
}

class ExchangeTest : public ::testing::TestWithParam<Exchange> { };

TEST_P(ExchangeTest, AnswersAsExpected)
{
    const Exchange& ex = GetParam();
    Harness h;
    // With guests = -1 no room is set up, so the row must open its own connections.
    if (ex.guests >= 0)
        h.room(ex.guests);
    for (std::size_t i = 0; i < ex.steps.size(); ++i) {
        const Step& step = ex.steps[i];
        // The input is cut to 120 characters because some rows send tens of thousands of them.
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.input.substr(0, 120));
        // The pseudo-inputs "<open>" and "<close>" become connection events; every other input is
        // sent as text.
        const auto& actions = step.input == "<open>" ? h.open(step.conn)
            : step.input == "<close>"                ? h.close(step.conn)
                                                     : h.text(step.conn, step.input);
        // An assertion rather than an expectation, so that a count mismatch stops before
        // step.expect is indexed past its end. Every expected action must also be a sendText.
        ASSERT_EQ(actions.size(), step.expect.size());
        for (std::size_t a = 0; a < actions.size(); ++a) {
            ASSERT_EQ(actions[a].kind, Action::Kind::sendText);
            EXPECT_EQ(actions[a].connection, step.expect[a].conn) << "action " << a;
            // json::parse throws on text that is not valid JSON, which fails the test with the
            // exception.
            const json got = json::parse(actions[a].text);
            EXPECT_TRUE(matches(got, json::parse(step.expect[a].pattern)))
                << "action " << a << " got " << actions[a].text;
        }
    }
}

// Test names come from the rows, so each row name must be unique and usable as a gtest name.
std::string exchangeName(const ::testing::TestParamInfo<Exchange>& p) { return p.param.name; }
INSTANTIATE_TEST_SUITE_P(Room, ExchangeTest, ::testing::ValuesIn(exchanges()), exchangeName);

// ---- behaviours that need loops or bytes ----------------------------------------

TEST(RoomHub, WelcomeCarriesTheTransportOptions)
{
    HubOptions o;
    o.relayOnly = true;
    o.relay = false; // relay-only needs the relay, whatever else was asked
    o.iceRelayOnly = true;
    // Each ice server is given as {urls, username, credential}, and the welcome lists them in that
    // order under the same three keys.
    o.iceServers
        = {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"}, "user", "pa:ss"}};
    Harness h(o);
    h.open(1);
    const auto& a = h.text(1, create("Ann"));
    ASSERT_EQ(a.size(), 1u);
    // iceRelayOnly shows up as iceTransportPolicy "relay". relayOnly shows up as voiceTransport
    // "relay" and, despite relay = false, relayAvailable true.
    EXPECT_TRUE(matches(json::parse(a[0].text), json::parse(R"({
      "relayAvailable":true,"voiceTransport":"relay","iceTransportPolicy":"relay",
      "iceServers":[{"urls":["stun:127.0.0.1:3478"],"username":"","credential":""},
                    {"urls":["turn:127.0.0.1:3478","turns:127.0.0.1:5349"],"username":"user","credential":"pa:ss"}]})")))
        << a[0].text;
}

TEST(RoomHub, NinthMemberIsRefusedAndIdsAreUniqueAndNonZero)
{
    Harness h;
    // The host plus 7 guests makes 8 members on connections 1 to 8, so the join from connection 9
    // is the ninth.
    h.room(7);
    h.open(9);
    const auto& refused = h.text(9, join("Ninth"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(matches(json::parse(refused[0].text), json{{"type", "error"}, {"message", "The room is full."}}));
    // a place frees up: the next one gets in, with an id nobody else holds
    h.close(5);
    const auto& in = h.text(9, join("Ninth"));
    ASSERT_FALSE(in.empty());
    const json w = json::parse(in[0].text);
    ASSERT_EQ(w.at("type"), "welcome");
    EXPECT_EQ(w.at("members").size(), 8u);
    std::set<std::uint32_t> seen;
    for (const auto& m : w.at("members")) {
        const auto id = m.at("id").get<std::uint32_t>();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << "duplicate id " << id;
    }
}

// The first four bytes hold `to` with the lowest byte first, so packet(3) starts 03 00 00 00. The
// other bytes follow i * 7 + 3, cut to a byte, so a shifted or altered payload shows in the
// comparison.
std::vector<std::byte> packet(std::uint32_t to, std::size_t size = kRelayPacketSize)
{
    std::vector<std::byte> p(size);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = static_cast<std::byte>(i * 7 + 3);
    // The i < size check keeps short packets, such as the 3-byte one in the log test, from being
    // written out of range.
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        p[i] = static_cast<std::byte>((to >> (8 * i)) & 0xff);
    return p;
}

TEST(RoomHub, RelayPacketGoesToTheNamedMemberWithTheSendersId)
{
    Harness h;
    h.room(2); // members 1 (host), 2, 3
    // a second room, whose members must never be reached from the first
    h.open(10);
    h.text(10, create("Other", "55555-55555")); // member 4

    const auto to3 = packet(3);
    const auto& a = h.binary(2, to3);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Action::Kind::sendBinary);
    EXPECT_EQ(a[0].connection, 3u);
    ASSERT_EQ(a[0].bytes.size(), kRelayPacketSize);
    // The relayed copy has the sender's member id, 2, in place of the receiver's id and the rest
    // unchanged.
    const std::vector<std::byte> from2{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}};
    EXPECT_TRUE(std::equal(from2.begin(), from2.end(), a[0].bytes.begin()));
    EXPECT_TRUE(std::equal(to3.begin() + 4, to3.end(), a[0].bytes.begin() + 4));

    struct Dropped {
        const char* why;
        ConnectionId from;
        std::vector<std::byte> bytes;
    };
    // Each entry differs from a deliverable packet in one way. 3 + 256 sets the second byte, and 3
    // | (1 << 24) sets the top byte; both would reach member 3 if only the low byte were read.
    const std::vector<Dropped> dropped{
        {"to another room", 2, packet(4)},
        {"to itself", 2, packet(2)},
        {"to nobody", 2, packet(99)},
        {"high bytes count too", 2, packet(3 + 256)},
        {"top byte counts too", 2, packet(3 | (1u << 24))},
        {"999 bytes", 2, packet(3, 999)},
        {"1001 bytes", 2, packet(3, 1001)},
        {"empty", 2, {}},
        {"sender not admitted", 11, packet(1)},
    };
    // Opened but never admitted, for the last entry of the drop list.
    h.open(11);
    for (const auto& d : dropped)
        EXPECT_TRUE(h.binary(d.from, d.bytes).empty()) << d.why;
}

TEST(RoomHub, RelayOffDropsEveryPacket)
{
    HubOptions o;
    o.relay = false;
    Harness h(o);
    h.room(1);
    EXPECT_TRUE(h.binary(1, packet(2)).empty());
    // The answer shows connection 1 is still in its room after the dropped packet.
    EXPECT_EQ(json::parse(h.text(1, join("x"))[0].text).at("message"), "Already in a room.");
}

TEST(RoomHub, FloodIsDroppedOthersUnaffectedAndPersistentFloodCloses)
{
    // A manual clock: time moves only when the test adds to now, so the number of messages let
    // through is exact.
    auto now = std::chrono::steady_clock::time_point{};
    HubOptions o;
    o.clock = [&now] { return now; };
    o.textLimit = {10, 5};
    o.binaryLimit = {10, 5};
    o.closeAfterDrops = 100;
    Harness h(o);
    h.room(2); // used 1 text each already
    std::size_t answered = 0;
    for (int i = 0; i < 50; ++i)
        answered += h.text(2, R"({"type":"chat","text":"spam"})").empty() ? 0 : 1;
    // room() already spent one text for connection 2. With these limits, 9 of the 50 chats are
    // answered and the rest are dropped with no action at all.
    EXPECT_EQ(answered, 9u);
    // the flooder is over its limit, the others are not
    EXPECT_TRUE(h.text(2, R"({"type":"chat","text":"spam"})").empty());
    // Three actions, because a chat goes to every member, the sender included.
    EXPECT_EQ(h.text(3, R"({"type":"chat","text":"fine"})").size(), 3u);
    // tokens come back with time
    now += std::chrono::seconds(1);
    // A simulated second later, a chat from the flooder gets its three actions again.
    EXPECT_EQ(h.text(2, R"({"type":"chat","text":"later"})").size(), 3u);
    // binary has its own bucket
    EXPECT_EQ(h.binary(2, packet(1)).size(), 1u);
    // keep flooding: after closeAfterDrops in a row, the hub closes it
    std::vector<Action> closing;
    // The loop stops at the first close action and gives up after 200 tries, so a missing close
    // fails the assertion that follows instead of looping on.
    for (int i = 0; i < 200 && closing.empty(); ++i) {
        for (const auto& a : h.text(2, "x")) {
            if (a.kind == Action::Kind::close)
                closing.push_back(a);
        }
    }
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].connection, 2u);
    now += std::chrono::seconds(100);
    // Even after 100 simulated seconds have refilled the limits, a connection the hub has told to
    // close gets no answer.
    EXPECT_TRUE(h.text(2, R"({"type":"chat","text":"x"})").empty()) << "closing connection stays ignored";
    // The flooder's departure still sends rosters to the two members left.
    EXPECT_EQ(h.close(2).size(), 2u); // roster to host and the other guest
}

TEST(RoomHub, LogNamesNeitherHostKeyNorRoomCode)
{
    Harness h;
    h.room(1);
    h.open(3);
    // A wrong host key for an existing code, junk text and a 3-byte packet each give the hub
    // something to log. No resulting line may contain either key or the room code.
    h.text(3, create("Z", "11111-22222", "other-key-0123456789"));
    h.text(3, "garbage");
    h.binary(2, packet(9, 3));
    h.close(1);
    ASSERT_FALSE(h.logLines.empty());
    for (const auto& line : h.logLines) {
        EXPECT_EQ(line.find(kHostKey), std::string::npos) << line;
        EXPECT_EQ(line.find("other-key"), std::string::npos) << line;
        EXPECT_EQ(line.find("11111-22222"), std::string::npos) << line;
    }
}

TEST(RoomHub, IdleRoomsAreForgottenOldestFirstWhenFull)
{
    HubOptions o;
    o.maxRooms = 2;
    Harness h(o);
    h.open(1);
    h.text(1, create("A", "00000-00001", "ka"));
    h.open(2);
    h.text(2, create("B", "00000-00002", "kb"));
    h.open(3);
    EXPECT_EQ(json::parse(h.text(3, create("C", "00000-00003", "kc"))[0].text).at("message"),
              "The server has no room for another room.");
    // With the host gone, room A is idle. When the table is full, an idle room's binding can be
    // dropped to make space for C.
    h.close(1); // room 1 idle: its binding may go
    EXPECT_EQ(json::parse(h.text(3, create("C", "00000-00003", "kc"))[0].text).at("type"), "welcome");
    // Still 2 rooms, because A was forgotten rather than kept alongside C.
    EXPECT_EQ(h.hub->roomCount(), 2u);
    // the forgotten code is free for anyone now
    h.open(4);
    // Closing 3 leaves C idle too, so D can displace it. D's key differs from A's, so its welcome
    // on A's old code shows that the binding went with A.
    h.close(3);
    EXPECT_EQ(json::parse(h.text(4, create("D", "00000-00001", "kd"))[0].text).at("type"), "welcome");
}

// Random junk from one connection never throws and never disturbs the room.
TEST(RoomHub, JunkNeverStopsIt)
{
    HubOptions o;
    // Both limits are so high that none of the junk is dropped by rate limiting and all of it
    // reaches the parser.
    o.textLimit = o.binaryLimit = {1e9, 1e9};
    Harness h(o);
    h.room(2);
    // A fixed seed makes the same junk every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const std::vector<std::string> pieces{"{",    "}",          "[",        "]",        "\"type\"",    ":",
                                          ",",    "\"signal\"", "\"to\"",   "1",        "-3",          "1e400",
                                          "null", "true",       "\"chat\"", "\"text\"", "\"\\u0000\"", "\"\\ud800\"",
                                          "\xc3", "\"create\"", "\"join\""};
    for (int i = 0; i < 3000; ++i) {
        std::string junk;
        // From 0 to 11 pieces, so empty messages are sent as well.
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k)
            junk += pieces[rng() % pieces.size()];
        ASSERT_NO_THROW(h.text(3, junk)) << junk;
        // Random lengths from 0 to 1099 bytes, with random contents.
        std::vector<std::byte> b(rng() % 1100);
        for (auto& x : b)
            x = static_cast<std::byte>(rng());
        ASSERT_NO_THROW(h.binary(3, b));
    }
    // Long runs of brackets, first unbalanced and then balanced.
    ASSERT_NO_THROW(h.text(3, std::string(20000, '[')));
    ASSERT_NO_THROW(h.text(3, std::string(20000, '[') + std::string(20000, ']')));
    const auto& a = h.text(2, R"({"type":"chat","text":"still here"})");
    // At least two actions, because the chat goes to every member of the room, connection 2
    // included. The first action carries the chat text unchanged.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(json::parse(a[0].text).at("text"), "still here");
}

} // namespace
} // namespace tn::server
