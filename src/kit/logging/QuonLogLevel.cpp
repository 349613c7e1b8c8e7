/*
 * Maps log levels to and from their stored lower-case names through one table indexed by the enum
 * value. The table order must therefore match the enum's numbering.
 */
#include "kit/logging/QuonLogLevel.h"

#include <array>
#include <cctype>

namespace quon {

namespace {
constexpr std::array<std::string_view, 4> kRawValues{"debug", "info", "warn", "error"};
}

std::string_view rawValue(QuonLogLevel level) { return kRawValues[static_cast<std::size_t>(level)]; }

std::string label(QuonLogLevel level) {
    std::string text(rawValue(level));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The match is exact and case-sensitive, so "warning" or "Info" gives nullopt.
std::optional<QuonLogLevel> logLevelFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i) {
        if (kRawValues[i] == raw) return static_cast<QuonLogLevel>(i);
    }
    return std::nullopt;
}

} // namespace quon
