#pragma once

#include "runtime/Result.h"

#include <cstdint>
#include <optional>
#include <string>

struct sd_bus;

// What every session-bus client of ours (the suite's notification centre, the portal key grabs,
// the control service) needs from sd-bus the same way.
namespace quon::sessionbus {

// A new connection to the session bus at `address`, or else the user's (DBUS_SESSION_BUS_ADDRESS,
// or $XDG_RUNTIME_DIR/bus); the caller owns it (sd_bus_flush_close_unref). The error says why no
// bus was reachable.
Result<sd_bus*, std::string> open(const std::optional<std::string>& address);

// The poll() timeout in milliseconds until an sd_bus_get_timeout deadline (CLOCK_MONOTONIC
// microseconds): -1 for none, at most a minute.
int pollTimeoutMilliseconds(std::uint64_t deadlineUsec);

} // namespace quon::sessionbus
