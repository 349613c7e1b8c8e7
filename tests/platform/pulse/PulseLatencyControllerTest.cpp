#include "platform/pulse/PulseLatencyController.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quon {
namespace {

// A playback buffer between a producer on the private sink's clock and a device on its own: every
// 20 ms the producer writes 20 ms of frames, and the device consumes the stream at the rate the
// stream claims, scaled by how fast the device's clock runs against the system's.
struct DriftingBuffer {
    double deviceClockRatio;
    double bufferedFrames = 1440.0; // 30 ms at 48 kHz
    std::uint64_t underruns = 0;

    double step(std::uint32_t claimedRate, std::uint32_t dropFrames) {
        bufferedFrames += 960.0 - dropFrames;
        bufferedFrames -= 0.020 * claimedRate * deviceClockRatio;
        if (bufferedFrames < 0) {
            bufferedFrames = 0;
            ++underruns;
        }
        return bufferedFrames / 48.0;
    }
};

TEST(PulseLatencyControllerTest, HoldsTheLearntLatencyAgainstClockDrift) {
    // Device clock against the system clock, in parts per million: real crystals differ by tens;
    // ±300 is a badly off one.
    for (const double ppm : {-300.0, -100.0, -30.0, 0.0, 30.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        PulseLatencyController controller({});
        DriftingBuffer buffer{1.0 + ppm * 1e-6};
        double latency = 30.0;
        for (int tick = 0; tick < 30000; ++tick) { // 10 minutes of 20 ms records
            const auto decision = controller.update(latency, tick * 0.020);
            latency = buffer.step(controller.currentRate(), decision.dropFrames);
        }
        EXPECT_NEAR(controller.targetMilliseconds(), 30.0, 1.0);
        EXPECT_NEAR(latency, controller.targetMilliseconds(), 3.0);
        EXPECT_EQ(buffer.underruns, 0u);
        EXPECT_EQ(controller.droppedFrames(), 0u);
        EXPECT_LE(std::abs(static_cast<double>(controller.currentRate()) - 48000.0), 48000.0 * 0.005);
    }
}

TEST(PulseLatencyControllerTest, AMarginIsPaddedOnceWhenLearntAndThenHeld) {
    PulseLatencyController::Settings settings;
    settings.marginMilliseconds = 5.0;
    PulseLatencyController controller(settings);
    DriftingBuffer buffer{1.0 + 100e-6};
    double latency = 30.0;
    std::uint64_t padded = 0;
    int pads = 0;
    for (int tick = 0; tick < 15000; ++tick) { // 5 minutes
        const auto decision = controller.update(latency, tick * 0.020);
        if (decision.padFrames > 0) ++pads;
        padded += decision.padFrames;
        buffer.bufferedFrames += decision.padFrames;
        latency = buffer.step(controller.currentRate(), decision.dropFrames);
    }
    EXPECT_EQ(pads, 1);
    EXPECT_EQ(padded, 240u); // 5 ms at 48 kHz
    EXPECT_NEAR(controller.targetMilliseconds(), 35.0, 1.0);
    EXPECT_NEAR(latency, controller.targetMilliseconds(), 3.0);
    EXPECT_EQ(controller.droppedFrames(), 0u) << "the padding must not read as excess to drop";
}

TEST(PulseLatencyControllerTest, DropsTheExcessAnUnderrunLeftOnceAndOnlyOnce) {
    PulseLatencyController controller({});
    double now = 0.0;
    for (; now < 3.0; now += 0.02)
        controller.update(30.0, now);
    ASSERT_NEAR(controller.targetMilliseconds(), 30.0, 1e-9);

    // A short spike (one late wake-up) is not worth a glitch.
    for (double until = now + 0.2; now < until; now += 0.02)
        EXPECT_EQ(controller.update(80.0, now).dropFrames, 0u);
    for (double until = now + 1.0; now < until; now += 0.02)
        controller.update(30.0, now);

    // After an underrun the server prebuffered: 40 ms more, for good. Dropped once, about 40 ms.
    std::uint32_t dropped = 0;
    int drops = 0;
    double latency = 70.0;
    for (double until = now + 3.0; now < until; now += 0.02) {
        const auto decision = controller.update(latency, now);
        if (decision.dropFrames > 0) {
            ++drops;
            dropped += decision.dropFrames;
            latency -= decision.dropFrames / 48.0;
        }
    }
    EXPECT_EQ(drops, 1);
    EXPECT_NEAR(dropped / 48.0, 40.0, 8.0);
}

TEST(PulseLatencyControllerTest, AnUnderrunWhileLearningStartsTheLearningAgain) {
    // The queue runs nearly dry (8 ms) until a late wake-up empties it at 1 s; the server then
    // prebuffers (readings jump to 60 ms for half a second) and settles at 30 ms for good.
    PulseLatencyController controller({});
    std::uint64_t underruns = 0;
    double now = 0.0;
    for (; now < 6.0; now += 0.02) {
        if (now >= 1.0 && underruns == 0) underruns = 1;
        const double latency = now < 1.0 ? 8.0 : now < 1.5 ? 60.0 : 30.0;
        const auto decision = controller.update(latency, now, underruns);
        EXPECT_EQ(decision.dropFrames, 0u) << now;
    }
    // Learnt from the settled readings only: not the 8 ms that ran dry, not the prebuffering.
    EXPECT_NEAR(controller.targetMilliseconds(), 30.0, 1.0);

    // Once learnt, an underrun is the drop logic's business, not a reason to learn again.
    const double target = controller.targetMilliseconds();
    for (double until = now + 5.0; now < until; now += 0.02)
        controller.update(30.0, now, 2);
    EXPECT_EQ(controller.targetMilliseconds(), target);
}

TEST(PulseLatencyControllerTest, NothingIsCorrectedWhileLearningAndBadReadingsAreIgnored) {
    PulseLatencyController::Settings settings;
    settings.learnSeconds = 2.0;
    PulseLatencyController controller(settings);
    for (double now = 0.0; now < 1.9; now += 0.02) {
        const auto decision = controller.update(now < 1.0 ? 200.0 : 20.0, now);
        EXPECT_EQ(decision.dropFrames, 0u);
        EXPECT_EQ(decision.newRate, 0u);
    }
    EXPECT_EQ(controller.targetMilliseconds(), 0.0);
    for (const double bad : {static_cast<double>(NAN), static_cast<double>(INFINITY), -5.0})
        EXPECT_EQ(controller.update(bad, 1.95).newRate, 0u);

    // A fixed target needs no learning.
    settings.targetMilliseconds = 25.0;
    PulseLatencyController fixed(settings);
    EXPECT_EQ(fixed.targetMilliseconds(), 25.0);
    EXPECT_EQ(fixed.update(45.0, 0.0).newRate, 48043u); // (20 − 2) ms × 0.05/s = +0.09 %
    // Readings right after a rate change are not used.
    EXPECT_EQ(fixed.update(500.0, 0.5).dropFrames, 0u);
    EXPECT_EQ(fixed.smoothedLatencyMilliseconds(), 45.0);
}

} // namespace
} // namespace quon
