/*
 * A noise gate for one channel of samples. Samples are grouped into 2 ms blocks, and each block's
 * RMS level updates a noise floor. The floor drops at once to any quieter block and otherwise
 * rises by 3 dB per second. The block's level relative to that floor sets a target gain between
 * the closed gain (-suppressionDB) and 1. Each sample moves the gain toward that target, quickly
 * when it rises and slowly when it falls.
 */
#include "platform/sim/SimulatedNoiseSuppressor.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {
constexpr double blockSeconds = 0.002;
constexpr double floorRiseDBPerSecond = 3.0;
constexpr double attackSeconds = 0.001;
constexpr double releaseSeconds = 0.06;
} // namespace

SimulatedNoiseSuppressor::SimulatedNoiseSuppressor(double sampleRate) { reset(sampleRate); }

void SimulatedNoiseSuppressor::reset(double sampleRate) {
    const double rate = sampleRate > 0 ? sampleRate : 48000.0;
    // At 48 kHz a block is 96 frames; the minimum of 1 keeps endBlock from dividing by zero.
    blockLength_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rate * blockSeconds));
    blockFill_ = 0;
    blockSum_ = 0.0;
    floor_ = 0.0;
    floorRise_ = std::pow(10.0, floorRiseDBPerSecond * blockSeconds / 20.0);
    target_ = 1.0;
    gain_ = 1.0;
    // One-pole steps per sample: the gain covers about 63% of the gap in 1 ms (attack) or 60 ms
    // (release).
    attack_ = 1.0 - std::exp(-1.0 / (attackSeconds * rate));
    release_ = 1.0 - std::exp(-1.0 / (releaseSeconds * rate));
}

void SimulatedNoiseSuppressor::endBlock() {
    const double level = std::sqrt(blockSum_ / blockLength_);
    blockSum_ = 0.0;
    blockFill_ = 0;
    // A floor of zero, at the start or after silent blocks, is replaced by the next block's level.
    if (floor_ <= 0.0 || level < floor_) {
        floor_ = level;
    } else {
        floor_ *= floorRise_;
    }
    const double closed = std::pow(10.0, -suppressionDB / 20.0);
    if (floor_ <= 1e-9) {
        // Digital silence so far: nothing to suppress against yet.
        target_ = level > 0.0 ? 1.0 : closed;
        return;
    }
    const double ratio = level / floor_;
    // Ratios at or below closedRatio give 0, ratios at or above openRatio give 1, and ratios
    // between them are interpolated linearly.
    const double open = std::clamp((ratio - closedRatio) / (openRatio - closedRatio), 0.0, 1.0);
    target_ = closed + (1.0 - closed) * open;
}

void SimulatedNoiseSuppressor::process(float* samples, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double x = samples[i];
        blockSum_ += x * x;
        if (++blockFill_ == blockLength_) endBlock();
        // The gain is smoothed every sample toward the target of the last completed block.
        gain_ += (target_ - gain_) * (target_ > gain_ ? attack_ : release_);
        samples[i] = static_cast<float>(x * gain_);
    }
}

} // namespace quon
