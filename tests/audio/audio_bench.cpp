// Figures, not a test: mouth-to-ear latency from a guest's microphone to the
// host's speaker beside the disk driver's own floor, CPU and peak memory of the
// host with 1, 3 and 7 talking guests and of a guest, and frames lost end to end.
// scripts/bench-audio builds it and runs it inside a network namespace with
// only loopback up.

#include "room_server_process.h"
#include "signal_analysis.h"
#include "voice_room.h"

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tn::test::audio;
using Clock = std::chrono::steady_clock;

constexpr int kPeriodFrames = 1024; // the disk driver's device buffer at 44100 Hz
constexpr double kClickEvery = 0.5;
constexpr int kClicks = 24;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes a click train into a microphone FIFO as a real microphone delivers it:
// a device buffer once its last sample has been "said". Sample s is said at t0 + s / rate.
struct Mouth {
    std::vector<double> clickTimes;
    std::thread thread;
    std::filesystem::path fifo;
    std::atomic<bool> opened{false};

    explicit Mouth(std::filesystem::path path) : fifo(std::move(path))
    {
        ::mkfifo(fifo.c_str(), 0600);
        thread = std::thread([this] { run(); });
    }
    void run()
    {
        Signal train = silence(1.0 + kClicks * kClickEvery + 1.0);
        std::vector<size_t> starts;
        for (int k = 0; k < kClicks; ++k) {
            const auto at = static_cast<size_t>((1.0 + k * kClickEvery) * kDeviceRate);
            starts.push_back(at);
            for (size_t i = 0; i < 441; ++i) // 10 ms of 1 kHz
                train[at + i]
                    = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kDeviceRate));
        }
        const std::vector<int16_t> samples = toSamples(train);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        opened = true;
        const auto t0 = Clock::now();
        for (const size_t s : starts)
            clickTimes.push_back(seconds(t0.time_since_epoch()) + static_cast<double>(s) / kDeviceRate);
        for (size_t block = 0; fd >= 0 && block * kPeriodFrames < samples.size(); ++block) {
            std::this_thread::sleep_until(t0
                                          + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>((block + 1) * kPeriodFrames) / kDeviceRate)));
            const size_t n = std::min<size_t>(kPeriodFrames, samples.size() - block * kPeriodFrames);
            if (::write(fd, samples.data() + block * kPeriodFrames, n * 2) <= 0)
                break;
        }
        if (fd >= 0)
            ::close(fd);
    }
    void join()
    {
        if (!opened)
            ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        thread.join();
    }
};

// Reads a speaker FIFO, noting when each write arrived, until the device closes it.
struct Ear {
    struct Chunk {
        size_t endFrame;
        double time;
    };
    std::vector<int16_t> stereo;
    std::vector<Chunk> chunks;
    std::thread thread;
    std::filesystem::path fifo;
    std::atomic<bool> opened{false};

    explicit Ear(std::filesystem::path path) : fifo(std::move(path))
    {
        ::mkfifo(fifo.c_str(), 0600);
        thread = std::thread([this] { run(); });
    }
    void run()
    {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        opened = true;
        std::vector<char> buffer(1 << 16);
        std::vector<char> all;
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            const double now = seconds(Clock::now().time_since_epoch());
            all.insert(all.end(), buffer.begin(), buffer.begin() + n);
            chunks.push_back({all.size() / 4, now});
        }
        if (fd >= 0)
            ::close(fd);
        stereo.resize(all.size() / 2);
        std::memcpy(stereo.data(), all.data(), stereo.size() * 2);
    }
    void join()
    {
        if (!opened)
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        thread.join();
    }
    // When the device began playing frame b: its buffer was handed over no
    // later than its write reached the FIFO, and a device plays a buffer over
    // the period after it was handed over.
    double playedAt(size_t frame) const
    {
        const auto it = std::upper_bound(chunks.begin(), chunks.end(), frame,
                                         [](size_t f, const Chunk& c) { return f < c.endFrame; });
        if (it == chunks.end())
            return NAN;
        return it->time - static_cast<double>(it->endFrame - frame) / kDeviceRate
            + static_cast<double>(kPeriodFrames) / kDeviceRate;
    }
};

struct Latency {
    std::vector<double> ms;
    size_t clicks = 0;
};

