// Figures, not a test: mouth-to-ear latency from a guest's microphone to the
// host's speaker beside a loop-through program's floor, with the timeline of a
// click through the program, first with SDL's disk driver through FIFOs, then
// through a PulseAudio server of the benchmark's own; drop-outs of a steady
// tone through a full room; CPU and peak memory of the host with 1, 3 and 7
// talking guests and of a guest, and frames lost end to end.
// scripts/bench-audio builds it and runs it inside a network namespace with
// only loopback up.

#include "bench_devices.h"
#include "bench_timeline.h"
#include "room_server_process.h"
#include "signal_analysis.h"
#include "voice_room.h"

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tn::test::audio;
using Clock = std::chrono::steady_clock;

// Each round opens with 2 s of silence, then clicks every 0.5 s, so a round lasts 2 + 40 × 0.5 + 1
// = 23 s (kRoundSeconds below).
constexpr double kLead = 2.0; // silence first, while the guest's link opens
constexpr double kClickEvery = 0.5;
constexpr int kClicksPerRound = 40; // 20 s
// Each round measures the floor first and then the program, on the same kind of device.
constexpr int kRounds = 2;
constexpr double kToneSeconds = 60;
// A full room is 6 guests talking silence plus the one guest that carries the tone: the loop below
// runs i = 1..6, and the tone guest is pushed after it.
constexpr int kFullRoomGuests = 7;
// A gap longer than this, 5 ms, counts as a drop-out. dropOuts returns gaps in seconds, which
// printTone turns into milliseconds.
constexpr double kDropOut = 0.005;
// A stretch quieter than this is silence: the tone never has two samples in a row below it.
constexpr float kSilence = 2.0f / 32768;

// Set from argv[0] at the top of main. loopThroughChild re-runs this same binary with
// --loop-through.
const char* self = nullptr;

// Points SDL's disk driver at two paths: the microphone is read from mic and the speaker is
// written to speaker. The paths are FIFOs or plain files, depending on the caller.
std::vector<std::string> diskEnvironment(const std::filesystem::path& mic, const std::filesystem::path& speaker)
{
    return {"SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_INPUT_FILE=" + mic.string(),
            "SDL_AUDIO_DISK_OUTPUT_FILE=" + speaker.string(), "SDL_AUDIO_DISK_TIMESCALE=0.95"};
}

// A child process whose pid is its own (env execs it), for /proc, with its
// output in a file.
struct Child {
    // -1 when fork failed or once the child has been reaped. stop and waitExit set it, so a second
    // stop does nothing.
    pid_t pid = -1;
    std::filesystem::path out;

