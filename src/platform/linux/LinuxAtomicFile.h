#pragma once

#include "runtime/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quon::linux_platform {

// Replaces `file` with `content` so that a crash leaves either the old or the new file, never a
// mix: the bytes go to a temporary file in the same directory, are flushed with fsync, renamed over
// the target, and the directory is synced. The error text names the step that failed.
Result<void, std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view content,
                                              mode_t mode = 0600);

} // namespace quon::linux_platform
