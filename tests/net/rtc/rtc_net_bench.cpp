// Prints what voice frames do on a bad path: random loss, breaks of the path, and one-way delay
// with jitter. One sender makes a 968-byte frame every 20 ms and, as the engine does, drops a frame
// while its channel holds more than 4839 bytes not yet on the wire; the frames cross the test
// relay of rtc_wire.h to the receiver. The same patterns run with four pairs of peers:
//   inproc         both peers are ours, in this process
//   process        ours sends, ours receives in another process (rtc_peer_helper stamp)
//   chromium-recv  ours sends, headless Chromium receives
//   chromium-send  headless Chromium sends (the same drop rule, in the page), ours receives
// Not a test: run it inside a private network namespace, e.g.
//   unshare --net sh -c 'ip link set lo up && exec ./rtc_net_bench --peers inproc,process'
// Options: --peers LIST (default all four), --shapes loopback,delay (default both),
// --rounds R of each break (default 3), --loss-seconds N of each loss run (default 20). The old
// positional form [rounds] [loss seconds] still works.

#include "chromium.h"
#include "rtc_harness.h"
#include "rtc_wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using namespace tn::net;
using namespace tn::net::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// The drop rule compares with ">" (strict), so a frame is still sent when exactly this many bytes
// are waiting; the page script applies the same bound with the same comparison.
constexpr size_t kMaxUnsent = 4839;
// Talk is paced by absolute deadlines that step by this interval, so 20 s of talk makes about 1000
// frames whatever the length of each send.
constexpr auto kFrame = 20ms;
// Datagrams toward the receiver are sorted by size: the relay cannot read them. DTLS application
// data (content type 23) of one frame in its own SCTP packet is 968 bytes of message, 16 of DATA
// chunk header, 12 of SCTP header and 13 to 37 of record, perhaps with a small control chunk
// bundled. Ours always sends a frame that way. Chromium, when frames queue up, fills its packets
// to the MTU and splits a frame across two datagrams: those are the larger and the smaller ones
// (what else a sender sends toward the receiver, SACKs and heartbeats, stays under 120 bytes).
constexpr size_t kOneFrameMin = kFrameSize + 16 + 12 + 13, kOneFrameMax = kOneFrameMin + 24 + 64, kPieceMin = 120;
// The side byte is mixed into every payload byte after the index, so a frame the page made can
// never pass for one the bench made, or the other way round.
constexpr uint8_t kBenchSide = 1, kPageSide = 3;

// A frame index as read from the message, paired with the time the receiving side stamped it.
struct Arrival {
    uint32_t index;
    Clock::time_point at;
};

using ShapeFn = std::function<void(std::chrono::milliseconds)>;

// What one run yields, every time on this process's steady clock.
struct Outcome {
    // Includes frames the drop rule held back, so made.size() is the count of all frames, and an
    // index found in an arrival picks its creation time here.
    std::vector<Clock::time_point> made; // when each frame was made, by index
    std::vector<Arrival> arrivals;       // in the order of their times
    size_t held = 0;                     // frames the drop rule kept back
    size_t sent = 0;                     // frames handed to the sender's channel
    size_t crossed = 0;                  // datagrams of one whole frame that the relay passed toward the receiver
    size_t pieces = 0;                   // datagrams that carry a split frame
    size_t handed = 0;                   // messages the receiver's channel handed on, whatever they were
    size_t damaged = 0;                  // of those, not a frame the sender made
};

// The wall clock's time less the steady clock's, now: pages stamp their times in wall-clock ms.
int64_t wallLessSteadyNs()
{
    // Both clocks are read back to back, so the difference carries the small gap between the two
    // reads; it is used once per outcome, for all of that run's page stamps.
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto steady = Clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall - steady).count();
}

Clock::time_point fromWallMs(double wallMs, int64_t offsetNs)
{
    // A worked case: with wall at 1000 s and steady at 10 s, the offset is 990 s, so a page stamp
    // of 1000500 ms maps to 10.5 s on the steady clock.
    return Clock::time_point(std::chrono::nanoseconds(std::llround(wallMs * 1e6) - offsetNs));
}

// Checking the size first keeps the 4-byte copy inside the buffer. `index` is written even when
// the result is false, and a message of the right size but another side or content is rejected by
// the full comparison with frame().
bool isFrame(const binary& b, uint8_t side, uint32_t& index)
{
    if (b.size() != kFrameSize)
        return false;
    std::memcpy(&index, b.data(), sizeof index);
    return b == frame(index, side);
}

// One link through the relay, with its sender and receiver.
class Link {
public:
    // Clearing the filter stops the relay calling the lambda that setFilter builds, which captures
    // this. The derived destructors clear it earlier too, before their own members go.
    virtual ~Link() { wire.setFilter(nullptr); }

