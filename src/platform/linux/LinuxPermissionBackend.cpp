/*
 * Answers permission questions from the environment and opens sound settings through a launcher.
 * Both are function objects so tests can replace them; when they are empty, the constructor fills
 * in the process environment and spawnDetached.
 */
#include "platform/linux/LinuxPermissionBackend.h"

#include "platform/linux/LinuxProcessLauncher.h"

#include <cstdlib>

namespace quon {

LinuxPermissionBackend::LinuxPermissionBackend(Environment environment, Launcher launcher)
    : environment_(std::move(environment)), launcher_(std::move(launcher)) {
    if (!environment_) {
        environment_ = [](const char* name) -> std::optional<std::string> {
            if (const char* value = std::getenv(name)) return std::string(value);
            return std::nullopt;
        };
    }
    if (!launcher_) launcher_ = linux_platform::spawnDetached;
}

bool LinuxPermissionBackend::isAccessibilityGranted(bool /*prompt*/) { return true; }

bool LinuxPermissionBackend::isScreenRecordingGranted() {
    // An unset variable and one set to the empty string count the same.
    const auto nonEmpty = [this](const char* name) {
        auto value = environment_(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    // A session type other than "tty" decides alone, so "wayland" gives false even when DISPLAY is
    // also set; on a tty or without a session type the display variables decide.
    if (const auto session = nonEmpty("XDG_SESSION_TYPE"); session && *session != "tty") return *session == "x11";
    return nonEmpty("DISPLAY").has_value() && !nonEmpty("WAYLAND_DISPLAY").has_value();
}

bool LinuxPermissionBackend::openSystemSettings(QuonSystemPermissionKind kind, QuonWorkspace& /*workspace*/) {
    if (kind != QuonSystemPermissionKind::systemAudio) return false;
    // Commands are tried in order, and the first that the launcher reports as started ends the
    // search; false means none could be started.
    for (const auto& command : soundSettingsCommands()) {
        if (launcher_(command)) return true;
    }
    return false;
}

const std::vector<std::vector<std::string>>& LinuxPermissionBackend::soundSettingsCommands() {
    static const std::vector<std::vector<std::string>> commands{
        {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}};
    return commands;
}

} // namespace quon
