#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quon {

// The parent pid of a process as the Linux kernel reports it in /proc/<pid>/stat; absent when
// the process does not exist (any more) or its record cannot be read or parsed completely.
// `procRoot` lets tests point at a fixture tree. Safe from any thread.
std::optional<std::int32_t> linuxParentPID(std::int32_t pid, const std::filesystem::path& procRoot = "/proc");

} // namespace quon
