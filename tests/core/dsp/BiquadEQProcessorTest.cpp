/*
 * Checks BiquadEQProcessor in two ways. A parameterised test drives the processor and
 * ScalarReferenceEQ, a plain per-sample implementation, through the same sequence of settings and
 * buffer sizes. It requires identical samples, output level and input level for each kernel family
 * and for both the interleaved and the planar entry point. The remaining tests measure behaviour
 * directly: band gain against frequencyResponseDB, bypass of inaudible bands, the subsonic guard
 * and gain clamp, the mute ramp, the soft-clip ceiling, balance, channel layouts, mono fold-down,
 * band updates, recovery from non-finite input and the band capacity.
 */
#include "core/dsp/BiquadEQProcessor.h"

#include "core/dsp/BiquadEQProcessorTestAccess.h"
#include "core/dsp/DspTestSignals.h"
#include "core/dsp/ScalarReferenceEQ.h"
#include "core/model/EQModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quon {
namespace {

using reference::ReferenceBand;
using reference::ScalarReferenceEQ;
using test::activeBands;
using test::channelRMS;
using test::flatBands;
using test::isoBands;
using test::kTestRate;
using test::sine;
using test::testSignal;
using test::toDB;

// Both kernel families: the 256-bit one (where the CPU has it; the default there) and the baseline.
enum class Kernels { preferred, baseline };
// Each identity test runs once per entry, so both kernel code paths are compared with the
// reference.
constexpr Kernels kAllKernels[] = {Kernels::preferred, Kernels::baseline};
const char* name(Kernels k) { return k == Kernels::preferred ? "preferred kernels" : "baseline kernels"; }
// The preferred choice needs no call, because a new processor already uses the default kernels.
// Only the baseline choice is forced, through the test hook.
void select(BiquadEQProcessor& p, Kernels k) {
    if (k == Kernels::baseline) BiquadEQProcessorTestAccess::useBaselineKernels(p);
}

// ---------------------------------------------------------------------------------------------
// Identity with the plain per-sample reference, over settings sequences that move the gain ramp
// across the guard and equaliser thresholds inside buffers, odd buffer sizes, buffers longer than
// one internal block, channel layouts, clipping, mono and balance.

struct Settings {
    // Field order matters here: rampingSteps writes {gain, pan, muted, mono, eq} positionally and
    // leaves any trailing fields at these defaults.
    double gain = 1.0;
    double pan = 0.0;
    bool muted = false;
    bool mono = false;
    bool eq = true;
};

// One buffer: its length in frames and the settings applied just before it is processed.
struct Step {
    int frames;
    Settings settings;
};

// inChannels and outChannels give the interleaved layout. amplitude scales the test signal so that
// cases such as LoudClipping reach the soft clip.
struct ReferenceCase {
    std::string name;
    std::vector<ReferenceBand> bands;
    int inChannels;
    int outChannels;
    double amplitude;
    std::vector<Step> steps;
};

// The steps run in order on one processor, so each buffer's gain ramp starts where the previous
// one ended. The 1.01 step runs with the equaliser off and below the 1.02 guard threshold. Pan
// 0.004 lies inside the dead zone that BalanceLaw shows is treated as centre.
std::vector<Step> rampingSteps() {
    return {
        {512, {1.0}},
        {512, {1.5}},          // ramps up across 1.02: guard joins mid-buffer
        {700, {1.5}},          // longer than one internal block
        {1, {1.5, 0.3}},       // one-frame buffer
        {129, {0.2, -0.7}},    // ramps down across 1.02: guard leaves mid-buffer
        {64, {0.2, 0, true}},  // mute: ramp reaches 0 inside a short buffer, crossing 1e-5
        {300, {0.2, 0, true}}, // silent: equaliser skipped, states frozen
        {37, {3.0, 0.5}},      // clamped to 2, from 0: both thresholds crossed in one buffer
        {1500, {3.0, 1.0, false, true}},
        {256, {1.01, -1.0, false, false, false}},
        {3, {0.7, 0.004}},
        {2048, {1.3, 0.0, false, true}},
    };
}

// GoogleTest prints a parameter through this overload, so failures show the case name instead of
// raw bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class BiquadEQProcessorReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(BiquadEQProcessorReferenceTest, OutputIdenticalToScalarReference) {
    const ReferenceCase& c = GetParam();
    for (const Kernels kernels : kAllKernels) {
        for (const bool planar : {false, true}) {
            // The planar entry point carries only a left and a right buffer, so it is compared
            // only on two-in, two-out cases.
            if (planar && (c.inChannels != 2 || c.outChannels != 2)) continue;
            SCOPED_TRACE(std::string(name(kernels)) + (planar ? ", planar" : ", interleaved"));
            // A new processor and a new reference are built for each kernel and layout, so every
            // run starts both from the same initial state.
            BiquadEQProcessor processor(kTestRate, c.bands);
            select(processor, kernels);
            ScalarReferenceEQ reference(kTestRate, c.bands);
            int offset = 0;
            for (std::size_t s = 0; s < c.steps.size(); ++s) {
                const Step& step = c.steps[s];
                // Both sides get the same settings before each buffer. The processor's setters and
                // the reference's plain fields must agree for the outputs to match bit for bit.
                processor.setPlaybackParameters(step.settings.gain, step.settings.muted, step.settings.pan);
                processor.setMonoEnabled(step.settings.mono);
                processor.setEqEnabled(step.settings.eq);
                reference.gain = step.settings.gain;
                reference.isMuted = step.settings.muted;
                reference.pan = step.settings.pan;
                reference.monoEnabled = step.settings.mono;
                reference.eqEnabled = step.settings.eq;

                // The signal is generated from frame 0 and then sliced at offset. Each step's
                // input is therefore the later part of one generated waveform, not a fresh start.
                const auto input = testSignal(offset + step.frames, c.inChannels, c.amplitude);
                const std::vector<float> slice(input.begin() + static_cast<std::ptrdiff_t>(offset) * c.inChannels,
                                               input.end());
                // Both outputs start filled with -9, so a sample that one side writes and the
                // other skips shows up as a difference.
                std::vector<float> expected(static_cast<std::size_t>(step.frames) * c.outChannels, -9.0f);
                std::vector<float> actual(expected.size(), -9.0f);
                const float expectedRMS =
                    reference.process(slice.data(), c.inChannels, expected.data(), c.outChannels, step.frames);
                float actualRMS = 0;
                // The planar path works in place, so the slice is split into left and right
                // buffers and the result is interleaved back for the same comparison.
                if (planar) {
                    std::vector<float> left(static_cast<std::size_t>(step.frames)), right(left.size());
                    for (int i = 0; i < step.frames; ++i) {
                        left[i] = slice[2 * i];
                        right[i] = slice[2 * i + 1];
                    }
                    actualRMS = processor.processStereo(left.data(), right.data(), step.frames);
                    for (int i = 0; i < step.frames; ++i) {
                        actual[2 * i] = left[i];
                        actual[2 * i + 1] = right[i];
                    }
                } else {
                    actualRMS = processor.processInterleavedStereo(slice.data(), c.inChannels, actual.data(),
                                                                   c.outChannels, step.frames);
                }
                offset += step.frames;

                double maxDiff = 0;
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    maxDiff = std::max(maxDiff, std::abs(double(expected[i]) - actual[i]));
                }
                // The size of the largest gap is reported first so that a failure shows how far
                // apart the outputs are. The exact equality that follows is what the test actually
                // requires.
                EXPECT_LE(maxDiff, 1e-12) << "step " << s;
                EXPECT_EQ(actual, expected) << "step " << s;
                EXPECT_EQ(actualRMS, expectedRMS) << "step " << s;
                EXPECT_EQ(processor.latestInputRMS(), reference.latestInputRMS) << "step " << s;
            }
        }
    }
}

