/*
 * Reads a program's timing trace and splits a click's trip from guest microphone to host speaker
 * into stages. ProgramTrace::read parses lines of nanoseconds and a kind into microphone progress,
 * mixes, frames, network arrivals and puts. pairClicks matches said clicks to heard ones.
 * Timeline::add then follows one pair through the guest's capturing and carrying frames and the
 * host's records of the carried sequence, and stores each stage's milliseconds. print summarises
 * each stage with Spread's median and 95th percentile.
 */
#include "bench_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tn::test::audio {

namespace {

// A frame index times 960 is taken as a byte offset into the microphone stream. kFrameBytes/2 is
// the number of 16-bit samples per frame.
constexpr uint64_t kFrameBytes = 960;
// Turns queued bytes into milliseconds: 4800 bytes is 100 ms.
constexpr double kVoiceBytesPerMs = 48.0;

// The first event at or after which the microphone stream had made `bytes` available.
double whenMade(const std::vector<ProgramTrace::Mic>& mic, uint64_t bytes)
{
    // lower_bound needs `mic` to be in rising order of made. The result is NaN if the stream never
    // reached `bytes`.
    const auto it = std::lower_bound(mic.begin(), mic.end(), bytes,
                                     [](const ProgramTrace::Mic& m, uint64_t b) { return m.made < b; });
    return it == mic.end() ? NAN : it->time;
}

} // namespace

ProgramTrace ProgramTrace::read(const std::filesystem::path& path)
{
    ProgramTrace trace;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long long ns = 0;
        std::string kind;
        // Lines that do not start with a number and a word are skipped.
        if (!(words >> ns >> kind))
            continue;
        const double time = static_cast<double>(ns) / 1e9;
        if (kind == "mic") {
            Mic m{time, 0};
            words >> m.made;
            trace.mic.push_back(m);
        } else if (kind == "mix") {
            Mix m{time, -1};
            words >> m.onset;
            trace.mixes.push_back(m);
        } else if (kind == "frame") {
            Frame f{time, 0, -1, -1, -1};
            words >> f.index >> f.onset >> f.sequence >> f.processedOnset;
            trace.frames.push_back(f);
        } else if (kind == "net") {
            uint32_t origin = 0, sequence = 0;
            // Keyed by sequence alone. emplace keeps the first time seen for a repeated sequence,
            // and the same holds for puts.
            if (words >> origin >> sequence)
                trace.arrived.emplace(sequence, time);
        } else if (kind == "play") {
            uint32_t origin = 0, sequence = 0;
            int queued = 0;
            if (words >> origin >> sequence >> queued)
                trace.put.emplace(sequence, Put{time, queued});
        } else if (kind == "speaker" || kind == "microphone") {
            int rate = 0, channels = 0, frames = 0;
            words >> rate >> channels >> frames;
            (kind == "speaker" ? trace.speakerRate : trace.microphoneRate) = rate;
            (kind == "speaker" ? trace.speakerFrames : trace.microphoneFrames) = frames;
        }
    }
    return trace;
}

std::vector<double> ProgramTrace::clicksPlayed() const
{
    std::vector<double> played;
    bool quiet = true;
    for (const Mix& m : mixes) {
        // Only a mix that comes straight after a quiet one starts a click. Its time is the mix's
        // time plus the onset's offset: an onset of 441 at 44100 adds 10 ms.
        if (m.onset >= 0 && quiet && speakerRate > 0)
            played.push_back(m.time + static_cast<double>(m.onset) / speakerRate);
        // A click lasts 10 ms: one longer than a buffer spans two.
        quiet = m.onset < 0;
    }
    return played;
}

Spread Spread::of(std::vector<double> ms)
{
    Spread s;
    s.count = ms.size();
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    // For an even count the median is the upper of the two middle values.
    s.median = ms[ms.size() / 2];
    // The index is ceil(0.95·n) − 1: 20 values give index 18, and one value gives index 0.
    s.p95 = ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(ms.size()))) - 1)];
    return s;
}

