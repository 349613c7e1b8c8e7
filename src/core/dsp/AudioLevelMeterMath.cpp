/*
 * Turns linear RMS levels into meter values: an attack/release envelope, a bar position linear in
 * dB, a rounded dB label and a combined level. For example, smoothEnvelope(0.2, 0.6) rises to 0.05
 * + 0.45 = 0.5, while smoothEnvelope(0.6, 0.2) falls only to 0.516 + 0.028 = 0.544.
 */
#include "core/dsp/AudioLevelMeterMath.h"

#include <algorithm>
#include <cmath>

namespace quon::AudioLevelMeterMath {

namespace {
// std::clamp would pass a NaN through, so NaN is mapped to 0 first.
float clampUnit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
bool isAudible(float rms) { return std::isfinite(rms) && rms > silenceThreshold; }
} // namespace

float smoothEnvelope(float previous, float current) noexcept {
    const float p = clampUnit(previous);
    const float c = clampUnit(current);
    const float result = c > p ? 0.25f * p + 0.75f * c : 0.86f * p + 0.14f * c;
    return result < silenceThreshold ? 0.0f : result;
}

double normalizedProgress(float rms) noexcept {
    if (!isAudible(rms)) return 0.0;
    // isAudible has excluded zero, so log10 is finite. rms 0.1 gives -20 dB, and (-20 + 54) / 52 ≈
    // 0.654.
    const double db = 20.0 * std::log10(std::min(static_cast<double>(rms), 1.0));
    return std::clamp((db - minDisplayDB) / (maxDisplayDB - minDisplayDB), 0.0, 1.0);
}

std::string decibelText(float rms) {
    if (!isAudible(rms)) return "\u2014";
    const double db = 20.0 * std::log10(std::min(static_cast<double>(rms), 1.0));
    return std::to_string(std::lround(db)) + " dB";
}

float combineRMS(std::span<const float> values) noexcept {
    double sum = 0.0;
    bool summed = false;
    for (const float v : values) {
        // The negated comparison also rejects NaN.
        if (!(v > 0.0f) || !std::isfinite(v)) continue;
        const double capped = std::min(static_cast<double>(v), 1.0);
        sum += capped * capped;
        summed = true;
    }
    if (!summed) return 0.0f;
    // {0.3, 0.4} gives sqrt(0.09 + 0.16) = 0.5.
    const double root = std::sqrt(sum);
    if (root >= 1.0) return 1.0f;
    if (root < silenceThreshold) return 0.0f;
    return static_cast<float>(root);
}

} // namespace quon::AudioLevelMeterMath
