// A link between this layer and headless Chromium, in both roles, with the signalling carried by
// the test the way an application carries it: descriptions and trickled candidates both ways, as
// soon as each side produces them.

#include "chromium.h"
#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tn::net::test {
namespace {

using json = nlohmann::json;
using State = PeerConnection::State;

// The browser's side: one RTCPeerConnection, events out through the binding, commands in as calls.
constexpr const char* kPageScript = R"js(
(async () => {
  // As a voice page would; with the microphone allowed, loopback addresses become candidates.
  await navigator.mediaDevices.getUserMedia({ audio: true });
  const emit = (o) => tnEvent(JSON.stringify(o));
  const peer = { pending: [], remoteSet: false, received: [] };
  window.peer = peer;
  const pc = new RTCPeerConnection();
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      emit({ candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
  };
  pc.onconnectionstatechange = () => emit({ state: pc.connectionState });
  const toBase64 = (buffer) => {
    let s = '';
    for (const b of new Uint8Array(buffer)) s += String.fromCharCode(b);
    return btoa(s);
  };
  const attach = (ch) => {
    peer.ch = ch;
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => emit({ open: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits,
                             maxPacketLifeTime: ch.maxPacketLifeTime });
    ch.onmessage = (e) => {
      peer.received.push(e.data instanceof ArrayBuffer ? toBase64(e.data) : 'text');
      emit({ frames: peer.received.length });
    };
    ch.onclose = () => emit({ closed: true });
  };
  pc.ondatachannel = (e) => attach(e.channel);
  window.tnOffer = async () => {
    attach(pc.createDataChannel('voice', { ordered: false, maxRetransmits: 0 }));
    await pc.setLocalDescription();
    emit({ description: pc.localDescription.sdp, type: pc.localDescription.type });
  };
  window.tnRemote = async (sdp, type) => {
    await pc.setRemoteDescription({ sdp, type });
    peer.remoteSet = true;
    for (const c of peer.pending.splice(0)) await pc.addIceCandidate(c);
    if (type === 'offer') {
      await pc.setLocalDescription();
      emit({ description: pc.localDescription.sdp, type: pc.localDescription.type });
    }
  };
  window.tnCandidate = async (candidate, mid) => {
    const c = { candidate: candidate.replace(/^a=/, ''), sdpMid: mid };
    if (peer.remoteSet) await pc.addIceCandidate(c); else peer.pending.push(c);
  };
  // Frames as the test's frame(): the index little-endian, then (i * 7 + side) & 255.
  window.tnSend = async (count, side) => {
    for (let n = 0; n < count; ++n) {
      const bytes = new Uint8Array(968);
      new DataView(bytes.buffer).setUint32(0, n, true);
      for (let i = 4; i < bytes.length; ++i) bytes[i] = (i * 7 + side) & 255;
      peer.ch.send(bytes);
      if (n % 2 === 1) await new Promise((r) => setTimeout(r, 4));
    }
  };
  return true;
})()
)js";

// Builds a page call from JSON-encoded arguments, so an SDP's quotes and line breaks reach the
// page as string literals; a comma goes before each argument but the first, e.g.
// call("tnCandidate", {"c", "0"}) gives tnCandidate("c","0").
std::string call(const std::string& function, std::initializer_list<std::string> args)
{
    std::string text = function + "(";
    for (const auto& a : args)
        text += (text.back() == '(' ? "" : ",") + json(a).dump();
    return text + ")";
}

// Decodes the page's base64 six bits per digit and puts out a byte whenever eight or more bits
// wait, the byte being the top eight of them. Decoding stops at the first character outside the
// alphabet, such as '=' padding. Example: "TWE=" gives T=19, then W=22 makes 12 bits and puts out
// 1238 >> 4 = 77, then E=4 puts out the low byte of 79236 >> 2, which is 97; '=' ends it.
std::vector<uint8_t> fromBase64(const std::string& text)
{
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const auto d = digits.find(c);
        if (d == std::string::npos)
            break;
        bits = (bits << 6) | static_cast<uint32_t>(d);
        // Bits shifted out of the top of `bits` never matter: each byte takes only bits count to
        // count + 7, and count stays below 8 after each byte.
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return out;
}

// One way of running the signalling: which side makes the channel and the offer, and whether
// descriptions wait for a candidate.
struct BrowserCase {
    const char* name;
    bool tnOffers;
    bool candidatesFirst; // each description is handed on only after that side's first candidate
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

// The library's callbacks and the page's events run as tasks posted to the test thread through
// h.post. The fields they share are read and written under h.m, and h.notify makes a waiting pump
// check its condition again.
class Browser : public ::testing::TestWithParam<BrowserCase> {
protected:
    // Callbacks are cleared before close, so nothing from the library reaches this fixture while
    // it is taken down. Browser events still queued find pc empty and return at once.
    void TearDown() override
    {
        if (channel)
            channel->resetCallbacks();
        if (pc) {
            pc->resetCallbacks();
            pc->close();
        }
        channel.reset();
        pc.reset();
        h.pump([] { return true; }, 0ms);
    }

