/*
 * Writes and reads the suite's ISO 8601 UTC dates and measures the distance between two instants.
 * Parsing is handed to parseISODate, while formatting splits a time point into a calendar date and
 * a time of day itself.
 */
#include "kit/suite/QuonSuiteDate.h"

#include "kit/system/QuonISODate.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quon {

std::string formatSuiteDate(Clock::TimePoint date) {
    using namespace std::chrono;
    // Flooring goes toward the past even before the epoch: an instant 0.4 s before it becomes −1
    // s, and the day then floors to −1, leaving 86399 s, so it prints 1969-12-31T23:59:59Z.
    const auto wholeSeconds = floor<seconds>(date);
    const auto days = floor<std::chrono::days>(wholeSeconds);
    const year_month_day ymd{days};
    const hh_mm_ss<seconds> hms{wholeSeconds - days};
    char buffer[40];
    // With a four-digit year the text is 20 characters, well inside the buffer.
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                     static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                                     static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<Clock::TimePoint> parseSuiteDate(std::string_view text) { return parseISODate(text); }

double absoluteSecondsBetween(Clock::TimePoint a, Clock::TimePoint b) {
    Clock::Duration::rep difference = 0;
    // Infinity is larger than any finite age limit, so a caller comparing against a maximum age
    // treats such a pair as too far apart.
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &difference)) {
        return std::numeric_limits<double>::infinity();
    }
    // Exact in integers; the conversion to double only rounds far below a nanosecond per second.
    const double seconds =
        static_cast<double>(difference / 1'000'000'000LL) + static_cast<double>(difference % 1'000'000'000LL) / 1e9;
    // Division and remainder both truncate toward zero, so their signs agree: a difference of
    // −1'500'000'000 ticks gives −1 and −0.5, summing to −1.5, and fabs returns 1.5.
    return std::fabs(seconds);
}

} // namespace quon
