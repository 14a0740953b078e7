#pragma once

// The benchmark's ends of the sound: a mouth that says a signal into a
// microphone and an ear that records what a speaker played, each timestamped
// on the steady clock. Two kinds: FIFOs behind SDL's disk driver, and a
// PulseAudio server of the benchmark's own with two null sinks.

#include "signal_analysis.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tn::test::audio {

double steadySeconds();

// Samples received in lumps, each lump's arrival noted.
struct Recording {
    struct Chunk {
        size_t endFrame;
        double time;
    };
    std::vector<int16_t> interleaved;
    int channels = 2;
    int rate = kDeviceRate;
    std::vector<Chunk> chunks;

    size_t frames() const { return interleaved.size() / static_cast<size_t>(channels); }
    // When frame f passed the recorder: its lump's arrival less the frames after
    // it in the lump, as if the lump had come in at the rate of the sound.
    double timeOf(size_t frame) const;
    // The times of the onsets of clicks, by timeOf; `extra` is added to each.
    std::vector<double> clickTimes(double extra = 0) const;
};

// A click train at kDeviceRate: `lead` seconds of silence, then `count` clicks
// of 10 ms of 1 kHz about every `every` seconds (10 % either way), then a
// second of silence; all over noise at -60 dBFS.
Signal clickTrain(double lead, int count, double every);
// A steady 1 kHz tone, with half a second of silence either side.
Signal tone(double seconds);

// Says a mono signal into a microphone FIFO as a microphone would: a few
// samples at a time, each once its last sample has been said.
class Mouth {
public:
    Mouth(std::filesystem::path fifo, Signal said);
    ~Mouth();
    Mouth(const Mouth&) = delete;
    Mouth& operator=(const Mouth&) = delete;
    void join();
    // When each onset of the signal was said (valid after join).
    std::vector<double> clickTimes() const;
    const std::filesystem::path fifo;

private:
    void run();
    Signal said;
    double start = 0;
    std::atomic<bool> opened{false};
    std::thread thread;
};

// Reads a stereo speaker FIFO until the device closes it.
class Ear {
public:
    explicit Ear(std::filesystem::path fifo);
    ~Ear();
    Ear(const Ear&) = delete;
    Ear& operator=(const Ear&) = delete;
    void join();
    // A device plays a buffer over the period after it handed it over; each
    // onset's time by that, with the device's period in frames.
    std::vector<double> clickTimes(int periodFrames) const;
    const std::filesystem::path fifo;
    Recording heard;

private:
    void run();
    std::atomic<bool> opened{false};
    std::thread thread;
};

// A PulseAudio server as an ordinary user process, with its home and runtime
// folders under `folder`, and two null sinks: "mouth", whose monitor is the
// default source, and "ear", the default sink. Stopped by the destructor.
class SoundServer {
public:
    explicit SoundServer(std::filesystem::path folder);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    bool ok() const { return pid > 0; }
    pid_t process() const { return pid; }
    // VAR=value words that put a program's SDL on this server's default devices.
    std::vector<std::string> environment() const;
    std::string error;

private:
    std::filesystem::path folder;
    pid_t pid = -1;
};

// The benchmark's own client of the sound server (the server's own tools):
// plays a signal into "mouth" and records both monitors, so the moment a
// sample was said (reached the microphone) and the moment it was heard
// (reached the speaker) are taken by the same kind of recorder, and the
// recorder's own delay falls out of their difference.
class Probe {
public:
    Probe(const SoundServer& server, const std::filesystem::path& folder, const Signal& said);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool ok() const { return error.empty(); }
    // Waits until the signal has been played, plus `after` seconds; then stops recording.
    void finish(double after);
    std::string error;
    Recording mouth;
    Recording ear;

private:
    struct Recorder {
        pid_t pid = -1;
        int fd = -1;
        std::thread thread;
    };
    void record(Recorder& r, const char* source, Recording& into, const std::vector<std::string>& environment);
    Recorder mouthRecorder;
    Recorder earRecorder;
    pid_t player = -1;
    double length = 0;
    double started = 0;
};

// Runs of at least `minimum` seconds in which every sample is below `floor` in
// magnitude, between the first and the last sample above it (a little of
// either end left out).
std::vector<double> dropOuts(const Recording& r, double minimum, float floor);

} // namespace tn::test::audio
