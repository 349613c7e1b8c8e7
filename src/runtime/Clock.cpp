/*
 * Supplies the real wall clock, truncated to nanosecond ticks, through one shared function-local
 * instance.
 */
#include "runtime/Clock.h"

namespace quon {

Clock::TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

} // namespace quon