    virtual bool open(std::chrono::milliseconds delay, std::chrono::milliseconds jitter) = 0;
    // Talks for `length`, calling `shape(elapsed)` before each frame, then waits for the last
    // frames on their way.
    virtual void talk(std::chrono::milliseconds length, const ShapeFn& shape)
    {
        // `next` stays on a fixed grid from `start`: one late iteration makes the following
        // sleep_until return at once rather than shifting every later frame.
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < length) {
            shape(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
            // Indices run 0, 1, 2, … with no gaps, including held frames, so every index sent is a
            // valid position in made_.
            const auto index = static_cast<uint32_t>(made_.size());
            made_.push_back(Clock::now());
            // A frame counts as held when the channel's queue is over the bound. A send that
            // returns false counts as neither held nor sent, though it was still made.
            if (ours_->bufferedAmount() > kMaxUnsent)
                ++held_;
            else if (ours_->send(frame(index, kBenchSide)))
                ++sent_;
            next += kFrame;
            std::this_thread::sleep_until(next);
        }
        // The grace period lets frames already queued or delayed by the relay arrive before
        // outcome() is read.
        std::this_thread::sleep_for(500ms);
    }
    virtual Outcome outcome() = 0;

    // The filter, with a count of the frame datagrams it lets through toward the receiver.
    void setFilter(Wire::Filter filter)
    {
        // receiver() is called here, on a finished object, so a subclass override such as
        // ChromiumLink's takes effect. Its value is fixed for the life of this filter.
        wire.setFilter([this, filter = std::move(filter), receiving = receiver()](Toward toward, Datagram d) {
            // Datagrams are counted after the caller's filter has run, so the counts cover only
            // what the relay actually passes on; with no filter, everything passes unchanged.
            auto out = filter ? filter(toward, std::move(d)) : std::vector<Datagram>{std::move(d)};
            if (toward == receiving)
                for (const auto& x : out) {
                    // Only DTLS application data is classified; handshake and other records are
                    // skipped by their first byte.
                    if (x.empty() || x[0] != 23)
                        continue;
                    // With the 968-byte frame, whole-frame datagrams are 1009 to 1097 bytes. Any
                    // other datagram over 120 bytes counts as a piece of a split frame.
                    if (x.size() >= kOneFrameMin && x.size() <= kOneFrameMax)
                        ++crossed_;
                    else if (x.size() > kPieceMin)
                        ++pieces_;
                }
            return out;
        });
    }

protected:
    // The bench's peer always offers; the receiver is the answerer unless the bench receives.
    virtual Toward receiver() const { return Toward::Answerer; }

    // Fills what the bench's own sending knows.
    Outcome sending()
    {
        // Only the sending side's fields are filled here; arrivals, handed and damaged are left at
        // zero for each subclass to set from its own receiver.
        Outcome o;
        o.made = made_;
        o.held = held_;
        o.sent = sent_;
        o.crossed = crossed_;
        o.pieces = pieces_;
        return o;
    }

    Wire wire;
    std::shared_ptr<DataChannel> ours_; // the bench's channel
    std::vector<Clock::time_point> made_;
    size_t held_ = 0, sent_ = 0;
    // These are atomic, unlike held_ and sent_, because the relay's filter updates them while
    // talk() and outcome() run elsewhere.
    std::atomic<size_t> crossed_{0}, pieces_{0};
};

// Both peers ours, in this process.
class InprocLink : public Link {
public:
    bool open(std::chrono::milliseconds delay, std::chrono::milliseconds jitter) override
    {
        // The delay is set before wiring, so the handshake also crosses the shaped path and
        // opening takes longer on the delay shape.
        wire.setDelay(delay, jitter);
        LinkOptions opt;
        // Every candidate is rewritten by the relay, which keeps the two peers from reaching each
        // other except through it.
        opt.candidate = [this](bool fromOfferer, const Candidate& c) { return wire.rewrite(fromOfferer, c); };
        test::wire(h_, a_, b_, opt);
        // Each side must report exactly one open; more than one, or none within 30 s, fails the
        // run.
        if (!h_.pump([&] { return a_.opens == 1 && b_.opens == 1; }, 30s))
            return false;
        ours_ = a_.channel;
        // Under h_.m, all queued messages are drained with one time taken before the lock, so
        // messages delivered together share an arrival stamp.
        b_.onFrame = [this] {
            const auto now = Clock::now();
            std::lock_guard lock(h_.m);
            for (const auto& f : b_.received) {
                uint32_t index;
                ++handed_;
                if (isFrame(f, kBenchSide, index))
                    arrivals_.push_back({index, now});
                else
                    ++damaged_;
            }
            b_.received.clear();
        };
        return true;
    }

    Outcome outcome() override
    {
        Outcome o = sending();
        std::lock_guard lock(h_.m);
        o.arrivals = arrivals_;
        // Text messages are never frames, so each one counts as both handed on and damaged.
        o.handed = handed_ + b_.texts;
        o.damaged = damaged_ + b_.texts;
        return o;
    }