// Centres start at 40 Hz and rise by a factor of 1.3, reaching about 16.7 kHz at i = 23, all below
// the 0.49·rate bypass limit. Every sixth band (i = 5, 11, 17, 23) is flat, leaving 20 active. The
// rest alternate between +3 and -2.5 dB.
std::vector<ReferenceBand> manyBands() {
    // 20 active bands (more than one pipelined pass) with flat ones in between.
    std::vector<ReferenceBand> bands;
    for (int i = 0; i < 24; ++i)
        bands.push_back({40.0 * std::pow(1.3, i), i % 6 == 5 ? 0.0 : (i % 2 ? 3.0 : -2.5), 0.9});
    return bands;
}

// The final lambda names each instantiation after its case.
INSTANTIATE_TEST_SUITE_P(Cases, BiquadEQProcessorReferenceTest,
                         ::testing::Values(ReferenceCase{"TenBandsStereo", activeBands(), 2, 2, 0.4, rampingSteps()},
                                           ReferenceCase{"LoudClipping", activeBands(), 2, 2, 0.95, rampingSteps()},
                                           ReferenceCase{"MonoInFourOut", activeBands(), 1, 4, 0.4, rampingSteps()},
                                           ReferenceCase{"ThreeInOneOut", activeBands(), 3, 1, 0.4, rampingSteps()},
                                           ReferenceCase{"SomeBandsFlat", isoBands({0, 4, 0, 0, -3, 0.04, 0, 2, 0, 0}),
                                                         2, 2, 0.5, rampingSteps()},
                                           ReferenceCase{"FlatBands", flatBands(), 2, 2, 0.5, rampingSteps()},
                                           ReferenceCase{"NoBands", {}, 2, 2, 0.5, rampingSteps()},
                                           ReferenceCase{"TwentyFourBands", manyBands(), 2, 2, 0.3, rampingSteps()}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// ---------------------------------------------------------------------------------------------
// Measured behaviour.

TEST(BiquadEQProcessorTest, SixDecibelBandRaisesItsCentreFrequencyBySixDecibels) {
    const std::vector<ReferenceBand> band{{1000.0, 6.0, 1.41}};
    BiquadEQProcessor processor(kTestRate, band);
    // One second at 1 kHz is fed in 512-frame buffers. The last buffer holds the remaining 384
    // frames (48000 − 93·512).
    const int frames = 48000;
    const auto input = sine(1000.0, 0.1, frames);
    std::vector<float> output(input.size());
    for (int start = 0; start < frames; start += 512) {
        const int n = std::min(512, frames - start);
        processor.processInterleavedStereo(input.data() + 2 * start, 2, output.data() + 2 * start, 2, n);
    }
    // Only the second half is measured, after the filter transient has settled. The channel's gain
    // is then compared with what frequencyResponseDB predicts for the same band.
    const double gainDB = toDB(channelRMS(output, 2, 0, 24000, 48000) / channelRMS(input, 2, 0, 24000, 48000));
    EXPECT_NEAR(gainDB, 6.0, 0.1);
    EXPECT_NEAR(toDB(channelRMS(output, 2, 1, 24000, 48000) / channelRMS(input, 2, 1, 24000, 48000)), 6.0, 0.1);
    EXPECT_NEAR(BiquadEQProcessor::frequencyResponseDB(band, true, kTestRate, 1000.0), 6.0, 0.01);
}

TEST(BiquadEQProcessorTest, FrequencyResponseMatchesWhatTheProcessorDoes) {
    const auto bands = isoBands({6, 5, 3.5, 1, 0, -3, 0.5, 1, 1.5, -4});
    // Frequencies with a whole number of periods in the measuring window.
    for (const double f : {32.0, 50.0, 100.0, 250.0, 600.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0}) {
        BiquadEQProcessor processor(kTestRate, bands);
        // 96000 frames go through in 480-frame buffers, exactly 200 of them. The 48000 to 96000
        // window is one second long, so every listed frequency fits a whole number of periods and
        // the RMS carries no partial-cycle error.
        const int frames = 96000;
        const auto input = sine(f, 0.05, frames);
        std::vector<float> output(input.size());
        for (int start = 0; start < frames; start += 480) {
            processor.processInterleavedStereo(input.data() + 2 * start, 2, output.data() + 2 * start, 2, 480);
        }
        const double measured = toDB(channelRMS(output, 2, 0, 48000, 96000) / channelRMS(input, 2, 0, 48000, 96000));
        EXPECT_NEAR(measured, BiquadEQProcessor::frequencyResponseDB(bands, true, kTestRate, f), 0.1) << f << " Hz";
    }
}

TEST(BiquadEQProcessorTest, FrequencyResponseLimits) {
    const std::vector<ReferenceBand> band{{1000.0, 6.0, 1.41}};
    // frequencyResponseDB reports 0 dB when the equaliser is off, when the rate or frequency is
    // zero, or when the frequency is at 0.49 of the rate, where the peaking design itself
    // bypasses.
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(band, false, kTestRate, 1000.0), 0.0);
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(band, true, 0.0, 1000.0), 0.0);
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(band, true, kTestRate, 0.0), 0.0);
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(band, true, kTestRate, 0.49 * kTestRate), 0.0);
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(flatBands(), true, kTestRate, 1000.0), 0.0);
    // A deep notch is floored at -120 dB instead of reaching minus infinity.
    const std::vector<ReferenceBand> notches(40, ReferenceBand{1000.0, -12.0, 0.2});
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(notches, true, kTestRate, 1000.0), -120.0);
}

