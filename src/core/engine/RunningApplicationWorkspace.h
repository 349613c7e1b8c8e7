#pragma once

#include "core/engine/RunningAppSnapshot.h"

#include <optional>
#include <string>
#include <vector>

namespace quon {

// An application's icon as the desktop names it: a freedesktop icon-theme name ("firefox") or the
// path of an image file. The interface layer turns it into an image.
struct ApplicationIcon {
    enum class Kind { themeName, filePath };
    Kind kind = Kind::themeName;
    std::string value;

    static ApplicationIcon themeName(std::string name) { return {Kind::themeName, std::move(name)}; }
    static ApplicationIcon filePath(std::string path) { return {Kind::filePath, std::move(path)}; }
    bool operator==(const ApplicationIcon&) const = default;
};

// The desktop's list of running applications and their icons. The simulated implementation serves
// a world description; the Linux implementation reads the session's applications and their
// desktop entries.
//
// Thread-safety: implementations may be called from any thread (the refresh runs in the background).
class RunningApplicationWorkspace {
public:
    virtual ~RunningApplicationWorkspace() = default;
    [[nodiscard]] virtual std::vector<RunningAppSnapshot> runningApplications() const = 0;

    // The icon of the first running application with this bundle identifier (desktop entry id).
    [[nodiscard]] virtual std::optional<ApplicationIcon> iconOfRunningApplication(const std::string& bundleID) const {
        (void)bundleID;
        return std::nullopt;
    }
    // The icon of the running application with this process id.
    [[nodiscard]] virtual std::optional<ApplicationIcon> iconOfProcess(std::int32_t pid) const {
        (void)pid;
        return std::nullopt;
    }
    // The icon of the installed application that the desktop resolves for this identifier, whether
    // or not it runs.
    [[nodiscard]] virtual std::optional<ApplicationIcon> iconOfInstalledApplication(const std::string& bundleID) const {
        (void)bundleID;
        return std::nullopt;
    }
};

} // namespace quon