    ~InprocLink() override
    {
        // The filter goes before the sides are released, so the relay stops counting into this
        // object first. The zero-length pump then runs work that is already posted, once.
        wire.setFilter(nullptr);
        release(a_);
        release(b_);
        h_.pump([] { return true; }, 0ms);
    }

private:
    Harness h_;
    Side a_, b_;
    std::vector<Arrival> arrivals_; // guarded by h_.m
    size_t handed_ = 0, damaged_ = 0;
};

// Ours sends; ours receives in a process of its own, which stamps each frame's arrival on the
// steady clock that all processes share.
class ProcessLink : public Link {
public:
    bool open(std::chrono::milliseconds delay, std::chrono::milliseconds jitter) override
    {
        wire.setDelay(delay, jitter);
        // The read end becomes the child's standard input and carries signalling lines; O_CLOEXEC
        // keeps both ends out of any other exec'd process.
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        tn::test::ChildProcess::Options o;
        o.argv = {TN_RTC_PEER_HELPER, "stamp"};
        o.fds = {{in[0], 0}};
        o.onLine = [this](const std::string& line) { childSaid(line); };
        toChild_ = in[1];
        child_ = std::make_unique<tn::test::ChildProcess>(std::move(o));

        pc_ = std::make_shared<PeerConnection>();
        // The callbacks only post to the harness loop, which writes to the child from there.
        // Descriptions and candidates go hex-encoded, so each stays one space-separated token on
        // its line.
        pc_->onLocalDescription(
            [this](Description d) { h_.post([this, d] { say("desc " + d.typeString() + " " + toHex(d)); }); });
        pc_->onLocalCandidate([this](Candidate c) {
            h_.post([this, c] {
                // Ours is the offerer, so its candidates are rewritten with fromOfferer true; the
                // child's come back in childSaid with false.
                if (const auto r = wire.rewrite(true, c))
                    say("cand " + toHex(r->mid()) + " " + toHex(r->candidate()));
            });
        });
        ours_ = pc_->createDataChannel("voice", voiceInit());
        ours_->onOpen([this] {
            std::lock_guard lock(h_.m);
            ++opens_;
            h_.notify();
        });
        // Opening needs both our channel's open event and the child's "open" line, within 30 s.
        return h_.pump([&] { return opens_ == 1 && childOpen_; }, 30s);
    }

    Outcome outcome() override
    {
        Outcome o = sending();
        std::lock_guard lock(h_.m);
        o.arrivals = arrivals_;
        // The child reports only frames and forged messages, so handed on is their sum.
        o.handed = arrivals_.size() + childDamaged_;
        o.damaged = childDamaged_;
        return o;
    }