    // Forks at once. The child sends its stdout and stderr into the output file and execs env. If
    // execv fails, the child exits with 127 and its output file stays empty.
    Child(std::filesystem::path output, std::vector<std::string> environment, std::vector<std::string> command)
        : out(std::move(output))
    {
        // The full command becomes "env SDL_VIDEO_DRIVER=dummy VAR=... program args...". env execs
        // the program in place, so pid is the program's own pid in /proc.
        std::vector<std::string> args{"env", "SDL_VIDEO_DRIVER=dummy"};
        args.insert(args.end(), environment.begin(), environment.end());
        args.insert(args.end(), command.begin(), command.end());
        pid = ::fork();
        if (pid == 0) {
            // O_TRUNC starts every run with an empty file, so output() and counters() never see a
            // previous run's lines.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // execv wants a null-terminated array of mutable char pointers. The strings in args
            // outlive the call because execv either replaces the process or is followed by _exit.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/env", argv.data());
            ::_exit(127);
        }
    }
    // Every Child is stopped on destruction, so an early return from a round does not leave a
    // program running.
    ~Child() { stop(); }
    // Copies are deleted because two copies would signal and reap the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Asks for a clean exit with SIGINT and gives it 10 s before SIGKILL. On the clean path,
    // waitExit has already cleared pid.
    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGINT);
        if (!waitExit(std::chrono::seconds(10))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Polls waitpid with WNOHANG every 10 ms until limit. It returns true only when this pid was
    // reaped, and a false return leaves pid set, so stop can still kill it.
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
        // Reads the whole /proc/<pid>/stat line. Callers must read it before the child is reaped,
        // because afterwards the file is gone.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name sits in parentheses and may itself contain spaces or ')'. Cutting after
        // the last ')' plus ") " leaves the state field first.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        // Numbering starts at 3 because the state is field 3 of stat, which puts utime at 14 and
        // stime at 15. Both are in clock ticks, and callers divide by sysconf(_SC_CLK_TCK).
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
    // VmHWM is the peak resident set, for example "VmHWM:    51234 kB". stol skips the spaces and
    // stops at " kB", giving 51234. The result is -1 when the line or the file is missing.
    long peakKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
    std::string output() const
    {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every line is tried against the pattern, and each match overwrites the previous one, so the
    // last "Voice packets" line printed wins. Both values are 0 if no line matches.
    std::pair<unsigned long long, unsigned long long> counters() const
    {
        std::istringstream in(output());
        std::string line;
        unsigned long long sent = 0, received = 0;
        while (std::getline(in, line))
            std::sscanf(line.c_str(), "Voice packets sent=%llu received=%llu", &sent, &received);
        return {sent, received};
    }
};

// One talvonesku --headless.
std::unique_ptr<Child> program(const Scratch& scratch, const std::string& name, std::vector<std::string> environment,
                               const std::string& url, const std::string& code, std::vector<std::string> options,
                               int secondsToRun)
{
    // Each program gets its own data folder under the scratch directory, so concurrent instances
    // do not share stored state.
    environment.push_back("XDG_DATA_HOME=" + (scratch / (name + "-home")).string());
    // TN_BENCH_PROGRAM_ENV=VAR=value gives the programs, not the floor, one more
    // variable: other device buffers, for instance.
    if (const char* extra = std::getenv("TN_BENCH_PROGRAM_ENV"); extra && *extra)
        environment.emplace_back(extra);
    // TN_BENCH_PROGRAM measures another build of the program, an older one for instance.
    const char* other = std::getenv("TN_BENCH_PROGRAM");
    // The program is told its name, the room code, how long to run and the server URL. Extra
    // options such as --host or --open-mic go after these.
    std::vector<std::string> command{other && *other ? other : TALVONESKU_PATH,
                                     "--headless",
                                     "--name",
                                     name,
                                     "--code",
                                     code,
                                     "--seconds",
                                     std::to_string(secondsToRun),
                                     "--server",
                                     url};
    command.insert(command.end(), options.begin(), options.end());
    // Output goes to <scratch>/<name>.out, where counters() reads it back.
    return std::make_unique<Child>(scratch / (name + ".out"), std::move(environment), std::move(command));
}

// What any program gets that just opens the default devices: SDL's own device
// periods, the voice format, its microphone copied to its speaker, polled
// every millisecond. Prints the playback device's period in frames.
int loopThrough(double secondsToRun)
{
    // Returns 1 on any SDL failure. main returns this value as the child's exit status.
    if (!SDL_Init(SDL_INIT_AUDIO)) {
        std::fprintf(stderr, "loop-through: SDL audio: %s\n", SDL_GetError());
        return 1;
    }
    // Signed 16-bit mono at 24000 Hz is used for both streams, so bytes read from the microphone
    // can be put straight into the speaker stream.
    const SDL_AudioSpec voice{SDL_AUDIO_S16, 1, 24000};
    SDL_AudioStream* out = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &voice, nullptr, nullptr);
    SDL_AudioStream* in = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_RECORDING, &voice, nullptr, nullptr);
    // When each buffer left for the speaker, in the program's trace format.
    struct Mixes {
        std::vector<std::pair<double, int>> taken;
        static void SDLCALL add(void* user, const SDL_AudioSpec* spec, float* buffer, int length)
        {
            // length is in bytes of float samples, which may be interleaved. Dividing the loud
            // sample's index by the channel count gives a frame, so stereo with the first loud
            // sample at index 9 gives frame 4.
            const int samples = length / static_cast<int>(sizeof(float));
            int loud = 0;
            while (loud < samples && std::fabs(buffer[loud]) < 0.01f)
                ++loud;
            static_cast<Mixes*>(user)->taken.emplace_back(steadySeconds(), loud < samples ? loud / spec->channels : -1);
        }
    } mixes;
    // Reserves room for one buffer per millisecond of the run, so the audio thread seldom
    // reallocates.
    mixes.taken.reserve(static_cast<size_t>(secondsToRun * 1000));
    SDL_AudioSpec spec{};
    int frames = 0;
    if (in && out) {
        // frames is the playback device's period in sample frames, reported later on the "period"
        // line.
        SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(out), &spec, &frames);
        // The callback is installed before the device resumes, so the first buffer is also
        // recorded.
        SDL_SetAudioPostmixCallback(SDL_GetAudioStreamDevice(out), &Mixes::add, &mixes);
        SDL_ResumeAudioStreamDevice(out);
        SDL_ResumeAudioStreamDevice(in);
        const auto end = Clock::now() + std::chrono::duration<double>(secondsToRun);
        // 4800 bytes is 2400 mono S16 samples, which is 100 ms at 24000 Hz per poll at most.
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
    // The recorded mixes are printed only after the streams are destroyed and SDL has quit, so the
    // callback can no longer append to them.
    SDL_Quit();
    if (!in || !out)
        return 1;
    // The output starts with a "period" line for periodOf, then a speaker line at time 0 with
    // rate, channels and period. After that comes one "<nanoseconds> mix <onset>" line per buffer.
    std::printf("period %d\n0 speaker %d %d %d\n", frames, spec.freq, spec.channels, frames);
    for (const auto& [time, onset] : mixes.taken)
        std::printf("%lld mix %d\n", static_cast<long long>(time * 1e9), onset);
    return 0;
}

