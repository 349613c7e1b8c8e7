#include "kit/localization/QuonStringUtilities.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quon::text {

namespace {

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

// Length of the white space or line break that starts at `text[pos]` (0 when there is none).
// Covers the ASCII set and the Unicode space separators and line breaks in UTF-8, which users get
// into names by pasting.
std::size_t whitespaceAt(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (left >= 2 && b0 == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2; // NEL, NBSP
    if (left >= 3) {
        const unsigned char b1 = byte(pos + 1);
        const unsigned char b2 = byte(pos + 2);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3; // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
            return 3; // U+2000…U+200A, U+2028, U+2029, U+202F
        }
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3; // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3; // U+3000
    }
    return 0;
}

// Length of the white space or line break that ends just before `end` (0 when there is none).
std::size_t whitespaceBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespaceAt(text.substr(0, end), end - length) == length) return length;
    }
    return 0;
}

bool isAscii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
}

// The folded form of well-formed UTF-8 (see foldedForComparison): NFD, full case folding, NFD again
// (folding can produce characters that decompose), then the one i. ASCII folds to its lower case,
// without the conversions.
std::string foldWellFormed(std::string_view text) {
    if (isAscii(text)) return toLowerAscii(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString folded = nfd->normalize(source, status);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    folded = nfd->normalize(folded, status);
    // Without the normaliser's data (a broken ICU installation) the text stays as it is: equal
    // bytes still match.
    if (U_FAILURE(status)) return std::string(text);

    constexpr char16_t combiningDotAbove = u'\u0307';
    constexpr char16_t dotlessI = u'\u0131';
    icu::UnicodeString key;
    for (int32_t i = 0; i < folded.length(); ++i) {
        const char16_t unit = folded.charAt(i);
        const bool afterI = key.length() > 0 && key.charAt(key.length() - 1) == u'i';
        if (unit == combiningDotAbove && afterI) continue;
        key.append(unit == dotlessI ? u'i' : unit);
    }
    std::string result;
    key.toUTF8String(result);
    return result;
}

} // namespace

std::string foldedForComparison(std::string_view text) {
    // ICU counts in int32_t; a name is never near that size, and a larger text still compares.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::string(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string key;
    key.reserve(text.size());
    int32_t runStart = 0; // start of the well-formed text not folded yet
    int32_t next = 0;
    while (next < length) {
        const int32_t start = next;
        UChar32 character = 0;
        U8_NEXT(bytes, next, length, character);
        if (character >= 0) continue;
        key +=
            foldWellFormed(text.substr(static_cast<std::size_t>(runStart), static_cast<std::size_t>(start - runStart)));
        key.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
        runStart = next;
    }
    key += foldWellFormed(text.substr(static_cast<std::size_t>(runStart)));
    return key;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a == b || foldedForComparison(a) == foldedForComparison(b);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = whitespaceAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = whitespaceBefore(text, end);
        if (length == 0 || end - length < begin) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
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
