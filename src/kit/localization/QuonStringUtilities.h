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

// Names that people give or send (scene names, user equaliser preset names, the application names
// in suite commands) are the same name when their folded forms are equal. The folding is Unicode's
// full case folding (ICU) of the canonically decomposed text, so "Müzik"/"MÜZİK", "Straße"/"STRASSE"
// and a precomposed and a decomposed "ü" match, and it is the same in every interface language:
// switching the language never splits one stored name into two or merges two into one.
//
// The dotted and the dotless i are one letter here: İ, I, i and ı all fold to i (the default
// folding gives i + U+0307 for İ and leaves ı alone; the U+0307 after an i is dropped and ı becomes
// i). A name reaches us capitalised by Turkish rules (i→İ, ı→I) or by English ones (i→I), from a
// Turkish or an English keyboard, so "İstanbul"/"istanbul", "ISPARTA"/"ısparta" and "Music"/"MUSIC"
// must each be one name. Turkish-only folding would split "Music"/"MUSIC", English-only folding
// would split "İstanbul"/"istanbul". The price is that names differing only in the dot of an i
// ("ısı"/"isi") are one name: saving one replaces the other in plain sight in the list, where two
// entries that the user reads as one name would be a lasting puzzle.
//
// Bytes that are not well-formed UTF-8 are kept as they are (the text around them still folds), so
// such a name matches only a name with the same bytes at that place. The folded form is a key for
// comparing, never a text to show or store: names are stored as typed.
std::string foldedForComparison(std::string_view text);
// foldedForComparison(a) == foldedForComparison(b).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// For protocol words that are ASCII by definition (language codes, file name extensions): only A-Z
// and a-z are treated as letters. Names go through equalsIgnoringCase.
std::string toLowerAscii(std::string_view text);
bool equalsIgnoringCaseAscii(std::string_view a, std::string_view b);

// Number of characters.
std::size_t characterCount(std::string_view text);
// The first / last `count` characters (the whole text when it is shorter).
std::string_view prefixCharacters(std::string_view text, std::size_t count);
std::string_view suffixCharacters(std::string_view text, std::size_t count);

} // namespace quon::text
