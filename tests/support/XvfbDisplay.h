#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quon::test {

// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd), with no
// TCP listener, stopped when the object goes away. Tests never touch the desktop's display.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", or empty when Xvfb could not be started (the reason is in error()).
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] const std::string& error() const { return error_; }

    // Runs a program with DISPLAY pointing at this server and waits for it; its exit status, or -1
    // when it could not be started.
    [[nodiscard]] int run(const std::vector<std::string>& args) const;
    // Synthesises a key press and release, e.g. key("ctrl+alt+super+0") (needs xdotool).
    [[nodiscard]] bool key(const std::string& combination) const { return run({"xdotool", "key", combination}) == 0; }

private:
    std::string display_;
    std::string error_;
    pid_t server_ = -1;
};

} // namespace quon::test
