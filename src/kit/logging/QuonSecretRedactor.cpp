/*
 * Masks secrets with four position-by-position scanners. replaceAll walks the text once per rule
 * and asks a matcher at each position whether a secret starts there. It copies either the kept
 * prefix plus a replacement, or a single character. redactSecrets chains the rules, so each later
 * rule scans text already masked by the earlier ones.
 */
#include "kit/logging/QuonSecretRedactor.h"

#include <cctype>
#include <functional>

namespace quon {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return isAlnum(c) || c == '_'; }
bool isBearerTokenChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }
bool isKeyChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isValueChar(char c) { return !isSpace(c) && c != ',' && c != ';' && c != '"' && c != '\''; }

// word must be lower case, since only the text is lowered; "Bearer" and "BEARER" both match
// "bearer".
bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

std::size_t runLength(std::string_view text, std::size_t from, const std::function<bool(char)>& accept) {
    std::size_t end = from;
    while (end < text.size() && accept(text[end])) ++end;
    return end - from;
}

// A matcher looks at position `at` and, when a secret starts there, returns the span to keep
// (prefix length) and the span to replace (secret length).
struct Match {
    std::size_t keep = 0;
    std::size_t secret = 0;
};
using Matcher = std::function<bool(std::string_view, std::size_t, Match&)>;

std::string replaceAll(std::string_view text, const Matcher& matcher, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        Match m;
        // After a match, scanning resumes past the secret, so a replacement is never rescanned by
        // the same rule.
        if (matcher(text, i, m)) {
            out.append(text.substr(i, m.keep));
            out.append(replacement);
            i += m.keep + m.secret;
            if (m.keep + m.secret == 0) out.push_back(text[i++]); // never loop on an empty match
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Keeps "bearer" and the white space and replaces only the token. "Bearer abcdefgh1" keeps "Bearer
// " and masks 9 characters; a 7-character token is left alone.
bool bearerToken(std::string_view text, std::size_t at, Match& m) {
    if (!matchesIgnoringCase(text, at, "bearer")) return false;
    std::size_t pos = at + 6;
    std::size_t spaces = runLength(text, pos, isSpace);
    if (spaces == 0) return false;
    std::size_t token = runLength(text, pos + spaces, isBearerTokenChar);
    if (token < 8) return false;
    m = {6 + spaces, token};
    return true;
}

// A whole word made of `prefix` and at least `minimum` key characters. The word may end before
// the end of the character run, where a word boundary allows it (a run ending in "-").
Matcher keyWord(std::string_view prefix, std::size_t minimum) {
    // Shrinks the run until its end lies on a word boundary. For "sk-abcdefghij-" the full run
    // ends in '-' at the end of the text, which is no boundary. One shorter ends in 'j' before
    // '-', which is a boundary, so 13 characters are masked and the '-' is kept.
    return [prefix, minimum](std::string_view text, std::size_t at, Match& m) {
        // The prefix must start a word: in "ask-", the 'a' before 's' blocks a match.
        if (at > 0 && isWordChar(text[at - 1])) return false;
        if (text.compare(at, prefix.size(), prefix) != 0) return false;
        const std::size_t start = at + prefix.size();
        std::size_t length = runLength(text, start, isKeyChar);
        for (; length >= minimum; --length) {
            const std::size_t end = start + length;
            const bool before = isWordChar(text[end - 1]);
            const bool after = end < text.size() && isWordChar(text[end]);
            if (before != after) {
                m = {0, prefix.size() + length};
                return true;
            }
            // Stops the unsigned counter from wrapping when minimum is 0.
            if (length == 0) break;
        }
        return false;
    };
}

// Masks only the value and keeps the name and separator: "password = hunter2, x" keeps "password =
// " and masks 7 characters. The name need not start a word, so "mytoken=abc" matches at "token".
bool namedValue(std::string_view text, std::size_t at, Match& m) {
    std::size_t nameLength = 0;
    if (matchesIgnoringCase(text, at, "api")) {
        std::size_t pos = at + 3;
        if (pos < text.size() && (text[pos] == '_' || text[pos] == '-')) ++pos;
        if (!matchesIgnoringCase(text, pos, "key")) return false;
        nameLength = pos + 3 - at;
    } else if (matchesIgnoringCase(text, at, "token")) {
        nameLength = 5;
    } else if (matchesIgnoringCase(text, at, "secret")) {
        nameLength = 6;
    } else if (matchesIgnoringCase(text, at, "password")) {
        nameLength = 8;
    } else {
        return false;
    }
    std::size_t pos = at + nameLength;
    pos += runLength(text, pos, isSpace);
    // A name not followed by '=' or ':' is no match, so prose like "the token expired" stays as it
    // is.
    if (pos >= text.size() || (text[pos] != '=' && text[pos] != ':')) return false;
    ++pos;
    pos += runLength(text, pos, isSpace);
    std::size_t value = runLength(text, pos, isValueChar);
    // An empty value, as in a trailing "token=" or in "token=,", leaves the text unchanged.
    if (value == 0) return false;
    m = {pos - at, value};
    return true;
}

} // namespace

std::string redactSecrets(std::string_view text) {
    // Bearer tokens go first, then the two key shapes, then named values. So in "token: sk-…" the
    // key placeholder is masked again as "[REDACTED]".
    std::string masked = replaceAll(text, bearerToken, "[REDACTED]");
    masked = replaceAll(masked, keyWord("sk-", 10), "[REDACTED_KEY]");
    masked = replaceAll(masked, keyWord("AIza", 16), "[REDACTED_KEY]");
    return replaceAll(masked, namedValue, "[REDACTED]");
}

} // namespace quon
