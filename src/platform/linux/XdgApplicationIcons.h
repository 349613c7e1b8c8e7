#pragma once

#include "core/engine/RunningApplicationWorkspace.h"

#include <cstdint>
#include <filesystem>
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

} // namespace quon
