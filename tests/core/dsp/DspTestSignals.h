#pragma once

// Signals and measurements shared by the signal-processing tests.

#include "core/dsp/ScalarReferenceEQ.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quon::test {

using reference::ReferenceBand;

inline constexpr double kTestRate = 48000.0;
inline constexpr double kIsoFrequencies[10] = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Ten bands at the usual centre frequencies with the given gains, Q 1.41.
inline std::vector<ReferenceBand> isoBands(const std::vector<double>& gainsDB) {
    std::vector<ReferenceBand> bands;
    for (std::size_t i = 0; i < 10; ++i)
        bands.push_back({kIsoFrequencies[i], gainsDB.at(i), 1.41});
    return bands;
}
inline std::vector<ReferenceBand> flatBands() { return isoBands(std::vector<double>(10, 0.0)); }
// Every band active, boosts and cuts mixed.
inline std::vector<ReferenceBand> activeBands() { return isoBands({6, 5, 3.5, -2, 1.5, -4, 2.5, 4, -3, 5}); }

// Interleaved stereo: a sine on the left and a different sine plus a little noise on the right, so
// both sides and every band carry signal and the two sides differ.
inline std::vector<float> testSignal(int frames, int channels, double amplitude, std::uint32_t seed = 1) {
    std::vector<float> out(static_cast<std::size_t>(frames) * channels);
    std::uint32_t state = seed;
    for (int i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
        const double t = i / kTestRate;
        const double left =
            std::sin(2 * std::numbers::pi * 97.0 * t) * 0.6 + std::sin(2 * std::numbers::pi * 3100 * t) * 0.4;
        const double right =
            std::sin(2 * std::numbers::pi * 41.0 * t) * 0.5 + std::sin(2 * std::numbers::pi * 900 * t) * 0.3 + noise;
        for (int c = 0; c < channels; ++c) {
            out[static_cast<std::size_t>(i) * channels + c] =
                static_cast<float>(amplitude * (c % 2 == 0 ? left : right));
        }
    }
    return out;
}

inline std::vector<float> sine(double frequencyHz, double amplitude, int frames, int channels = 2) {
    std::vector<float> out(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequencyHz * i / kTestRate));
        for (int c = 0; c < channels; ++c)
            out[static_cast<std::size_t>(i) * channels + c] = v;
    }
    return out;
}

// RMS of one channel of an interleaved buffer over frames [from, to).
inline double channelRMS(const std::vector<float>& buffer, int channels, int channel, int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) {
        const double v = buffer[static_cast<std::size_t>(i) * channels + channel];
        sum += v * v;
    }
    return std::sqrt(sum / (to - from));
}

inline double toDB(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace quon::test
