#pragma once

#include "kit/logging/QuonLogLevel.h"
#include "runtime/Result.h"

#include <string>
#include <string_view>

namespace quon {

// One line of a log file. Every member is required when a line is read back.
struct QuonLogEntry {
    std::string id;        // a random UUID per entry
    std::string timestamp; // ISO 8601 with milliseconds, UTC ("2025-03-01T09:15:27.412Z")
    QuonLogLevel level = QuonLogLevel::info;
    std::string category;
    std::string message; // already masked
    std::string version;
    std::string build;

    bool operator==(const QuonLogEntry&) const = default;
};

// Compact JSON with sorted keys, no trailing newline.
std::string encodeLogEntry(const QuonLogEntry& entry);
// Strict: every key present with the right type and a known level.
Result<QuonLogEntry, std::string> decodeLogEntry(std::string_view line);

} // namespace quon
