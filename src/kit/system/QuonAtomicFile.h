#pragma once

#include "runtime/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quon {

// Replaces the file at `path` with `bytes` so that a crash or power loss leaves either the old or
// the new content, never a mix: the bytes go to a new temporary file in the same directory (same
// file system, so the rename is atomic), are flushed with fsync, and the temporary file is renamed
// over `path`; the directory is then synced so that the rename itself survives a power loss.
// The new file gets mode 0666 minus the process umask. A symbolic link at `path` is replaced, not
// followed. On failure the old file is untouched and no temporary file is left behind.
// Thread-safe for distinct paths; callers writing the same path serialise themselves.
Result<void, std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file. The error code tells a missing file (no_such_file_or_directory)
// apart from one that exists but cannot be read (permission, a directory or another non-regular
// file in its place, I/O).
Result<std::string, std::error_code> readWholeFile(const std::filesystem::path& path);

} // namespace quon
