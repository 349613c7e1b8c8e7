#pragma once

#include <string>
#include <sys/types.h>

namespace quon::test {

// A D-Bus session bus of the test's own: starts `dbus-daemon --session` listening on a socket in
// a fresh temporary directory, points DBUS_SESSION_BUS_ADDRESS at it for the rest of the process,
// and stops the daemon it started when destroyed (restoring the previous address). Tests never
// talk to the desktop's bus, and need none.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon could not be started (the reason is in error()).
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::string directory_;
    std::string address_;
    std::string error_;
    std::string previousAddress_;
    bool hadPreviousAddress_ = false;
    pid_t daemon_ = -1;
};

} // namespace quon::test