// With no audible band the equaliser is skipped: at unity gain the output is the input exactly.
TEST(BiquadEQProcessorTest, FlatOrInaudibleBandsLeaveTheSignalUntouched) {
    // Every gain is below 0.05 dB, the peaking design's audibility limit, so all bands are
    // bypassed. The output must therefore equal the input bit for bit.
    for (const auto& bands : {flatBands(), isoBands({0.04, -0.04, 0, 0, 0, 0, 0, 0, 0, 0.049})}) {
        BiquadEQProcessor processor(kTestRate, bands);
        const auto input = testSignal(1024, 2, 0.5);
        std::vector<float> output(input.size());
        processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 1024);
        EXPECT_EQ(output, input);
    }
}

// A 10 Hz rumble: the subsonic guard (30 Hz high-pass) removes most of it when the gain boosts
// above 1.02, and is left out at 1.01. Gains above 2 are applied as 2.
TEST(BiquadEQProcessorTest, SubsonicGuardOnlyWhileBoostingAndGainClampedToTwo) {
    struct Case {
        double gain;
        double frequencyHz;
        double minRatio;
        double maxRatio;
    };
    // At 1.01 the 10 Hz tone passes at exactly that gain. At 1.5 and at 3 the guard cuts it to at
    // most 0.25 or 0.3 of the input. At 1 kHz the ratio shows the plain gain, with 3 applied as 2.
    for (const Case& c : {Case{1.01, 10.0, 1.0099, 1.0101}, Case{1.5, 10.0, 0.0, 0.25}, Case{3.0, 10.0, 0.0, 0.3},
                          Case{3.0, 1000.0, 1.999, 2.001}, Case{1.5, 1000.0, 1.499, 1.501}}) {
        BiquadEQProcessor processor(kTestRate, flatBands());
        processor.setGain(c.gain);
        const int frames = 96000;
        const auto input = sine(c.frequencyHz, 0.1, frames);
        std::vector<float> output(input.size());
        for (int start = 0; start < frames; start += 512) {
            processor.processInterleavedStereo(input.data() + 2 * start, 2, output.data() + 2 * start, 2,
                                               std::min(512, frames - start));
        }
        // The ratio is measured over the second second, after both the guard and the gain ramp
        // have settled.
        const double ratio = channelRMS(output, 2, 0, 48000, 96000) / channelRMS(input, 2, 0, 48000, 96000);
        EXPECT_GE(ratio, c.minRatio) << c.gain << " @ " << c.frequencyHz;
        EXPECT_LE(ratio, c.maxRatio) << c.gain << " @ " << c.frequencyHz;
    }
}

