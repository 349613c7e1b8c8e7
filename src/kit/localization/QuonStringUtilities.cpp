#include "kit/localization/QuonStringUtilities.h"

namespace quon::text {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length in bytes of the character that starts at `index`: the declared length of a lead byte when
// all its continuation bytes follow, otherwise 1.
std::size_t characterLength(std::string_view text, std::size_t index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 1;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
    }
    if (index + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[index + i]))) return 1;
    }
    return length;
}

// Byte offsets of the character starts, computed front to back (the only unambiguous direction for
// malformed input).
template <class Visitor> void forEachCharacterStart(std::string_view text, Visitor&& visit) {
    for (std::size_t i = 0; i < text.size(); i += characterLength(text, i))
        visit(i);
}
} // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string toLowerAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = lowerAscii(c);
    return result;
}

bool equalsIgnoringCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacterStart(text, [&](std::size_t) { ++count; });
    return count;
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    std::size_t end = text.size();
    forEachCharacterStart(text, [&](std::size_t start) {
        if (seen == count && end == text.size()) end = start;
        ++seen;
    });
    return text.substr(0, end);
}

std::string_view suffixCharacters(std::string_view text, std::size_t count) {
    const std::size_t total = characterCount(text);
    if (count >= total) return text;
    std::size_t seen = 0;
    std::size_t begin = text.size(); // count == 0: the empty suffix
    forEachCharacterStart(text, [&](std::size_t start) {
        if (seen == total - count) begin = start;
        ++seen;
    });
    return text.substr(begin);
}

} // namespace quon::text
