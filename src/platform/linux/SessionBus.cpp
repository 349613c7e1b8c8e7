#include "platform/linux/SessionBus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace quon::sessionbus {

Result<sd_bus*, std::string> open(const std::optional<std::string>& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_user(&bus);
    }
    // The connection is set up asynchronously; asking for our unique name waits for the bus's
    // answer, so an address that leads nowhere fails here rather than later.
    const char* unique = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        if (bus != nullptr) sd_bus_close_unref(bus);
        return fail("cannot reach the session bus: " + std::string(std::strerror(-r)));
    }
    return bus;
}

int pollTimeoutMilliseconds(std::uint64_t deadlineUsec) {
    if (deadlineUsec == std::numeric_limits<std::uint64_t>::max()) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec) / 1000ULL;
    if (deadlineUsec <= nowUsec) return 0;
    const std::uint64_t waitMs = (deadlineUsec - nowUsec + 999) / 1000;
    return waitMs > 60'000 ? 60'000 : static_cast<int>(waitMs);
}

} // namespace quon::sessionbus