TEST(BiquadEQProcessorTest, MuteRampsToSilenceWithin128FramesWhileInputLevelKeepsMeasuring) {
    BiquadEQProcessor processor(kTestRate, activeBands());
    // 375 Hz: exactly four periods per 512-frame buffer.
    const auto warmUp = sine(375.0, 0.5, 4800);
    std::vector<float> scratch(warmUp.size());
    processor.processInterleavedStereo(warmUp.data(), 2, scratch.data(), 2, 4800);

    processor.setMuted(true);
    const auto input = sine(375.0, 0.5, 512);
    std::vector<float> output(input.size(), 1.0f);
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
    // Still sounding early in the ramp, silent from frame 128 on.
    EXPECT_GT(channelRMS(output, 2, 0, 0, 64), 0.1);
    EXPECT_EQ(channelRMS(output, 2, 0, 128, 512), 0.0);
    EXPECT_EQ(channelRMS(output, 2, 1, 128, 512), 0.0);

    const float outputRMS = processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
    EXPECT_EQ(outputRMS, 0.0f);
    // The input level keeps measuring while muted: a sine of amplitude 0.5 has an RMS of 0.5/√2 ≈
    // 0.354.
    EXPECT_NEAR(processor.latestInputRMS(), 0.5 / std::sqrt(2.0), 1e-3);

    // A buffer shorter than the ramp reaches its target within the buffer and then holds it.
    BiquadEQProcessor flat(kTestRate, flatBands());
    // The gain moves from 1 to 0.5 within a 32-frame buffer, shorter than the 128-frame ramp.
    // Frame 0 is scaled by 1 − 0.5/32 = 0.984375, and frame 31 lands exactly on 0.5. An input of
    // 0.6 stays under the 0.75 knee, so the soft clip does not alter these values.
    flat.setGain(0.5);
    std::vector<float> left(32, 0.6f);
    flat.processStereo(left.data(), nullptr, 32);
    EXPECT_EQ(left[0], static_cast<float>(double(0.6f) * (1.0 - 0.5 / 32)));
    EXPECT_EQ(left[31], static_cast<float>(double(0.6f) * 0.5));
    std::vector<float> next(4, 0.6f);
    flat.processStereo(next.data(), nullptr, 4);
    // The next buffer starts at the held gain, with no ramp left to run.
    EXPECT_EQ(next[0], left[31]);
}

TEST(BiquadEQProcessorTest, SoftClipShape) {
    // k is the room between the 0.75 knee and the 0.94 ceiling. Above the knee the curve is 0.75 +
    // k·tanh((x − 0.75)/k), so 0.9 maps to about 0.875. The curve is mirrored for negative input.
    const double k = 0.94 - 0.75;
    struct Case {
        double in;
        double out;
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{0.5, 0.5}, Case{0.75, 0.75}, Case{-0.75, -0.75},
                          Case{0.9, 0.75 + k * std::tanh(0.15 / k)}, Case{-0.9, -(0.75 + k * std::tanh(0.15 / k))},
                          Case{0.75 + 1e-9, 0.75 + 1e-9}}) {
        EXPECT_NEAR(BiquadEQProcessor::speakerSafeSoftClip(c.in), c.out, 1e-15) << c.in;
    }
    // Large inputs approach the ceiling without exceeding it, stay above 0.8 and keep their sign.
    for (const double x : {0.95, 1.0, 2.0, 50.0, 1e30, -1e30}) {
        const double y = BiquadEQProcessor::speakerSafeSoftClip(x);
        EXPECT_LE(std::abs(y), 0.94) << x;
        EXPECT_GT(std::abs(y), 0.8) << x;
        EXPECT_EQ(y < 0, x < 0) << x;
    }
}

