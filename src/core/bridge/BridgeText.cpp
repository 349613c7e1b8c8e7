/*
 * Implements the text helpers on top of one UTF-8 decoder that checks a single sequence at a time.
 * Sanitizing and character-counted prefixes both walk the input with that decoder, and the
 * remaining helpers cover ASCII case mapping, prefix tests, percent-decoding and pulling the host
 * out of a URL. Nothing here keeps state between calls.
 */
#include "core/bridge/BridgeText.h"

#include <cctype>
#include <cstdint>

namespace quon::bridge_text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid (overlong
// forms, surrogates and values above U+10FFFF are invalid).
std::size_t validSequenceLength(std::string_view s, std::size_t i, char32_t* codePoint = nullptr) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        if (codePoint) *codePoint = b0;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are refused here because they can only begin overlong two-byte
    // forms. Lead bytes above 0xF4 are refused because they would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values above U+10FFFF and surrogates. For
    // example, E0 80 80 decodes to 0, which is below 0x800, so it is refused.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    if (codePoint) *codePoint = cp;
    return len;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = validSequenceLength(bytes, i);
        // Only one byte is replaced before decoding resumes at the next byte. A trailing
        // "\xE2\x82" therefore becomes two U+FFFD: the truncated E2 fails, then the lone
        // continuation byte 0x82 fails.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view prefixCharacters(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    std::size_t taken = 0;
    while (i < s.size() && taken < count) {
        const std::size_t len = validSequenceLength(s, i);
        // An invalid byte counts as one character, so the loop always advances and invalid input
        // cannot stall it.
        i += len == 0 ? 1 : len;
        ++taken;
    }
    return s.substr(0, i);
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Fewer than two characters after '%' is malformed; "a%4" gives nullopt.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Any byte can result, "%00" included, and the output is not checked for valid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string urlHost(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
    // The scheme must start with a letter and may then contain letters, digits, '+', '-' and '.'.
    // Otherwise the text has no authority and the result is empty.
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        const char c = url[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string{} : std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

} // namespace quon::bridge_text
