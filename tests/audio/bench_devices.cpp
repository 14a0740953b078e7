/*
 * Produces the benchmark's signals and its two ends of the sound, and times both ends on the
 * steady clock. Mouth writes a signal into a FIFO in 64-sample blocks, each block no sooner than
 * its last sample would have been said in real time. Ear reads a FIFO into a Recording, noting
 * when each read arrived, so that timeOf can place any frame in time. SoundServer runs pulseaudio
 * under the given folder and waits until it answers. Probe then runs parec on both monitors and
 * pacat into "mouth", and finish must run before its recordings are read. Onset detection turns
 * signals and recordings into click times, and dropOuts finds silent runs.
 */
#include "bench_devices.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tn::test::audio {

namespace {

using Clock = std::chrono::steady_clock;

// How many samples the mouth says at a time: 1.5 ms, finer than any device period.
constexpr size_t kMouthBlock = 64;

// Onsets are looked for on the mono mix, with a threshold at a tenth of the recording's own peak
// and a fifth of a second of frames as onsets' last argument. Each onset frame is placed in time
// through the member pointer, which is timeOf for clickTimes, and `extra` is added to it.
std::vector<double> onsetTimes(const Recording& r, double extra, double (Recording::*timeOf)(size_t) const)
{
    const Signal mono = fromSamples(r.interleaved, r.channels);
    float peak = 0;
    for (const float x : mono)
        peak = std::max(peak, std::fabs(x));
    std::vector<double> times;
    // An all-zero recording would give a zero threshold, so it gives no times at all.
    if (peak <= 0)
        return times;
    for (const size_t at : onsets(mono, peak * 0.1f, static_cast<size_t>(r.rate / 5)))
        times.push_back((r.*timeOf)(at) + extra);
    return times;
}

// Polls every 10 ms until the child is reaped. Once `limit` has passed it sends SIGKILL and waits
// without a limit, so on return the child has always been reaped. Callers send their gentler
// signal first.
void waitForChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A child with the given VAR=value words added to its environment, its stdout
// into `out` (or inherited when -1), stdin from `in` (or inherited).
pid_t spawn(const std::vector<std::string>& environment, std::vector<std::string> command, int out, int in = -1)
{
    // The parent gets the child's pid, or -1 if fork failed, and everything after this runs only
    // in the child.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (out >= 0)
        ::dup2(out, 1);
    if (in >= 0)
        ::dup2(in, 0);
    for (const std::string& word : environment) {
        const size_t eq = word.find('=');
        ::setenv(word.substr(0, eq).c_str(), word.substr(eq + 1).c_str(), 1);
    }
    // The argv pointers point into `command`, which is this call's own copy, so they stay valid up
    // to execvp.
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// What comes out of `fd` until its end, each read's arrival noted.
void readAll(int fd, Recording& into)
{
    // Reads in 64 KiB lumps. Each chunk's endFrame counts all the whole frames received so far, so
    // timeOf can search the chunks in order.
    std::vector<char> buffer(1 << 16);
    std::vector<char> all;
    // Two bytes per 16-bit sample per channel, so a stereo frame is 4 bytes.
    const size_t frameBytes = 2 * static_cast<size_t>(into.channels);
    ssize_t n = 0;
    // A read cut short by a signal is tried again. The loop ends at end of stream (0) or on any
    // other error.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0)
            continue;
        const double now = steadySeconds();
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
        into.chunks.push_back({all.size() / frameBytes, now});
    }
    // A trailing odd byte is dropped.
    into.interleaved.resize(all.size() / 2);
    std::memcpy(into.interleaved.data(), all.data(), into.interleaved.size() * 2);
}

// Raw 16-bit little-endian stereo at 44100, the layout that readAll and Recording's default
// channel count expect.
const std::vector<std::string> kRawFormat{"--raw", "--format=s16le", "--channels=2", "--rate=44100"};

// The benchmark's own ends of the sound run before anything else on a busy
// machine, so their timestamps are the sound's and not the scheduler's; the
// programs measured keep their usual priorities. Without the right to, they
// run as they are.
void measureInRealTime()
{
    sched_param priority{};
    // Priority 1 is the lowest SCHED_FIFO level. The result is ignored, so a failure leaves the
    // thread as it was.
    priority.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
}

} // namespace

double steadySeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// upper_bound finds the first chunk whose endFrame is past `frame`, which is the lump that held
// it. With chunks {1000, 10.00} and {2000, 10.05} at a rate of 44100, frame 1500 falls in the
// second lump and gives 10.05 − 500/44100 ≈ 10.0387. A frame beyond the last chunk gives NaN.
double Recording::timeOf(size_t frame) const
{
    const auto it = std::upper_bound(chunks.begin(), chunks.end(), frame,
                                     [](size_t f, const Chunk& c) { return f < c.endFrame; });
    if (it == chunks.end())
        return NAN;
    return it->time - static_cast<double>(it->endFrame - frame) / rate;
}

std::vector<double> Recording::clickTimes(double extra) const { return onsetTimes(*this, extra, &Recording::timeOf); }

Signal clickTrain(double lead, int count, double every)
{
    // Spaced unevenly, so the clicks fall at every point of a frame and of a
    // device buffer rather than at one.
    std::minstd_rand spacing(7);
    // The fixed seeds make the same train on every run. Each gap is `every` times 0.9 plus up to
    // 0.1998, so with every = 1 the gaps run from 0.9 s to just under 1.1 s.
    std::vector<double> at;
    double t = lead;
    for (int k = 0; k < count; ++k) {
        at.push_back(t);
        t += every * (0.9 + 0.2 * static_cast<double>(spacing() % 1000) / 1000.0);
    }
    // Over a faint noise floor, as any microphone has: out of digital silence
    // the noise suppressor would hold back a click's first frame.
    Signal train(static_cast<size_t>((t + 1.0) * kDeviceRate), 0.0f);
    std::minstd_rand noise(11);
    for (float& x : train)
        x = 0.001f * (static_cast<float>(noise() % 2001) / 1000.0f - 1.0f);
    for (const double start : at) {
        const auto first = static_cast<size_t>(start * kDeviceRate);
        // Each click writes kDeviceRate/100 samples over the noise, starting at sine phase zero,
        // at half of full scale.
        for (size_t i = 0; i < kDeviceRate / 100; ++i)
            train[first + i]
                = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kDeviceRate));
    }
    return train;
}

Signal tone(double seconds)
{
    // The sine's phase follows the absolute index, so the tone starts where the half second of
    // silence ends.
    const auto edge = static_cast<size_t>(kDeviceRate / 2);
    Signal out(static_cast<size_t>(seconds * kDeviceRate) + 2 * edge, 0.0f);
    for (size_t i = edge; i < out.size() - edge; ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kDeviceRate));
    return out;
}

Mouth::Mouth(std::filesystem::path path, Signal signal) : fifo(std::move(path)), said(std::move(signal))
{
    ::mkfifo(fifo.c_str(), 0600);
    // The thread starts at once. run blocks in open until some reader opens the FIFO.
    thread = std::thread([this] { run(); });
}

Mouth::~Mouth() { join(); }

void Mouth::run()
{
    measureInRealTime();
    const std::vector<int16_t> samples = toSamples(said);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    // Set only after open returns, so that join knows whether run still needs a reader to come.
    opened = true;
    const auto t0 = Clock::now();
    // start is the moment a reader appeared, taken as the moment sample zero was said. clickTimes
    // counts from it.
    start = std::chrono::duration<double>(t0.time_since_epoch()).count();
    for (size_t block = 0; fd >= 0 && block * kMouthBlock < samples.size(); ++block) {
        const size_t end = std::min(samples.size(), (block + 1) * kMouthBlock);
        // A block is written when its last sample's time has come. The first block, ending at
        // sample 64, is written at t0 + 64/kDeviceRate.
        std::this_thread::sleep_until(t0
                                      + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(end) / kDeviceRate)));
        // A failed write, such as one after the reader has gone, stops the mouth.
        if (::write(fd, samples.data() + block * kMouthBlock, (end - block * kMouthBlock) * 2) <= 0)
            break;
    }
    if (fd >= 0)
        ::close(fd);
}

void Mouth::join()
{
    if (!thread.joinable())
        return;
    // If run is still blocked in open, opening the read end for a moment lets that open return, so
    // the thread can end and be joined.
    if (!opened)
        ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    thread.join();
}

