/*
 * Computes the session chain in double precision, one frame at a time: a 30 Hz high-pass guard
 * while the smoothed gain exceeds 1.02, the cascade of peaking sections, gain and pan, an optional
 * mono fold, a soft clip, then input and output RMS. The coefficient helpers return
 * ReferenceSection values that stay bypassed unless their parameters are usable. ScalarReferenceEQ
 * owns the guard and one section per band, and carries their delay states and the smoothed gain
 * from one process() call to the next.
 */
#pragma once

// A plain, per-sample implementation of the session signal chain, written directly from the
// formulas with no blocking, packing or pipelining. It is the yardstick for the optimised
// processor: the benchmark measures the speed-up against it and the tests require identical
// output. It has no locks; settings are applied at the start of the next process() call, like a
// processor whose control lock is always free.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quon::reference {

struct ReferenceBand {
    double frequencyHz = 1000.0;
    double gainDB = 0.0;
    double qFactor = 1.41;
};

struct ReferenceSection {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool bypassed = true;
    double z1L = 0, z2L = 0, z1R = 0, z2R = 0;

    // Transposed direct form II: z1 and z2 must be the same channel's pair on every call, which
    // left() and right() ensure.
    double run(double x, double& z1, double& z2) const {
        if (bypassed) return x;
        const double y = b0 * x + z1;
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }
    double left(double x) { return run(x, z1L, z2L); }
    double right(double x) { return run(x, z1R, z2R); }
};

inline ReferenceSection referencePeaking(double f, double gainDB, double q, double fs) {
    ReferenceSection s;
    // Bypassed when |gain| is under 0.05 dB or f is not strictly between 0 and 0.49·fs, and a NaN
    // f fails this test too. Q is floored at 0.2. Example: +6 dB gives A = 10^(6/40) ≈ 1.41.
    if (std::abs(gainDB) < 0.05 || !(f > 0 && f < 0.49 * fs && fs > 0)) return s;
    const double A = std::pow(10.0, gainDB / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double alpha = std::sin(w0) / (2.0 * std::max(q, 0.2));
    const double a0 = 1.0 + alpha / A;
    s.b0 = (1.0 + alpha * A) / a0;
    s.b1 = -2.0 * std::cos(w0) / a0;
    s.a1 = -2.0 * std::cos(w0) / a0;
    s.b2 = (1.0 - alpha * A) / a0;
    s.a2 = (1.0 - alpha / A) / a0;
    s.bypassed = false;
    return s;
}

inline ReferenceSection referenceHighPass(double f, double q, double fs) {
    ReferenceSection s;
    // Bypassed at or above 0.45·fs and for non-positive f or fs.
    if (f >= 0.45 * fs || fs <= 0 || f <= 0) return s;
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double alpha = std::sin(w0) / (2.0 * std::max(q, 0.2));
    const double a0 = 1.0 + alpha;
    s.b0 = (1.0 + std::cos(w0)) / 2.0 / a0;
    s.b2 = s.b0;
    s.b1 = -(1.0 + std::cos(w0)) / a0;
    s.a1 = -2.0 * std::cos(w0) / a0;
    s.a2 = (1.0 - alpha) / a0;
    s.bypassed = false;
    return s;
}

// Identity up to |x| = 0.75. Beyond that the excess goes through tanh with scale k = 0.19, so the
// magnitude approaches 0.94 without reaching it, and the sign is kept.
inline double referenceSoftClip(double x) {
    if (std::abs(x) <= 0.75) return x;
    const double k = 0.94 - 0.75;
    const double sign = x < 0 ? -1.0 : 1.0;
    return sign * (0.75 + k * std::tanh((std::abs(x) - 0.75) / k));
}

class ScalarReferenceEQ {
public:
    ScalarReferenceEQ(double sampleRate, const std::vector<ReferenceBand>& bands)
        : guard_(referenceHighPass(30.0, 0.70710678, sampleRate)) {
        // Every band gets a section, bypassed or not, so bands_ keeps the bands' order and count.
        for (const auto& b : bands)
            bands_.push_back(referencePeaking(b.frequencyHz, b.gainDB, b.qFactor, sampleRate));
    }

    double gain = 1.0;
    double pan = 0.0;
    bool isMuted = false;
    bool monoEnabled = false;
    bool eqEnabled = true;

    float process(const float* input, int inChannels, float* output, int outChannels, int frameCount) {
        if (frameCount < 1 || inChannels < 1 || outChannels < 1) return 0.0f;
        const double target = isMuted ? 0.0 : std::clamp(gain, 0.0, 2.0);
        double leftPan = 1.0, rightPan = 1.0;
        // Pan below −1 counts as −1, and |p| under 0.005 leaves both sides at 1. Otherwise only
        // the far side is scaled, by cos(|p|·π/2): p = 0.5 gives leftPan ≈ 0.707 and rightPan 1.
        const double p = std::max(pan, -1.0);
        if (p >= 1.0)
            leftPan = std::cos(std::numbers::pi / 2);
        else if (std::abs(p) < 0.005) {
        } else if (p > 0)
            leftPan = std::cos(p * std::numbers::pi / 2);
        else
            rightPan = std::cos(-p * std::numbers::pi / 2);
        bool anyActive = false;
        for (const auto& s : bands_)
            anyActive = anyActive || !s.bypassed;
        const bool applyEQ = eqEnabled && anyActive;

        // A linear ramp over at most 128 frames. From 1.0 to 1.5 in a 512-frame call the step is ≈
        // 0.0039, and g lands on 1.5 near frame 128 and then holds.
        const double step = (target - smoothedGain_) / std::min(frameCount, 128);
        double g = smoothedGain_;
        double inSum = 0, outSum = 0;
        for (int i = 0; i < frameCount; ++i) {
            const double xL = input[i * inChannels];
            const double xR = inChannels >= 2 ? input[i * inChannels + 1] : xL;
            if (std::abs(target - g) > std::abs(step))
                g += step;
            else
                g = target;
            double L = xL, R = xR;
            // Sections skipped here keep their stored state: the guard while the gain is at most
            // 1.02, the bands while it is at most 1e-5.
            if (g > 1.02 && !guard_.bypassed) {
                L = guard_.left(L);
                R = guard_.right(R);
            }
            if (g > 1e-5 && applyEQ) {
                for (auto& s : bands_) {
                    L = s.left(L);
                    R = s.right(R);
                }
            }
            L = L * g * leftPan;
            R = R * g * rightPan;
            if (monoEnabled) L = R = (L + R) / 2;
            L = referenceSoftClip(L);
            R = referenceSoftClip(R);
            output[i * outChannels] = static_cast<float>(L);
            // A one-channel output gets only the left result; channels past the second are zeroed.
            if (outChannels > 1) {
                output[i * outChannels + 1] = static_cast<float>(R);
                for (int c = 2; c < outChannels; ++c)
                    output[i * outChannels + c] = 0.0f;
            }
            // Both sums are per-frame means of the two sides' squares, taken after the clip for
            // the output and from the raw input for latestInputRMS. Each RMS is capped at 1.
            outSum += (L * L + R * R) / 2;
            inSum += (xL * xL + xR * xR) / 2;
        }
        smoothedGain_ = g;
        latestInputRMS = static_cast<float>(std::min(std::sqrt(inSum / frameCount), 1.0));
        return static_cast<float>(std::min(std::sqrt(outSum / frameCount), 1.0));
    }

    float latestInputRMS = 0.0f;

private:
    ReferenceSection guard_;
    std::vector<ReferenceSection> bands_;
    double smoothedGain_ = 1.0;
};

} // namespace quon::reference
