#pragma once

#include "kit/system/QuonPermissionCenter.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// Permission answers for Linux desktops, which have no per-application privacy gates of the kind
// the suite's permission kinds describe:
// - accessibility: always granted. Nothing stops an X11 client from grabbing keys, and Wayland has
//   no trust list either (global shortcuts go through the desktop portal, which asks per request).
//   `prompt` is ignored: there is nothing to prompt for.
// - screen recording: granted when the session is X11 (XDG_SESSION_TYPE "x11", or no session type
//   with DISPLAY set and WAYLAND_DISPLAY unset), where any client can read the screen; not granted
//   on Wayland or without a display, where capture needs the portal to ask the user first.
// - system audio: PulseAudio and PipeWire let any client of the user record outputs, so there is
//   no permission page. openSystemSettings(systemAudio) opens the desktop's sound settings instead:
//   the first of `gnome-control-center sound` (GNOME) and `systemsettings kcm_pulseaudio` (KDE) that
//   can be started. The command lines are fixed; nothing from outside goes into them. The other
//   kinds have no settings page and open nothing (false).
class LinuxPermissionBackend final : public QuonPermissionBackend {
public:
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

    // Defaults: the process environment and spawnDetached.
    explicit LinuxPermissionBackend(Environment environment = {}, Launcher launcher = {});

    bool isAccessibilityGranted(bool prompt) override;
    bool isScreenRecordingGranted() override;
    bool openSystemSettings(QuonSystemPermissionKind kind, QuonWorkspace& workspace) override;

    static const std::vector<std::vector<std::string>>& soundSettingsCommands();

private:
    Environment environment_;
    Launcher launcher_;
};

} // namespace quon