Latency measure(const Mouth& mouth, const Ear& ear)
{
    Latency result;
    result.clicks = mouth.clickTimes.size();
    const Signal played = fromSamples(ear.stereo, 2);
    float peak = 0;
    for (const float x : played)
        peak = std::max(peak, std::fabs(x));
    if (peak <= 0)
        return result;
    std::vector<double> heard;
    for (const size_t at : onsets(played, peak * 0.3f, kDeviceRate / 5))
        heard.push_back(ear.playedAt(at));
    for (const double said : mouth.clickTimes) {
        const auto it = std::lower_bound(heard.begin(), heard.end(), said);
        if (it != heard.end() && *it - said < kClickEvery * 0.8)
            result.ms.push_back((*it - said) * 1000);
    }
    std::sort(result.ms.begin(), result.ms.end());
    return result;
}

void report(const char* what, const Latency& l)
{
    if (l.ms.empty()) {
        std::printf("%-44s no click came through (of %zu)\n", what, l.clicks);
        return;
    }
    const double median = l.ms[l.ms.size() / 2];
    const double p95
        = l.ms[std::min(l.ms.size() - 1, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(l.ms.size()))) - 1)];
    std::printf("%-44s median %5.1f ms  p95 %5.1f ms  min %5.1f  max %5.1f  (%zu of %zu clicks)\n", what, median, p95,
                l.ms.front(), l.ms.back(), l.ms.size(), l.clicks);
}

// The driver's floor: this process copies its microphone to its speaker in the
// voice format, so both devices and both format conversions are in the path
// and nothing else is.
Latency floorLatency(const Scratch& scratch)
{
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
    SDL_SetHint(SDL_HINT_AUDIO_DISK_TIMESCALE, "0.95");
    Mouth mouth(scratch / "floor-mic");
    Ear ear(scratch / "floor-speaker");
    SDL_SetHint(SDL_HINT_AUDIO_DISK_INPUT_FILE, mouth.fifo.c_str());
    SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, ear.fifo.c_str());
    Latency result;
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        std::fprintf(stderr, "bench: SDL audio: %s\n", SDL_GetError());
    } else {
        const SDL_AudioSpec voice{SDL_AUDIO_S16, 1, 24000};
        SDL_AudioStream* out = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &voice, nullptr, nullptr);
        SDL_AudioStream* in = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_RECORDING, &voice, nullptr, nullptr);
        if (in && out) {
            SDL_ResumeAudioStreamDevice(out);
            SDL_ResumeAudioStreamDevice(in);
            const auto end = Clock::now() + std::chrono::duration<double>(2.0 + kClicks * kClickEvery + 0.5);
            std::vector<char> buffer(4800);
            while (Clock::now() < end) {
                const int got = SDL_GetAudioStreamData(in, buffer.data(), static_cast<int>(buffer.size()));
                if (got > 0)
                    SDL_PutAudioStreamData(out, buffer.data(), got);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (in)
            SDL_DestroyAudioStream(in);
        if (out)
            SDL_DestroyAudioStream(out);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    mouth.join();
    ear.join();
    return measure(mouth, ear);
}

// A talvonesku whose pid is its own (env execs it), for /proc.
struct Program {
    pid_t pid = -1;
    std::filesystem::path out;
    Program(const Scratch& scratch, const std::string& name, const std::filesystem::path& mic,
            const std::filesystem::path& speaker, const std::string& url, const std::string& code,
            std::vector<std::string> options, int secondsToRun)
        : out(scratch / (name + ".out"))
    {
        std::vector<std::string> args{"env",
                                      "XDG_DATA_HOME=" + (scratch / (name + "-home")).string(),
                                      "SDL_VIDEO_DRIVER=dummy",
                                      "SDL_AUDIO_DRIVER=disk",
                                      "SDL_AUDIO_DISK_INPUT_FILE=" + mic.string(),
                                      "SDL_AUDIO_DISK_OUTPUT_FILE=" + speaker.string(),
                                      "SDL_AUDIO_DISK_TIMESCALE=0.95",
                                      TALVONESKU_PATH,
                                      "--headless",
                                      "--name",
                                      name,
                                      "--code",
                                      code,
                                      "--seconds",
                                      std::to_string(secondsToRun),
                                      "--server",
                                      url};
        args.insert(args.end(), options.begin(), options.end());
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/env", argv.data());
            ::_exit(127);
        }
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGINT);
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool waitExit(std::chrono::seconds limit)
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // user + system clock ticks so far
    long long cpuTicks() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15) {
                stime = std::stoll(field);
                break;
            }
        }
        return utime + stime;
    }
    long peakKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
    std::pair<unsigned long long, unsigned long long> counters() const
    {
        std::ifstream in(out);
        std::string line;
        unsigned long long sent = 0, received = 0;
        while (std::getline(in, line))
            std::sscanf(line.c_str(), "Voice packets sent=%llu received=%llu", &sent, &received);
        return {sent, received};
    }
};

