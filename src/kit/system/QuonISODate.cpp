/*
 * Parses a fixed-layout ISO 8601 timestamp into a Clock::TimePoint. Fields sit at fixed offsets
 * and are read by readDigits, then the calendar date and the time fields are checked. After that
 * come an optional fraction and a required zone. The result is whole epoch seconds, range-checked
 * before being turned into nanoseconds.
 */
#include "kit/system/QuonISODate.h"

#include <chrono>
#include <limits>

namespace quon {

namespace {

// Reads exactly `count` decimal digits starting at `pos`; false when the text is too short or a
// character is not 0–9. Callers ask for at most four digits, so `value` cannot overflow.
bool readDigits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

std::optional<Clock::TimePoint> parseISODate(std::string_view s) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    // The length of at least 20 (19 date-time characters plus a one-character zone) keeps the
    // direct reads up to s[19] in bounds. A lower-case 't' separator is accepted.
    if (s.size() < 20 || !readDigits(s, 0, 4, y) || s[4] != '-' || !readDigits(s, 5, 2, mo) || s[7] != '-' ||
        !readDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, h) || s[13] != ':' ||
        !readDigits(s, 14, 2, mi) || s[16] != ':' || !readDigits(s, 17, 2, se)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() rejects impossible dates such as 2025-02-30; a leap second (60) is rejected too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so ".1234567891" truncates to
            // 123456789 ns rather than rounding.
            if (digits < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales to nanoseconds: ".5" gives digits 1 and nanos 5, and eight multiplications by ten
        // make 500000000.
        for (int i = digits; i < 9; ++i)
            nanos *= 10;
    }
    long long offsetMinutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        // The offset must be exactly ±HH:MM. The pos + 3 check keeps the read of s[pos + 3] in
        // bounds.
        if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below: "09:15:00+03:00" gives offsetMinutes 180, which is 06:15
        // UTC.
        offsetMinutes = sign * (oh * 60LL + om);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone, such as a trailing space, rejects the whole text.
    if (pos != s.size()) return std::nullopt;
    // Whole seconds first, in a type that cannot overflow for four-digit years; only then is the
    // range of the nanosecond time point checked.
    const long long epochSeconds = static_cast<long long>(sys_days{ymd}.time_since_epoch().count()) * 86400LL +
                                   h * 3600LL + mi * 60LL + se - offsetMinutes * 60LL;
    // One second less than the largest whole number of seconds, so adding nanos (below 10^9) after
    // the multiplication cannot overflow.
    constexpr long long limit = std::numeric_limits<Clock::Duration::rep>::max() / 1'000'000'000LL - 1;
    if (epochSeconds > limit || epochSeconds < -limit) return std::nullopt;
    // nanos is never negative and is added even before the epoch: "1969-12-31T23:59:59.5Z" is −1 s
    // + 0.5 s = −0.5 s.
    return Clock::TimePoint{Clock::Duration{epochSeconds * 1'000'000'000LL + nanos}};
}

} // namespace quon
