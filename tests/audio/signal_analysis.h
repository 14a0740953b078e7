#pragma once

// Signal analysis for the audio tests and the benchmark: raw device files,
// resampling, normalised cross-correlation, energy and click onsets.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tn::test::audio {

// The disk driver's device formats: recording mono, playback stereo, both at this rate.
constexpr int kDeviceRate = 44100;

using Signal = std::vector<float>;

// Headless S16LE samples in [-1, 1); `channels` interleaved ones are averaged.
Signal readRaw(const std::filesystem::path& path, int channels = 1);
Signal fromSamples(const std::vector<int16_t>& interleaved, int channels);
std::vector<int16_t> toSamples(const Signal& mono);
void writeRaw(const std::filesystem::path& path, const Signal& mono);

// Band-limited (windowed sinc) rate change; the result lasts as long as the input.
Signal resample(const Signal& in, int fromRate, int toRate);

struct Match {
    double peak = 0; // normalised cross-correlation at `lag`, in [-1, 1]
    long lag = 0;    // index in the recording where the probe's first sample lies
};

// The lag where `probe` best matches `recording` (the probe lying wholly inside
// it), by the correlation normalised by both signals' energy at that lag, so a
// copy at any level scores 1. Windows of the recording quieter than -60 dBFS
// against the probe score 0.
Match bestMatch(const Signal& probe, const Signal& recording);

// Mean square over [begin, end), clipped to the signal; 0 when empty.
double meanSquare(const Signal& x, size_t begin = 0, size_t end = SIZE_MAX);
double decibels(double powerRatio);

// Indices where |x| first reaches `threshold` after at least `gap` samples below it.
std::vector<size_t> onsets(const Signal& x, float threshold, size_t gap);

} // namespace tn::test::audio
