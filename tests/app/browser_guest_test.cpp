// A page in headless Chromium as a guest of the real program's host: it speaks the room
// protocol over its own WebSocket, links to the host as the offering side and exchanges voice
// frames with it, so the host's link layer meets an independent WebRTC stack end to end.

#include "child_process.h"
#include "chromium.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

namespace tn {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The guest's side of the room protocol: join by code, then at the welcome one peer connection
// to the host with the "voice" channel, offer and candidates as "signal"s, the host's answer and
// candidates applied in arrival order. Voice frames: origin, sequence (both u32 little-endian),
// 480 samples.
constexpr const char* kGuestScript = R"js(
(async () => {
  // As a voice page would; with the microphone allowed, loopback addresses become candidates.
  await navigator.mediaDevices.getUserMedia({ audio: true });
  const emit = (o) => tnEvent(JSON.stringify(o));
  const g = { received: [], pending: [], remoteSet: false, self: 0, host: 0, chain: Promise.resolve() };
  window.guest = g;
  const send = (o) => g.ws.send(JSON.stringify(o));
  const link = () => {
    const pc = new RTCPeerConnection();
    g.pc = pc;
    const ch = pc.createDataChannel('voice', { ordered: false, maxRetransmits: 0 });
    g.ch = ch;
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => emit({ open: true });
    ch.onclose = () => emit({ closed: true });
    ch.onmessage = (e) => {
      if (!(e.data instanceof ArrayBuffer)) return;
      const v = new DataView(e.data);
      g.received.push([e.data.byteLength, v.getUint32(0, true), v.getUint32(4, true)]);
      emit({ frames: g.received.length });
    };
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        send({ candidate: { candidate: 'a=' + e.candidate.candidate, mid: e.candidate.sdpMid }, to: g.host,
               type: 'signal' });
    };
    pc.onconnectionstatechange = () => emit({ state: pc.connectionState });
    pc.setLocalDescription().then(() => send({ description: { sdp: pc.localDescription.sdp, type: 'offer' },
                                               to: g.host, type: 'signal' }));
  };
  const handle = async (m) => {
    if (m.type === 'welcome') {
      g.self = m.id;
      g.host = m.host;
      emit({ welcome: m.id, host: m.host, members: m.members.map((x) => x.id) });
      link();
    } else if (m.type === 'roster') {
      emit({ roster: m.members.map((x) => x.id) });
    } else if (m.type === 'error') {
      emit({ serverError: m.message });
    } else if (m.type === 'signal' && m.from === g.host && g.pc) {
      if (m.description) {
        await g.pc.setRemoteDescription(m.description);
        g.remoteSet = true;
        for (const c of g.pending.splice(0)) await g.pc.addIceCandidate(c);
      } else if (m.candidate && m.candidate.candidate) {
        const c = { candidate: m.candidate.candidate.replace(/^a=/, ''), sdpMid: m.candidate.mid ?? '0' };
        if (g.remoteSet) await g.pc.addIceCandidate(c); else g.pending.push(c);
      }
    }
  };
  window.tnJoin = (url, code, name) => {
    const ws = new WebSocket(url);
    g.ws = ws;
    ws.onopen = () => send({ code, name, type: 'join' });
    ws.onclose = (e) => emit({ socketClosed: e.code });
    ws.onerror = () => emit({ socketError: url });
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      const m = JSON.parse(e.data);
      // One message at a time, in order, as the program's own worker does.
      g.chain = g.chain.then(() => handle(m)).catch((x) => emit({ pageError: String(x) }));
    };
  };
  // Talks for `count` frames, one every `interval` ms, then says so in the chat.
  window.tnTalk = async (count, interval) => {
    const started = performance.now();
    for (let n = 0; n < count; ++n) {
      const frame = new Uint8Array(968);
      const v = new DataView(frame.buffer);
      v.setUint32(0, g.self, true);
      v.setUint32(4, n, true);
      for (let i = 0; i < 480; ++i) v.setInt16(8 + 2 * i, Math.round(3000 * Math.sin((n * 480 + i) / 20)), true);
      g.ch.send(frame);
      const next = started + (n + 1) * interval;
      await new Promise((r) => setTimeout(r, Math.max(0, next - performance.now())));
    }
    send({ text: 'frames sent', type: 'chat' });
    return performance.now() - started;
  };
  return true;
})()
)js";

