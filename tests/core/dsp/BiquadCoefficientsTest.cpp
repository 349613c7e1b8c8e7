/*
 * Tests the biquad design functions and the stereo filter that runs them. magnitudeDB evaluates a
 * section's transfer function on the unit circle, so the designed peaking and high-pass sections
 * can be checked for gain at chosen frequencies. The other tests pin down when a design collapses
 * to the bypass section, how Q is floored, and that StereoBiquadFilter's per-side state survives
 * bypassing and retuning.
 */
#include "core/dsp/BiquadCoefficients.h"
#include "core/dsp/StereoBiquadFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace quon {
namespace {

// Evaluates H = (b0 + b1·z⁻¹ + b2·z⁻²) / (1 + a1·z⁻¹ + a2·z⁻²) with z⁻¹ = e^(-jω) and ω = 2π·f /
// rate, then returns |H| in decibels.
double magnitudeDB(const BiquadCoefficients& c, double frequencyHz, double sampleRate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / sampleRate);
    const std::complex<double> n = c.b0 + c.b1 * z1 + c.b2 * z1 * z1;
    const std::complex<double> d = 1.0 + c.a1 * z1 + c.a2 * z1 * z1;
    return 20.0 * std::log10(std::abs(n / d));
}

// A peaking band is bypassed when |gain| is below 0.05 dB, when the centre is at or above 0.49 of
// the rate, when the frequency or rate is not positive, or when the gain is NaN. Every bypassed
// design must equal BiquadCoefficients::bypass exactly.
TEST(BiquadCoefficientsTest, PeakingBypassRules) {
    struct Case {
        double frequencyHz;
        double gainDB;
        double sampleRate;
        bool bypassed;
    };
    for (const Case& c : {
             Case{1000, 0.0, 48000, true},
             Case{1000, 0.04, 48000, true}, // inaudible
             Case{1000, -0.049, 48000, true},
             Case{1000, 0.05, 48000, false},
             Case{1000, -0.05, 48000, false},
             Case{24000, 6, 48000, true}, // half the rate
             Case{16000, 6, 32000, true},
             Case{0.49 * 48000, 6, 48000, true},
             Case{0.489 * 48000, 6, 48000, false},
             Case{0.46 * 48000, 6, 48000, false}, // above the high-pass limit, below the peaking one
             Case{0, 6, 48000, true},
             Case{-100, 6, 48000, true},
             Case{1000, 6, 0, true},
             Case{1000, 6, -48000, true},
             Case{1000, std::nan(""), 48000, true},
         }) {
        const auto coefficients = BiquadCoefficients::peaking(c.frequencyHz, c.gainDB, 1.41, c.sampleRate);
        EXPECT_EQ(coefficients.isBypassed, c.bypassed)
            << c.frequencyHz << " Hz, " << c.gainDB << " dB, " << c.sampleRate;
        if (c.bypassed) {
            EXPECT_EQ(coefficients, BiquadCoefficients::bypass);
        }
    }
    EXPECT_EQ(BiquadCoefficients::bypass, (BiquadCoefficients{1, 0, 0, 0, 0, true}));
}

// The high-pass limit is lower, at 0.45 of the rate. 30 Hz at a rate of 60 is half the rate, so it
// is bypassed.
TEST(BiquadCoefficientsTest, HighPassBypassRules) {
    struct Case {
        double frequencyHz;
        double sampleRate;
        bool bypassed;
    };
    for (const Case& c : {Case{30, 48000, false}, Case{0.45 * 48000, 48000, true}, Case{0.449 * 48000, 48000, false},
                          Case{0.46 * 48000, 48000, true}, Case{30, 0, true}, Case{30, -1, true}, Case{0, 48000, true},
                          Case{-30, 48000, true}, Case{30, 60, true}}) {
        const auto coefficients = BiquadCoefficients::highPass(c.frequencyHz, 0.70710678, c.sampleRate);
        EXPECT_EQ(coefficients.isBypassed, c.bypassed) << c.frequencyHz << " Hz at " << c.sampleRate;
        if (c.bypassed) {
            EXPECT_EQ(coefficients, BiquadCoefficients::bypass);
        }
    }
}