Latency voiceLatency(const Scratch& scratch, const std::string& url, const std::filesystem::path& quiet)
{
    Ear ear(scratch / "host-speaker");
    Program host(scratch, "lhost", quiet, ear.fifo, url, "12121-34343", {"--host"}, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Mouth mouth(scratch / "guest-mic");
    // The guest's link opens while the first second of the train is silence.
    Program guest(scratch, "lguest", mouth.fifo, scratch / "lguest-speaker.raw", url, "12121-34343", {"--open-mic"},
                  static_cast<int>(2 + kClicks * kClickEvery + 1));
    guest.waitExit(std::chrono::seconds(60));
    mouth.join();
    host.stop();
    ear.join();
    return measure(mouth, ear);
}

void load(const Scratch& scratch, const std::string& url, const std::filesystem::path& speech,
          const std::filesystem::path& quiet, int guests, int index)
{
    const std::string code = "5656" + std::to_string(index) + "-78787";
    constexpr int kSettle = 4;
    constexpr int kWindow = 10;
    Program host(scratch, "host" + std::to_string(guests), quiet, scratch / "load-host-speaker.raw", url, code,
                 {"--host"}, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::unique_ptr<Program>> talkers;
    for (int i = 0; i < guests; ++i) {
        const std::string name = "g" + std::to_string(guests) + "-" + std::to_string(i);
        talkers.push_back(std::make_unique<Program>(scratch, name, speech, scratch / (name + "-speaker.raw"), url, code,
                                                    std::vector<std::string>{"--open-mic"}, kSettle + kWindow + 2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettle));
    const long long hostStart = host.cpuTicks();
    const long long guestStart = talkers[0]->cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(kWindow));
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double hostCpu = static_cast<double>(host.cpuTicks() - hostStart) / tick / kWindow * 100;
    const double guestCpu = static_cast<double>(talkers[0]->cpuTicks() - guestStart) / tick / kWindow * 100;
    long guestPeak = 0;
    for (const auto& t : talkers)
        guestPeak = std::max(guestPeak, t->peakKiB());
    for (const auto& t : talkers)
        t->waitExit(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long hostPeak = host.peakKiB();
    host.stop();

    unsigned long long sentByGuests = 0, receivedByGuests = 0;
    for (const auto& t : talkers) {
        sentByGuests += t->counters().first;
        receivedByGuests += t->counters().second;
    }
    const auto [hostSent, hostReceived] = host.counters();
    std::printf("%d talking guest%s: host CPU %5.1f%% of one core, peak %5.1f MB; a guest CPU %4.1f%%, peak %5.1f MB "
                "(largest guest)\n",
                guests, guests == 1 ? " " : "s", hostCpu, static_cast<double>(hostPeak) / 1024, guestCpu,
                static_cast<double>(guestPeak) / 1024);
    std::printf("    frames: guests sent %llu, host received %llu (lost %lld); host forwarded %llu, guests received "
                "%llu (lost %lld)\n",
                sentByGuests, hostReceived, static_cast<long long>(sentByGuests - hostReceived), hostSent,
                receivedByGuests, static_cast<long long>(hostSent - receivedByGuests));
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    Scratch scratch;
    std::printf("machine: %u cores (std::thread::hardware_concurrency), %ld online\n",
                std::thread::hardware_concurrency(), ::sysconf(_SC_NPROCESSORS_ONLN));
    const Signal utterance = speak(scratch, "one two three four five six seven eight nine ten");
    if (utterance.empty()) {
        std::fprintf(stderr, "bench: espeak-ng and sox are needed\n");
        return 1;
    }
    Signal said;
    for (int i = 0; i < 6; ++i) {
        append(said, utterance);
        append(said, silence(0.3));
    }
    const auto speech = scratch / "speech.raw";
    const auto quiet = scratch / "quiet.raw";
    writeRaw(speech, said);
    writeRaw(quiet, {});

    tn::test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    if (url.empty()) {
        std::fprintf(stderr, "bench: no room server: %s\n", server.errors().c_str());
        return 1;
    }

    std::printf("mouth to ear, click every %.1f s, disk driver at timescale 0.95:\n", kClickEvery);
    report("  driver floor (one process, mic -> speaker)", floorLatency(scratch));
    report("  guest mic -> host speaker", voiceLatency(scratch, url, quiet));
    std::printf("CPU (user+system over 10 s) and peak resident memory (VmHWM):\n");
    int index = 0;
    for (const int guests : {1, 3, 7})
        load(scratch, url, speech, quiet, guests, index++);
    return 0;
}