    // Runs a page command on the test thread; a failure is recorded, not thrown, so the pump goes on.
    void page(const std::string& expression)
    {
        try {
            browser->evaluate(session, expression);
        } catch (const std::exception& e) {
            std::lock_guard lock(h.m);
            errors.push_back(e.what());
        }
    }

    // Keeps the channel for the test and counts its opens; binary messages are kept and text ones
    // dropped, so `received` holds only frames.
    void attach(const std::shared_ptr<DataChannel>& ch)
    {
        channel = ch;
        ch->onOpen([this] {
            std::lock_guard lock(h.m);
            ++opens;
            h.notify();
        });
        ch->onMessage([this](message_variant msg) {
            std::lock_guard lock(h.m);
            if (auto* bin = std::get_if<binary>(&msg))
                received.push_back(std::move(*bin));
            h.notify();
        });
    }

    // The browser's events, in order, as tasks on the test thread.
    void browserEvent(const json& e)
    {
        if (!pc)
            return; // the test is over
        // The count and the held description change under one lock. The candidate goes to the
        // library before the held description, so with candidatesFirst the library gets a remote
        // candidate before the remote description it belongs to.
        if (e.contains("candidate")) {
            std::optional<Description> held;
            {
                std::lock_guard lock(h.m);
                ++browserCandidates;
                std::swap(held, heldFromBrowser);
            }
            // A rejected candidate is recorded rather than thrown, so the event task ends normally
            // and the test reports the error later.
            try {
                pc->addRemoteCandidate(Candidate(e["candidate"].get<std::string>(), e["mid"].get<std::string>()));
            } catch (const std::exception& x) {
                std::lock_guard lock(h.m);
                errors.push_back(x.what());
            }
            if (held)
                applyToTn(*held);
            return;
        }
        // With candidatesFirst, a description that comes before any browser candidate waits in
        // heldFromBrowser until the next candidate event hands it on.
        if (e.contains("description")) {
            const Description d(e["description"].get<std::string>(), e["type"].get<std::string>());
            {
                std::lock_guard lock(h.m);
                if (GetParam().candidatesFirst && browserCandidates == 0) {
                    heldFromBrowser = d;
                    return;
                }
            }
            applyToTn(d);
            return;
        }
        // Any other event is a state the page reports: its connection states in order, its
        // channel's open with the options it has, and the count of frames it has received.
        std::lock_guard lock(h.m);
        if (e.contains("state"))
            browserStates.push_back(e["state"].get<std::string>());
        else if (e.contains("open"))
            browserOpen = e;
        else if (e.contains("frames"))
            browserFrames = e["frames"].get<int>();
    }

    // Errors from the library are recorded, not thrown, as for candidates.
    void applyToTn(const Description& d)
    {
        try {
            pc->setRemoteDescription(d);
        } catch (const std::exception& x) {
            std::lock_guard lock(h.m);
            errors.push_back(x.what());
        }
    }

