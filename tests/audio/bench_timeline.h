#pragma once

// The way of one click through the program, from the lines its audio trace
// (TN_AUDIO_TRACE) wrote in the talking guest and in the host, and the
// figures the benchmark prints.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace tn::test::audio {

struct ProgramTrace {
    struct Mic {
        double time;
        uint64_t made; // bytes the microphone stream has made available so far
    };
    struct Frame {
        double time; // once it was sent
        uint64_t index;
        int onset; // first loud sample as captured, or -1
        long long sequence;
        int processedOnset; // the same after the echo canceller and the preprocessor
    };
    struct Put {
        double time;
        int queued; // bytes already waiting in the stream
    };
    struct Mix {
        double time; // the playback device took this buffer
        int onset;   // its first loud frame, or -1
    };
    std::vector<Mic> mic;
    std::vector<Mix> mixes;
    std::vector<Frame> frames;
    std::unordered_map<uint32_t, double> arrived; // by sequence number
    std::unordered_map<uint32_t, Put> put;
    int speakerRate = 0;
    int speakerFrames = 0;
    int microphoneRate = 0;
    int microphoneFrames = 0;

    static ProgramTrace read(const std::filesystem::path& path);
    // When the onset of each click left for the speaker: the buffer holding it
    // was taken by the device then, and plays from that moment on.
    std::vector<double> clicksPlayed() const;
};

// Milliseconds; median and 95th percentile.
struct Spread {
    double median = 0;
    double p95 = 0;
    size_t count = 0;
    static Spread of(std::vector<double> ms);
    std::string text() const;
};

// Clicks said and heard, paired: each said click with the first heard within 400 ms.
std::vector<std::pair<double, double>> pairClicks(const std::vector<double>& said, const std::vector<double>& heard);

struct Timeline {
    static constexpr std::array<const char*, 6> kStages{
        "capture device delivered it", "the 20 ms frame carrying it complete", "frame sent",
        "received by the host",        "put into the playback stream",         "speaker output"};
    std::array<std::vector<double>, kStages.size()> ms;
    std::vector<double> endToEnd;
    std::vector<double> queuedAhead; // ms of voice waiting in the host's stream when the click's frame was put
    std::vector<double> heldBack;    // ms by which the processing moved the click later in the voice
    size_t unexplained = 0;          // clicks heard whose way the traces did not show

    // The stages of a click said at `said` and heard at `heard` (steady seconds).
    void add(double said, double heard, const ProgramTrace& guest, const ProgramTrace& host);
    void print() const;
};

// The five-minute load average, for the figures' context.
double loadAverage();

} // namespace tn::test::audio
