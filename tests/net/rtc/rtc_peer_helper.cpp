// The answering peer of the two-process test, signalled over stdin/stdout, one item a line:
//   in:  "desc <type> <hex sdp>", "cand <hex mid> <hex candidate>"
//   out: the same for its own, plus "channel <label> <unordered> <maxRetransmits|-1> <lifetime|-1>",
//        "open", "received <n>" once it has all frames it waits for, and at the end of input
//        "total <distinct frames> <frames seen twice> <frames not sent by the other side>".
// "rtc_peer_helper stamp" answers the same way but sends nothing, and prints
//   "frame <index> <steady clock ns>" for each frame as it arrives (twice if it comes twice), and
//   "forged" for any other message. The steady clock is CLOCK_MONOTONIC, the same in every process,
//   so the caller can set the times against its own.
// "rtc_peer_helper preload-exit" starts preload() and exits at once, while it is still running.

#include "rtc_harness.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <set>
#include <sstream>

using namespace tn::net;
using namespace tn::net::test;

namespace {

std::mutex outMutex;

void say(const std::string& line)
{
    std::lock_guard lock(outMutex);
    std::cout << line << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "preload-exit") {
        preload();
        return 0;
    }
    const bool stamp = mode == "stamp";
    if (!stamp && (mode != "answer" || argc < 3)) {
        std::cerr << "usage: rtc_peer_helper answer <frames> | stamp | preload-exit\n";
        return 2;
    }
    // Never outlive the test: it ends with it, or at the end of its input. A benchmark's runs are
    // longer than a test's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(stamp ? 3600 : 120);
    const uint32_t frames = stamp ? UINT32_MAX : static_cast<uint32_t>(std::stoul(argv[2]));
    auto pc = std::make_shared<PeerConnection>();
    std::shared_ptr<DataChannel> channel;
    std::mutex channelMutex;
    std::atomic<uint32_t> received{0};
    struct {
        std::mutex mutex;
        std::set<uint32_t> seen;
        std::atomic<uint32_t> twice{0}, forged{0};
    } tally;
    std::thread sender;

    pc->onLocalDescription([](Description d) { say("desc " + d.typeString() + " " + toHex(d)); });
    pc->onLocalCandidate([](Candidate c) { say("cand " + toHex(c.mid()) + " " + toHex(c.candidate())); });
    pc->onStateChange([](PeerConnection::State s) { say("state " + std::to_string(static_cast<int>(s))); });
    pc->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
        const Reliability r = ch->reliability();
        say("channel " + ch->label() + " " + std::to_string(r.unordered) + " "
            + std::to_string(r.maxRetransmits ? static_cast<int>(*r.maxRetransmits) : -1) + " "
            + std::to_string(r.maxPacketLifeTime ? static_cast<int>(r.maxPacketLifeTime->count()) : -1));
        std::weak_ptr<DataChannel> weak = ch;
        ch->onOpen([weak, frames, stamp, &sender] {
            say("open");
            if (stamp)
                return;
            // Sent from a thread of its own so that the library's threads stay free to receive.
            sender = std::thread([weak, frames] {
                for (uint32_t i = 0; i < frames; ++i) {
                    if (auto c = weak.lock())
                        c->send(frame(i, 2));
                    pace(i);
                }
            });
        });
        ch->onMessage([&received, &tally, frames, stamp](message_variant m) {
            const auto at = std::chrono::steady_clock::now();
            const auto* bin = std::get_if<binary>(&m);
            uint32_t index = 0;
            if (bin && bin->size() == kFrameSize)
                std::memcpy(&index, bin->data(), sizeof index);
            if (!bin || bin->size() != kFrameSize || index >= frames || *bin != frame(index, 1)) {
                ++tally.forged;
                if (stamp)
                    say("forged");
                return;
            }
            if (stamp)
                say("frame " + std::to_string(index) + " "
                    + std::to_string(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()));
            {
                std::lock_guard lock(tally.mutex);
                if (!tally.seen.insert(index).second) {
                    ++tally.twice;
                    return;
                }
            }
            if (++received == frames)
                say("received " + std::to_string(frames));
        });
        std::lock_guard lock(channelMutex);
        channel = ch;
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string kind, a, b;
        in >> kind >> a >> b;
        try {
            if (kind == "desc")
                pc->setRemoteDescription(Description(fromHex(b), a));
            if (kind == "cand")
                pc->addRemoteCandidate(Candidate(fromHex(b), fromHex(a)));
        } catch (const std::exception& e) {
            say(std::string("error ") + e.what());
        }
    }
    {
        std::lock_guard lock(channelMutex);
        if (channel)
            channel->resetCallbacks();
    }
    if (sender.joinable())
        sender.join();
    say("total " + std::to_string(received) + " " + std::to_string(tally.twice) + " " + std::to_string(tally.forged));
    pc->resetCallbacks();
    pc->close();
    return 0;
}
