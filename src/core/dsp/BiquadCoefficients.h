#pragma once

namespace quon {

// Normalised coefficients of one second-order section (a0 divided out):
//   H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
// A bypassed section passes its input through unchanged and leaves its filter state alone, so a
// band that becomes flat and later active again resumes from the state it had.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    bool isBypassed = true;

    bool operator==(const BiquadCoefficients&) const = default;

    // b0 = 1, everything else 0, bypassed.
    static const BiquadCoefficients bypass;

    // Peaking equaliser (the audio-cookbook form). Bypassed when |gainDB| < 0.05 (inaudible, and
    // skipping it keeps flat bands free) or unless 0 < frequencyHz < 0.49 * sampleRate with a positive
    // rate (a band at or near Nyquist has no meaningful response). A Q below 0.2 is raised to 0.2.
    static BiquadCoefficients peaking(double frequencyHz, double gainDB, double q, double sampleRate);

    // Cookbook high-pass. Bypassed when frequencyHz >= 0.45 * sampleRate, sampleRate <= 0 or
    // frequencyHz <= 0. The margin is wider than the peaking one on purpose: a high-pass near Nyquist
    // would remove almost the whole band. A Q below 0.2 is raised to 0.2.
    static BiquadCoefficients highPass(double frequencyHz, double q, double sampleRate);
};

inline constexpr BiquadCoefficients BiquadCoefficients::bypass{};

} // namespace quon
