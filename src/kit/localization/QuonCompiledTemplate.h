#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// A catalogue template: an English pattern with numbered placeholders ("Saved {0} presets") and the
// translated pattern that receives the values ("{0} ön ayar kaydedildi"). Immutable once compiled;
// safe to share between threads.
struct QuonCompiledTemplate {
    // The literal pieces of the English pattern: the text before {0}, between consecutive
    // placeholders and after the last one. Always placeholderCount + 1 entries.
    std::vector<std::string> sourceLiterals;
    std::size_t placeholderCount = 0;
    std::string targetTemplate;
    // Total number of characters of all literals; more literal text means a more specific pattern,
    // which is tried first.
    std::size_t literalWeight = 0;

    bool operator==(const QuonCompiledTemplate&) const = default;

    // Splits `source` at {0}, then {1} after it, and so on. None when the pattern has no
    // placeholder or fewer than 2 literal characters (it would match almost any text).
    static std::optional<QuonCompiledTemplate> compile(std::string_view source, std::string_view target);

    // The translation of `english` when it fits the pattern with every placeholder value non-empty:
    // the target with each {i} replaced by value i. Placeholders in the target that the source does
    // not define, and placeholder-like text inside the values, are kept as they are.
    std::optional<std::string> apply(std::string_view english) const;
};

} // namespace quon
