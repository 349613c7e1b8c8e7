#pragma once

#include <atomic>
#include <chrono>

namespace quon {

// Every "now" that a rule compares (edit dates, client ages, freshness) comes from a Clock so
// that tests can move time without sleeping. Wall-clock based because the same instants are
// written into files and compared with dates read back from them.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
public:
    [[nodiscard]] TimePoint now() const override;
    // A process-wide instance for code that is not given a clock explicitly.
    static SystemClock& shared();
};

// A clock that only moves when told to. Thread-safe: tests may advance it while other threads read.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = defaultStart()) : nanos_(start.time_since_epoch().count()) {}

    [[nodiscard]] TimePoint now() const override { return TimePoint(Duration(nanos_.load())); }
    void set(TimePoint t) { nanos_.store(t.time_since_epoch().count()); }
    void advance(Duration d) { nanos_.fetch_add(d.count()); }

    // 2026-01-01T00:00:00Z: a fixed, readable origin for tests.
    static TimePoint defaultStart() { return TimePoint(std::chrono::seconds(1767225600)); }

private:
    std::atomic<Duration::rep> nanos_;
};

// Seconds as a double, the unit most rules are written in.
inline double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

inline Clock::Duration secondsDuration(double seconds) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

} // namespace quon
