/*
 * Implements update(), which runs in two phases. If no target was given, it first averages the
 * readings into a target and asks for margin padding once. After that, each reading is smoothed,
 * and an excess that persists is dropped in one go. Every rate interval, the claimed rate moves by
 * a proportional-plus-integral correction. The state carries over from call to call, and a time of
 * -1 means the event has not happened yet. Readings that fall inside a settle window are ignored.
 */
#include "platform/pulse/PulseLatencyController.h"

#include <algorithm>
#include <cmath>

namespace quon {

// The rate is rounded to whole frames per second, and a negative target is clamped to 0, which
// means learn.
PulseLatencyController::PulseLatencyController(const Settings& settings)
    : settings_(settings), nominalRate_(static_cast<std::uint32_t>(std::lround(settings.sampleRate))),
      rate_(nominalRate_), target_(std::max(settings.targetMilliseconds, 0.0)) {}

PulseLatencyController::Decision PulseLatencyController::update(double latencyMilliseconds, double now,
                                                                std::uint64_t underrunsSoFar) {
    Decision decision;
    // An unusable reading returns an empty decision before the underrun count is taken, so such a
    // call does not consume an underrun.
    if (!std::isfinite(latencyMilliseconds) || latencyMilliseconds < 0.0) return decision;
    // Any change in the count is an underrun, but only the learning phase acts on it.
    const bool underran = underrunsSoFar != underrunsSeen_;
    underrunsSeen_ = underrunsSoFar;
    if (target_ <= 0.0) {
        if (underran) {
            learnStart_ = -1.0;
            learnSum_ = 0.0;
            learnCount_ = 0;
            ignoreUntil_ = now + settings_.settleSeconds;
        }
        if (now < ignoreUntil_) return decision;
        if (learnStart_ < 0.0) learnStart_ = now;
        learnSum_ += latencyMilliseconds;
        ++learnCount_;
        // For example, readings that average 30 ms with a 5 ms margin at 48000 Hz give a target of
        // 35 ms and a pad of 240 frames.
        if (now - learnStart_ < settings_.learnSeconds) return decision;
        const double margin = std::max(settings_.marginMilliseconds, 0.0);
        target_ = learnSum_ / learnCount_ + margin;
        smoothed_ = target_;
        lastRateChange_ = now;
        decision.padFrames = static_cast<std::uint32_t>(std::lround(margin * settings_.sampleRate / 1000.0));
        // The readings show the padding once the server has it.
        if (decision.padFrames > 0) ignoreUntil_ = now + settings_.settleSeconds;
        return decision;
    }
    if (now < ignoreUntil_) return decision;
    // Single readings jump by a fragment; the average over ~10 readings does not.
    smoothed_ = smoothed_ < 0.0 ? latencyMilliseconds : smoothed_ + 0.1 * (latencyMilliseconds - smoothed_);
    const double error = smoothed_ - target_;

    if (error > settings_.dropAboveMilliseconds) {
        if (aboveSince_ < 0.0) aboveSince_ = now;
        if (now - aboveSince_ >= settings_.holdSeconds) {
            // Truncated, not rounded: an error of 20.01 ms at 48000 Hz drops 960 frames.
            decision.dropFrames = static_cast<std::uint32_t>(error * settings_.sampleRate / 1000.0);
            dropped_ += decision.dropFrames;
            // What is dropped is gone from the buffer at once; the next readings show it.
            smoothed_ = target_;
            aboveSince_ = -1.0;
            integral_ = 0.0;
        }
    } else {
        aboveSince_ = -1.0;
    }

    // With a configured target, the first call corrects at once with an elapsed time of 0. After
    // learning, the first correction waits a full interval.
    if (lastRateChange_ < 0.0 || now - lastRateChange_ >= settings_.rateIntervalSeconds) {
        const double elapsed = lastRateChange_ < 0.0 ? 0.0 : now - lastRateChange_;
        if (settings_.rateIntegralGain > 0.0) {
            // Never more than the correction may use, so the integral cannot wind up.
            const double limit = settings_.maxRateDeviation / settings_.rateIntegralGain;
            // With the defaults the limit is 0.005 / 0.0025 = 2, so the integral term alone can
            // reach the full deviation.
            integral_ = std::clamp(integral_ + error / 1000.0 * elapsed, -limit, limit);
        }
        const double outside = std::max(std::abs(error) - settings_.deadbandMilliseconds, 0.0);
        // With an error of 5 ms and a deadband of 2 ms, 3 ms lies outside it, giving 0.05 × 3 /
        // 1000 = 0.00015.
        const double proportional = settings_.rateGainPerSecond * std::copysign(outside, error) / 1000.0;
        const double deviation = std::clamp(proportional + settings_.rateIntegralGain * integral_,
                                            -settings_.maxRateDeviation, settings_.maxRateDeviation);
        // A deviation of 0.00015 on 48000 Hz gives 48007.2, which rounds to 48007.
        const auto rate = static_cast<std::uint32_t>(std::lround(nominalRate_ * (1.0 + deviation)));
        lastRateChange_ = now;
        // Only a real change is reported, and it opens a settle window.
        if (rate != rate_) {
            rate_ = rate;
            decision.newRate = rate;
            ignoreUntil_ = now + settings_.settleSeconds;
        }
    }
    return decision;
}

} // namespace quon