TEST(BiquadEQProcessorTest, OutputNeverExceedsTheCeiling) {
    // A 0.9 sample at unity comes out on the soft-clip curve.
    {
        // Flat bands at unity gain leave only the soft clip in the path, so a steady 0.9 must come
        // out exactly on the curve.
        BiquadEQProcessor processor(kTestRate, flatBands());
        std::vector<float> left(16, 0.9f);
        processor.processStereo(left.data(), nullptr, 16);
        const double k = 0.94 - 0.75;
        EXPECT_EQ(left[15], static_cast<float>(0.75 + k * std::tanh((double(0.9f) - 0.75) / k)));
    }
    // Full-scale input, maximum boost and gain.
    BiquadEQProcessor processor(kTestRate, isoBands(std::vector<double>(10, 12.0)));
    processor.setGain(2.0);
    const auto input = testSignal(48000, 2, 1.0);
    std::vector<float> output(input.size());
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 48000);
    float peak = 0;
    for (const float v : output)
        peak = std::max(peak, std::abs(v));
    EXPECT_LE(peak, 0.94f);
    EXPECT_GT(peak, 0.93f);
}

TEST(BiquadEQProcessorTest, BalanceLaw) {
    // Positive pan attenuates only the left side, by cos(pan·π/2), and negative pan only the
    // right. |pan| below 0.005 counts as centre, and values beyond ±1 act as ±1. So 0.5 gives
    // cos(π/4) ≈ 0.707.
    const double attenuatedHalf = std::cos(std::numbers::pi / 4);
    const double silentSide = std::cos(std::numbers::pi / 2);
    struct Case {
        double pan;
        double left;
        double right;
    };
    for (const Case& c :
         {Case{0.0, 1, 1}, Case{0.004, 1, 1}, Case{-0.0049, 1, 1}, Case{0.5, attenuatedHalf, 1},
          Case{-0.5, 1, attenuatedHalf}, Case{1.0, silentSide, 1}, Case{2.0, silentSide, 1}, Case{-1.0, 1, silentSide},
          Case{-3.0, 1, silentSide}, Case{0.005, std::cos(0.005 * std::numbers::pi / 2), 1}}) {
        const auto gains = BiquadEQProcessor::balanceGains(c.pan);
        EXPECT_DOUBLE_EQ(gains.left, c.left) << c.pan;
        EXPECT_DOUBLE_EQ(gains.right, c.right) << c.pan;
    }

    // The stored pan is clamped; an absent pan leaves it alone.
    BiquadEQProcessor processor(kTestRate, flatBands());
    processor.setPan(3.0);
    EXPECT_EQ(processor.pan(), 1.0);
    // nullopt keeps the pan of 1.0 that resulted from clamping 3.0 just above.
    processor.setPlaybackParameters(0.7, true, std::nullopt);
    EXPECT_EQ(processor.playbackParameters(), (BiquadEQProcessor::PlaybackParameters{0.7, true, 1.0}));
    processor.setPlaybackParameters(5.0, false, -4.0);
    EXPECT_EQ(processor.playbackParameters(), (BiquadEQProcessor::PlaybackParameters{5.0, false, -1.0}));
    EXPECT_EQ(processor.gain(), 5.0); // stored as given, clamped only when applied

    // Applied: pan +0.5 attenuates the left side only.
    processor.setPlaybackParameters(1.0, false, 0.5);
    const auto input = sine(1000.0, 0.2, 1024);
    std::vector<float> output(input.size());
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 1024);
    // Gain scaling is linear, so the RMS ratio equals the side's gain even though 1024 frames is
    // not a whole number of 1 kHz periods.
    EXPECT_NEAR(channelRMS(output, 2, 0, 0, 1024) / channelRMS(input, 2, 0, 0, 1024), attenuatedHalf, 1e-6);
    EXPECT_NEAR(channelRMS(output, 2, 1, 0, 1024) / channelRMS(input, 2, 1, 0, 1024), 1.0, 1e-6);
}

