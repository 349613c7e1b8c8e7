#pragma once

#include <filesystem>

namespace quon {

// Where the suite keeps its files on this platform (XDG base directories).
//
// - applicationSupportDirectory(): "Application Support": $XDG_DATA_HOME, else ~/.local/share.
// - configDirectory(): $XDG_CONFIG_HOME, else ~/.config (preferences, the autostart entry).
// - stateDirectory(): $XDG_STATE_HOME, else ~/.local/state (logs: history that is not user data).
// - homeDirectory(): $HOME, else the password database entry, else the current directory.
//
// Relative values of the XDG variables are ignored, as the XDG specification requires.
// The directories are not created here.
struct QuonPaths {
    static std::filesystem::path homeDirectory();
    static std::filesystem::path applicationSupportDirectory();
    static std::filesystem::path configDirectory();
    static std::filesystem::path stateDirectory();
};

} // namespace quon
