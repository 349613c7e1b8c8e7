#pragma once

#include <cstdint>

namespace quon {

// Keeps the latency of the playback half of a monitor chain (private sink → our processing → the
// device) at its target.
//
// Two things move it: the private null sink runs on the system clock while the device runs on its
// own, so the playback buffer slowly fills or drains (drift); and after an underrun the server
// prebuffers again, which raises the latency for good unless the excess is dropped. The first is
// corrected by the rate the playback stream claims (the server resamples it: claiming a higher rate
// makes the device consume our stream faster), the second by dropping frames once.
//
// A pure calculation: no clock of its own, no allocation; the chain calls update() from its
// real-time callback with the measured latency and the time.
class PulseLatencyController {
public:
    struct Settings {
        double sampleRate = 48000.0;
        // The latency to hold. 0 = learn it: the average of the readings of the first
        // `learnSeconds`, during which nothing is corrected (the latency a stream settles at depends
        // on the server's fragment sizes, which the request only bounds).
        double targetMilliseconds = 0.0;
        double learnSeconds = 2.0;
        // Held above the learnt latency: once learnt, the chain pads this much silence, once. The
        // learnt latency is what the server settles at, where the queue runs nearly dry between
        // fragments now and then; a few milliseconds more keep a late wake-up from emptying it.
        double marginMilliseconds = 0.0;
        // How far the latency may stay above the target (smoothed, for `holdSeconds`) before the
        // excess is dropped.
        double dropAboveMilliseconds = 15.0;
        double holdSeconds = 1.0;
        // Rate corrections: proportional to the error beyond `deadbandMilliseconds` (relative rate
        // per second of error) plus the integral of the error (which takes out a constant drift
        // entirely), never more than `maxRateDeviation`, at most once per `rateIntervalSeconds`.
        // With these gains the loop is damped (ζ = 0.5) and settles within a few minutes; clocks
        // drift by tens of parts per million, so it never has to be fast.
        double rateGainPerSecond = 0.05;
        double rateIntegralGain = 0.0025;
        double deadbandMilliseconds = 2.0;
        double maxRateDeviation = 0.005;
        double rateIntervalSeconds = 5.0;
        // The server's latency readings jump for a while after the stream's rate changes; they are
        // not used for this long.
        double settleSeconds = 1.0;
    };

    struct Decision {
        // Frames of processed output to leave out now (0 = none).
        std::uint32_t dropFrames = 0;
        // Frames of silence to write before the processed output now (0 = none).
        std::uint32_t padFrames = 0;
        // The rate the playback stream should claim from now on; 0 = keep the current one.
        std::uint32_t newRate = 0;
    };

    explicit PulseLatencyController(const Settings& settings);

    // `latencyMilliseconds` is the playback stream's current latency (buffered + device), `now` a
    // monotonic time in seconds, `underrunsSoFar` the playback stream's underruns since it started.
    // An underrun while the target is still being learnt starts the learning again, once the
    // server's new prebuffering has settled: the readings before it describe a queue that ran dry,
    // and an average across the jump is a level the stream never settles at (holding it would
    // drop real audio or drain the queue into the next underrun).
    Decision update(double latencyMilliseconds, double now, std::uint64_t underrunsSoFar = 0);

    [[nodiscard]] std::uint32_t currentRate() const { return rate_; }
    // 0 while it is still being learnt.
    [[nodiscard]] double targetMilliseconds() const { return target_; }
    [[nodiscard]] double smoothedLatencyMilliseconds() const { return smoothed_; }
    [[nodiscard]] std::uint64_t droppedFrames() const { return dropped_; }

private:
    Settings settings_;
    std::uint32_t nominalRate_;
    std::uint32_t rate_;
    double target_ = 0.0;
    double learnStart_ = -1.0;
    double learnSum_ = 0.0;
    int learnCount_ = 0;
    std::uint64_t underrunsSeen_ = 0;
    double smoothed_ = -1.0;
    double aboveSince_ = -1.0;
    double lastRateChange_ = -1.0;
    double integral_ = 0.0; // seconds of error × seconds
    double ignoreUntil_ = -1.0;
    std::uint64_t dropped_ = 0;
};

} // namespace quon
