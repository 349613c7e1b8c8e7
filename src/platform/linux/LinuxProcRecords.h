#pragma once

// The texts of a process's /proc folder that the desktop's view of running applications reads, as
// plain functions over the bytes (no file access), so that the workspace, the parent lookup, their
// tests and the fuzz programs all run the same parsing. Every function takes any bytes: a record
// may be cut short, hold NULs or come from a process that wrote odd things into its own name or
// environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon::linuxproc {

// The name of a process folder below /proc ("4242") as a pid; 0 for anything else (self, sys, "01x").
std::int32_t pidOfFolderName(std::string_view name);

// The parent pid in the first line of /proc/<pid>/stat ("pid (comm) state ppid …"); none when the
// line is cut off before the parent or the parent is not a number.
std::optional<std::int32_t> parentPIDOfStat(std::string_view line);

// The value of `key` in a NUL-separated environment block (/proc/<pid>/environ); empty when absent.
std::string_view environmentValue(std::string_view block, std::string_view key);

// The value of `key` in the group `[group]` of a key file ("name" of Flatpak's "[Application]").
std::string keyFileValue(std::string_view text, std::string_view group, std::string_view key);

// The process's cgroup path in /proc/<pid>/cgroup: the unified hierarchy's ("0::/user.slice/…"),
// else the systemd hierarchy's on a system that still mounts the old ones.
std::string cgroupPath(std::string_view text);

// systemd's escapes in unit names ("firefox\x2desr" → "firefox-esr").
std::string unescapeUnitName(std::string_view text);

// "/usr/share/applications/kde4/kate.desktop" → "kde4-kate", as desktop-file ids are formed.
std::string desktopIDOfPath(std::string_view path);

} // namespace quon::linuxproc