std::string Spread::text() const
{
    char out[64];
    std::snprintf(out, sizeof out, "%6.1f %6.1f", median, p95);
    return out;
}

std::vector<std::pair<double, double>> pairClicks(const std::vector<double>& said, const std::vector<double>& heard)
{
    std::vector<std::pair<double, double>> pairs;
    for (const double s : said) {
        // heard must be sorted. Each said click pairs with the first heard click at or after it,
        // within 0.4 s, so one heard click can serve two said ones.
        const auto it = std::lower_bound(heard.begin(), heard.end(), s);
        if (it != heard.end() && *it - s < 0.4)
            pairs.emplace_back(s, *it);
    }
    return pairs;
}

void Timeline::add(double said, double heard, const ProgramTrace& guest, const ProgramTrace& host)
{
    // The end-to-end delay is kept even when the stages cannot be traced.
    endToEnd.push_back((heard - said) * 1000);
    const auto captured = std::find_if(guest.frames.begin(), guest.frames.end(), [said](const ProgramTrace::Frame& f) {
        return f.time >= said && f.time < said + 0.4 && f.onset >= 0 && f.sequence >= 0;
    });
    // The processing may hand the click on in a later frame than it came in.
    const auto carried = std::find_if(captured, guest.frames.end(), [](const ProgramTrace::Frame& f) {
        return f.processedOnset >= 0 && f.sequence >= 0;
    });
    // The carrying frame may come at most three frames after the capturing one.
    if (captured == guest.frames.end() || carried == guest.frames.end() || carried - captured > 3) {
        ++unexplained;
        return;
    }
    const auto sequence = static_cast<uint32_t>(carried->sequence);
    const auto arrived = host.arrived.find(sequence);
    const auto put = host.put.find(sequence);
    const double delivered
        = whenMade(guest.mic, captured->index * kFrameBytes + static_cast<uint64_t>(captured->onset) * 2 + 2);
    const double complete = whenMade(guest.mic, (carried->index + 1) * kFrameBytes);
    if (arrived == host.arrived.end() || put == host.put.end() || std::isnan(delivered) || std::isnan(complete)) {
        ++unexplained;
        return;
    }
    const std::array<double, kStages.size() + 1> at{
        said, delivered, complete, carried->time, arrived->second, put->second.time, heard};
    for (size_t i = 0; i < kStages.size(); ++i)
        ms[i].push_back((at[i + 1] - at[i]) * 1000);
    queuedAhead.push_back(put->second.queued / kVoiceBytesPerMs);
    const auto position = [](const ProgramTrace::Frame& f, int onset) {
        return static_cast<double>(f.index * (kFrameBytes / 2) + static_cast<uint64_t>(onset));
    };
    // Sample positions are divided by 24 per millisecond. An onset of 100 handed on at 340 within
    // the same frame gives 240/24 = 10 ms.
    heldBack.push_back((position(*carried, carried->processedOnset) - position(*captured, captured->onset)) / 24.0);
}

void Timeline::print() const
{
    std::printf("    timeline of a click, guest mic -> host speaker   median    p95 (ms, %zu clicks%s)\n", ms[0].size(),
                unexplained ? ", some not traced" : "");
    for (size_t i = 0; i < kStages.size(); ++i)
        std::printf("      %-44s %s\n", kStages[i], Spread::of(ms[i]).text().c_str());
    std::printf("      %-44s %s\n", "end to end", Spread::of(endToEnd).text().c_str());
    std::printf("      %-44s %s\n", "(of the frame's wait, the processing's hold)",
                Spread::of(heldBack).text().c_str());
    std::printf("      %-44s %s\n", "(voice already waiting at the put)", Spread::of(queuedAhead).text().c_str());
}

double loadAverage()
{
    // The first field is the one-minute load average. The result is 0 if the file cannot be read.
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

} // namespace tn::test::audio