TEST(BiquadEQProcessorTest, ChannelLayouts) {
    BiquadEQProcessor processor(kTestRate, activeBands());
    const auto mono = testSignal(300, 1, 0.3);

    // One input channel into four output channels: both sides carry it, channels 3 and 4 are zeroed.
    std::vector<float> four(300 * 4, 7.0f);
    // The four-channel buffer is pre-filled with 7, so the zero checks show that channels 3 and 4
    // are actually written, not left alone.
    processor.processInterleavedStereo(mono.data(), 1, four.data(), 4, 300);
    double energy = 0;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(four[i * 4 + 0], four[i * 4 + 1]);
        EXPECT_EQ(four[i * 4 + 2], 0.0f);
        EXPECT_EQ(four[i * 4 + 3], 0.0f);
        energy += four[i * 4] * four[i * 4];
    }
    EXPECT_GT(energy, 1.0);

    // One output channel: only the left side is written.
    std::vector<float> one(301, 7.0f);
    // The buffer has 301 floats with a sentinel at the end. 300 frames of one channel must stop
    // exactly at index 299.
    processor.processInterleavedStereo(mono.data(), 1, one.data(), 1, 300);
    EXPECT_EQ(one[300], 7.0f);
    EXPECT_NE(one[299], 7.0f);

    // Nothing to do: nothing written, 0 returned.
    std::vector<float> untouched(8, 7.0f);
    // Zero frames, zero input channels or zero output channels each return 0 and leave the
    // 7-filled buffer untouched.
    EXPECT_EQ(processor.processInterleavedStereo(mono.data(), 1, untouched.data(), 2, 0), 0.0f);
    EXPECT_EQ(processor.processInterleavedStereo(mono.data(), 0, untouched.data(), 2, 4), 0.0f);
    EXPECT_EQ(processor.processInterleavedStereo(mono.data(), 1, untouched.data(), 0, 4), 0.0f);
    EXPECT_EQ(processor.processStereo(untouched.data(), untouched.data() + 4, 0), 0.0f);
    EXPECT_EQ(untouched, std::vector<float>(8, 7.0f));
}

TEST(BiquadEQProcessorTest, MonoFoldDownAveragesTheSides) {
    BiquadEQProcessor processor(kTestRate, flatBands());
    processor.setMonoEnabled(true);
    std::vector<float> input(2 * 256, 0.0f);
    for (int i = 0; i < 256; ++i)
        input[2 * i] = 0.4f; // left only
    std::vector<float> output(input.size());
    // Left-only 0.4 averaged with a silent right gives 0.2 on both sides, and the returned output
    // level is likewise 0.2.
    const float rms = processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(output[2 * i], 0.2f);
        EXPECT_EQ(output[2 * i + 1], 0.2f);
    }
    EXPECT_FLOAT_EQ(rms, 0.2f);
}

TEST(BiquadEQProcessorTest, PlanarWithBothSidesMatchesInterleaved) {
    BiquadEQProcessor planar(kTestRate, activeBands());
    BiquadEQProcessor interleaved(kTestRate, activeBands());
    for (auto* p : {&planar, &interleaved})
        p->setPlaybackParameters(1.4, false, -0.3);
    const auto input = testSignal(5000, 2, 0.6);
    std::vector<float> left(5000), right(5000), expected(input.size());
    for (int i = 0; i < 5000; ++i) {
        left[i] = input[2 * i];
        right[i] = input[2 * i + 1];
    }
    // Each processor gets five 1000-frame buffers, so filter state carries across calls in both.
    // The returned levels must match per buffer, and the samples must match at the end.
    for (int start = 0; start < 5000; start += 1000) {
        const float a = planar.processStereo(left.data() + start, right.data() + start, 1000);
        const float b =
            interleaved.processInterleavedStereo(input.data() + 2 * start, 2, expected.data() + 2 * start, 2, 1000);
        EXPECT_EQ(a, b);
    }
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(left[i], expected[2 * i]) << i;
        ASSERT_EQ(right[i], expected[2 * i + 1]) << i;
    }
}

// Without a right buffer only the left side is filtered; the unfiltered left input stands in for
// the right side in mono and the level, and the right filter state stays untouched.
TEST(BiquadEQProcessorTest, PlanarWithoutRightFiltersOnlyTheLeftSide) {
    for (const Kernels kernels : kAllKernels) {
        SCOPED_TRACE(name(kernels));
        const auto bands = activeBands();
        const auto signal = testSignal(2000, 1, 0.3);

        // Filtered left side, as a one-channel interleaved run gives it.
        BiquadEQProcessor leftOnly(kTestRate, bands);
        std::vector<float> filtered(2000);
        // A one-channel in, one-channel out run filters just the left side. Its output is the
        // expected result of the planar call made without a right buffer.
        leftOnly.processInterleavedStereo(signal.data(), 1, filtered.data(), 1, 2000);

        BiquadEQProcessor processor(kTestRate, bands);
        select(processor, kernels);
        std::vector<float> left(signal);
        const float rms = processor.processStereo(left.data(), nullptr, 2000);
        EXPECT_EQ(left, filtered);
        // The returned level averages, per frame, the squared filtered left with the squared
        // unfiltered input standing in for the right. It then takes the root of the mean over 2000
        // frames.
        double sum = 0;
        for (int i = 0; i < 2000; ++i)
            sum += (double(filtered[i]) * filtered[i] + double(signal[i]) * signal[i]) / 2;
        EXPECT_NEAR(rms, std::sqrt(sum / 2000), 1e-6);

        // Mono: the average of the filtered left and the unfiltered left input.
        BiquadEQProcessor monoProcessor(kTestRate, bands);
        monoProcessor.setMonoEnabled(true);
        select(monoProcessor, kernels);
        std::vector<float> monoLeft(signal);
        monoProcessor.processStereo(monoLeft.data(), nullptr, 2000);
        for (int i = 0; i < 2000; ++i)
            ASSERT_NEAR(monoLeft[i], (double(filtered[i]) + signal[i]) / 2, 1e-6) << i;

        // The right state was never touched: a later stereo buffer's right side matches a fresh processor.
        std::vector<float> zeros(2000, 0.0f), right(signal), freshZeros(2000, 0.0f), freshRight(signal);
        // The processor that ran without a right buffer now gets zeros on the left and the signal
        // on the right. Its right output must equal a fresh processor's, showing that the right
        // filters still hold their initial state.
        processor.processStereo(zeros.data(), right.data(), 2000);
        BiquadEQProcessor fresh(kTestRate, bands);
        select(fresh, kernels);
        fresh.processStereo(freshZeros.data(), freshRight.data(), 2000);
        EXPECT_EQ(right, freshRight);
    }
}