// The magnitude response of the designed sections: peaking gain at the centre, unity far away;
// the guard's Butterworth high-pass at -3 dB at its corner, blocking DC, passing Nyquist.
TEST(BiquadCoefficientsTest, DesignedResponses) {
    // 0.05 dB is the smallest gain that escapes bypass, so even that gain must land exactly on the
    // centre.
    for (const double gainDB : {6.0, -12.0, 0.05, 12.0}) {
        const auto peak = BiquadCoefficients::peaking(1000, gainDB, 1.41, 48000);
        EXPECT_NEAR(magnitudeDB(peak, 1000, 48000), gainDB, 1e-9) << gainDB;
        EXPECT_NEAR(magnitudeDB(peak, 1e-3, 48000), 0.0, 1e-6) << gainDB;
        EXPECT_NEAR(magnitudeDB(peak, 23999.999, 48000), 0.0, 1e-6) << gainDB;
        EXPECT_EQ(peak.b1, peak.a1);
    }
    const auto guard = BiquadCoefficients::highPass(30, 0.70710678, 48000);
    EXPECT_NEAR(magnitudeDB(guard, 30, 48000), -3.0103, 1e-3);
    // A numerator that sums to zero puts a zero at z = 1, so DC is blocked completely.
    EXPECT_NEAR(guard.b0 + guard.b1 + guard.b2, 0.0, 1e-15);
    EXPECT_NEAR(magnitudeDB(guard, 24000, 48000), 0.0, 1e-9);
    // 10 Hz lies about 1.6 octaves below the 30 Hz corner, and a second-order slope of 12 dB per
    // octave puts it near -19 dB.
    EXPECT_LT(magnitudeDB(guard, 10, 48000), -18.0);
}

TEST(BiquadCoefficientsTest, QIsFlooredAtPointTwo) {
    const auto floor = BiquadCoefficients::peaking(500, 6, 0.2, 48000);
    for (const double q : {0.0, 0.1, -3.0, std::nan("")}) {
        EXPECT_EQ(BiquadCoefficients::peaking(500, 6, q, 48000), floor) << q;
        EXPECT_EQ(BiquadCoefficients::highPass(30, q, 48000), BiquadCoefficients::highPass(30, 0.2, 48000)) << q;
    }
    EXPECT_NE(BiquadCoefficients::peaking(500, 6, 0.3, 48000), floor);
}

// The state survives bypass and coefficient changes, and the two sides keep separate state.
TEST(BiquadCoefficientsTest, FilterStateSurvivesCoefficientChanges) {
    const auto band = BiquadCoefficients::peaking(200, 9, 2.0, 48000);
    StereoBiquadFilter paused;
    StereoBiquadFilter continuous;
    paused.applyCoefficients(band);
    continuous.applyCoefficients(band);
    // Both filters see the same 100 left samples. paused then runs bypassed while continuous gets
    // nothing. After the band is reapplied, the two must still agree, which holds only if
    // bypassing neither advanced nor cleared the state.
    for (int i = 0; i < 100; ++i) {
        const double x = std::sin(i * 0.05);
        EXPECT_EQ(paused.processSampleLeft(x), continuous.processSampleLeft(x));
    }
    const auto before = paused.state();
    EXPECT_NE(before, StereoBiquadFilter::State{});
    EXPECT_EQ(before.z1R, 0.0); // the right side has seen nothing

    paused.setBypass();
    EXPECT_TRUE(paused.isBypassed);
    EXPECT_EQ(paused.processSampleLeft(0.7), 0.7);
    EXPECT_EQ(paused.processSampleRight(-0.2), -0.2);
    EXPECT_EQ(paused.state(), before);

    paused.applyCoefficients(band);
    EXPECT_EQ(paused.coefficients(), band);
    for (int i = 100; i < 200; ++i) {
        const double x = std::sin(i * 0.05);
        EXPECT_EQ(paused.processSampleLeft(x), continuous.processSampleLeft(x));
    }

    // Retuning keeps the state: the next sample continues from it instead of starting from zero.
    StereoBiquadFilter fresh;
    fresh.configurePeaking(300, 3, 1.0, 48000);
    continuous.configurePeaking(300, 3, 1.0, 48000);
    // Fed 0, a fresh filter outputs 0, while continuous still holds state from earlier input. A
    // different value therefore shows that configurePeaking did not reset that state.
    EXPECT_NE(continuous.processSampleLeft(0.0), fresh.processSampleLeft(0.0));
}

} // namespace
} // namespace quon