    ~ProcessLink() override
    {
        // Callbacks are cleared before close, so no callback of this link runs on a closing
        // connection.
        if (ours_)
            ours_->resetCallbacks();
        if (pc_) {
            pc_->resetCallbacks();
            pc_->close();
        }
        {
            // pc_ is dropped while h_.m is held, so code that runs under that lock never sees it
            // half released.
            std::lock_guard lock(h_.m);
            pc_.reset();
        }
        ours_.reset();
        // Closing the write end gives the child the end of its input before child_ is destroyed.
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
        child_.reset();
        h_.pump([] { return true; }, 0ms);
    }

private:
    void say(const std::string& line)
    {
        const std::string text = line + "\n";
        // Writes are repeated until the whole line is out, since a pipe write may be partial.
        // EINTR retries; any other failure, or a zero write, drops the rest of the line without
        // notice.
        for (size_t done = 0; toChild_ >= 0 && done < text.size();) {
            const ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // On the child's reader thread.
    void childSaid(const std::string& line)
    {
        // Lines are "kind a b": for frame, a is the index and b nanoseconds on the shared steady
        // clock; for desc, a is the type and b the hex SDP; for cand, a is the hex mid and b the
        // hex candidate.
        std::istringstream in(line);
        std::string kind, a, b;
        in >> kind >> a >> b;
        if (kind == "frame") {
            // The child's stamp is used as it is, without any offset, because both processes read
            // the same steady clock.
            const auto at = Clock::time_point(std::chrono::nanoseconds(std::stoll(b)));
            std::lock_guard lock(h_.m);
            arrivals_.push_back({static_cast<uint32_t>(std::stoul(a)), at});
        } else if (kind == "desc") {
            // Description and candidate work is posted to the harness loop instead of being done
            // on the reader thread; a link whose pc_ is already gone ignores it.
            h_.post([this, a, b] {
                if (pc_)
                    pc_->setRemoteDescription(Description(fromHex(b), a));
            });
        } else if (kind == "cand") {
            h_.post([this, a, b] {
                if (!pc_)
                    return;
                // Candidate takes the candidate first and the mid second, the reverse of the order
                // on the line.
                if (const auto r = wire.rewrite(false, Candidate(fromHex(b), fromHex(a))))
                    pc_->addRemoteCandidate(*r);
            });
        } else if (kind == "open") {
            std::lock_guard lock(h_.m);
            childOpen_ = true;
            h_.notify();
        } else if (kind == "forged") {
            std::lock_guard lock(h_.m);
            ++childDamaged_;
        } else if (kind == "error") {
            std::fprintf(stderr, "rtc_peer_helper: %s\n", line.c_str());
        }
    }

    Harness h_;
    std::shared_ptr<PeerConnection> pc_;
    std::unique_ptr<tn::test::ChildProcess> child_;
    int toChild_ = -1;
    // Guarded by h_.m.
    int opens_ = 0;
    bool childOpen_ = false;
    std::vector<Arrival> arrivals_;
    size_t childDamaged_ = 0;
};

// The browser's side: one page for the whole bench, a fresh RTCPeerConnection for each run (each
// with its number, so that a late event of an earlier run is known for what it is).
constexpr const char* kPageScript = R"js(
(async () => {
  // With the microphone allowed, loopback addresses become candidates; kept for the page's life.
  window.tnMic = await navigator.mediaDevices.getUserMedia({ audio: true });
  const emit = (o) => tnEvent(JSON.stringify(o));
  const stamp = () => performance.timeOrigin + performance.now();
  window.tnStart = (run) => {
    if (window.peer) window.peer.pc.close();
    const pc = new RTCPeerConnection();
    const peer = { run, pc, pending: [], remoteSet: false, arrivals: [], received: 0, talked: null };
    window.peer = peer;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        emit({ run, candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      peer.ch = ch;
      ch.binaryType = 'arraybuffer';
      ch.onmessage = (m) => {
        const at = stamp();
        ++peer.received;
        if (m.data instanceof ArrayBuffer && m.data.byteLength === 968)
          peer.arrivals.push([new DataView(m.data).getUint32(0, true), at]);
      };
      if (ch.readyState === 'open') emit({ run, open: true });
      else ch.onopen = () => emit({ run, open: true });
    };
    return true;
  };
  window.tnStop = () => { if (window.peer) window.peer.pc.close(); return true; };
  window.tnRemote = async (sdp, type) => {
    const peer = window.peer;
    await peer.pc.setRemoteDescription({ sdp, type });
    peer.remoteSet = true;
    for (const c of peer.pending.splice(0)) await peer.pc.addIceCandidate(c);
    if (type === 'offer') {
      await peer.pc.setLocalDescription();
      emit({ run: peer.run, description: peer.pc.localDescription.sdp, type: peer.pc.localDescription.type });
    }
  };
  window.tnCandidate = async (candidate, mid) => {
    const peer = window.peer;
    const c = { candidate: candidate.replace(/^a=/, ''), sdpMid: mid };
    if (peer.remoteSet) await peer.pc.addIceCandidate(c); else peer.pending.push(c);
  };
  // As the engine talks: a frame every 20 ms (the test's frame(): the index little-endian, then
  // (i * 7 + side) & 255), none while more than 4839 bytes wait to be sent.
  window.tnTalk = (length, side) => {
    const peer = window.peer;
    const made = [];
    let held = 0, sent = 0, failed = 0;
    const start = performance.now();
    let next = start;
    const tick = () => {
      if (performance.now() - start >= length) {
        peer.talked = { made, held, sent, failed };
        return;
      }
      const index = made.length;
      made.push(stamp());
      if (peer.ch.bufferedAmount > 4839) {
        ++held;
      } else {
        const bytes = new Uint8Array(968);
        new DataView(bytes.buffer).setUint32(0, index, true);
        for (let i = 4; i < bytes.length; ++i) bytes[i] = (i * 7 + side) & 255;
        try { peer.ch.send(bytes); ++sent; } catch (e) { ++failed; }
      }
      next += 20;
      setTimeout(tick, Math.max(0, next - performance.now()));
    };
    tick();
    return true;
  };
  return true;
})()
)js";

// Each argument is dumped as JSON, so strings arrive quoted and escaped; for example, tnStart with
// 5 gives "tnStart(5)", and tnCandidate with "x" and "0" gives tnCandidate("x","0").
std::string pageCall(const std::string& function, std::initializer_list<json> args)
{
    std::string text = function + "(";
    for (const auto& a : args)
        text += (text.back() == '(' ? "" : ",") + a.dump();
    return text + ")";
}

class ChromiumLink;

// The browser, started once; its events go to the run now open.
struct Browser {
    std::unique_ptr<tn::test::Chromium> chromium;
    std::string session;
    std::mutex m;
    // Only the link named here receives page events. It is set by ChromiumLink::open and cleared
    // in its destructor, always under m.
    ChromiumLink* current = nullptr; // guarded by m
    // Incremented for each ChromiumLink opened, so every run gets a fresh number that is never 0.
    int run = 0;                     // guarded by m
};

// Set only after startBrowser succeeds; makeLink dereferences it for both Chromium kinds, which
// main keeps in the list only in that case.
Browser* theBrowser = nullptr;

// Ours offers; Chromium receives, or Chromium sends and ours receives.
class ChromiumLink : public Link {
public:
    ChromiumLink(Browser& b, bool pageSends) : b_(b), pageSends_(pageSends) { }

    bool open(std::chrono::milliseconds delay, std::chrono::milliseconds jitter) override
    {
        wire.setDelay(delay, jitter);
        {
            std::lock_guard lock(b_.m);
            // The run number and the current link are set before the page starts its new
            // connection, so the page's first event for this run already finds this link.
            run_ = ++b_.run;
            b_.current = this;
        }
        // The page closes any earlier connection and opens a new one tagged with run_. Ours then
        // offers, the page answers through tnRemote, and its candidates come back as events.
        page(pageCall("tnStart", {run_}));
        pc_ = std::make_shared<PeerConnection>();
        pc_->onLocalDescription([this](Description d) {
            h_.post([this, d] { page(pageCall("tnRemote", {d.generateSdp(), d.typeString()})); });
        });
        pc_->onLocalCandidate([this](Candidate c) {
            h_.post([this, c] {
                if (const auto r = wire.rewrite(true, c))
                    page(pageCall("tnCandidate", {r->candidate(), r->mid()}));
            });
        });
        ours_ = pc_->createDataChannel("voice", voiceInit());
        ours_->onOpen([this] {
            std::lock_guard lock(h_.m);
            ++opens_;
            h_.notify();
        });
        // When the page sends, this is where frames arrive. Anything that is not a binary frame of
        // the page's side counts as damaged.
        ours_->onMessage([this](message_variant msg) {
            const auto now = Clock::now();
            std::lock_guard lock(h_.m);
            ++handed_;
            uint32_t index;
            if (auto* bin = std::get_if<binary>(&msg); bin && isFrame(*bin, kPageSide, index))
                arrivals_.push_back({index, now});
            else
                ++damaged_;
        });
        // 60 s are allowed, twice the other links' limit, and the page must also report its
        // channel open. On failure, errors gathered from the page or from events are printed.
        if (h_.pump([&] { return opens_ == 1 && pageOpen_; }, 60s))
            return true;
        std::lock_guard lock(h_.m);
        for (const auto& e : errors_)
            std::fprintf(stderr, "chromium: %s\n", e.c_str());
        return false;
    }

    // Runs on the browser's reader thread, with b_.m held.
    void event(const json& e)
    {
        // The event is copied into a task for the harness loop, so the reader thread, which holds
        // b_.m, does no connection work. JSON access that throws, such as a missing field, is
        // caught and recorded in errors_.
        h_.post([this, e] {
            if (!pc_)
                return;
            try {
                if (e.contains("candidate")) {
                    if (const auto r = wire.rewrite(
                            false, Candidate(e["candidate"].get<std::string>(), e["mid"].get<std::string>())))
                        pc_->addRemoteCandidate(*r);
                } else if (e.contains("description")) {
                    pc_->setRemoteDescription(
                        Description(e["description"].get<std::string>(), e["type"].get<std::string>()));
                } else if (e.contains("open")) {
                    std::lock_guard lock(h_.m);
                    pageOpen_ = true;
                }
            } catch (const std::exception& x) {
                std::lock_guard lock(h_.m);
                errors_.push_back(x.what());
            }
        });
    }

    void talk(std::chrono::milliseconds length, const ShapeFn& shape) override
    {
        if (!pageSends_) {
            Link::talk(length, shape);
            return;
        }
        // The page keeps its own time; this side only shapes the path meanwhile.
        page(pageCall("tnTalk", {length.count(), kPageSide}));
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < length) {
            shape(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
            next += kFrame;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(500ms);
    }

    Outcome outcome() override
    {
        Outcome o = sending();
        // A single offset converts all of the page's wall-clock stamps for this run onto the
        // steady clock.
        const int64_t offset = wallLessSteadyNs();
        if (pageSends_) {
            json talked;
            // The page sets talked only after its last tick, so this polls up to 50 times, 100 ms
            // apart. If talked never appears, made stays empty and lossRun reports no frames made.
            for (int tries = 0; tries < 50 && talked.is_null(); ++tries) {
                talked = evaluate("window.peer.talked");
                if (talked.is_null())
                    std::this_thread::sleep_for(100ms);
            }
            if (talked.is_object()) {
                for (const auto& t : talked["made"])
                    o.made.push_back(fromWallMs(t.get<double>(), offset));
                o.held = talked["held"].get<size_t>();
                o.sent = talked["sent"].get<size_t>();
            }
            std::lock_guard lock(h_.m);
            o.arrivals = arrivals_;
            o.handed = handed_;
            o.damaged = damaged_;
        } else {
            const json got = evaluate("({ arrivals: window.peer.arrivals, received: window.peer.received })");
            if (got.is_object()) {
                for (const auto& a : got["arrivals"])
                    o.arrivals.push_back({a[0].get<uint32_t>(), fromWallMs(a[1].get<double>(), offset)});
                o.handed = got["received"].get<size_t>();
                // The page counts as an arrival every 968-byte binary message without checking its
                // content, so damaged here covers only messages of another size or type.
                o.damaged = o.handed - o.arrivals.size();
            }
        }
        return o;
    }

    ~ChromiumLink() override
    {
        {
            std::lock_guard lock(b_.m);
            // Clearing current first stops further page events from reaching a link that is being
            // destroyed.
            b_.current = nullptr;
        }
        wire.setFilter(nullptr);
        if (ours_)
            ours_->resetCallbacks();
        if (pc_) {
            pc_->resetCallbacks();
            pc_->close();
        }
        pc_.reset();
        ours_.reset();
        // tnStop closes the page's connection for this run. The page itself and its microphone
        // stream stay open for the next link.
        page("tnStop()");
        h_.pump([] { return true; }, 0ms);
    }

    int run() const { return run_; }

protected:
    // When the page sends, the bench's peer, which is always the offerer, is the receiver.
    Toward receiver() const override { return pageSends_ ? Toward::Offerer : Toward::Answerer; }

private:
    json evaluate(const std::string& expression)
    {
        try {
            // A failed evaluation is recorded, and an empty (null) json is returned, which callers
            // check for with is_null or is_object.
            return b_.chromium->evaluate(b_.session, expression);
        } catch (const std::exception& e) {
            std::lock_guard lock(h_.m);
            errors_.push_back(e.what());
            return {};
        }
    }
    void page(const std::string& expression) { evaluate(expression); }

    Browser& b_;
    const bool pageSends_;
    int run_ = 0;
    Harness h_;
    std::shared_ptr<PeerConnection> pc_;
    // Guarded by h_.m.
    int opens_ = 0;
    bool pageOpen_ = false;
    std::vector<Arrival> arrivals_;
    size_t handed_ = 0, damaged_ = 0;
    std::vector<std::string> errors_;
};

void startBrowser(Browser& b)
{
    b.chromium = std::make_unique<tn::test::Chromium>();
    b.chromium->onBinding([&b](const std::string&, const std::string& payload) {
        // Parsing does not throw; a payload that is not valid JSON, or not an object, is ignored.
        const json e = json::parse(payload, nullptr, false);
        if (!e.is_object())
            return;
        std::lock_guard lock(b.m);
        // An event with no run field compares as 0. Run numbers start at 1, so such an event and
        // any late event of an earlier run are dropped.
        if (b.current && e.value("run", 0) == b.current->run())
            b.current->event(e);
    });
    b.session = b.chromium->openPage();
    // The script ends in an async function that waits for microphone access, since only then does
    // the page offer loopback candidates.
    b.chromium->evaluate(b.session, kPageScript);
}

enum class Peer { Inproc, Process, ChromiumRecv, ChromiumSend };

struct PeerKind {
    Peer peer;
    const char* name;
};
constexpr PeerKind kPeers[] = {{Peer::Inproc, "inproc"},
                               {Peer::Process, "process"},
                               {Peer::ChromiumRecv, "chromium-recv"},
                               {Peer::ChromiumSend, "chromium-send"}};

std::unique_ptr<Link> makeLink(Peer peer)
{
    switch (peer) {
    case Peer::Inproc:
        return std::make_unique<InprocLink>();
    case Peer::Process:
        return std::make_unique<ProcessLink>();
    case Peer::ChromiumRecv:
        return std::make_unique<ChromiumLink>(*theBrowser, false);
    case Peer::ChromiumSend:
        return std::make_unique<ChromiumLink>(*theBrowser, true);
    }
    // Reached only by a value outside the enumeration.
    return nullptr;
}

struct Shape {
    const char* name;
    std::chrono::milliseconds delay, jitter;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string counts(const Outcome& o)
{
    // For example, "sent 990, over the relay 985, handed on 970"; the split-frame and damaged
    // parts are added only when those counts are non-zero.
    std::string text = "sent " + std::to_string(o.sent) + ", over the relay " + std::to_string(o.crossed);
    if (o.pieces)
        text += " whole + " + std::to_string(o.pieces) + " with split frames";
    text += ", handed on " + std::to_string(o.handed);
    if (o.damaged)
        text += ", " + std::to_string(o.damaged) + " damaged";
    return text;
}

void lossRun(const PeerKind& peer, const Shape& shape, int percent, std::chrono::seconds length)
{
    const auto link = makeLink(peer.peer);
    if (!link->open(shape.delay, shape.jitter)) {
        std::printf("%-9s %-13s loss %2d%%: the link did not open\n", shape.name, peer.name, percent);
        return;
    }
    // The seed depends only on percent, so every peer and shape at a given loss rate draws the
    // same sequence of keep-or-drop choices.
    auto rng = std::make_shared<std::mt19937>(percent * 7919u);
    // The direction is ignored, so loss hits both ways: frames, and also acknowledgements and
    // control traffic. A draw of 0..99 below percent drops the datagram; at 10%, the draws 0 to 9
    // drop it.
    link->setFilter([rng, percent](Toward, Datagram d) {
        if (std::uniform_int_distribution<int>(0, 99)(*rng) < percent)
            return std::vector<Datagram>{};
        return std::vector<Datagram>{std::move(d)};
    });
    link->talk(length, [](auto) {});
    auto o = link->outcome();
    if (o.made.empty()) {
        std::printf("%-9s %-13s loss %2d%%: no frames made\n", shape.name, peer.name, percent);
        return;
    }
    // Arrivals are sorted by time because the Chromium receiver and the child process report them
    // in their own order.
    std::sort(o.arrivals.begin(), o.arrivals.end(), [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
    std::vector<bool> got(o.made.size());
    size_t distinct = 0;
    // Only the first arrival of each index counts; duplicates and indices beyond the frames made
    // are ignored.
    for (const auto& s : o.arrivals)
        if (s.index < got.size() && !got[s.index]) {
            got[s.index] = true;
            ++distinct;
        }
    // The longest time without a new frame, from the first frame made to the last.
    Clock::duration longest{};
    // Gaps are measured from the first frame made, between each pair of arrivals, and from the
    // last arrival to the last frame made. With frames made from 0 to 980 ms and arrivals at 30,
    // 50 and 400 ms, the longest is 580 ms.
    auto last = o.made.front();
    for (const auto& s : o.arrivals) {
        longest = std::max(longest, s.at - last);
        last = std::max(last, s.at);
    }
    longest = std::max(longest, o.made.back() - last);
    std::printf("%-9s %-13s loss %2d%%: %5.1f%% of %zu frames arrive, longest silence %5.0f ms, held %zu; %s\n",
                shape.name, peer.name, percent,
                100.0 * static_cast<double>(distinct) / static_cast<double>(o.made.size()), o.made.size(), ms(longest),
                o.held, counts(o).c_str());
}

void breakRun(const PeerKind& peer, const Shape& shape, std::chrono::seconds length, int rounds)
{
    double worst = 0;
    size_t worstStale = 0;
    std::string each;
    Outcome sum;
    // Each round builds and opens a fresh link. A round that does not open adds "(no link)" and
    // leaves worst and the sums unchanged.
    for (int round = 0; round < rounds; ++round) {
        const auto link = makeLink(peer.peer);
        if (!link->open(shape.delay, shape.jitter)) {
            each += " (no link)";
            continue;
        }
        // The flag is shared with the filter through a shared_ptr, so the filter can hold it for
        // as long as the relay keeps the filter.
        auto broken = std::make_shared<std::atomic<bool>>(false);
        link->setFilter([broken](Toward, Datagram d) {
            return *broken ? std::vector<Datagram>{} : std::vector<Datagram>{std::move(d)};
        });
        Clock::time_point from{}, to{};
        const auto before = 2s;
        // The break starts at the first shape call at or after 2 s and ends at the first call at
        // or after 2 s plus its length. The further 3 s give the path time to come back.
        link->talk(before + length + 3s, [&](std::chrono::milliseconds t) {
            // Checking `from` keeps the break from starting a second time after it has ended.
            if (!*broken && t >= before && from == Clock::time_point{}) {
                from = Clock::now();
                *broken = true;
            } else if (*broken && t >= before + length) {
                to = Clock::now();
                *broken = false;
            }
        });
        const auto o = link->outcome();
        sum.held += o.held;
        sum.sent += o.sent;
        sum.crossed += o.crossed;
        sum.pieces += o.pieces;
        sum.handed += o.handed;
        sum.damaged += o.damaged;
        // Fresh: made after the path returned. Stale: made during the break, arriving after it.
        std::optional<Clock::time_point> firstFresh;
        size_t stale = 0;
        for (const auto& s : o.arrivals) {
            if (s.index >= o.made.size())
                continue;
            const auto made = o.made[s.index];
            // For example, with the path back at 7.0 s and the first fresh frame arriving at 7.35
            // s, back is 350 ms.
            if (made >= to && (!firstFresh || s.at < *firstFresh))
                firstFresh = s.at;
            if (made >= from && made < to && s.at >= to)
                ++stale;
        }
        if (!firstFresh) {
            each += " never";
            // 1e9 serves as a marker for "never", and the final line prints it as that word.
            worst = 1e9;
            continue;
        }
        const double back = ms(*firstFresh - to);
        worst = std::max(worst, back);
        worstStale = std::max(worstStale, stale);
        char text[64];
        std::snprintf(text, sizeof text, " %.0f ms (%zu stale)", back, stale);
        each += text;
    }
    char worstText[32];
    if (worst >= 1e9)
        std::snprintf(worstText, sizeof worstText, "never");
    else
        std::snprintf(worstText, sizeof worstText, "%.0f ms", worst);
    std::printf(
        "%-9s %-13s break %2llds: fresh voice back after:%s; worst %s, at most %zu stale; all rounds: held %zu, %s\n",
        shape.name, peer.name, static_cast<long long>(length.count()), each.c_str(), worstText, worstStale, sum.held,
        counts(sum).c_str());
}

std::string loadAverage()
{
    // The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages; if the file
    // cannot be read, they stay empty.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1, 5, 15 min; " + std::to_string(std::thread::hardware_concurrency())
        + " CPUs)";
}

std::vector<std::string> split(const std::string& list)
{
    std::vector<std::string> out;
    std::istringstream in(list);
    // Empty items are skipped, so "inproc,,process" gives two names.
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: rtc_net_bench [--peers inproc,process,chromium-recv,chromium-send]"
                 " [--shapes loopback,delay] [--rounds R] [--loss-seconds N] [R [N]]\n");
    // The return value becomes the exit status when main returns it.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each result line appear as soon as its run ends, even when output goes
    // to a file or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = 3, lossSeconds = 20;
    std::vector<std::string> peerNames = {"inproc", "process", "chromium-recv", "chromium-send"};
    std::vector<std::string> shapeNames = {"loopback", "delay"};
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last with no value falls through to usage, because it starts with '-'.
        const bool hasValue = i + 1 < argc;
        if (arg == "--peers" && hasValue)
            peerNames = split(argv[++i]);
        else if (arg == "--shapes" && hasValue)
            shapeNames = split(argv[++i]);
        else if (arg == "--rounds" && hasValue)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--loss-seconds" && hasValue)
            lossSeconds = std::max(1, std::atoi(argv[++i]));
        else if (!arg.empty() && arg[0] != '-')
            positional.push_back(arg);
        else
            return usage();
    }
    // Positional values are applied after the options, so they win when both are given.
    if (positional.size() > 0)
        rounds = std::max(1, std::atoi(positional[0].c_str()));
    if (positional.size() > 1)
        lossSeconds = std::max(1, std::atoi(positional[1].c_str()));

    std::vector<PeerKind> peers;
    for (const auto& name : peerNames) {
        const auto it
            = std::find_if(std::begin(kPeers), std::end(kPeers), [&](const PeerKind& p) { return name == p.name; });
        if (it == std::end(kPeers))
            return usage();
        peers.push_back(*it);
    }
    std::vector<Shape> shapes;
    for (const auto& name : shapeNames) {
        if (name == "loopback")
            shapes.push_back({"loopback", 0ms, 0ms});
        else if (name == "delay")
            shapes.push_back({"50+-10ms", 50ms, 10ms});
        else
            return usage();
    }

    std::string list;
    for (const auto& p : peers)
        list += (list.empty() ? "" : ",") + std::string(p.name);
    std::printf("rtc_net_bench: peers %s; loss runs of %d s; %d rounds of each break\n", list.c_str(), lossSeconds,
                rounds);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    // preload runs before the browser starts and before any link is made.
    preload();

    Browser browser;
    // The browser is started only when a Chromium peer is asked for. If it fails to start, both
    // Chromium kinds are removed and the other rows still run.
    if (std::any_of(peers.begin(), peers.end(),
                    [](const PeerKind& p) { return p.peer == Peer::ChromiumRecv || p.peer == Peer::ChromiumSend; })) {
        const auto launched = Clock::now();
        try {
            startBrowser(browser);
            theBrowser = &browser;
            std::printf("chromium: page ready after %.0f ms\n", ms(Clock::now() - launched));
        } catch (const std::exception& e) {
            std::printf("chromium did not start; its rows are left out: %s\n", e.what());
            peers.erase(std::remove_if(peers.begin(), peers.end(),
                                       [](const PeerKind& p) {
                                           return p.peer == Peer::ChromiumRecv || p.peer == Peer::ChromiumSend;
                                       }),
                        peers.end());
        }
    }

    // For each shape: loss runs at 2, 10 and 30 percent come first, then breaks of 1, 5 and 20 s,
    // and every peer runs each case in turn.
    for (const Shape& shape : shapes) {
        for (int percent : {2, 10, 30})
            for (const auto& peer : peers)
                lossRun(peer, shape, percent, std::chrono::seconds(lossSeconds));
        for (auto length : {1s, 5s, 20s})
            for (const auto& peer : peers)
                breakRun(peer, shape, length, rounds);
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    // The global pointer is cleared before `browser`, which it points to, goes out of scope.
    theBrowser = nullptr;
    return 0;
}
