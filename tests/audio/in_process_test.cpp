// Members whose switches the headless program cannot set (it gives the client
// neither the mute switches nor the stored processing switches) run here, in
// the test's own process, with SDL's disk audio driver; the others are real
// programs.

#include "signal_analysis.h"
#include "tn/client.h"
#include "voice_room.h"
#include "wait.h"

#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tn::test::audio {
namespace {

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
// runs at the speaker's pace and the delay stays what it was set to.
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
        bool writing = out >= 0 && writeAll(out, std::vector<int16_t>(delay, 0));
        std::vector<int16_t> stereo(2048);
        ssize_t got = 0;
        size_t pending = 0; // bytes of a sample pair cut by a short read
        while (in >= 0
               && (got = ::read(in, reinterpret_cast<char*>(stereo.data()) + pending, stereo.size() * 2 - pending))
                   > 0) {
            const size_t bytes = pending + static_cast<size_t>(got);
            const size_t frames = bytes / 4;
            std::vector<int16_t> mono(frames);
            for (size_t i = 0; i < frames; ++i)
                mono[i] = static_cast<int16_t>((stereo[2 * i] + stereo[2 * i + 1]) / 2 * gain);
            pending = bytes - frames * 4;
            std::memmove(stereo.data(), reinterpret_cast<char*>(stereo.data()) + frames * 4, pending);
            // After the microphone closes the speaker is still drained, or its device would block.
            writing = writing && writeAll(out, mono);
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

    DiskAudio audio;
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

    Member listener(scratch, "listener", quiet, url, code, {}, 60);
    ASSERT_TRUE(server.lineStartingWith("join "));
    Member talker(scratch, "talker", speech, url, code, {"--open-mic"}, 8);
    EXPECT_EQ(talker.finish(), 0) << talker.output();
    listener.interrupt();
    EXPECT_EQ(listener.finish(), 0) << listener.output();
    const ClientStatus last = host.poll();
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

struct EchoRun {
    double energy = 0;    // of what the guest sent, as the host played it
    double converged = 0; // the same from kConverged after the echo began
    Match speech;         // the host's own utterance found in it
    unsigned long long received = 0;
};

class EchoCanceller : public InProcess {
protected:
    // The host says the utterance; the guest's speaker comes back into its own
    // open microphone; the host's speaker holds what the guest sent.
    EchoRun run(bool echoCancellation, const std::string& code)
    {
        const std::string tag = echoCancellation ? "on" : "off";
        EchoPath echo(scratch / ("guest-speaker-" + tag), scratch / ("guest-mic-" + tag), 0.04, 0.5f);
        DiskAudio::files(echo.mic, echo.speaker);
        Member host(scratch, "host-" + tag, speech, url, code, {"--host", "--open-mic"}, 10);
        EXPECT_TRUE(server.lineStartingWith("create "));
        Client guest;
        // Gain control would level the residual back up: off in both runs.
        guest.setAutoGainControl(false);
        guest.setEchoCancellation(echoCancellation);
        guest.setTalking(true);
        guest.connect(url, "guest", code, false, kHostKey);
        EXPECT_EQ(host.finish(), 0) << host.output();
        guest.disconnect();

        EchoRun result;
        const Signal heard = readRaw(host.speaker, 2);
        result.energy = meanSquare(heard) * static_cast<double>(heard.size());
        // The guest sends exact zeros while it hears nothing: the echo starts at
        // the first sample that is not zero and ends at the last.
        const auto loud = [](float x) { return x != 0.0f; };
        const auto first = std::find_if(heard.begin(), heard.end(), loud);
        const auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
        const auto begin = static_cast<size_t>(first - heard.begin()) + static_cast<size_t>(kConverged * kDeviceRate);
        const auto end = static_cast<size_t>(last - heard.begin());
        result.converged = meanSquare(heard, begin, end) * static_cast<double>(end > begin ? end - begin : 0);
        result.speech = find(host.speaker).match;
        if (const auto counted = host.packets())
            result.received = counted->second;
        return result;
    }
};

TEST_F(EchoCanceller, RemovesTheEchoOfTheSpeakerFromWhatTheMicrophoneSends)
{
    const EchoRun off = run(false, "50505-60606");
    const EchoRun on = run(true, "70707-80808");
    const double reduction = decibels(off.energy / on.energy);
    const double convergedReduction = decibels(off.converged / on.converged);
    std::printf("echo sent with cancellation off: peak %.3f against the host's speech; on: peak %.3f; echo energy "
                "down by %.1f dB over the run, %.1f dB from %.0f s on (frames received %llu / %llu)\n",
                off.speech.peak, on.speech.peak, reduction, convergedReduction, kConverged, off.received, on.received);
    EXPECT_GT(off.received, 250u);
    EXPECT_GT(on.received, 250u);
    EXPECT_GT(off.speech.peak, kHeard) << "without cancellation the host hears its own voice back";
    EXPECT_GT(reduction, 3.0) << "while it learns too";
    EXPECT_GT(convergedReduction, 15.0) << "once it has learnt the echo path";
}

} // namespace
} // namespace tn::test::audio
