/*
 * Computes normalised biquad coefficients from the cookbook formulas. Each builder checks its
 * ranges, derives w0 and alpha from frequency, Q and rate, and divides every term by a0.
 */
#include "core/dsp/BiquadCoefficients.h"

#include <cmath>
#include <numbers>

namespace quon {

namespace {
// max(q, 0.2), with a NaN Q also taken as the floor.
double qFloor(double q) { return q > 0.2 ? q : 0.2; }
} // namespace

BiquadCoefficients BiquadCoefficients::peaking(double frequencyHz, double gainDB, double q, double sampleRate) {
    // Written so that NaN inputs fail the range checks and give the bypass value.
    if (!(std::abs(gainDB) >= 0.05) || !(sampleRate > 0.0) || !(frequencyHz > 0.0) ||
        !(frequencyHz < 0.49 * sampleRate)) {
        return bypass;
    }
    // Amplitude from gain: 6 dB gives 10^0.15 ≈ 1.413.
    const double a = std::pow(10.0, gainDB / 40.0);
    // Normalised angular frequency: 1000 Hz at 48000 Hz gives about 0.1309 rad.
    const double w0 = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * qFloor(q));
    const double cosW0 = std::cos(w0);
    const double a0 = 1.0 + alpha / a;
    BiquadCoefficients c;
    c.b0 = (1.0 + alpha * a) / a0;
    c.b1 = -2.0 * cosW0 / a0;
    c.b2 = (1.0 - alpha * a) / a0;
    c.a1 = -2.0 * cosW0 / a0;
    c.a2 = (1.0 - alpha / a) / a0;
    c.isBypassed = false;
    return c;
}

BiquadCoefficients BiquadCoefficients::highPass(double frequencyHz, double q, double sampleRate) {
    // As in peaking(), NaN inputs fail these comparisons and give bypass.
    if (!(sampleRate > 0.0) || !(frequencyHz > 0.0) || !(frequencyHz < 0.45 * sampleRate)) {
        return bypass;
    }
    const double w0 = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * qFloor(q));
    const double cosW0 = std::cos(w0);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = (1.0 + cosW0) / 2.0 / a0;
    c.b1 = -(1.0 + cosW0) / a0;
    // A high-pass numerator is symmetric: b2 equals b0.
    c.b2 = c.b0;
    c.a1 = -2.0 * cosW0 / a0;
    c.a2 = (1.0 - alpha) / a0;
    c.isBypassed = false;
    return c;
}

} // namespace quon
