#pragma once

#include "core/dsp/BiquadCoefficients.h"

namespace quon {

// One second-order section with its own state for a left and a right channel, in transposed direct
// form II. Changing the coefficients keeps the state, so retuning a band while audio plays does not
// click. Not thread-safe: owned by one thread (the render thread, for the processor's filters).
class StereoBiquadFilter {
public:
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    bool isBypassed = true;

    // Copies the five coefficients and the bypass flag; the state is kept.
    void applyCoefficients(const BiquadCoefficients& c) {
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
        isBypassed = c.isBypassed;
    }
    void configurePeaking(double frequencyHz, double gainDB, double q, double sampleRate) {
        applyCoefficients(BiquadCoefficients::peaking(frequencyHz, gainDB, q, sampleRate));
    }
    // Coefficients to the bypass value; the state is kept.
    void setBypass() { applyCoefficients(BiquadCoefficients::bypass); }

    [[nodiscard]] BiquadCoefficients coefficients() const { return {b0, b1, b2, a1, a2, isBypassed}; }

    double processSampleLeft(double x) { return step(x, z1L_, z2L_); }
    double processSampleRight(double x) { return step(x, z1R_, z2R_); }

    // The filter memory. Block processors load it, run many frames and store it back.
    struct State {
        double z1L = 0.0;
        double z2L = 0.0;
        double z1R = 0.0;
        double z2R = 0.0;
        bool operator==(const State&) const = default;
    };
    [[nodiscard]] State state() const { return {z1L_, z2L_, z1R_, z2R_}; }
    void setState(const State& s) {
        z1L_ = s.z1L;
        z2L_ = s.z2L;
        z1R_ = s.z1R;
        z2R_ = s.z2R;
    }

private:
    double step(double x, double& z1, double& z2) const {
        if (isBypassed) return x;
        const double y = b0 * x + z1;
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }

    double z1L_ = 0.0;
    double z2L_ = 0.0;
    double z1R_ = 0.0;
    double z2R_ = 0.0;
};

} // namespace quon
