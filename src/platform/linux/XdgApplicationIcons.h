#pragma once

#include "core/engine/RunningApplicationWorkspace.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// Finds an application's icon through its freedesktop desktop entry: by desktop-entry id (what the
// mixer keeps as an application's bundle identifier) or by the name of its binary. Reads the files
// on every call and keeps nothing, so it is safe from any thread; the view model caches results.
class XdgApplicationIcons {
public:
    // `dataDirectories`: the XDG data directories in priority order; each "applications" folder
    // below them is searched. defaultDataDirectories() when empty.
    explicit XdgApplicationIcons(std::vector<std::filesystem::path> dataDirectories = {});

    // $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
    static std::vector<std::filesystem::path> defaultDataDirectories();

    // The icon of "<id>.desktop" (also tried in lower case).
    [[nodiscard]] std::optional<ApplicationIcon> iconForDesktopID(const std::string& id) const;
    // The icon of the first entry whose Exec (or TryExec) program has this file name.
    [[nodiscard]] std::optional<ApplicationIcon> iconForBinary(const std::string& binaryName) const;
    // The file name of a running process's program (/proc/<pid>/exe, else /proc/<pid>/comm).
    static std::optional<std::string> binaryNameOfProcess(std::int32_t pid,
                                                          const std::filesystem::path& procRoot = "/proc");

    // The Icon key of the [Desktop Entry] group: an absolute path is a file, a plain name a theme
    // icon; anything else (empty, a relative path) is no icon.
    static std::optional<ApplicationIcon> parseIcon(std::string_view desktopEntry);
    // The file name of the program an Exec line starts (quotes and environment assignments skipped).
    static std::optional<std::string> execProgramName(std::string_view desktopEntry);

private:
    std::vector<std::filesystem::path> dataDirectories_;
};

// A running-applications workspace whose icons come from the desktop entries: it lists what the
// wrapped workspace lists and answers icon queries by desktop-entry id (the application's bundle
// identifier) and, for a process, by the name of its binary. Thread-safe as its parts are.
class DesktopEntryIconWorkspace final : public RunningApplicationWorkspace {
public:
    DesktopEntryIconWorkspace(std::shared_ptr<RunningApplicationWorkspace> applications, XdgApplicationIcons icons,
                              std::filesystem::path procRoot = "/proc")
        : applications_(std::move(applications)), icons_(std::move(icons)), procRoot_(std::move(procRoot)) {}

    [[nodiscard]] std::vector<RunningAppSnapshot> runningApplications() const override {
        return applications_->runningApplications();
    }
    [[nodiscard]] std::optional<ApplicationIcon> iconOfRunningApplication(const std::string& bundleID) const override;
    [[nodiscard]] std::optional<ApplicationIcon> iconOfProcess(std::int32_t pid) const override;
    [[nodiscard]] std::optional<ApplicationIcon>
    iconOfInstalledApplication(const std::string& bundleID) const override {
        return icons_.iconForDesktopID(bundleID);
    }

private:
    std::shared_ptr<RunningApplicationWorkspace> applications_;
    XdgApplicationIcons icons_;
    std::filesystem::path procRoot_;
};

} // namespace quon
