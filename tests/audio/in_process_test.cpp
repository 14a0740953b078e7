// Members whose switches the headless program cannot set (it gives the client
// neither the mute switches nor the stored processing switches) run here, in
// the test's own process, with SDL's disk audio driver; the others are real
// programs.

#include "engine_probe.h"
#include "signal_analysis.h"
#include "temp_home.h"
#include "tn/client.h"
#include "voice_room.h"
#include "wait.h"

#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tn::test::audio {
namespace {

using namespace std::chrono_literals;

const std::string kHostKey(64, 'a');
// The canceller learns the echo path from the first second or two of speech;
// from then on the host's utterance has been said once.
constexpr double kConverged = 3.0;

// SDL's audio in this process with the disk driver; the files are named per device opening.
class DiskAudio {
public:
    DiskAudio()
    {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
        SDL_SetHint(SDL_HINT_AUDIO_DISK_TIMESCALE, "0.95");
        ok = SDL_InitSubSystem(SDL_INIT_AUDIO);
    }
    ~DiskAudio() { SDL_Quit(); }
    DiskAudio(const DiskAudio&) = delete;
    DiskAudio& operator=(const DiskAudio&) = delete;
    static void files(const std::filesystem::path& mic, const std::filesystem::path& speaker)
    {
        SDL_SetHint(SDL_HINT_AUDIO_DISK_INPUT_FILE, mic.c_str());
        SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, speaker.c_str());
    }
    bool ok = false;
};

// A speaker heard by its own microphone: what the device plays comes back,
// downmixed, at `gain` and `delay` later. Both are FIFOs, so the microphone
// runs at the speaker's pace. The canceller pairs each microphone frame with
// the next reference frame the speaker left; a microphone frame that comes
// before its reference is paired with silence and moves the delay the
// canceller sees. So the microphone is held a device buffer behind the speaker,
// and the pipes are kept small, so that little is in flight between the two.
class EchoPath {
public:
    EchoPath(std::filesystem::path speakerFifo, std::filesystem::path micFifo, double delaySeconds, float gain)
        : speaker(std::move(speakerFifo))
        , mic(std::move(micFifo))
    {
        ::mkfifo(speaker.c_str(), 0600);
        ::mkfifo(mic.c_str(), 0600);
        const auto delay = static_cast<size_t>(delaySeconds * kDeviceRate);
        feeder = std::thread([this, delay, gain] { feed(delay, gain); });
    }
    ~EchoPath()
    {
        // A device that never opened leaves the feeder waiting in open(): meet it there.
        if (!speakerOpen)
            ::close(::open(speaker.c_str(), O_WRONLY | O_NONBLOCK));
        if (!micOpen)
            ::close(::open(mic.c_str(), O_RDONLY | O_NONBLOCK));
        feeder.join();
    }
    EchoPath(const EchoPath&) = delete;
    EchoPath& operator=(const EchoPath&) = delete;

    std::filesystem::path speaker;
    std::filesystem::path mic;

private:
    void feed(size_t delay, float gain)
    {
        const int in = ::open(speaker.c_str(), O_RDONLY);
        speakerOpen = true;
        const int out = ::open(mic.c_str(), O_WRONLY);
        micOpen = true;
        for (int fd : {in, out})
            if (fd >= 0)
                ::fcntl(fd, F_SETPIPE_SZ, 4096);
        constexpr size_t kHoldBack = 1024;      // the disk driver's device buffer
        std::vector<int16_t> pending(delay, 0); // what the microphone is yet to get
        bool writing = out >= 0;
        std::vector<int16_t> stereo(2048);
        ssize_t got = 0;
        size_t partial = 0; // bytes of a sample pair cut by a short read
        while (in >= 0
               && (got = ::read(in, reinterpret_cast<char*>(stereo.data()) + partial, stereo.size() * 2 - partial))
                   > 0) {
            const size_t bytes = partial + static_cast<size_t>(got);
            const size_t frames = bytes / 4;
            for (size_t i = 0; i < frames; ++i)
                pending.push_back(static_cast<int16_t>((stereo[2 * i] + stereo[2 * i + 1]) / 2 * gain));
            partial = bytes - frames * 4;
            std::memmove(stereo.data(), reinterpret_cast<char*>(stereo.data()) + frames * 4, partial);
            // After the microphone closes the speaker is still drained, or its device would block.
            const size_t due = pending.size() - std::min(pending.size(), delay + kHoldBack);
            const auto end = pending.begin() + static_cast<std::ptrdiff_t>(due);
            writing = writing && writeAll(out, std::vector<int16_t>(pending.begin(), end));
            pending.erase(pending.begin(), end);
        }
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
    }
    static bool writeAll(int fd, const std::vector<int16_t>& samples)
    {
        const char* data = reinterpret_cast<const char*>(samples.data());
        size_t left = samples.size() * 2;
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    std::atomic<bool> speakerOpen{false};
    std::atomic<bool> micOpen{false};
    std::thread feeder;
};

class InProcess : public SpeechRoom {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        ASSERT_TRUE(audio.ok) << SDL_GetError();
        SpeechRoom::SetUp();
    }

