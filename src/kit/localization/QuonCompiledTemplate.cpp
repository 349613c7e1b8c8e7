/*
 * Compiles an English pattern with numbered placeholders into its literal pieces, then applies it
 * to a concrete English string to produce the translation. compile walks {0}, {1} and so on in
 * order, recording the text around each one and the total literal character count. apply treats
 * the first and last literals as a fixed prefix and suffix, then finds each middle literal from
 * left to right to cut out the values. It then substitutes those values into the target in a
 * single pass.
 */
#include "kit/localization/QuonCompiledTemplate.h"

#include "kit/localization/QuonStringUtilities.h"

namespace quon {

namespace {
// Builds the marker that compile searches for: index 3 gives "{3}".
std::string placeholder(std::size_t index) { return "{" + std::to_string(index) + "}"; }

// Parses a canonical placeholder ("{0}", "{12}"; no sign, no leading zero) at `position`.
// Returns the index and the placeholder's length in bytes.
std::optional<std::pair<std::size_t, std::size_t>> placeholderAt(std::string_view text, std::size_t position) {
    if (text[position] != '{') return std::nullopt;
    std::size_t cursor = position + 1;
    std::size_t index = 0;
    std::size_t digits = 0;
    // Accumulates the decimal digits. For "{12}" at position 0, the loop reads '1' and then '2',
    // giving index 12 and leaving the cursor on the '}' at 3.
    while (cursor < text.size() && text[cursor] >= '0' && text[cursor] <= '9') {
        // A second digit after a lone '0' means a leading zero. Such non-canonical text is not a
        // placeholder and is copied as literal text.
        if (digits == 1 && index == 0) return std::nullopt; // leading zero
        if (digits >= 9) return std::nullopt;               // far beyond any real pattern
        index = index * 10 + static_cast<std::size_t>(text[cursor] - '0');
        ++digits;
        ++cursor;
    }
    // The returned length runs from '{' through '}', so "{12}" yields the pair (12, 4).
    if (digits == 0 || cursor >= text.size() || text[cursor] != '}') return std::nullopt;
    return std::make_pair(index, cursor + 1 - position);
}
} // namespace

std::optional<QuonCompiledTemplate> QuonCompiledTemplate::compile(std::string_view source, std::string_view target) {
    QuonCompiledTemplate compiled;
    std::size_t position = 0;
    // Each placeholder is searched only after the end of the previous one. In "Saved {1} and {0}",
    // {0} is found but {1} is not, so "{1}" stays inside the first literal.
    for (std::size_t index = 0;; ++index) {
        const std::string marker = placeholder(index);
        const std::size_t found = source.find(marker, position);
        if (found == std::string_view::npos) break;
        compiled.sourceLiterals.emplace_back(source.substr(position, found - position));
        position = found + marker.size();
        ++compiled.placeholderCount;
    }
    if (compiled.placeholderCount == 0) return std::nullopt;
    compiled.sourceLiterals.emplace_back(source.substr(position));
    for (const auto& literal : compiled.sourceLiterals)
        compiled.literalWeight += text::characterCount(literal);
    // "{0}: {1}" has literals "", ": " and "", with weight 2, so it compiles. "{0} {1}" has weight
    // 1 and is rejected.
    if (compiled.literalWeight < 2) return std::nullopt;
    compiled.targetTemplate = std::string(target);
    return compiled;
}

std::optional<std::string> QuonCompiledTemplate::apply(std::string_view english) const {
    // Rejects a default-constructed or hand-built template whose literal count does not match its
    // placeholder count.
    if (placeholderCount == 0 || sourceLiterals.size() != placeholderCount + 1) return std::nullopt;
    if (text::characterCount(english) < literalWeight) return std::nullopt;
    const std::string& first = sourceLiterals.front();
    const std::string& last = sourceLiterals.back();
    if (english.substr(0, first.size()) != first) return std::nullopt;
    if (english.size() < last.size() || english.substr(english.size() - last.size()) != last) return std::nullopt;
    // The character count above does not rule out overlapping literals for malformed UTF-8.
    if (first.size() + last.size() > english.size()) return std::nullopt;

    // The region lies between the fixed first and last literals and holds every value and every
    // middle literal.
    const std::string_view region = english.substr(first.size(), english.size() - first.size() - last.size());
    std::vector<std::string_view> values;
    values.reserve(placeholderCount);
    std::size_t position = 0;
    // Each middle literal is matched at its first occurrence after the previous value, so every
    // value but the last is as short as possible. With "Copy {0} to {1}" and "Copy a to b to c",
    // the values are "a" and "b to c".
    for (std::size_t i = 1; i < placeholderCount; ++i) {
        const std::string& middle = sourceLiterals[i];
        if (middle.empty()) return std::nullopt; // two adjacent placeholders cannot be told apart
        const std::size_t found = region.find(middle, position);
        if (found == std::string_view::npos) return std::nullopt;
        values.push_back(region.substr(position, found - position));
        position = found + middle.size();
    }
    values.push_back(region.substr(position));
    // An empty value means the text lacks content for that placeholder, so the pattern does not
    // fit.
    for (const auto& value : values) {
        if (value.empty()) return std::nullopt;
    }

    // One pass over the target, so that a value which itself looks like "{1}" is never substituted.
    std::string result;
    result.reserve(targetTemplate.size() + region.size());
    for (std::size_t i = 0; i < targetTemplate.size();) {
        // A target placeholder whose index is beyond the source's count, such as "{5}" in a
        // two-value template, falls to the else branch and is copied character by character.
        if (auto parsed = placeholderAt(targetTemplate, i); parsed && parsed->first < values.size()) {
            result.append(values[parsed->first]);
            i += parsed->second;
        } else {
            result.push_back(targetTemplate[i]);
            ++i;
        }
    }
    return result;
}

} // namespace quon