std::unique_ptr<Child> loopThroughChild(const Scratch& scratch, const std::string& name,
                                        std::vector<std::string> environment, double secondsToRun)
{
    // Runs this binary again in loop-through mode, which main checks for before anything else.
    return std::make_unique<Child>(scratch / (name + ".out"), std::move(environment),
                                   std::vector<std::string>{self, "--loop-through", std::to_string(secondsToRun)});
}

// Returns 0 when the child printed no period line, for example when SDL failed to open a device.
int periodOf(const Child& child)
{
    int frames = 0;
    const std::string out = child.output();
    if (const size_t at = out.find("period "); at != std::string::npos)
        std::sscanf(out.c_str() + at, "period %d", &frames);
    return frames;
}

// Mouth-to-ear of the floor and of the program on one kind of device, over
// the rounds, with the program's timeline.
struct Measured {
    // With the disk driver a sound is heard when the device takes its buffer,
    // by the programs' traces; a build without them is timed by the FIFO's
    // lumps, and then so is the floor.
    bool byFifo = false;
    // Floor latencies, in ms, timed by the mix times in the loop-through's trace.
    std::vector<double> floorMs;
    // Floor latencies, in ms, timed by the clicks' arrival in the speaker FIFO, using the device
    // period.
    std::vector<double> floorFifoMs;
    std::vector<double> programMs;
    Timeline timeline;
    // Clicks sent, 40 per round that got as far as measuring. The count of paired latencies is
    // printed against this number, so missed clicks show up.
    size_t floorClicks = 0;
    size_t programClicks = 0;
    // One load average per round, in the order the rounds ran.
    std::vector<double> loads;
};

// Turns (said, heard) seconds into milliseconds. For example, said 10.000 and heard 10.085 give 85
// ms.
void addPairs(std::vector<double>& into, const std::vector<std::pair<double, double>>& pairs)
{
    for (const auto& [said, heard] : pairs)
        into.push_back((heard - said) * 1000);
}

