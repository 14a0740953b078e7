#pragma once

// Members of a voice room as real programs on loopback, each with SDL's disk
// audio driver reading its microphone from one file and writing its speaker
// to another, and its own settings folder.

#include "room_server_process.h"
#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tn::test::audio {

// The temporary folder of one test, removed with everything in it.
struct Scratch {
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tn-audio-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return root / name; }
    std::filesystem::path root;
};

// `text` spoken by espeak-ng, at the recording device's format and rate.
inline Signal speak(const Scratch& scratch, const std::string& text)
{
    const auto wav = scratch / "speech.wav";
    const auto raw = scratch / "speech.raw";
    if (runProgram({"espeak-ng", "-w", wav.string(), text}).status != 0
        || runProgram({"sox", wav.string(), "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r",
                       std::to_string(kDeviceRate), raw.string()})
                .status
            != 0)
        return {};
    return readRaw(raw);
}

inline Signal silence(double seconds) { return Signal(static_cast<size_t>(seconds * kDeviceRate), 0.0f); }

inline void append(Signal& to, const Signal& what) { to.insert(to.end(), what.begin(), what.end()); }

// One talvonesku --headless as a child, ended by its time or by SIGINT; the
// helper's destructor kills whatever is left.
class Member {
public:
    Member(const Scratch& scratch, const std::string& name, const std::filesystem::path& mic, const std::string& url,
           const std::string& code, std::vector<std::string> options, int seconds)
        : speaker(scratch / (name + "-speaker.raw"))
        , process("/usr/bin/env", arguments(scratch, name, mic, speaker, url, code, std::move(options), seconds))
    {
    }

    // Exit status of the run, and its output lines.
    int finish()
    {
        const int status = process.wait();
        lines = process.allLines();
        return status;
    }
    void interrupt() { process.signal(SIGINT); }

    // The counters of the final line, or nullopt without one.
    std::optional<std::pair<unsigned long long, unsigned long long>> packets() const
    {
        static const std::regex counters("Voice packets sent=([0-9]+) received=([0-9]+)");
        std::smatch m;
        if (lines.empty() || !std::regex_match(lines.back(), m, counters))
            return std::nullopt;
        return std::pair{std::stoull(m[1]), std::stoull(m[2])};
    }
    std::string output() const
    {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }

    std::filesystem::path speaker;
    std::vector<std::string> lines;

private:
    static std::vector<std::string> arguments(const Scratch& scratch, const std::string& name,
                                              const std::filesystem::path& mic, const std::filesystem::path& speaker,
                                              const std::string& url, const std::string& code,
                                              std::vector<std::string> options, int seconds)
    {
        std::vector<std::string> all{"XDG_DATA_HOME=" + (scratch / (name + "-home")).string(), "SDL_VIDEO_DRIVER=dummy",
                                     "SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_INPUT_FILE=" + mic.string(),
                                     "SDL_AUDIO_DISK_OUTPUT_FILE=" + speaker.string(),
                                     // Keeps the driver ahead of real time, so a busy machine
                                     // does not make it lag further and further.
                                     "SDL_AUDIO_DISK_TIMESCALE=0.95", TALVONESKU_PATH, "--headless", "--name", name,
                                     "--code", code, "--seconds", std::to_string(seconds), "--server", url};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    RoomServerProcess process;
};

// Cross-correlation is measured at this rate: speech lives below 4 kHz, and it
// keeps the transforms small.
constexpr int kAnalysisRate = 8000;
// An unrelated sound scores below 0.15 against speech; a copy through the
// voice path (resampled twice, denoised, gain-controlled) scores above 0.8.
constexpr double kHeard = 0.5;

struct Heard {
    Match match;
    double seconds = 0; // where in the speaker file the utterance was found
};

// A room server and a spoken utterance, in a microphone file that says it three
// times: a speaker's link may open after its microphone does, so whole copies
// arrive after a slow start too.
class SpeechRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        utterance = speak(scratch, "one two three four five six seven");
        ASSERT_GT(utterance.size(), static_cast<size_t>(kDeviceRate)) << "espeak-ng and sox make the speech";
        Signal said = silence(0.5);
        for (int i = 0; i < 3; ++i) {
            append(said, utterance);
            append(said, silence(0.4));
        }
        writeRaw(speech, said);
        writeRaw(quiet, {});
        url = server.url();
        ASSERT_FALSE(url.empty()) << server.errors();
    }

    // The utterance, or either half of it: a busy machine drops a frame here
    // and there, and a whole copy without a gap may not come through.
    Heard find(const std::filesystem::path& speaker) const
    {
        const Signal played = resample(readRaw(speaker, 2), kDeviceRate, kAnalysisRate);
        const Signal said = resample(utterance, kDeviceRate, kAnalysisRate);
        const auto half = static_cast<std::ptrdiff_t>(said.size() / 2);
        Heard heard{bestMatch(said, played), 0};
        if (const Match m = bestMatch(Signal(said.begin(), said.begin() + half), played); m.peak > heard.match.peak)
            heard.match = m;
        if (const Match m = bestMatch(Signal(said.begin() + half, said.end()), played); m.peak > heard.match.peak)
            heard.match = {m.peak, m.lag - half};
        heard.seconds = static_cast<double>(heard.match.lag) / kAnalysisRate;
        return heard;
    }

    Scratch scratch;
    Signal utterance;
    std::filesystem::path speech = scratch / "speech-mic.raw";
    std::filesystem::path quiet = scratch / "quiet-mic.raw";
    RoomServerProcess server{ROOM_SERVER_PATH, {"--address", "127.0.0.1"}};
    std::string url;
};

} // namespace tn::test::audio
