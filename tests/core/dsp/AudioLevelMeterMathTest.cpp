/*
 * Tests the level-meter helpers: one-step envelope smoothing, the decibel-to-bar mapping, the
 * decibel label and the merging of channel levels. Taken together, the cases show that levels are
 * clamped to [0, 1], that negative and NaN values count as silence, and that results below
 * meter::silenceThreshold become exactly 0.
 */
#include "core/dsp/AudioLevelMeterMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quon {
namespace {

namespace meter = AudioLevelMeterMath;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AudioLevelMeterMathTest, EnvelopeAttackReleaseAndClamping) {
    struct Case {
        float previous;
        float current;
        float expected;
    };
    // A rising envelope closes 75% of the gap (0.5 → 1.0 gives 0.5 + 0.75 × 0.5 = 0.875). A
    // falling one keeps 86% of the gap (0.5 → 0 gives 0.43). Equal values leave no gap, so the
    // value stays put.
    for (const Case& c : {Case{0.5f, 1.0f, 0.875f}, Case{0.5f, 0.0f, 0.43f}, Case{0.0004f, 0.0f, 0.0f},
                          Case{0.0f, 0.0004f, 0.0f}, // 0.0003 after attack: below the silence threshold
                          Case{0.0f, 2.0f, 0.75f},   // current clamped to 1
                          Case{3.0f, 0.0f, 0.86f},   // previous clamped to 1
                          Case{0.5f, -1.0f, 0.43f},  // negative current counts as 0
                          Case{0.5f, kNaN, 0.43f},   // NaN current counts as 0
                          Case{0.2f, 0.2f, 0.2f}}) { // equal: release branch, unchanged
        EXPECT_FLOAT_EQ(meter::smoothEnvelope(c.previous, c.current), c.expected) << c.previous << " -> " << c.current;
    }
}

// Falling from 1 with no input gives 0.86^n. 0.86^50 ≈ 0.00053 is still above the silence
// threshold, but 0.86^51 ≈ 0.00046 is not, so call 51 (index 50) snaps to 0 and stays there.
TEST(AudioLevelMeterMathTest, ReleaseFromFullScaleReachesZeroOnTheFiftyFirstCall) {
    float level = 1.0f;
    std::vector<float> sequence;
    for (int i = 0; i < 60; ++i)
        sequence.push_back(level = meter::smoothEnvelope(level, 0.0f));
    EXPECT_FLOAT_EQ(sequence[0], 0.86f);
    EXPECT_FLOAT_EQ(sequence[1], 0.7396f);
    EXPECT_GT(sequence[49], meter::silenceThreshold);
    for (int i = 50; i < 60; ++i)
        EXPECT_EQ(sequence[i], 0.0f) << "call " << i + 1;
}

TEST(AudioLevelMeterMathTest, NormalizedProgress) {
    struct Case {
        float rms;
        double expected;
    };
    for (const Case& c : {Case{1.0f, 1.0}, Case{2.0f, 1.0}, Case{0.001f, 0.0}, Case{0.0005f, 0.0}, Case{0.0f, 0.0},
                          Case{-0.5f, 0.0}, Case{kNaN, 0.0}, Case{kInf, 0.0},
                          Case{static_cast<float>(std::pow(10.0, -28.0 / 20.0)), 0.5}, // -28 dB: middle of the bar
                          Case{static_cast<float>(std::pow(10.0, -2.0 / 20.0)), 1.0},
                          Case{static_cast<float>(std::pow(10.0, -54.0 / 20.0)), 0.0},
                          Case{0.25f, (20 * std::log10(0.25) + 54) / 52}}) {
        EXPECT_NEAR(meter::normalizedProgress(c.rms), c.expected, 1e-6) << c.rms;
    }
}

// Labels round to whole decibels and stop at 0 dB. Silent, negative and non-finite levels show an
// em dash, and -60 dB still prints even though it lies below the bar's floor.
TEST(AudioLevelMeterMathTest, DecibelText) {
    struct Case {
        float rms;
        std::string text;
    };
    for (const Case& c : {Case{0.0f, "\u2014"}, Case{0.0005f, "\u2014"}, Case{kNaN, "\u2014"}, Case{kInf, "\u2014"},
                          Case{-1.0f, "\u2014"}, Case{1.0f, "0 dB"}, Case{2.0f, "0 dB"}, Case{0.25f, "-12 dB"},
                          Case{0.001f, "-60 dB"}, Case{0.98f, "0 dB"},
                          // -0.5 dB exactly would round away from zero to -1.
                          Case{static_cast<float>(std::pow(10.0, -6.52 / 20.0)), "-7 dB"},
                          Case{static_cast<float>(std::pow(10.0, -6.48 / 20.0)), "-6 dB"}}) {
        EXPECT_EQ(meter::decibelText(c.rms), c.text) << c.rms;
    }
}

// Levels merge as the root of the sum of squares, clamped to 1, so 0.6 and 0.8 give 1. Negative
// and non-finite entries drop out. Two values of 0.0003 (about 0.00042) fall below the silence
// threshold, while two of 0.0004 (about 0.00057) do not.
TEST(AudioLevelMeterMathTest, CombineRMS) {
    struct Case {
        std::vector<float> values;
        float expected;
    };
    for (const Case& c : {Case{{}, 0.0f}, Case{{0.6f, 0.8f}, 1.0f}, Case{{-1.0f, kNaN, 0.3f}, 0.3f},
                          Case{{0.5f, 0.5f}, static_cast<float>(std::sqrt(0.5))}, Case{{5.0f}, 1.0f},
                          Case{{kInf, 0.2f}, 0.2f}, Case{{0.0f, -0.0f}, 0.0f}, Case{{0.0003f, 0.0003f}, 0.0f},
                          Case{{0.0004f, 0.0004f}, static_cast<float>(std::sqrt(2 * double(0.0004f) * 0.0004f))},
                          Case{{2.0f, 0.0f}, 1.0f}, Case{{0.1f, 0.1f, 0.1f, 0.1f}, 0.2f}}) {
        EXPECT_FLOAT_EQ(meter::combineRMS(c.values), c.expected);
    }
}

} // namespace
} // namespace quon
