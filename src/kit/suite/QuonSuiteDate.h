#pragma once

#include "runtime/Clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Dates in the suite's shared files: ISO 8601 text in UTC.
//
// Written as whole seconds ("2025-01-31T09:15:00Z"), the form every member of the suite reads.
// Read leniently: fractional seconds and a numeric offset ("+03:00") are accepted. Dates whose
// instant cannot be held by a Clock::TimePoint (before 1678 or after 2261) are rejected instead
// of overflowing.
std::string formatSuiteDate(Clock::TimePoint date);
std::optional<Clock::TimePoint> parseSuiteDate(std::string_view text);

// |a - b| in seconds, computed without the integer overflow that subtracting two far-apart time
// points would cause.
double absoluteSecondsBetween(Clock::TimePoint a, Clock::TimePoint b);

} // namespace quon