// TN_BENCH_TRACES names a folder that gets a copy of every trace, for a closer look.
void keepTraces(const std::vector<std::filesystem::path>& traces)
{
    // With the variable unset or empty, nothing is copied. Errors are ignored, so a failed copy
    // does not stop the benchmark.
    const char* folder = std::getenv("TN_BENCH_TRACES");
    if (!folder || !*folder)
        return;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    for (const auto& t : traces)
        std::filesystem::copy_file(t, std::filesystem::path(folder) / t.filename(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
}

const double kRoundSeconds = kLead + kClicksPerRound * kClickEvery + 1.0;

// The mouth writes the click train into the microphone FIFO, and the ear reads the speaker FIFO.
// The loop-through runs 23.5 s, half a second past the round.
void diskFloorRound(const Scratch& scratch, int round, Measured& m)
{
    const std::string tag = std::to_string(round);
    Mouth mouth(scratch / ("floor-mic-" + tag), clickTrain(kLead, kClicksPerRound, kClickEvery));
    Ear ear(scratch / ("floor-speaker-" + tag));
    auto child = loopThroughChild(scratch, "floor-" + tag, diskEnvironment(mouth.fifo, ear.fifo), kRoundSeconds + 0.5);
    // Waits for the child before joining the mouth and ear, since the child holds the other end of
    // both FIFOs.
    child->waitExit(std::chrono::seconds(120));
    mouth.join();
    ear.join();
    keepTraces({child->out});
    // The same clicks are timed twice: once by when the device took the buffer, from the trace,
    // and once by the FIFO with the period the child printed.
    addPairs(m.floorMs, pairClicks(mouth.clickTimes(), ProgramTrace::read(child->out).clicksPlayed()));
    addPairs(m.floorFifoMs, pairClicks(mouth.clickTimes(), ear.clickTimes(periodOf(*child))));
    // With TN_BENCH_DEBUG set, prints each click's three times side by side, with 0 where a list
    // is shorter.
    if (std::getenv("TN_BENCH_DEBUG")) {
        const auto a = ProgramTrace::read(child->out).clicksPlayed();
        const auto b = ear.clickTimes(periodOf(*child));
        const auto c = mouth.clickTimes();
        for (size_t i = 0; i < std::max({a.size(), b.size(), c.size()}); ++i)
            std::fprintf(stderr, "dbg said %.4f trace %.4f fifo %.4f\n", i < c.size() ? c[i] : 0,
                         i < a.size() ? a[i] : 0, i < b.size() ? b[i] : 0);
    }
    m.floorClicks += static_cast<size_t>(kClicksPerRound);
}

// The host hears nothing (its microphone is the empty quiet.raw) and plays into the ear's FIFO.
// The guest's microphone is the click FIFO. Each round uses its own room code, for example
// "12120-34343".
void diskProgramRound(const Scratch& scratch, const std::string& url, int round, Measured& m)
{
    const std::string tag = std::to_string(round);
    const std::string code = "1212" + tag + "-34343";
    const auto hostTrace = scratch / ("lhost-" + tag + ".trace");
    const auto guestTrace = scratch / ("lguest-" + tag + ".trace");
    const auto quiet = scratch / "quiet.raw";
    Ear ear(scratch / ("host-speaker-" + tag));
    auto env = diskEnvironment(quiet, ear.fifo);
    env.push_back("TN_AUDIO_TRACE=" + hostTrace.string());
    auto host = program(scratch, "lhost-" + tag, env, url, code, {"--host"}, 600);
    // The host gets a second to open the room before the guest joins.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Mouth mouth(scratch / ("guest-mic-" + tag), clickTrain(kLead, kClicksPerRound, kClickEvery));
    env = diskEnvironment(mouth.fifo, scratch / ("lguest-speaker-" + tag + ".raw"));
    env.push_back("TN_AUDIO_TRACE=" + guestTrace.string());
    // The guest runs ceil(23) + 1 = 24 s and then exits by itself. The host's 600 s limit is never
    // reached because it is stopped below.
    auto guest = program(scratch, "lguest-" + tag, env, url, code, {"--open-mic"},
                         static_cast<int>(std::ceil(kRoundSeconds)) + 1);
    guest->waitExit(std::chrono::seconds(120));
    mouth.join();
    // The host is stopped only after the guest and the mouth are done, and the ear is joined after
    // that, once the host has let go of the speaker FIFO.
    host->stop();
    ear.join();
    keepTraces({hostTrace, guestTrace});
    const ProgramTrace hostSide = ProgramTrace::read(hostTrace);
    const ProgramTrace guestSide = ProgramTrace::read(guestTrace);
    // A build without the trace is taken to keep SDL's default period.
    m.byFifo = m.byFifo || hostSide.mixes.empty();
    // Without a host trace, the period is taken as 1024 frames.
    const auto pairs = hostSide.mixes.empty() ? pairClicks(mouth.clickTimes(), ear.clickTimes(1024))
                                              : pairClicks(mouth.clickTimes(), hostSide.clicksPlayed());
    addPairs(m.programMs, pairs);
    for (const auto& [said, heard] : pairs)
        m.timeline.add(said, heard, guestSide, hostSide);
    m.programClicks += static_cast<size_t>(kClicksPerRound);
}

// The floor runs on the sound server instead of FIFOs. The probe starts 500 ms after the child and
// plays the clicks while recording. The child runs 24.5 s.
void serverFloorRound(const Scratch& scratch, const SoundServer& server, int round, Measured& m)
{
    auto child
        = loopThroughChild(scratch, "server-floor-" + std::to_string(round), server.environment(), kRoundSeconds + 1.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Probe probe(server, scratch.root, clickTrain(kLead, kClicksPerRound, kClickEvery));
    probe.finish(0.5);
    child->waitExit(std::chrono::seconds(120));
    // A failed probe adds neither latencies nor the 40 clicks, so that round is left out of the
    // counts entirely.
    if (!probe.ok()) {
        std::fprintf(stderr, "bench: %s\n", probe.error.c_str());
        return;
    }
    addPairs(m.floorMs, pairClicks(probe.mouth.clickTimes(), probe.ear.clickTimes()));
    m.floorClicks += static_cast<size_t>(kClicksPerRound);
}

// Same arrangement as the disk round, but both programs use the sound server. Timing comes only
// from the probe's ends, and the guest runs ceil(23) + 2 = 25 s.
void serverProgramRound(const Scratch& scratch, const SoundServer& server, const std::string& url, int round,
                        Measured& m)
{
    const std::string tag = std::to_string(round);
    const std::string code = "2323" + tag + "-45454";
    const auto hostTrace = scratch / ("shost-" + tag + ".trace");
    const auto guestTrace = scratch / ("sguest-" + tag + ".trace");
    auto env = server.environment();
    env.push_back("TN_AUDIO_TRACE=" + hostTrace.string());
    auto host = program(scratch, "shost-" + tag, env, url, code, {"--host"}, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    env = server.environment();
    env.push_back("TN_AUDIO_TRACE=" + guestTrace.string());
    auto guest = program(scratch, "sguest-" + tag, env, url, code, {"--open-mic"},
                         static_cast<int>(std::ceil(kRoundSeconds)) + 2);
    // Gives the guest 500 ms to open its devices before the clicks start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Probe probe(server, scratch.root, clickTrain(kLead, kClicksPerRound, kClickEvery));
    probe.finish(0.5);
    guest->waitExit(std::chrono::seconds(120));
    host->stop();
    if (!probe.ok()) {
        std::fprintf(stderr, "bench: %s\n", probe.error.c_str());
        return;
    }
    const auto pairs = pairClicks(probe.mouth.clickTimes(), probe.ear.clickTimes());
    addPairs(m.programMs, pairs);
    // Traces are kept only for rounds whose probe succeeded, because the failure path returns
    // before this point.
    keepTraces({hostTrace, guestTrace});
    const ProgramTrace hostSide = ProgramTrace::read(hostTrace);
    const ProgramTrace guestSide = ProgramTrace::read(guestTrace);
    for (const auto& [said, heard] : pairs)
        m.timeline.add(said, heard, guestSide, hostSide);
    m.programClicks += static_cast<size_t>(kClicksPerRound);
}

void printMeasured(const char* driver, const Measured& m)
{
    // The floor is reported by whichever timing the program was reported by, so the ratio compares
    // like with like.
    const Spread floor = Spread::of(m.byFifo ? m.floorFifoMs : m.floorMs);
    const Spread prog = Spread::of(m.programMs);
    std::printf("%s, %d rounds of %d clicks, load average", driver, kRounds, kClicksPerRound);
    for (const double l : m.loads)
        std::printf(" %.1f", l);
    std::printf(":\n");
    std::printf("    %-46s median %5.1f ms  p95 %5.1f ms  (%zu of %zu clicks)\n", "loop-through floor", floor.median,
                floor.p95, floor.count, m.floorClicks);
    // The FIFO-timed floor is shown as well only when the trace-based floor is the headline and
    // FIFO figures exist.
    if (!m.byFifo && !m.floorFifoMs.empty()) {
        const Spread fifo = Spread::of(m.floorFifoMs);
        std::printf("    %-46s median %5.1f ms  p95 %5.1f ms\n", "(the same by the FIFO's timing)", fifo.median,
                    fifo.p95);
    }
    std::printf("    %-46s median %5.1f ms  p95 %5.1f ms  (%zu of %zu clicks)\n", "guest mic -> host speaker",
                prog.median, prog.p95, prog.count, m.programClicks);
    // The ratio is printed only when both sides have clicks. For example, a floor median of 40 ms
    // and a program median of 60 ms give 1.50.
    if (floor.count && prog.count)
        std::printf("    %-46s median %5.2f     p95 %5.2f\n", "ratio", prog.median / floor.median,
                    prog.p95 / floor.p95);
    m.timeline.print();
}

// The tone through one guest to the host of a full room; the other guests
// talk silence from the disk driver. Gaps over 5 ms in the host's speaker.
struct ToneResult {
    std::vector<double> gaps;
    // Seconds the ear actually recorded, 0 when the probe failed.
    double seconds = 0;
    // -1 means not measured, and printTone then leaves the CPU figure out.
    double hostCpu = -1;
    double load = 0;
};

// The host runs 100 s and the guests 90 s, which is enough to outlast the 60 s tone. Six guests
// read the empty quiet.raw through the disk driver, and the last guest takes its microphone from
// the sound server.
ToneResult toneThroughRoom(const Scratch& scratch, const SoundServer& server, const std::string& url)
{
    const std::string code = "67676-89898";
    const int lifetime = static_cast<int>(kToneSeconds) + 30;
    auto host = program(scratch, "thost", server.environment(), url, code, {"--host"}, lifetime + 10);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::unique_ptr<Child>> guests;
    for (int i = 1; i < kFullRoomGuests; ++i) {
        const std::string name = "tquiet-" + std::to_string(i);
        guests.push_back(program(scratch, name, diskEnvironment(scratch / "quiet.raw", scratch / (name + ".raw")), url,
                                 code, {"--open-mic"}, lifetime));
    }
    guests.push_back(program(scratch, "ttone", server.environment(), url, code, {"--open-mic"}, lifetime));
    // Five seconds let every guest join before the CPU count starts.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long long before = host->cpuTicks();
    const auto start = Clock::now();
    Probe probe(server, scratch.root, tone(kToneSeconds));
    probe.finish(0.5);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ToneResult result;
    // Host CPU as a percentage of one core over the probe's run. For example, 1200 ticks at 100
    // ticks per second over 60 s gives 20%.
    result.hostCpu
        = static_cast<double>(host->cpuTicks() - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed * 100;
    // CPU and load are taken before the programs are stopped, because cpuTicks needs the host's
    // /proc entry.
    result.load = loadAverage();
    for (auto& g : guests)
        g->stop();
    host->stop();
    if (!probe.ok()) {
        std::fprintf(stderr, "bench: %s\n", probe.error.c_str());
        // On probe failure the CPU and load are still returned, but with no gaps and 0 seconds.
        return result;
    }
    result.gaps = dropOuts(probe.ear, kDropOut, kSilence);
    result.seconds = static_cast<double>(probe.ear.frames()) / probe.ear.rate;
    return result;
}

// The floor loop-through runs 63 s, covering the 60 s tone plus the start-up delay. hostCpu stays
// -1.
ToneResult toneThroughFloor(const Scratch& scratch, const SoundServer& server)
{
    auto child = loopThroughChild(scratch, "tone-floor", server.environment(), kToneSeconds + 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Probe probe(server, scratch.root, tone(kToneSeconds));
    probe.finish(0.5);
    child->waitExit(std::chrono::seconds(60));
    ToneResult result;
    result.load = loadAverage();
    if (probe.ok()) {
        result.gaps = dropOuts(probe.ear, kDropOut, kSilence);
        result.seconds = static_cast<double>(probe.ear.frames()) / probe.ear.rate;
    }
    return result;
}

void printTone(const char* what, const ToneResult& r)
{
    // longest is 0 when there were no drop-outs.
    const double longest = r.gaps.empty() ? 0 : *std::max_element(r.gaps.begin(), r.gaps.end());
    std::printf("    %-46s %zu drop-outs over 5 ms (longest %.1f ms) in %.0f s recorded", what, r.gaps.size(),
                longest * 1000, r.seconds);
    if (r.hostCpu >= 0)
        std::printf(", host CPU %.1f%%", r.hostCpu);
    std::printf(", load average %.1f\n", r.load);
}

// The host's microphone is quiet, and each guest plays speech.raw for 4 + 10 + 2 = 16 s. Each room
// size gets its own code, for example "56561-78787" for the second call.
void load(const Scratch& scratch, const std::string& url, int guests, int index)
{
    const std::string code = "5656" + std::to_string(index) + "-78787";
    constexpr int kSettle = 4;
    constexpr int kWindow = 10;
    const auto quiet = scratch / "quiet.raw";
    auto host = program(scratch, "host" + std::to_string(guests),
                        diskEnvironment(quiet, scratch / "load-host-speaker.raw"), url, code, {"--host"}, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::unique_ptr<Child>> talkers;
    for (int i = 0; i < guests; ++i) {
        const std::string name = "g" + std::to_string(guests) + "-" + std::to_string(i);
        talkers.push_back(program(scratch, name, diskEnvironment(scratch / "speech.raw", scratch / (name + ".raw")),
                                  url, code, {"--open-mic"}, kSettle + kWindow + 2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettle));
    const long long hostStart = host->cpuTicks();
    // Guest CPU is sampled from the first talker only, so guests must be at least 1.
    const long long guestStart = talkers[0]->cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(kWindow));
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double hostCpu = static_cast<double>(host->cpuTicks() - hostStart) / tick / kWindow * 100;
    const double guestCpu = static_cast<double>(talkers[0]->cpuTicks() - guestStart) / tick / kWindow * 100;
    long guestPeak = 0;
    // Guest peaks are read while the talkers are still alive, since their /proc entries vanish
    // once they are reaped.
    for (const auto& t : talkers)
        guestPeak = std::max(guestPeak, t->peakKiB());
    for (const auto& t : talkers)
        t->waitExit(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The host's peak is read before stop, which reaps it and removes its /proc entry.
    const long hostPeak = host->peakKiB();
    host->stop();

    unsigned long long sentByGuests = 0, receivedByGuests = 0;
    for (const auto& t : talkers) {
        // The counters are read after each talker has exited, so its final output is in the file.
        sentByGuests += t->counters().first;
        receivedByGuests += t->counters().second;
    }
    const auto [hostSent, hostReceived] = host->counters();
    // A single guest gets a space instead of "s", which keeps the columns aligned with the plural
    // lines.
    std::printf("%d talking guest%s: host CPU %5.1f%% of one core, peak %5.1f MB; a guest CPU %4.1f%%, peak %5.1f MB "
                "(largest guest), load average %.1f\n",
                guests, guests == 1 ? " " : "s", hostCpu, static_cast<double>(hostPeak) / 1024, guestCpu,
                static_cast<double>(guestPeak) / 1024, loadAverage());
    // The losses are unsigned differences cast to signed, so a receiver that counted more than was
    // sent shows a negative loss.
    std::printf("    frames: guests sent %llu, host received %llu (lost %lld); host forwarded %llu, guests received "
                "%llu (lost %lld)\n",
                sentByGuests, hostReceived, static_cast<long long>(sentByGuests - hostReceived), hostSent,
                receivedByGuests, static_cast<long long>(hostSent - receivedByGuests));
}

// On a machine shared with other jobs, their load would decide the latency
// figures rather than the programs: the timed parts run the programs, the
// floor and the benchmark's own ends at round-robin real-time priority 1,
// above every ordinary process and below the sound server's own threads. The
// CPU figures are taken at ordinary priority. Children inherit the policy.
bool runAbove(bool above)
{
    // SCHED_RR needs a priority of at least 1, and SCHED_OTHER needs 0. The call fails without the
    // right to real-time scheduling, and then everything runs as before.
    sched_param priority{};
    priority.sched_priority = above ? 1 : 0;
    return sched_setscheduler(0, above ? SCHED_RR : SCHED_OTHER, &priority) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // self must be set before anything else, because rounds re-run this binary.
    self = argv[0];
    // Loop-through mode is taken only with exactly one option and its seconds.
    if (argc == 3 && std::strcmp(argv[1], "--loop-through") == 0)
        return loopThrough(std::atof(argv[2]));
    // Parts to run, all by default: disk, server, tone, load.
    std::vector<std::string> parts(argv + 1, argv + argc);
    // With no arguments every part runs. Otherwise only the parts named run.
    const auto wanted = [&parts](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    // With SIGPIPE ignored, writing into a FIFO whose reader has gone returns an error instead of
    // killing the benchmark.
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
    // Six repetitions of the utterance, each followed by 0.3 s of silence, make up the talking
    // guests' microphone.
    for (int i = 0; i < 6; ++i) {
        append(said, utterance);
        append(said, silence(0.3));
    }
    writeRaw(scratch / "speech.raw", said);
    // An empty file: a disk-driver microphone reading it gets no sound.
    writeRaw(scratch / "quiet.raw", {});

    // The room server listens on loopback only, which is the one interface up in the namespace.
    tn::test::RoomServerProcess roomServer(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = roomServer.url();
    if (url.empty()) {
        std::fprintf(stderr, "bench: no room server: %s\n", roomServer.errors().c_str());
        return 1;
    }

    // When real-time scheduling is refused, the benchmark still runs and says so in the heading.
    const bool above = runAbove(true);
    std::printf("mouth to ear, a click every %.1f s; the floor copies its own microphone to its own speaker at SDL's "
                "default device periods; %s:\n",
                kClickEvery,
                above ? "all at real-time priority 1 (round robin), above the machine's other jobs"
                      : "at ordinary priority (no right to real-time scheduling)");
    std::optional<Measured> disk;
    if (wanted("disk")) {
        // Floor and program alternate round by round, so a change in machine load falls on both.
        disk.emplace();
        for (int round = 0; round < kRounds; ++round) {
            diskFloorRound(scratch, round, *disk);
            diskProgramRound(scratch, url, round, *disk);
            disk->loads.push_back(loadAverage());
        }
        printMeasured(disk->byFifo
                          ? "disk driver through FIFOs at timescale 0.95, heard by the FIFOs' timing"
                          : "disk driver through FIFOs at timescale 0.95, heard when the device took the buffer",
                      *disk);
        std::fflush(stdout);
    }

    std::optional<Measured> served;
    std::optional<ToneResult> toneProgram, toneFloor;
    // One sound server serves both the latency part and the tone part. If it fails to start, both
    // are skipped with the reason printed.
    if (wanted("server") || wanted("tone")) {
        SoundServer server(scratch / "sound-server");
        if (!server.ok()) {
            std::printf("PulseAudio: not measured (%s)\n", server.error.c_str());
        } else {
            if (wanted("server")) {
                served.emplace();
                for (int round = 0; round < kRounds; ++round) {
                    serverFloorRound(scratch, server, round, *served);
                    serverProgramRound(scratch, server, url, round, *served);
                    served->loads.push_back(loadAverage());
                }
                printMeasured("PulseAudio 16, null sinks", *served);
                std::fflush(stdout);
            }
            if (wanted("tone")) {
                std::printf("a steady tone through PulseAudio for %.0f s:\n", kToneSeconds);
                toneProgram = toneThroughRoom(scratch, server, url);
                printTone("guest -> host, full room (7 guests talking)", *toneProgram);
                toneFloor = toneThroughFloor(scratch, server);
                printTone("loop-through floor", *toneFloor);
            }
        }
        std::fflush(stdout);
    }

    // Back to ordinary priority, so the CPU and memory figures are taken the way the programs
    // usually run.
    runAbove(false);
    if (wanted("load")) {
        std::printf("CPU (user+system over 10 s) and peak resident memory (VmHWM), disk driver:\n");
        int index = 0;
        for (const int guests : {1, 3, 7})
            load(scratch, url, guests, index++);
    }

    std::printf("summary: mouth-to-ear / loop-through floor\n");
    // NaN when either side has no clicks, which printf shows as nan.
    const auto ratio = [](const Measured& m, bool p95) {
        const Spread f = Spread::of(m.byFifo ? m.floorFifoMs : m.floorMs), p = Spread::of(m.programMs);
        return f.count && p.count ? (p95 ? p.p95 / f.p95 : p.median / f.median) : NAN;
    };
    if (disk)
        std::printf("    disk driver: median %.2f, p95 %.2f\n", ratio(*disk, false), ratio(*disk, true));
    if (served)
        std::printf("    PulseAudio:  median %.2f, p95 %.2f\n", ratio(*served, false), ratio(*served, true));
    if (toneProgram)
        std::printf("    drop-outs over 5 ms in %.0f s of tone, full room: %zu (loop-through floor %zu)\n",
                    kToneSeconds, toneProgram->gaps.size(), toneFloor ? toneFloor->gaps.size() : 0);
    return 0;
}
