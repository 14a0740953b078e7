/*
 * Reads and writes raw 16-bit little-endian device files as float signals, changes their rate with
 * a windowed sinc, and measures them: energy, click onsets and where one signal lies inside
 * another. readRaw and writeRaw go through fromSamples and toSamples, so a written file reads back
 * to within 1/32768. bestMatch does its correlation with the radix-2 FFT kept private here, and
 * normalises each lag with prefix sums of the recording's energy.
 */
#include "signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tn::test::audio {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 transform; a.size() must be a power of two, which bestMatch ensures
// by padding. The inverse divides by n, so a forward and then an inverse transform give back the
// input.
void fft(std::vector<Complex>& a, bool inverse)
{
    const size_t n = a.size();
    // Bit-reversal permutation: j follows the bit-reversed value of i, so with n = 8, i = 1 pairs
    // with j = 4 and i = 3 with j = 6. Swapping only when i < j moves each pair once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Butterflies over blocks of doubling length; the twiddle angle is negative going forward and
    // positive for the inverse.
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            Complex w(1);
            for (size_t k = 0; k < length / 2; ++k) {
                const Complex u = a[i + k];
                const Complex v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
                // The twiddle is advanced by one multiplication per k instead of a cos and sin
                // each time.
                w *= step;
            }
        }
    }
    if (inverse)
        for (Complex& x : a)
            x /= static_cast<double>(n);
}

} // namespace

Signal fromSamples(const std::vector<int16_t>& interleaved, int channels)
{
    // Samples that do not fill a whole frame are dropped; for example, five samples in two
    // channels give two frames.
    const size_t frames = interleaved.size() / static_cast<size_t>(channels);
    Signal out(frames);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1.
        out[i] = sum / static_cast<float>(channels) / 32768.0f;
    }
    return out;
}

Signal readRaw(const std::filesystem::path& path, int channels)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // The whole file is read at once; an odd trailing byte is ignored by the division by two.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i]
            = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return fromSamples(samples, channels);
}

std::vector<int16_t> toSamples(const Signal& mono)
{
    std::vector<int16_t> out(mono.size());
    for (size_t i = 0; i < mono.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp(std::lround(mono[i] * 32768.0f), -32768L, 32767L));
    return out;
}

void writeRaw(const std::filesystem::path& path, const Signal& mono)
{
    const std::vector<int16_t> samples = toSamples(mono);
    std::vector<char> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The single check after the write catches both a failed open and a failed write.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

Signal resample(const Signal& in, int fromRate, int toRate)
{
    if (fromRate == toRate || in.empty())
        return in;
    // Input samples per output sample: 44100 to 8000 gives 5.5125.
    const double ratio = static_cast<double>(fromRate) / toRate;
    // Cut-off at the lower Nyquist frequency, in cycles per input sample.
    const double cutoff = 0.5 * std::min(1.0, 1.0 / ratio);
    // The sinc's zeros fall every 1/(2·cutoff) samples, so the kernel spans 16 lobes each side.
    // That is 16 input samples when upsampling, and about 88 for 44100 to 8000, where the cutoff
    // is about 0.0907.
    const double halfWidth = 16.0 / (2 * cutoff);
    // The length is truncated: 44100 samples at ratio 5.5125 give 8000.
    const auto length = static_cast<size_t>(static_cast<double>(in.size()) / ratio);
    Signal out(length);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) * ratio;
        // Taps are clipped to the signal, so outputs within halfWidth of either end sum fewer taps
        // and come out quieter.
        const long first = std::max(0L, static_cast<long>(std::ceil(t - halfWidth)));
        const long last = std::min(static_cast<long>(in.size()) - 1, static_cast<long>(std::floor(t + halfWidth)));
        double sum = 0;
        for (long k = first; k <= last; ++k) {
            const double x = static_cast<double>(k) - t;
            const double arg = 2 * cutoff * x;
            const double sinc = arg == 0 ? 1 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
            // Hann window, zero at ±halfWidth. Together with the 2·cutoff factor it keeps the
            // low-pass gain at 1 for steady input.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / halfWidth);
            sum += in[static_cast<size_t>(k)] * 2 * cutoff * sinc * window;
        }
        out[n] = static_cast<float>(sum);
    }
    return out;
}

Match bestMatch(const Signal& probe, const Signal& recording)
{
    Match best;
    if (probe.empty() || recording.size() < probe.size())
        return best;
    // The FFT length must reach the linear convolution's probe + recording - 1 samples, so the
    // circular product never wraps onto itself.
    size_t n = 1;
    while (n < recording.size() + probe.size())
        n <<= 1;
    std::vector<Complex> a(n), b(n);
    std::copy(recording.begin(), recording.end(), a.begin());
    // Reversed probe: the convolution is then the correlation.
    for (size_t i = 0; i < probe.size(); ++i)
        b[i] = probe[probe.size() - 1 - i];
    fft(a, false);
    fft(b, false);
    for (size_t i = 0; i < n; ++i)
        a[i] *= b[i];
    // After the inverse, a[lag + probe.size() - 1] holds the sum of recording[lag + i]·probe[i],
    // the raw correlation at lag.
    fft(a, true);

    double probeEnergy = 0;
    for (const float x : probe)
        probeEnergy += double{x} * x;
    // An all-zero probe cannot be normalised; the result stays at peak 0 and lag 0.
    if (probeEnergy <= 0)
        return best;
    std::vector<double> prefix(recording.size() + 1, 0.0);
    for (size_t i = 0; i < recording.size(); ++i)
        prefix[i + 1] = prefix[i] + double{recording[i]} * recording[i];
    // The floor is 1e-6 per sample, a mean square of -60 dB. Quieter windows are skipped rather
    // than divided by nearly nothing.
    const double floor = 1e-6 * static_cast<double>(probe.size());
    for (size_t lag = 0; lag + probe.size() <= recording.size(); ++lag) {
        const double windowEnergy = prefix[lag + probe.size()] - prefix[lag];
        if (windowEnergy < floor)
            continue;
        const double score = a[lag + probe.size() - 1].real() / std::sqrt(probeEnergy * windowEnergy);
        // The strict comparison keeps the earliest of equal scores. Since peak starts at 0, a
        // recording matching only with negative scores reports peak 0 at lag 0.
        if (score > best.peak) {
            best.peak = score;
            best.lag = static_cast<long>(lag);
        }
    }
    return best;
}

double meanSquare(const Signal& x, size_t begin, size_t end)
{
    // The clamp lets the default SIZE_MAX mean the end of the signal.
    end = std::min(end, x.size());
    if (begin >= end)
        return 0;
    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += double{x[i]} * x[i];
    return sum / static_cast<double>(end - begin);
}

double decibels(double powerRatio) { return 10 * std::log10(powerRatio); }

std::vector<size_t> onsets(const Signal& x, float threshold, size_t gap)
{
    std::vector<size_t> found;
    // quiet starts at gap, so a loud first sample counts as an onset.
    size_t quiet = gap;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= threshold) {
            // Quiet resets on every loud sample, so the gap is counted from the previous click's
            // last loud sample, not from its onset.
            if (quiet >= gap)
                found.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

} // namespace tn::test::audio
