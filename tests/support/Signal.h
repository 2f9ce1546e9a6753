// Test signals for conversions: sines written in a PCM layout, and the SNR of converted
// data against the ideal signal at the output's own sample times.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "platform/winmm/WaveFormat.h"

namespace signal_test {

// A signal of time in seconds, full scale at +-1.
using Wave = std::function<double(double)>;

inline Wave Sine(double Freq, double Amp, double Phase = 0)
{
    return [=](double t) { return Amp * std::sin(2 * std::numbers::pi * Freq * t + Phase); };
}

inline double SampleAt(const WAVEFORMATEX& f, const BYTE* p, std::size_t Frame, unsigned Channel)
{
    const BYTE* s = p + Frame * f.nBlockAlign + Channel * (f.wBitsPerSample / 8);
    if (f.wBitsPerSample == 8)
        return (int(s[0]) - 128) / 128.0;
    std::int16_t v;
    std::memcpy(&v, s, 2);
    return v / 32768.0;
}

// One wave per channel, rounded to the layout's nearest step.
inline std::vector<BYTE> Render(const WAVEFORMATEX& f, std::size_t Frames, const std::vector<Wave>& Channels)
{
    std::vector<BYTE> out(Frames * f.nBlockAlign);
    for (std::size_t i = 0; i < Frames; ++i) {
        for (unsigned c = 0; c < f.nChannels; ++c) {
            double x = Channels[c](double(i) / f.nSamplesPerSec);
            BYTE* s = out.data() + i * f.nBlockAlign + c * (f.wBitsPerSample / 8);
            if (f.wBitsPerSample == 8) {
                s[0] = BYTE(std::clamp(std::lround(x * 128), -128L, 127L) + 128);
            } else {
                auto v = std::int16_t(std::clamp(std::lround(x * 32768), -32768L, 32767L));
                std::memcpy(s, &v, 2);
            }
        }
    }
    return out;
}

struct Fidelity {
    double SnrDb;
    double LevelDb;  // RMS of the data against RMS of the ideal
};

// Skips Margin seconds at both ends, where the resampling filter sees the silence around the data.
inline Fidelity Measure(const WAVEFORMATEX& f, const BYTE* Data, std::size_t Frames, unsigned Channel,
                        const Wave& Ideal, double Margin = 0.01)
{
    auto skip = std::size_t(Margin * f.nSamplesPerSec);
    double sig = 0, err = 0, got = 0;
    for (std::size_t i = skip; i + skip < Frames; ++i) {
        double want = Ideal(double(i) / f.nSamplesPerSec);
        double x = SampleAt(f, Data, i, Channel);
        sig += want * want;
        got += x * x;
        err += (x - want) * (x - want);
    }
    return {10 * std::log10(sig / std::max(err, 1e-300)), 10 * std::log10(got / sig)};
}

}  // namespace signal_test
