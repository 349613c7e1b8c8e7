#pragma once

#include "core/engine/RunningAppSnapshot.h"
#include "kit/localization/QuonLanguage.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

struct AudioAppChannel;

// An application's icon as the desktop names it: a freedesktop icon-theme name ("firefox") or the
// path of an image file. The interface layer turns it into an image.
struct ApplicationIcon {
    enum class Kind { themeName, filePath };
    Kind kind = Kind::themeName;
    std::string value;

    static ApplicationIcon themeName(std::string name) { return {Kind::themeName, std::move(name)}; }
    static ApplicationIcon filePath(std::string path) { return {Kind::filePath, std::move(path)}; }
    // An icon as desktop entries and sound-server streams write it: an absolute path is a file, a
    // plain name a theme icon; anything else (empty, a relative path) is no icon.
    static std::optional<ApplicationIcon> fromValue(std::string_view value) {
        if (value.empty()) return std::nullopt;
        if (value.front() == '/') return filePath(std::string(value));
        if (value.find('/') != std::string_view::npos) return std::nullopt;
        return themeName(std::string(value));
    }
    bool operator==(const ApplicationIcon&) const = default;
};

// The applications running in the user's session, and their icons. The process enumerator joins
// this list with the sound system's processes: a process whose pid, bundle identifier or ancestor
// belongs to a regular application here joins that application's channel and takes its name; a
// process that matches nothing is named from what the sound system reports. An empty list is a
// valid answer (every playing process then gets a channel of its own). The icon queries answer
// absent when there is no icon; the interface then draws a generic one.
//
// Thread-safety: implementations may be called from any thread (the refresh runs in the background).
class RunningApplicationWorkspace {
public:
    virtual ~RunningApplicationWorkspace() = default;
    [[nodiscard]] virtual std::vector<RunningAppSnapshot> runningApplications() const = 0;

    // The interface language, in which applications are named where the desktop names them in
    // several. The view model sets it when it starts and whenever the user changes it.
    virtual void setInterfaceLanguage(QuonLanguage language) { (void)language; }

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

    // A channel's icon: the desktop's for its running application (by bundle id, then by each of
    // its processes), then for the installed application of its bundle id, and only then the one
    // its streams declare.
    [[nodiscard]] std::optional<ApplicationIcon> iconOfChannel(const AudioAppChannel& channel) const;
};

} // namespace quon
