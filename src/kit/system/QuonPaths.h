#pragma once

#include <filesystem>
#include <optional>

namespace quon {

// Where the suite keeps its files on this platform (XDG base directories).
//
// - applicationSupportDirectory(): "Application Support": $XDG_DATA_HOME, else ~/.local/share.
// - configDirectory(): $XDG_CONFIG_HOME, else ~/.config (preferences, the autostart entry).
// - stateDirectory(): $XDG_STATE_HOME, else ~/.local/state (logs: history that is not user data).
// - homeDirectory(): $HOME, else the password database entry, else the current directory.
// - installPrefix(): the prefix the running program is installed under, the parent of its
//   executable's folder (/usr/bin/quonmixer → /usr), so that a tree unpacked or installed anywhere
//   finds its own files rather than those of the prefix it was configured with. Absent when the
//   executable's path is unknown; whether anything is installed there is the caller's question.
// - installedDataDirectory(): the data installed with the program, <installPrefix>/share/quonmixer.
//
// Relative values of the XDG variables are ignored, as the XDG specification requires.
// The directories are not created here.
struct QuonPaths {
    static std::filesystem::path homeDirectory();
    static std::filesystem::path applicationSupportDirectory();
    static std::filesystem::path configDirectory();
    static std::filesystem::path stateDirectory();
    static std::optional<std::filesystem::path> installPrefix();
    static std::optional<std::filesystem::path> installedDataDirectory();
};

} // namespace quon
