#pragma once

#include <string>

namespace quon {

// Raises the calling thread to real-time scheduling (SCHED_FIFO at `priority`, reset on fork).
// Tries the scheduler directly first (root, or an RLIMIT_RTPRIO that allows it), then asks rtkit
// over the system D-Bus (which needs an RLIMIT_RTTIME; it is set here). Returns an empty string on
// success, else why neither worked. Never call it from a thread that must not block: the rtkit
// request is a D-Bus round trip.
std::string makeCurrentThreadRealtime(int priority);

} // namespace quon