// Everything a program run needs of its own: home, XDG folders, SDL's dummy drivers.
std::vector<std::string> programEnvironment(const test::TempDir& dir, const std::string& name)
{
    // Each run gets its own folders under dir, so the host and talker never share settings or
    // caches, and the dummy SDL drivers let them run with no display or sound device.
    return test::environmentWith({{"HOME", dir.folder(name + "/home")},
                                  {"XDG_DATA_HOME", dir.folder(name + "/data")},
                                  {"XDG_CONFIG_HOME", dir.folder(name + "/config")},
                                  {"XDG_CACHE_HOME", dir.folder(name + "/cache")},
                                  {"XDG_RUNTIME_DIR", dir.folder(name + "/runtime")},
                                  {"SDL_VIDEO_DRIVER", "dummy"},
                                  {"SDL_AUDIO_DRIVER", "dummy"}});
}

// Reads the sent and received totals from the last output line only; any other last line, or no
// output, gives nullopt. Example: "Voice packets sent=3 received=200" gives {3, 200}.
std::optional<std::pair<uint64_t, uint64_t>> counters(const std::vector<std::string>& lines)
{
    static const std::regex pattern("Voice packets sent=([0-9]+) received=([0-9]+)");
    std::smatch m;
    // regex_match needs the whole line to match, so any extra text on that line fails.
    if (lines.empty() || !std::regex_match(lines.back(), m, pattern))
        return std::nullopt;
    return std::pair{std::stoull(m[1]), std::stoull(m[2])};
}

// Rejoins captured output lines for failure messages, one per line.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

// Starts a room server without relay, a headless host and a Chromium page, and waits in SetUp
// until the page is welcomed and its voice channel to the host is open; each test then drives the
// page. Page events arrive through the binding callback and are kept in events and pageFrames
// under m, with cv woken on each one.
class BrowserGuest : public ::testing::Test {
protected:
    static constexpr const char* kCode = "31415-92653";