std::vector<double> Mouth::clickTimes() const
{
    std::vector<double> times;
    float peak = 0;
    for (const float x : said)
        peak = std::max(peak, std::fabs(x));
    for (const size_t at : onsets(said, peak * 0.1f, kDeviceRate / 5))
        times.push_back(start + static_cast<double>(at) / kDeviceRate);
    return times;
}

Ear::Ear(std::filesystem::path path) : fifo(std::move(path))
{
    ::mkfifo(fifo.c_str(), 0600);
    thread = std::thread([this] { run(); });
}

Ear::~Ear() { join(); }

void Ear::run()
{
    measureInRealTime();
    // Blocks until the device opens the FIFO for writing. readAll then runs until the writer
    // closes it.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    opened = true;
    if (fd < 0)
        return;
    readAll(fd, heard);
    ::close(fd);
}

void Ear::join()
{
    if (!thread.joinable())
        return;
    if (!opened)
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    thread.join();
}

std::vector<double> Ear::clickTimes(int periodFrames) const
{
    // The period is turned into seconds and added to each onset: 1024 frames at 44100 add about
    // 23.2 ms.
    return heard.clickTimes(static_cast<double>(periodFrames) / kDeviceRate);
}

SoundServer::SoundServer(std::filesystem::path where) : folder(std::move(where))
{
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "run");
    const std::string socket = (folder / "run" / "native").string();
    {
        std::ofstream script(folder / "server.pa");
        // Anonymous authentication on a socket under the run folder. Both sinks are null sinks, so
        // their monitors give back exactly what was played into them.
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
               << "load-module module-null-sink sink_name=mouth sink_properties=device.description=mouth\n"
               << "load-module module-null-sink sink_name=ear sink_properties=device.description=ear\n"
               << "set-default-sink ear\n"
               << "set-default-source mouth.monitor\n";
    }
    const std::string log = (folder / "server.log").string();
    pid = ::fork();
    if (pid == 0) {
        // The child's stdout and stderr go to the log, which is quoted in `error` if the server
        // fails to start.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const std::string home = (folder / "home").string();
        const std::string run = (folder / "run").string();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.state").c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        const std::string scriptPath = (folder / "server.pa").string();
        ::execlp("pulseaudio", "pulseaudio", "-n", "-F", scriptPath.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--log-target=stderr", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once its socket is there and both sinks answer.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        // A server that has already exited ends the wait, with pid at -1, so ok() is false.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        if (std::filesystem::exists(socket)) {
            // Readiness is checked through a shell pipeline: pactl, reached by the same socket and
            // cookie as environment(), must list the sink named ear.
            const std::string command = "env HOME='" + (folder / "home").string() + "' PULSE_SERVER=unix:'" + socket
                + "' PULSE_COOKIE='" + (folder / "home" / ".config" / "pulse" / "cookie").string()
                + "' pactl list short sinks 2>/dev/null | grep -q '\\bear\\b'";
            // Returning here leaves `error` empty and pid positive.
            if (std::system(command.c_str()) == 0)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    error = "the sound server did not start: " + std::string(std::istreambuf_iterator<char>(in), {});
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

SoundServer::~SoundServer()
{
    // A pid of zero or less means the server never started or has already been reaped. Otherwise
    // it gets SIGTERM, and waitForChild kills it if it is still running after 10 s.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    waitForChild(pid, std::chrono::seconds(10));
}

std::vector<std::string> SoundServer::environment() const
{
    // Monitors are included so that SDL can take "mouth.monitor", the default source, as a
    // microphone.
    return {"SDL_AUDIO_DRIVER=pulseaudio", "SDL_AUDIO_INCLUDE_MONITORS=1",
            "PULSE_SERVER=unix:" + (folder / "run" / "native").string(),
            "PULSE_COOKIE=" + (folder / "home" / ".config" / "pulse" / "cookie").string(),
            "HOME=" + (folder / "home").string()};
}

void Probe::record(Recorder& r, const char* source, Recording& into, const std::vector<std::string>& environment)
{
    int pipe[2];
    // O_CLOEXEC keeps each pipe's write end out of the other programs started later. Otherwise a
    // second parec or pacat would hold it open, and this reader would never see end of stream.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error = "no pipe for a recorder";
        return;
    }
    // A small latency asks for small lumps: the arrival times are the figures.
    std::vector<std::string> command{"chrt", "-f", "1", "parec", "-d", source, "--latency-msec=10"};
    command.insert(command.end(), kRawFormat.begin(), kRawFormat.end());
    // Closing the parent's write end here means end of stream comes as soon as parec exits.
    r.pid = spawn(environment, command, pipe[1]);
    ::close(pipe[1]);
    r.fd = pipe[0];
    // The thread holds r and `into` by reference. Both are members of this Probe, and finish joins
    // the thread.
    r.thread = std::thread([&r, &into] {
        measureInRealTime();
        readAll(r.fd, into);
    });
}

Probe::Probe(const SoundServer& server, const std::filesystem::path& folder, const Signal& said)
{
    const std::vector<std::string> environment = server.environment();
    record(mouthRecorder, "mouth.monitor", mouth, environment);
    record(earRecorder, "ear.monitor", ear, environment);
    std::vector<int16_t> stereo;
    // Each mono sample is written to both channels, to match kRawFormat's stereo.
    for (const int16_t s : toSamples(said)) {
        stereo.push_back(s);
        stereo.push_back(s);
    }
    const auto file = folder / "probe-said.raw";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
    }
    // Let both recorders connect before anything is said.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The player may lag: what it said is taken from the mouth's monitor.
    std::vector<std::string> command{"chrt", "-f", "1", "pacat", "--playback", "-d", "mouth", "--latency-msec=50"};
    command.insert(command.end(), kRawFormat.begin(), kRawFormat.end());
    command.push_back(file.string());
    player = spawn(environment, command, -1);
    length = static_cast<double>(said.size()) / kDeviceRate;
    // started is taken after pacat is spawned, and finish waits from it.
    started = steadySeconds();
}

