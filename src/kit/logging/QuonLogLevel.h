#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Severity of a log entry, ordered by declaration (debug < info < warn < error).
enum class QuonLogLevel { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error": the form stored in log files.
std::string_view rawValue(QuonLogLevel level);
// The raw value in upper case ("WARN"), used by the plain-text export.
std::string label(QuonLogLevel level);
std::optional<QuonLogLevel> logLevelFromRaw(std::string_view raw);

} // namespace quon