TEST(BiquadEQProcessorTest, BandUpdatesKeepFilterStateAndApplyOnTheNextBuffer) {
    const auto bands = activeBands();
    const auto input = testSignal(4096, 2, 0.4);
    // Processes frames [from, from + frames) of the shared input on p and returns the interleaved
    // output.
    auto run = [&](BiquadEQProcessor& p, int from, int frames) {
        std::vector<float> out(static_cast<std::size_t>(frames) * 2);
        p.processInterleavedStereo(input.data() + 2 * from, 2, out.data(), 2, frames);
        return out;
    };

    // Re-applying the same bands mid-stream changes nothing: the states carry over (no click).
    BiquadEQProcessor steady(kTestRate, bands);
    BiquadEQProcessor updated(kTestRate, bands);
    // steady and updated receive identical buffers, so after the update with the same bands the
    // next buffer must still match exactly.
    EXPECT_EQ(run(updated, 0, 1024), run(steady, 0, 1024));
    updated.updateBands(bands);
    EXPECT_EQ(run(updated, 1024, 1024), run(steady, 1024, 1024));

    // A band list of another length starts from fresh filters, like a new processor.
    const auto twelve = [] {
        auto b = isoBands({1, 2, 3, 4, 5, 6, 5, 4, 3, 2});
        b.push_back({12000.0, -6.0, 2.0});
        b.push_back({90.0, 3.0, 0.5});
        return b;
    }();
    // Twelve bands instead of ten make the filters restart. Frames 2048 to 3071 must therefore
    // match a reference that begins at that point from its initial state.
    updated.updateBands(twelve);
    ScalarReferenceEQ reference(kTestRate, twelve);
    std::vector<float> expected(2048);
    reference.process(input.data() + 2 * 2048, 2, expected.data(), 2, 1024);
    EXPECT_EQ(run(updated, 2048, 1024), std::vector<float>(expected.begin(), expected.begin() + 2048));

    // A new sample rate redesigns the guard and the bands.
    BiquadEQProcessor rerated(kTestRate, bands);
    // Gain 1.5 puts the subsonic guard in the path, so the comparison also covers the guard
    // redesigned for 96 kHz. The stored gain must survive the rate change.
    rerated.setGain(1.5);
    rerated.updateBands(bands, 96000.0);
    ScalarReferenceEQ reference96(96000.0, bands);
    reference96.gain = 1.5;
    std::vector<float> expected96(2048);
    reference96.process(input.data(), 2, expected96.data(), 2, 1024);
    EXPECT_EQ(run(rerated, 0, 1024), expected96);
    EXPECT_EQ(rerated.playbackParameters().gain, 1.5);
}

// The processor takes the mixer's band records as they are.
TEST(BiquadEQProcessorTest, TakesTheMixerBandRecords) {
    // The preset's records go in directly. Converting them field by field to ReferenceBand must
    // give identical output and an identical response.
    const std::vector<EQBandConfig> records = makeBands(EQPreset::bassBoost);
    std::vector<ReferenceBand> plain;
    for (const EQBandConfig& b : records)
        plain.push_back({b.frequencyHz, b.gainDB, b.qFactor});

    BiquadEQProcessor fromRecords(kTestRate, quon::flatBands());
    fromRecords.updateBands(records);
    BiquadEQProcessor fromPlain(kTestRate, plain);
    const auto input = testSignal(2048, 2, 0.3);
    std::vector<float> a(input.size()), b(input.size());
    fromRecords.processInterleavedStereo(input.data(), 2, a.data(), 2, 2048);
    fromPlain.processInterleavedStereo(input.data(), 2, b.data(), 2, 2048);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, input);
    EXPECT_EQ(BiquadEQProcessor::frequencyResponseDB(records, true, kTestRate, 64.0),
              BiquadEQProcessor::frequencyResponseDB(plain, true, kTestRate, 64.0));
    // The bass-boost preset raises 64 Hz by more than 4 dB, so the equal results above are not
    // just two flat responses.
    EXPECT_GT(BiquadEQProcessor::frequencyResponseDB(records, true, kTestRate, 64.0), 4.0);
}