void Probe::finish(double after)
{
    if (player > 0) {
        // The player gets the signal's length plus 30 s before it is killed.
        waitForChild(player, std::chrono::milliseconds(static_cast<long>((length + 30) * 1000)));
        player = -1;
    }
    const double until = started + length + after;
    while (steadySeconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each recorder's parec must be stopped before its thread is joined, because the thread reads
    // until parec's end closes. The fd is closed only after the join, since the thread is still
    // reading it until then. A second call finds every handle already cleared.
    for (Recorder* r : {&mouthRecorder, &earRecorder}) {
        if (r->pid > 0) {
            ::kill(r->pid, SIGINT);
            waitForChild(r->pid, std::chrono::seconds(10));
            r->pid = -1;
        }
        if (r->thread.joinable())
            r->thread.join();
        if (r->fd >= 0)
            ::close(r->fd);
        r->fd = -1;
    }
    // An empty recording on either monitor marks the whole probe as failed.
    if (mouth.frames() == 0 || ear.frames() == 0)
        error = "the sound server's monitors recorded nothing";
}

Probe::~Probe() { finish(0); }

std::vector<double> dropOuts(const Recording& r, double minimum, float floor)
{
    // If no sample is loud, first is the end and last is the beginning, so the check below returns
    // nothing.
    const Signal mono = fromSamples(r.interleaved, r.channels);
    std::vector<double> gaps;
    const auto loud = [floor](float x) { return std::fabs(x) >= floor; };
    const auto first = std::find_if(mono.begin(), mono.end(), loud);
    const auto last = std::find_if(mono.rbegin(), mono.rend(), loud).base();
    const auto margin = static_cast<ptrdiff_t>(r.rate / 4);
    // The loud span must be longer than two quarter-second margins, which is half a second.
    if (last - first <= 2 * margin)
        return gaps;
    size_t run = 0;
    for (auto it = first + margin; it != last - margin; ++it) {
        if (!loud(*it)) {
            ++run;
            continue;
        }
        // A run counts only once a loud sample ends it. With rate 44100 and minimum 0.05, a run of
        // 2205 quiet samples is reported as 0.05. A run still open at the window's end is not
        // reported.
        if (static_cast<double>(run) >= minimum * r.rate)
            gaps.push_back(static_cast<double>(run) / r.rate);
        run = 0;
    }
    return gaps;
}

} // namespace tn::test::audio
