#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by the localisation code. "Character" here means a Unicode code point
// of UTF-8 text; a byte that is not part of a well-formed sequence counts as one character of its
// own, so that every function is total over arbitrary bytes.
namespace quon::text {

// Removes leading and trailing white space and line breaks: the ASCII ones (space, tab, CR, LF, VT,
// FF) and the Unicode space separators and line breaks (NBSP, NEL, U+2000...U+200A, ...). The one
// trim of the code base.
std::string_view trim(std::string_view text);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoringCaseAscii(std::string_view a, std::string_view b);

// Number of characters.
std::size_t characterCount(std::string_view text);
// The first / last `count` characters (the whole text when it is shorter).
std::string_view prefixCharacters(std::string_view text, std::size_t count);
std::string_view suffixCharacters(std::string_view text, std::size_t count);

} // namespace quon::text
