#pragma once

#include "runtime/Result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quon {

// File handling shared by the suite buses. Other processes write these files, so nothing here
// follows a symbolic link, opens a FIFO or device in a way that could block, or reads more than
// a set limit.

// <Application Support>/Quonlabs/SuiteTelemetry ($XDG_DATA_HOME/Quonlabs/SuiteTelemetry).
std::filesystem::path defaultSuiteTelemetryDirectory();

// Creates `directory` and its missing parents with mode 0700 (these files are the user's own).
// True when it exists as a directory afterwards.
bool ensureSuiteDirectory(const std::filesystem::path& directory);

struct QuonSuiteFileError {
    enum class Kind { missing, symbolicLink, notRegularFile, tooLarge, unreadable };
    Kind kind = Kind::unreadable;
    std::string message; // for the log
};

// The content of a regular file of at most `maxBytes` bytes at `path`; a symbolic link at `path`
// is an error, not followed.
Result<std::string, QuonSuiteFileError> readSuiteFile(const std::filesystem::path& path, std::size_t maxBytes);

// Empty when `directory` is a real directory (not a symbolic link) owned by this process's
// effective user; otherwise why it is not. A missing directory is reported as missing.
struct QuonSuiteDirectoryCheck {
    bool exists = false;
    std::optional<std::string> problem;
};
QuonSuiteDirectoryCheck checkSuiteDirectory(const std::filesystem::path& directory);

} // namespace quon
