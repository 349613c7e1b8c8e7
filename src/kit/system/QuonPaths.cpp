/*
 * Resolves the per-user XDG directories and the install location. Each XDG getter uses its
 * environment variable when that holds an absolute path, else a fixed path below the home
 * directory. The home directory itself falls back from $HOME to the password database to the
 * current directory.
 */
#include "kit/system/QuonPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quon {

namespace {
std::filesystem::path xdgOr(const char* variable, const std::filesystem::path& fallbackBelowHome) {
    // Only absolute values count: an unset, empty or relative variable falls back to the
    // home-based default.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    return QuonPaths::homeDirectory() / fallbackBelowHome;
}
} // namespace

std::filesystem::path QuonPaths::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    std::error_code ec;
    // The error_code overload returns an empty path on failure instead of throwing.
    return std::filesystem::current_path(ec);
}

std::filesystem::path QuonPaths::applicationSupportDirectory() { return xdgOr("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path QuonPaths::configDirectory() { return xdgOr("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path QuonPaths::stateDirectory() { return xdgOr("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> QuonPaths::installPrefix() {
    std::error_code ec;
    // On Linux /proc/self/exe links to the running executable.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !executable.has_parent_path()) return std::nullopt;
    // Two parent steps: /usr/bin/quonmixer → /usr/bin → /usr.
    return executable.parent_path().parent_path();
}

std::optional<std::filesystem::path> QuonPaths::installedDataDirectory() {
    auto prefix = installPrefix();
    if (!prefix) return std::nullopt;
    return *prefix / "share" / "quonmixer";
}

} // namespace quon