// A burst of NaN or infinite samples in the middle of a tone: nothing non-finite or above the
// ceiling reaches the output, the buffer that carried the burst is silent, and from the next
// buffer on the output is exactly what a fresh processor makes of the same input (the filter
// states were cleared, not poisoned).
TEST(BiquadEQProcessorTest, NonFiniteInputNeverReachesTheOutputAndTheFiltersRecoverAtOnce) {
    enum class Layout { interleaved, planar, leftOnly };
    // The tone is eight 256-frame buffers of one continuous signal, and the burst goes into the
    // fourth one (index 3).
    constexpr int kFrames = 256;
    constexpr int kBuffers = 8;
    constexpr int kBurstBuffer = 3;
    const auto tone = testSignal(kFrames * kBuffers, 2, 0.5);
    // One buffer through `p` in the given layout; returns what the device would get.
    auto process = [&](BiquadEQProcessor& p, Layout layout, std::vector<float> in) {
        if (layout == Layout::interleaved) {
            p.processInterleavedStereo(in.data(), 2, in.data(), 2, kFrames);
            return in;
        }
        std::vector<float> left(kFrames), right(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            left[i] = in[2 * i];
            right[i] = in[2 * i + 1];
        }
        if (layout == Layout::leftOnly) {
            p.processStereo(left.data(), nullptr, kFrames);
            return left;
        }
        p.processStereo(left.data(), right.data(), kFrames);
        left.insert(left.end(), right.begin(), right.end());
        return left;
    };
    auto buffer = [&](int index) {
        // Cuts buffer index out of the tone, at 2 × 256 floats per buffer.
        return std::vector<float>(tone.begin() + 2 * kFrames * index, tone.begin() + 2 * kFrames * (index + 1));
    };

    const float poisons[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (const float poison : poisons) {
        for (const Layout layout : {Layout::interleaved, Layout::planar, Layout::leftOnly}) {
            SCOPED_TRACE(testing::Message() << "poison " << poison << ", layout " << static_cast<int>(layout));
            BiquadEQProcessor hit(kTestRate, activeBands());
            // fresh is first called at buffer 4, with no history. Equal outputs from then on mean
            // that hit cleared its filter states after the burst and behaves like a newly built
            // processor.
            BiquadEQProcessor fresh(kTestRate, activeBands());
            for (int b = 0; b < kBuffers; ++b) {
                auto in = buffer(b);
                // Floats 200 to 231 of the interleaved buffer are frames 100 to 115 on both sides.
                // The planar split carries the poison into both side buffers.
                if (b == kBurstBuffer) std::fill(in.begin() + 200, in.begin() + 232, poison); // 16 frames
                const auto out = process(hit, layout, in);
                for (const float v : out)
                    ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= 0.94f) << "buffer " << b;
                EXPECT_TRUE(std::isfinite(hit.latestInputRMS()));
                // The whole burst buffer comes out as zeros, not just the poisoned frames.
                if (b == kBurstBuffer) {
                    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
                } else if (b > kBurstBuffer) {
                    EXPECT_EQ(out, process(fresh, layout, in)) << "buffer " << b;
                }
            }
        }
    }
}

// The filters have a fixed capacity so that the render thread never allocates: a longer band list
// is refused on the control side and the running bands stay.
TEST(BiquadEQProcessorTest, BandListsBeyondTheCapacityAreRefused) {
    std::vector<ReferenceBand> full;
    // Exactly kMaxBands bands fit. One more is refused and updateBands returns false.
    for (std::size_t i = 0; i < BiquadEQProcessor::kMaxBands; ++i)
        full.push_back({30.0 * std::pow(1.2, static_cast<double>(i)), i % 2 ? 2.0 : -2.0, 1.0});
    auto tooMany = full;
    tooMany.push_back({1000.0, 12.0, 1.0});

    const auto input = testSignal(1024, 2, 0.3);
    std::vector<float> expected(input.size()), actual(input.size());
    ScalarReferenceEQ reference(kTestRate, full);
    reference.process(input.data(), 2, expected.data(), 2, 1024);

    BiquadEQProcessor processor(kTestRate, flatBands());
    EXPECT_TRUE(processor.updateBands(full));
    // The refused list leaves the full list running, so the output must match a reference built
    // from the full list.
    EXPECT_FALSE(processor.updateBands(tooMany));
    processor.processInterleavedStereo(input.data(), 2, actual.data(), 2, 1024);
    EXPECT_EQ(actual, expected);
}

} // namespace
} // namespace quon