    Harness h;
    std::unique_ptr<tn::test::Chromium> browser;
    std::string session;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> channel;
    // Guarded by h.m.
    int opens = 0, tnCandidates = 0, browserCandidates = 0, browserFrames = 0;
    // Binary frames from the browser, in order of arrival.
    std::vector<binary> received;
    std::vector<std::string> errors, browserStates;
    std::vector<State> tnStates;
    // Null until the page reports its channel open; afterwards it holds the label and reliability
    // options the page sees.
    json browserOpen;
    // Descriptions waiting for their side's first candidate when candidatesFirst is set; each is
    // handed on once, being swapped out.
    std::optional<Description> heldFromBrowser, heldFromTn;
};

TEST_P(Browser, VoiceChannelOpensAndCarriesFramesBothWays)
{
    const BrowserCase& bc = GetParam();
    const auto launched = std::chrono::steady_clock::now();
    try {
        browser = std::make_unique<tn::test::Chromium>();
        // Payloads that do not parse to a JSON object are ignored, since parse is told not to
        // throw. Each event becomes a task on the test thread, so events are handled one at a time
        // and in the order they came.
        browser->onBinding([this](const std::string&, const std::string& payload) {
            const json e = json::parse(payload, nullptr, false);
            if (e.is_object())
                h.post([this, e] { browserEvent(e); });
        });
        session = browser->openPage();
        browser->evaluate(session, kPageScript);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }

    std::printf("[ figures ] %s: browser up with the page ready after %lld ms\n", bc.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched)
                        .count()));