    // Each step asserts, so a failure names the stage that stalled together with the relevant
    // process output.
    void SetUp() override
    {
        // No relay: every frame counted below went over a data channel.
        server = start({ROOM_SERVER_PATH, "--address", "127.0.0.1", "--no-relay"}, {});
        ASSERT_TRUE(waitForLine(*server, "listening on ")) << server->tail();
        for (const auto& l : server->lines())
            if (l.rfind("listening on ", 0) == 0)
                url = "ws://" + l.substr(13) + "/";

        host = start({TALVONESKU_PATH, "--headless", "--host", "--name", "Host", "--code", kCode, "--seconds", "600",
                      "--server", url},
                     programEnvironment(dir, "host"));
        // Waiting for the server's create line keeps the page from joining a room that does not
        // exist yet.
        ASSERT_TRUE(waitForLine(*server, "create ")) << "the host creates the room\n" << host->tail();

        // FAIL returns from SetUp, so a browser that cannot start or run the script ends the test
        // here.
        try {
            browser = std::make_unique<test::Chromium>();
            browser->onBinding([this](const std::string&, const std::string& payload) {
                // Parsed without exceptions; a payload that is not a JSON object is ignored.
                const json e = json::parse(payload, nullptr, false);
                if (!e.is_object())
                    return;
                std::lock_guard lock(m);
                // Frame counts are kept as one latest value instead of queued events, so the many
                // frames events do not crowd the queue that waitForEvent searches.
                if (e.contains("frames"))
                    pageFrames = e["frames"].get<int>();
                else
                    events.push_back(e);
                cv.notify_all();
            });
            session = browser->openPage();
            browser->evaluate(session, kGuestScript);
            // The URL and code are written as JSON strings so they arrive as quoted JavaScript
            // literals.
            browser->evaluate(session, "tnJoin(" + json(url).dump() + "," + json(kCode).dump() + ",'Page')");
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        const auto start = std::chrono::steady_clock::now();
        const json welcome = waitForEvent("welcome");
        // The welcome gives this page's id and the host's id, used later to pick the talker out of
        // the roster.
        ASSERT_FALSE(welcome.is_null()) << eventsText() << browser->output() << server->tail();
        self = welcome["welcome"].get<uint32_t>();
        hostId = welcome["host"].get<uint32_t>();
        ASSERT_FALSE(waitForEvent("open").is_null()) << "the voice channel to the host opens\n"
                                                     << browser->output() << host->tail();
        std::printf("[ figures ] page admitted to open channel: %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count()));
    }

    void TearDown() override
    {
        // Shut down in the reverse of the start order: browser, then host, then server.
        browser.reset();
        host.reset();
        server.reset();
    }

    std::unique_ptr<test::ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> env)
    {
        test::ChildProcess::Options o;
        o.argv = std::move(argv);
        o.env = std::move(env);
        return std::make_unique<test::ChildProcess>(std::move(o));
    }

    // Waits for the `n`th output line starting with `prefix`.
    static bool waitForLine(test::ChildProcess& p, const std::string& prefix, int n = 1)
    {
        int seen = 0;
        // seen counts matching lines across calls of the predicate, so n = 2 waits for the second
        // matching line.
        return p.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0 && ++seen == n; }, 60s);
    }

    // The first page event with `key` not yet taken, or null after the time is up.
    json waitForEvent(const std::string& key, std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock lock(m);
        json found;
        // The predicate is also checked before any wait, so an event that came earlier is found at
        // once.
        cv.wait_for(lock, timeout, [&] {
            for (auto it = events.begin(); it != events.end(); ++it)
                if (it->contains(key)) {
                    found = *it;
                    // Taken events are erased, so a second call with the same key waits for a new
                    // one.
                    events.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }

    // Lists the events not yet taken, for failure messages; it locks m itself, so it must not be
    // called while m is held.
    std::string eventsText()
    {
        std::lock_guard lock(m);
        std::string text = "page events:";
        for (const auto& e : events)
            text += " " + e.dump();
        return text + "\n";
    }

    // Ends the host's run with SIGINT, as a user would; returns its counters.
    std::optional<std::pair<uint64_t, uint64_t>> stopHost()
    {
        // SIGINT should end the host normally, with its counters line last in its output.
        host->kill(SIGINT);
        EXPECT_TRUE(host->waitForEnd(60s)) << "the host ends on SIGINT";
        const int status = host->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << joined(host->lines());
        // nullopt if the host's last line is anything other than its counters.
        return counters(host->lines());
    }

    test::TempDir dir{"tn-browser-guest"};
    std::unique_ptr<test::ChildProcess> server, host;
    std::unique_ptr<test::Chromium> browser;
    std::string url, session;
    // Ids from the welcome; 0 until SetUp receives it.
    uint32_t self = 0, hostId = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> events;
    // The latest number of voice frames the page has received, as reported by its frames events.
    int pageFrames = 0;
};

// The page talks 200 frames at 10 ms each. The host, with nobody else to forward to, must count
// each arriving frame at most once, send none and print no "Network: " lines.
TEST_F(BrowserGuest, HostCountsTheFramesOfTheBrowsersVoice)
{
    constexpr int kCount = 200;
    json took;
    try {
        // evaluate returns what tnTalk returns: the milliseconds the talk took.
        took = browser->evaluate(session, "tnTalk(" + std::to_string(kCount) + ", 10)");
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    // The chat goes after the last frame; by the time the host shows it, the frames have had their turn.
    ASSERT_TRUE(waitForLine(*host, "Page: frames sent")) << joined(host->lines());
    const auto count = stopHost();
    ASSERT_TRUE(count) << joined(host->lines());
    std::printf("[ figures ] the page talked %d frames in %.0f ms; the host counted %llu\n", kCount, took.get<double>(),
                static_cast<unsigned long long>(count->second));
    // The voice channel is unreliable: a busy machine drops frames on the way (the figure above
    // says how many), but what arrives is counted once.
    EXPECT_GT(count->second, 0u) << joined(host->lines());
    // A count above kCount would mean some frame was counted twice.
    EXPECT_LE(count->second, static_cast<uint64_t>(kCount));
    EXPECT_EQ(count->first, 0u) << "nobody else to forward to, and the host does not talk";
    // Any host line starting with "Network: " counts as a failure.
    for (const auto& l : host->lines())
        EXPECT_EQ(l.rfind("Network: ", 0), std::string::npos) << l;
}

// A second program joins as a talker with its microphone open. Its frames must reach the page only
// through the host, each with the talker's origin and no sequence number twice. The host's sent
// count must cover what the page got without exceeding what the host received.
TEST_F(BrowserGuest, BrowserHearsAnotherGuestThroughTheHost)
{
    auto talker = start({TALVONESKU_PATH, "--headless", "--open-mic", "--name", "Talker", "--code", kCode, "--seconds",
                         "600", "--server", url},
                        programEnvironment(dir, "talker"));
    const json roster = waitForEvent("roster");
    ASSERT_FALSE(roster.is_null()) << browser->output();
    uint32_t talkerId = 0;
    // The talker is the one roster id that is neither the page nor the host.
    for (const auto& entry : roster["roster"])
        if (const auto id = entry.get<uint32_t>(); id != self && id != hostId)
            talkerId = id;
    ASSERT_NE(talkerId, 0u) << roster.dump();

    constexpr int kEnough = 100; // two seconds of speech
    {
        std::unique_lock lock(m);
        // Waits on pageFrames, which the page's frames events update.
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return pageFrames >= kEnough; }))
            << pageFrames << " frames reached the page\n"
            << joined(talker->lines()) << joined(host->lines());
    }
    // The talker is stopped before its counters are read, so they are final.
    talker->kill(SIGINT);
    EXPECT_TRUE(talker->waitForEnd(60s)) << "the talker ends on SIGINT";
    json got;
    try {
        got = browser->evaluate(session, "guest.received");
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    std::set<uint32_t> sequences;
    for (const auto& f : got) {
        // 968 bytes: 8 header bytes and 480 two-byte samples.
        EXPECT_EQ(f[0].get<int>(), 968);
        EXPECT_EQ(f[1].get<uint32_t>(), talkerId) << "the talker's voice, forwarded with its origin";
        // insert returns false on a repeat, which would mean a frame was delivered twice.
        EXPECT_TRUE(sequences.insert(f[2].get<uint32_t>()).second) << "sequence " << f[2] << " twice";
    }
    const auto talked = counters(talker->lines());
    ASSERT_TRUE(talked) << joined(talker->lines());
    // The host stops last, so its sent count includes every frame forwarded to the page.
    const auto count = stopHost();
    ASSERT_TRUE(count) << joined(host->lines());
    std::printf("[ figures ] talker sent %llu, host received %llu and sent %llu, page got %zu\n",
                static_cast<unsigned long long>(talked->first), static_cast<unsigned long long>(count->second),
                static_cast<unsigned long long>(count->first), got.size());
    EXPECT_GE(count->first, got.size()) << "every frame the page got, the host sent";
    EXPECT_LE(count->first, count->second) << "the host only forwards";
}

} // namespace
} // namespace tn
