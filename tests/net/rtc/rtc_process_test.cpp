// A link between this process (offerer) and a separate answering process on loopback.

#include "rtc_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the helper inherits this process's environment.
extern char** environ;

namespace tn::net::test {
namespace {

// Runs the helper with its stdin and stdout on pipes and owns its pid and both stdio streams; the
// destructor closes input, kills and reaps.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        // in carries parent to child (the child reads in[0] as fd 0), and out carries child to
        // parent (the child writes out[1] as fd 1).
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // File actions run in order, so the dup2s happen first and then the child drops all four
        // originals. An inherited in[1] would keep the child's own stdin from ever reaching end of
        // file.
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does no PATH search, so argv[0] must be a usable path.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so fgets on out[0] reports end of file once the child
        // exits.
        close(in[0]);
        close(out[1]);
        if (rc != 0)
            throw std::runtime_error("spawn failed");
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }

    // Closing input first lets a live child see end of file; the SIGKILL and waitpid then make
    // sure it is gone and reaped. pid_ is -1 after wait(), which skips both.
    ~Child()
    {
        closeInput();
        if (fromChild_)
            fclose(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Does nothing after closeInput(). The flush makes each line reach the child at once, since
    // the helper acts line by line.
    void send(const std::string& line)
    {
        if (!toChild_)
            return;
        std::fputs((line + "\n").c_str(), toChild_);
        std::fflush(toChild_);
    }

    // Returns false on end of file or a read error; trailing CR and LF are stripped.
    bool readLine(std::string& line)
    {
        char buf[65536];
        if (!std::fgets(buf, sizeof buf, fromChild_))
            return false;
        line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return true;
    }

    // Kills without reaping; wait() or the destructor reaps.
    void kill()
    {
        closeInput();
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
    }

    void closeInput()
    {
        if (toChild_)
            fclose(toChild_);
        toChild_ = nullptr;
    }

    // Gives the exit code, or -1 when a signal ended the child, and marks it reaped so the
    // destructor sends nothing further.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

// Joins the thread that reads the child's lines; on an early exit it kills the child first so
// that the read ends.
class ReaderThread {
public:
    ReaderThread(Child& child, std::function<void()> body) : child_(child), thread_(std::move(body)) { }
    // A thread still joinable here means the test left early, for example through an ASSERT.
    // Killing the child ends its stdout, so readLine returns false and join cannot block forever.
    ~ReaderThread()
    {
        if (thread_.joinable()) {
            child_.kill();
            thread_.join();
        }
    }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    void join() { thread_.join(); }

private:
    Child& child_;
    std::thread thread_;
};

TEST(RtcProcess, VoiceFramesFlowBetweenTwoProcesses)
{
    constexpr uint32_t kFrames = 200;
    Harness h;
    Child child({TN_RTC_PEER_HELPER, "answer", std::to_string(kFrames)});
    std::vector<std::string> childLines; // guarded by h.m
    int opens = 0;
    std::set<uint32_t> seen;
    int twice = 0, forged = 0;

    auto pc = std::make_shared<PeerConnection>();
    // Library callbacks hand the write to h.post instead of writing from the callback. Hex keeps
    // the SDP's own line ends off the one-item-a-line protocol.
    pc->onLocalDescription(
        [&](Description d) { h.post([&child, d] { child.send("desc " + d.typeString() + " " + toHex(d)); }); });
    pc->onLocalCandidate([&](Candidate c) {
        h.post([&child, c] { child.send("cand " + toHex(c.mid()) + " " + toHex(c.candidate())); });
    });
    // Remote items are applied through h.post, and every line, including desc and cand, is kept
    // for the checks below; notify wakes the pump.
    ReaderThread reader(child, [&] {
        std::string line;
        while (child.readLine(line)) {
            std::istringstream in(line);
            std::string kind, a, b;
            in >> kind >> a >> b;
            if (kind == "desc")
                h.post([&pc, a, b] { pc->setRemoteDescription(Description(fromHex(b), a)); });
            if (kind == "cand")
                h.post([&pc, a, b] { pc->addRemoteCandidate(Candidate(fromHex(b), fromHex(a))); });
            std::lock_guard lock(h.m);
            childLines.push_back(line);
            h.notify();
        }
    });

    auto ch = pc->createDataChannel("voice", voiceInit());
    ch->onOpen([&] {
        std::lock_guard lock(h.m);
        ++opens;
        h.notify();
    });
    // Frames from the answerer carry mark 2. A wrong size, an index outside kFrames, or content
    // that differs from frame(index, 2) counts as forged, and an index already seen counts as
    // twice.
    ch->onMessage([&](message_variant m) {
        const auto* bin = std::get_if<binary>(&m);
        uint32_t index = 0;
        if (bin && bin->size() == kFrameSize)
            std::memcpy(&index, bin->data(), sizeof index);
        std::lock_guard lock(h.m);
        if (!bin || bin->size() != kFrameSize || index >= kFrames || *bin != frame(index, 2))
            ++forged;
        else if (!seen.insert(index).second)
            ++twice;
        h.notify();
    });
    const auto childSaid = [&](const std::string& text) {
        for (const auto& l : childLines)
            if (l == text)
                return true;
        return false;
    };

    // No frame is sent before this side's channel is open.
    ASSERT_TRUE(h.pump([&] { return opens == 1; }));
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(ch->send(frame(i, 1)));
        pace(i);
    }
    // The channel is unreliable: on a busy machine a datagram may be lost. All
    // of them usually arrive; what must hold is that frames arrive, none twice
    // and none that the other side did not send.
    h.pump([&] { return seen.size() == kFrames && childSaid("received " + std::to_string(kFrames)); }, 10s);
    {
        std::lock_guard lock(h.m);
        // Per the helper's output: label voice, unordered 1, maxRetransmits 0, lifetime -1 for
        // none.
        EXPECT_TRUE(childSaid("channel voice 1 0 -1"))
            << "the answerer must see an unordered channel without retransmissions";
        EXPECT_TRUE(childSaid("open"));
        // The helper prints "error ..." when it cannot apply a description or candidate.
        for (const auto& l : childLines)
            EXPECT_NE(l.rfind("error", 0), 0u) << l;
    }
    EXPECT_EQ(pc->state(), PeerConnection::State::Connected);

    // Callbacks are cleared before close so none reach the test's locals. closeInput gives the
    // helper end of file, so it prints its total and exits; that ends the reader, and then the
    // exit code is read.
    ch->resetCallbacks();
    pc->resetCallbacks();
    pc->close();
    child.closeInput();
    reader.join();
    EXPECT_EQ(child.wait(), 0);
    // A zero-length pump runs what is still posted before the tallies are read.
    h.pump([] { return true; }, 0ms);
    {
        std::lock_guard lock(h.m);
        EXPECT_GT(seen.size(), 0u) << "frames arrive here";
        EXPECT_EQ(twice, 0) << "none twice";
        EXPECT_EQ(forged, 0) << "none that were not sent";
        std::string total;
        for (const auto& l : childLines)
            if (l.rfind("total ", 0) == 0)
                total = l;
        unsigned there = 0, thereTwice = 0, thereForged = 0;
        // Without a total line, total is empty and sscanf cannot return 3, so the assertion fails
        // rather than reading zeros.
        ASSERT_EQ(std::sscanf(total.c_str(), "total %u %u %u", &there, &thereTwice, &thereForged), 3)
            << "the answerer's tally";
        EXPECT_GT(there, 0u) << "frames arrive there";
        EXPECT_EQ(thereTwice, 0u);
        EXPECT_EQ(thereForged, 0u);
        std::printf("frames through: %zu of %u here, %u of %u there\n", seen.size(), kFrames, there, kFrames);
    }
}

} // namespace
} // namespace tn::net::test
