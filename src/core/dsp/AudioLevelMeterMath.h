#pragma once

#include <span>
#include <string>

namespace quon {

// Pure level-meter arithmetic shared by every meter. Levels are linear RMS values, 0...1 with
// 1 = full scale. Everything here is callable from real-time threads and allocation-free, except
// decibelText(), which builds a string and is for the interface only.
namespace AudioLevelMeterMath {

// Any level below this counts as silence.
inline constexpr float silenceThreshold = 0.0005f;
// Decibel values at the empty and at the full end of a level bar.
inline constexpr double minDisplayDB = -54.0;
inline constexpr double maxDisplayDB = -2.0;

// Meter envelope, called once per audio buffer: fast attack (75 % of a rise at once), slow release
// (14 % of a fall per call). Both inputs are clamped to 0...1 and a NaN counts as 0; results below
// silenceThreshold become exactly 0, so a released meter settles instead of creeping.
float smoothEnvelope(float previous, float current) noexcept;

// Bar length in 0...1: -54 dB and below (or silence, or a non-finite level) is empty, -2 dB and
// above is full, linear in dB in between.
double normalizedProgress(float rms) noexcept;

// "-12 dB" style text (nearest integer, halves away from zero; levels above 1 read as 0 dB), or an
// em dash for silence and non-finite levels.
std::string decibelText(float rms);

// Level of independent sources playing together: the root of the sum of squares of the positive,
// finite values (each capped at 1), capped at 1; 0 when nothing counts or the result is silence.
float combineRMS(std::span<const float> values) noexcept;

} // namespace AudioLevelMeterMath

} // namespace quon
