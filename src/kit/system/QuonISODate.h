#pragma once

#include "runtime/Clock.h"

#include <optional>
#include <string_view>

namespace quon {

// Reads an ISO 8601 date and time with a zone: "2025-01-31T09:15:00Z", with optional fractional
// seconds (up to nanoseconds; further digits are ignored) and a numeric offset ("+03:00") in place
// of Z. Dates whose instant a Clock::TimePoint cannot hold (before 1678 or after 2261) are rejected
// rather than overflowing, so a date from another program can never wrap around.
std::optional<Clock::TimePoint> parseISODate(std::string_view text);

} // namespace quon
