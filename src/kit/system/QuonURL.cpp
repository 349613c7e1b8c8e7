/*
 * Accepts text with a well-formed scheme before its first colon and a non-empty rest, rejecting
 * space and control bytes anywhere.
 */
#include "kit/system/QuonURL.h"

namespace quon {

namespace {
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

bool isValidURL(std::string_view text) {
    const auto colon = text.find(':');
    // A colon at position 0 means an empty scheme; a colon at the end means an empty rest, so
    // "mailto:" is false.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    if (!isLetter(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // This covers space, tab and line breaks. Bytes of 0x80 and above pass, so UTF-8 text is
        // accepted.
        if (byte <= 0x20U || byte == 0x7FU) return false;
    }
    return true;
}

} // namespace quon