    Configuration config;
    // Messages are limited to the size of one frame, the largest the test sends.
    config.maxMessageSize = kFrameSize;
    pc = std::make_shared<PeerConnection>(config);
    // With candidatesFirst, the offer or answer waits in heldFromTn until a local candidate
    // exists. The page queues candidates in its pending list until its remote description is set.
    pc->onLocalDescription([this](Description d) {
        h.post([this, d] {
            {
                std::lock_guard lock(h.m);
                if (GetParam().candidatesFirst && tnCandidates == 0) {
                    heldFromTn = d;
                    return;
                }
            }
            page(call("tnRemote", {d.generateSdp(), d.typeString()}));
        });
    });
    pc->onLocalCandidate([this](Candidate c) {
        h.post([this, c] {
            std::optional<Description> held;
            {
                std::lock_guard lock(h.m);
                ++tnCandidates;
                std::swap(held, heldFromTn);
            }
            page(call("tnCandidate", {c.candidate(), c.mid()}));
            if (held)
                h.post([this, d = *held] { page(call("tnRemote", {d.generateSdp(), d.typeString()})); });
        });
    });
    // Recorded on the library's thread under the lock, then the pump is woken to look at it.
    pc->onStateChange([this](State s) {
        std::lock_guard lock(h.m);
        tnStates.push_back(s);
        h.notify();
    });
    // Only the answering side gets a channel this way; attach takes just the first one, and a
    // channel made here with createDataChannel is never replaced.
    pc->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
        // Callbacks are registered from the test thread, never from inside the library's.
        h.post([this, ch] {
            if (!channel)
                attach(ch);
        });
    });

    const auto start = std::chrono::steady_clock::now();
    // Whichever side offers makes the channel, so the options the other side reports are what
    // crossed the link.
    if (bc.tnOffers)
        attach(pc->createDataChannel("voice", voiceInit()));
    else
        page("tnOffer()");

    // The page's state change and its channel's open are separate events: on a
    // busy machine either may be reported first.
    const auto connected = [&] {
        return std::find(tnStates.begin(), tnStates.end(), State::Connected) != tnStates.end()
            && std::find(browserStates.begin(), browserStates.end(), "connected") != browserStates.end();
    };
    const auto progress = [&] {
        std::lock_guard lock(h.m);
        std::string text = "channel open here " + std::to_string(opens) + " times, "
            + (browserOpen.is_null() ? "not " : "") + "in the page; " + (connected() ? "" : "not ")
            + "connected on both sides; page states:";
        for (const std::string& state : browserStates)
            text += " " + state;
        return text + "\n" + (errors.empty() ? "" : errors.front() + "\n");
    };
    // Opening takes three separate signs: the channel open here once, the page's channel open, and
    // both connections connected. If the wait fails, progress() and the browser's output say which
    // is missing.
    ASSERT_TRUE(h.pump([&] { return opens == 1 && !browserOpen.is_null() && connected(); }, 60s))
        << progress() << browser->output();
    std::printf(
        "[ figures ] %s: channel open on both sides after %lld ms\n", bc.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    {
        std::lock_guard lock(h.m);
        EXPECT_TRUE(errors.empty()) << errors.front();
        // The page sees unordered delivery with no retransmissions and no packet lifetime,
        // whichever side set the options.
        EXPECT_EQ(browserOpen["open"], "voice");
        EXPECT_EQ(browserOpen["ordered"], false);
        EXPECT_EQ(browserOpen["maxRetransmits"], 0);
        EXPECT_TRUE(browserOpen["maxPacketLifeTime"].is_null());
        EXPECT_GT(tnCandidates, 0);
        EXPECT_GT(browserCandidates, 0);
        EXPECT_NE(std::find(tnStates.begin(), tnStates.end(), State::Connected), tnStates.end());
        EXPECT_NE(std::find(browserStates.begin(), browserStates.end(), "connected"), browserStates.end());
    }
    EXPECT_EQ(channel->label(), "voice");
    // The same options seen from this side: unordered, with a retransmission limit present and
    // zero.
    const Reliability r = channel->reliability();
    EXPECT_TRUE(r.unordered);
    ASSERT_TRUE(r.maxRetransmits.has_value());
    EXPECT_EQ(*r.maxRetransmits, 0u);

    constexpr uint32_t kCount = 200;
    constexpr uint8_t kTnSide = 1, kBrowserSide = 3;
    // The page sends in the background while the test sends from here.
    page("tnSend(" + std::to_string(kCount) + "," + std::to_string(kBrowserSide) + "), true");
    // Spread out, as voice is: bursts of unreliable messages overflow the buffers of a busy machine.
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(channel->send(frame(i, kTnSide)));
        std::this_thread::sleep_for(2ms);
    }
    // The first frames each way may be long in coming on a busy machine; after
    // them, what is still on its way.
    const auto fewer = [&] { return std::min(received.size(), static_cast<size_t>(browserFrames)); };
    EXPECT_TRUE(h.pump([&] { return fewer() > 0; }, 60s))
        << received.size() << " frames from the browser, " << browserFrames << " to it";
    awaitArrivals(h, fewer, kCount);

    json got;
    try {
        // The page kept each binary frame as base64 text and each text message as 'text'; a text
        // entry fails the size check below.
        got = browser->evaluate(session, "peer.received");
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    std::lock_guard lock(h.m);
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::set<uint32_t> seen;
    // Each frame from the browser must be the one frame() makes for its own index and the
    // browser's side, and must not come twice.
    for (const auto& m : received) {
        ASSERT_EQ(m.size(), kFrameSize);
        uint32_t index;
        std::memcpy(&index, m.data(), sizeof index);
        EXPECT_EQ(m, frame(index, kBrowserSide)) << "frame " << index << " from the browser damaged";
        EXPECT_TRUE(seen.insert(index).second) << "frame " << index << " from the browser twice";
    }
    // Unreliable: on a busy machine many may be lost (the figures below tell
    // how many); what arrives is whole and arrives once.
    EXPECT_GT(seen.size(), 0u) << "frames from the browser";
    seen.clear();
    ASSERT_TRUE(got.is_array());
    // The page's frames are bytes while frame() gives std::byte, hence the comparison through the
    // lambda.
    for (const auto& text : got) {
        const auto bytes = fromBase64(text.get<std::string>());
        ASSERT_EQ(bytes.size(), kFrameSize);
        uint32_t index;
        std::memcpy(&index, bytes.data(), sizeof index);
        const binary expected = frame(index, kTnSide);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(),
                               [](uint8_t a, std::byte b) { return a == static_cast<uint8_t>(b); }))
            << "frame " << index << " to the browser damaged";
        EXPECT_TRUE(seen.insert(index).second) << "frame " << index << " to the browser twice";
    }
    EXPECT_GT(seen.size(), 0u) << "frames to the browser";
    // got.size() counts every entry the page kept, including any that came twice.
    std::printf("[ figures ] %s: %zu of %u frames reached the browser, %zu of %u came from it\n", bc.name, got.size(),
                kCount, received.size(), kCount);
}

// Each role, with descriptions handed on at once and with each description waiting for its side's
// first candidate.
INSTANTIATE_TEST_SUITE_P(Rtc, Browser,
                         ::testing::Values(BrowserCase{"TnOffers", true, false},
                                           BrowserCase{"TnOffersCandidatesFirst", true, true},
                                           BrowserCase{"BrowserOffers", false, false},
                                           BrowserCase{"BrowserOffersCandidatesFirst", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tn::net::test
