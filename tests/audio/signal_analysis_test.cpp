/*
 * Checks the signal functions against inputs whose answers are known: hand-picked samples, sines
 * of known pitch and power, and seeded Gaussian noise. The frequency helper counts zero crossings,
 * so pitch can be checked without a transform.
 */
#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace tn::test::audio {
namespace {

// Amplitude 0.5 gives a mean square of 0.125, the level the resampling test expects.
Signal sine(double hertz, int rate, double seconds, float amplitude = 0.5f)
{
    Signal x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
    return x;
}

Signal noise(size_t length, unsigned seed, float amplitude = 0.3f)
{
    // A fixed seed draws the same noise on every run; different seeds give unrelated signals.
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, amplitude);
    Signal x(length);
    for (float& v : x)
        v = normal(generator);
    return x;
}

// Frequency by zero crossings over the middle, away from the filter's edges.
double frequency(const Signal& x, int rate)
{
    const size_t begin = x.size() / 4;
    const size_t end = 3 * x.size() / 4;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i)
        crossings += (x[i - 1] < 0) != (x[i] < 0);
    // There are two crossings per cycle: a 1000 Hz sine at 8000 Hz over 4000 middle samples gives
    // about 1000 crossings in 0.5 s, so 1000 Hz.
    return crossings / 2.0 / (static_cast<double>(end - begin) / rate);
}

TEST(Signal, StereoIsAveragedAndRawFilesRoundTrip)
{
    // Pairs are averaged: (1000 + 3000) / 2 = 2000 and (-16384 + 0) / 2 = -8192.
    const Signal mono = fromSamples({1000, 3000, -16384, 0, 32767, 32767}, 2);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[0], 2000.0f / 32768);
    EXPECT_FLOAT_EQ(mono[1], -8192.0f / 32768);
    EXPECT_FLOAT_EQ(mono[2], 32767.0f / 32768);

    const auto path = std::filesystem::temp_directory_path() / ("tn-signal-" + std::to_string(::getpid()) + ".raw");
    // 0.999 has no exact 16-bit value, and 2.0 lies outside the range.
    const Signal written{0.0f, 0.5f, -1.0f, 0.999f, 2.0f};
    writeRaw(path, written);
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
    const Signal read = readRaw(path);
    std::filesystem::remove(path);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_FLOAT_EQ(read[1], 0.5f);
    EXPECT_FLOAT_EQ(read[2], -1.0f);
    EXPECT_NEAR(read[3], 0.999f, 1.0 / 32768);
    EXPECT_FLOAT_EQ(read[4], 32767.0f / 32768) << "clipped, not wrapped";
}

TEST(Signal, ResamplingKeepsPitchLevelAndLengthAndRemovesWhatCannotPass)
{
    const struct {
        int from, to;
        double hertz;
    } cases[] = {{44100, 8000, 1000}, {24000, 44100, 3000}, {44100, 24000, 440}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const Signal out = resample(sine(c.hertz, c.from, 1.0), c.from, c.to);
        // One second at any input rate should give `to` samples, give or take one from truncation.
        EXPECT_NEAR(static_cast<double>(out.size()), c.to, 1);
        EXPECT_NEAR(frequency(out, c.to), c.hertz, c.hertz * 0.01);
        // Only the middle half is measured, because the ends sum fewer kernel taps.
        EXPECT_NEAR(meanSquare(out, out.size() / 4, 3 * out.size() / 4), 0.125, 0.125 * 0.03);
    }
    // 6 kHz lies above 8000 Hz's Nyquist frequency: it must not fold back in.
    const Signal folded = resample(sine(6000, 44100, 1.0), 44100, 8000);
    // At 8000 Hz a 6 kHz sine would fold to 2 kHz; samples 2000 to 6000 stay clear of the edges.
    EXPECT_LT(decibels(meanSquare(folded, 2000, 6000) / 0.125), -30);
}

TEST(Signal, CrossCorrelationFindsACopyAtAnyLevelAndRejectsOtherSound)
{
    // Noise as loud as the copy (0 dB) leaves 1/sqrt(2).
    const Signal probe = noise(4000, 1);
    const struct {
        long lag;
        float gain;
        float noiseLevel;
        double minPeak;
    } cases[] = {{0, 1.0f, 0, 0.999}, {1234, 0.01f, 0, 0.999}, {30000, 3.0f, 0, 0.999}, {777, 0.5f, 0.15f, 0.68}};
    for (const auto& c : cases) {
        SCOPED_TRACE("lag " + std::to_string(c.lag));
        // A noise level of 0 leaves the recording all zeros until the copy is added.
        Signal recording = noise(40000, 2, c.noiseLevel);
        for (size_t i = 0; i < probe.size(); ++i)
            recording[static_cast<size_t>(c.lag) + i] += c.gain * probe[i];
        const Match m = bestMatch(probe, recording);
        EXPECT_EQ(m.lag, c.lag);
        EXPECT_GT(m.peak, c.minPeak);
        EXPECT_LE(m.peak, 1.0 + 1e-9);
    }
    // Unrelated sound, and silence that would divide by nearly nothing.
    EXPECT_LT(bestMatch(probe, noise(40000, 3)).peak, 0.1);
    Signal quiet(40000, 0.0f);
    // This window's energy of 1e-10 lies far under the floor of 4000 × 1e-6, so no lag scores.
    quiet[20000] = 1e-5f;
    EXPECT_EQ(bestMatch(probe, quiet).peak, 0.0);
    // The 4000-sample probe cannot lie inside 100 samples, so bestMatch returns at once.
    EXPECT_EQ(bestMatch(probe, Signal(100, 0.5f)).peak, 0.0) << "a probe longer than the recording";
}

TEST(Signal, EnergyAndOnsets)
{
    const Signal x = sine(500, 8000, 1.0, 0.1f);
    // Amplitude 0.1 gives a mean square of 0.01 / 2 = 0.005.
    EXPECT_NEAR(decibels(meanSquare(x)), decibels(0.005), 0.05);
    // A range past the end is clamped to nothing, so the result is 0.
    EXPECT_EQ(meanSquare(x, 9000, 10000), 0.0);

    // The 0.001 background stays under the threshold and counts as quiet.
    Signal clicks(8000, 0.001f);
    for (const size_t at : {100u, 2000u, 2100u, 5000u})
        for (size_t i = 0; i < 40; ++i)
            clicks[at + i] = i % 2 ? -0.6f : 0.6f;
    // The click at 2000 ends at 2039, so 2100 follows only 60 quiet samples. The click at 5000
    // follows 2860 quiet samples after 2139.
    EXPECT_EQ(onsets(clicks, 0.3f, 400), (std::vector<size_t>{100, 2000, 5000})) << "2100 is within the gap";
}

} // namespace
} // namespace tn::test::audio