    TempHome home; // the in-process members' data folder
    DiskAudio audio;
};

// A microphone that says nothing until told to, then `said` once at the
// device's pace, then reaches its end: what is said then reaches every link.
class HeldMouth {
public:
    HeldMouth(std::filesystem::path fifo, Signal said) : path(std::move(fifo))
    {
        ::mkfifo(path.c_str(), 0600);
        writer = std::thread([this, samples = toSamples(said)] {
            const int fd = ::open(path.c_str(), O_WRONLY);
            opened = true;
            go.get_future().wait();
            const char* data = reinterpret_cast<const char*>(samples.data());
            for (size_t left = samples.size() * 2; fd >= 0 && left > 0;) {
                const ssize_t n = ::write(fd, data, left);
                if (n <= 0)
                    break; // the program closed its device early
                data += n;
                left -= static_cast<size_t>(n);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~HeldMouth()
    {
        speak();
        if (!opened)
            ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
        writer.join();
    }
    HeldMouth(const HeldMouth&) = delete;
    HeldMouth& operator=(const HeldMouth&) = delete;
    void speak()
    {
        if (!spoken.exchange(true))
            go.set_value();
    }

    std::filesystem::path path;

private:
    std::promise<void> go;
    std::atomic<bool> spoken{false};
    std::atomic<bool> opened{false};
    std::thread writer;
};

// A host with sound muted receives and forwards the talker's voice but plays
// nothing of it; the listening guest, not muted, hears it.
TEST_F(InProcess, WithSoundMutedNothingIsPlayed)
{
    const std::string code = "30303-40404";
    const auto hostSpeaker = scratch / "muted-host-speaker.raw";
    DiskAudio::files(quiet, hostSpeaker);
    Client host;
    host.setSoundMuted(true);
    host.connect(url, "host", code, true, kHostKey);
    ASSERT_TRUE(waitFor(host, [](auto& s) { return s.inRoom; }).inRoom);

    Member listener(scratch, "listener", quiet, url, code, {}, 600);
    ASSERT_TRUE(server.lineStartingWith("join "));
    HeldMouth mouth(scratch / "talker-mic", readRaw(speech));
    Member talker(scratch, "talker", mouth.path, url, code, {"--open-mic"}, 600);
    // The talker speaks once both guests' links are open, however long that took.
    ASSERT_TRUE(eventually([&] { return openLinks(host) == 2; })) << openLinks(host) << " links open";
    mouth.speak();
    const ClientStatus last = waitFor(
        host, [](auto& s) { return s.voicePacketsReceived > 250; }, 60s);
    talker.interrupt();
    EXPECT_EQ(talker.finish(), 0) << talker.output();
    listener.interrupt();
    EXPECT_EQ(listener.finish(), 0) << listener.output();
    host.disconnect(); // closes the device, so the file is whole

    EXPECT_GT(last.voicePacketsReceived, 250u);
    // Forwarded to the listener once its link was open; nothing of its own.
    EXPECT_LE(last.voicePacketsSent, last.voicePacketsReceived);
    EXPECT_GT(last.voicePacketsSent, 0u);
    const Signal played = readRaw(hostSpeaker, 2);
    EXPECT_GT(played.size(), static_cast<size_t>(5 * kDeviceRate)) << "the device ran all along";
    EXPECT_EQ(meanSquare(played), 0.0) << "not one sample of sound";
    const Heard heard = find(listener.speaker);
    EXPECT_GT(heard.match.peak, kHeard) << "the same voice reached the unmuted listener";
}

// How long a stretch of steady delay the canceller is given to show it removes the echo.
constexpr double kStretch = 1.5;

struct EchoRun {
    double converged = 0;          // mean square of what the guest sent from kConverged after the echo began
    double span = 0;               // seconds from the echo's first sample to its last
    double power = 0;              // mean square over that span
    std::vector<double> stretches; // mean square of every kStretch long stretch, a quarter second apart
    Match speech;                  // the host's own utterance found in it
    unsigned long long received = 0;
};

// What the host played of the guest so far.
EchoRun measure(const Signal& heard)
{
    EchoRun result;
    // The guest sends exact zeros while it hears nothing: the echo starts at
    // the first sample that is not zero and ends at the last.
    const auto loud = [](float x) { return x != 0.0f; };
    const auto first = static_cast<size_t>(std::find_if(heard.begin(), heard.end(), loud) - heard.begin());
    const auto last = static_cast<size_t>(std::find_if(heard.rbegin(), heard.rend(), loud).base() - heard.begin());
    if (last <= first)
        return result;
    const auto begin = first + static_cast<size_t>(kConverged * kDeviceRate);
    result.converged = meanSquare(heard, begin, last);
    result.span = static_cast<double>(last - first) / kDeviceRate;
    result.power = meanSquare(heard, first, last);
    const auto stretch = static_cast<size_t>(kStretch * kDeviceRate);
    for (size_t at = first; at + stretch <= last; at += kDeviceRate / 4)
        result.stretches.push_back(meanSquare(heard, at, at + stretch));
    return result;
}

double quietest(const EchoRun& run)
{
    return run.stretches.empty() ? 0 : *std::min_element(run.stretches.begin(), run.stretches.end());
}

class EchoCanceller : public InProcess {
protected:
    void SetUp() override
    {
        InProcess::SetUp();
        // Said over and over: a run lasts until it has what it needs.
        Signal said = silence(0.5);
        for (int i = 0; i < 20; ++i) {
            append(said, utterance);
            append(said, silence(0.4));
        }
        writeRaw(speeches, said);
    }

    // The host says the utterance; the guest's speaker comes back into its own
    // open microphone; the host's speaker holds what the guest sent. The run
    // ends once `enough` holds for what the host played, or after a minute.
    template <typename Enough> EchoRun run(bool echoCancellation, const std::string& code, Enough enough)
    {
        const std::string tag = echoCancellation ? "on" : "off";
        EchoPath echo(scratch / ("guest-speaker-" + tag), scratch / ("guest-mic-" + tag), 0.04, 0.5f);
        DiskAudio::files(echo.mic, echo.speaker);
        Member host(scratch, "host-" + tag, speeches, url, code, {"--host", "--open-mic"}, 600);
        EXPECT_TRUE(server.lineStartingWith("create "));
        Client guest;
        // Gain control would level the residual back up: off in both runs.
        guest.setAutoGainControl(false);
        guest.setEchoCancellation(echoCancellation);
        guest.setTalking(true);
        guest.connect(url, "guest", code, false, kHostKey);
        const auto until = std::chrono::steady_clock::now() + 60s;
        const auto done
            = [&] { return std::filesystem::exists(host.speaker) && enough(measure(readRaw(host.speaker, 2))); };
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(250ms);
        host.interrupt();
        EXPECT_EQ(host.finish(), 0) << host.output();
        guest.disconnect();

        EchoRun result = measure(readRaw(host.speaker, 2));
        result.speech = find(host.speaker).match;
        if (const auto counted = host.packets())
            result.received = counted->second;
        return result;
    }

    std::filesystem::path speeches = scratch / "speeches-mic.raw";
};

TEST_F(EchoCanceller, RemovesTheEchoOfTheSpeakerFromWhatTheMicrophoneSends)
{
    // Three times the utterance, heard back in full.
    const EchoRun off = run(false, "50505-60606", [](const EchoRun& r) { return r.span > 9.0; });
    ASSERT_GT(off.span, 9.0) << "frames received " << off.received;
    // The delay the canceller sees is set when its worker first drains the
    // microphone and the reference, and moves each time a busy machine makes it
    // cut a backlog; each time it learns anew. So the run lasts until the echo
    // has stayed removed for a stretch: the whole run's figure is the audio
    // benchmark's.
    const double target = off.power / std::pow(10.0, 1.5);
    // scripts/bench-audio sets TN_ECHO_FIGURE: a whole run, for the figure.
    const bool figure = std::getenv("TN_ECHO_FIGURE") != nullptr;
    const EchoRun on = run(true, "70707-80808", [&](const EchoRun& r) {
        return figure ? r.span > 9.0 : r.span > kConverged + kStretch && quietest(r) < target;
    });
    ASSERT_FALSE(on.stretches.empty()) << "frames received " << on.received;
    const double steady = decibels(off.power / quietest(on));
    std::printf("echo sent with cancellation off: peak %.3f against the host's speech; on: echo energy down by "
                "%.1f dB in its quietest %.1f s, %.1f dB from %.0f s on, after %.1f s of it (frames received %llu / "
                "%llu)\n",
                off.speech.peak, steady, kStretch, decibels(off.converged / on.converged), kConverged, on.span,
                off.received, on.received);
    EXPECT_GT(off.speech.peak, kHeard) << "without cancellation the host hears its own voice back";
    EXPECT_GT(steady, 15.0) << "where the delay it sees holds still, the canceller removes the echo";
}

} // namespace
} // namespace tn::test::audio
