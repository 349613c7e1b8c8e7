#include "platform/sim/SimulatedSoundSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quon {

namespace {
// A stateless integer hash (splitmix64 finaliser) so that noise at a position is repeatable.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

float uniform(std::uint64_t key) {
    return static_cast<float>(static_cast<double>(mix(key) >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

// The voice's shape: phrases of `speakSeconds` (four syllables) followed by `pauseSeconds` of
// silence; the pitch wobbles by 3 % at 5 Hz; six harmonics at 1/k.
constexpr double speakSeconds = 1.2;
constexpr double pauseSeconds = 0.6;
constexpr double syllableSeconds = speakSeconds / 4.0;
constexpr double edgeSeconds = 0.02;
constexpr double vibratoDepth = 0.03;
constexpr double vibratoHz = 5.0;
constexpr int harmonics = 6;

double voiceSample(std::uint64_t position, double sampleRate, double pitch) {
    const double cycle = speakSeconds + pauseSeconds;
    const double t = std::fmod(static_cast<double>(position) / sampleRate, cycle);
    if (t >= speakSeconds) return 0.0;
    const double syllable = std::sin(std::numbers::pi * t / syllableSeconds);
    const double edge = std::min({1.0, t / edgeSeconds, (speakSeconds - t) / edgeSeconds});
    const double envelope = edge * (0.15 + 0.85 * syllable * syllable);
    // Phase of the vibrato-modulated pitch, reduced in whole cycles first to keep its precision.
    const double cycles = std::fmod(pitch * static_cast<double>(position) / sampleRate, 1.0);
    const double absolute = static_cast<double>(position) / sampleRate;
    const double phase = 2.0 * std::numbers::pi * cycles -
                         pitch * vibratoDepth / vibratoHz * std::cos(2.0 * std::numbers::pi * vibratoHz * absolute);
    double sum = 0.0, norm = 0.0;
    for (int k = 1; k <= harmonics; ++k) {
        sum += std::sin(k * phase) / k;
        norm += 1.0 / k;
    }
    return envelope * sum / norm;
}
} // namespace

void SimulatedSoundSource::render(std::uint64_t position, double sampleRate, float* stereoOut,
                                  std::uint32_t frames) const {
    switch (kind) {
    case Kind::silence:
        for (std::uint32_t i = 0; i < 2 * frames; ++i)
            stereoOut[i] = 0.0f;
        return;
    case Kind::sine: {
        // The block's first phase comes from the absolute position (so a render is repeatable and
        // long runs keep their precision); within the block the oscillator turns by a fixed rotation,
        // one multiply-add per sample instead of a sine and a modulo. Over a block of a few thousand
        // frames the rotation drifts by well under a float's resolution.
        const double step = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double start = std::fmod(step * static_cast<double>(position), 2.0 * std::numbers::pi);
        const double turnCos = std::cos(step), turnSin = std::sin(step);
        double s = std::sin(start), c = std::cos(start);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto value = static_cast<float>(level * s);
            stereoOut[2 * i] = value;
            stereoOut[2 * i + 1] = value;
            const double next = s * turnCos + c * turnSin;
            c = c * turnCos - s * turnSin;
            s = next;
        }
        return;
    }
    case Kind::noise: {
        const std::uint64_t base = static_cast<std::uint64_t>(seed) << 40;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::uint64_t key = base ^ ((position + i) * 2);
            stereoOut[2 * i] = static_cast<float>(level) * uniform(key);
            stereoOut[2 * i + 1] = static_cast<float>(level) * uniform(key + 1);
        }
        return;
    }
    case Kind::voice: {
        const std::uint64_t base = static_cast<std::uint64_t>(seed) << 40;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto voice = static_cast<float>(level * voiceSample(position + i, sampleRate, frequency));
            const std::uint64_t key = base ^ ((position + i) * 2);
            stereoOut[2 * i] = voice + static_cast<float>(noiseLevel) * uniform(key);
            stereoOut[2 * i + 1] = voice + static_cast<float>(noiseLevel) * uniform(key + 1);
        }
        return;
    }
    case Kind::samples: {
        const std::size_t channels = sampleChannels == 2 ? 2 : 1;
        const std::size_t count = samples.size() / channels;
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (count == 0) {
                stereoOut[2 * i] = stereoOut[2 * i + 1] = 0.0f;
                continue;
            }
            const std::size_t frame = static_cast<std::size_t>((position + i) % count);
            stereoOut[2 * i] = samples[frame * channels];
            stereoOut[2 * i + 1] = samples[frame * channels + channels - 1];
        }
        return;
    }
    }
}

} // namespace quon
