/*
 * Turns the POSIX locale environment into an ordered list of language tags. preferredLanguages
 * reads the message locale through the injectable lookup. It returns nothing when that locale is
 * unset or portable. Otherwise it passes each LANGUAGE entry, then the message locale, through
 * languageTag, skipping duplicates and entries that do not convert. languageTag drops the codeset
 * and modifier, splits language from territory at the underscore and joins them with hyphens.
 */
#include "kit/localization/QuonSystemLanguages.h"

#include "kit/localization/QuonStringUtilities.h"

#include <algorithm>
#include <cstdlib>

namespace quon {

namespace {
// An empty range fails here, whereas std::all_of alone would accept it.
bool allOf(std::string_view text, bool (*predicate)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Only the part before the first '.' or '@' is compared, so "C.UTF-8" and "POSIX@euro" count as
// portable while "Ca" does not.
bool isPortableLocale(std::string_view name) {
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    return base == "C" || base == "POSIX";
}
} // namespace

QuonEnvironmentSystemLanguages::QuonEnvironmentSystemLanguages(Lookup lookup) : lookup_(std::move(lookup)) {
    // An empty lookup falls back to the process environment. An unset variable becomes nullopt,
    // while a set but empty one becomes an empty string that preferredLanguages passes over.
    if (!lookup_) {
        lookup_ = [](const char* name) -> std::optional<std::string> {
            if (const char* value = std::getenv(name)) return std::string(value);
            return std::nullopt;
        };
    }
}

std::optional<std::string> QuonEnvironmentSystemLanguages::languageTag(std::string_view posixLocale) {
    std::string_view name = text::trim(posixLocale);
    if (name.empty() || isPortableLocale(name)) return std::nullopt;
    std::string_view modifier;
    // The modifier is split off before the codeset, so "sr_RS.UTF-8@latin" still yields "latin".
    if (const auto at = name.find('@'); at != std::string_view::npos) {
        modifier = name.substr(at + 1);
        name = name.substr(0, at);
    }
    name = name.substr(0, name.find('.'));
    std::string_view language = name;
    std::string_view territory;
    if (const auto underscore = name.find('_'); underscore != std::string_view::npos) {
        language = name.substr(0, underscore);
        territory = name.substr(underscore + 1);
    }
    // The language must be 2 to 8 ASCII letters, so "x" or "en1" yields no tag. Letter case is
    // kept as given.
    if (language.size() < 2 || language.size() > 8 || !allOf(language, isAsciiLetter)) return std::nullopt;
    if (!territory.empty() && !allOf(territory, isAsciiAlnum)) return std::nullopt;

    std::string tag(language);
    const std::string lowerModifier = text::toLowerAscii(modifier);
    // Only these two modifiers become script subtags, placed between language and territory. Any
    // other modifier is dropped.
    if (lowerModifier == "latin") tag += "-Latn";
    if (lowerModifier == "cyrillic") tag += "-Cyrl";
    if (!territory.empty()) {
        tag += '-';
        tag += territory;
    }
    return tag;
}

std::vector<std::string> QuonEnvironmentSystemLanguages::preferredLanguages() const {
    std::optional<std::string> messages;
    // The order sets precedence: LC_ALL over LC_MESSAGES over LANG. An empty value is skipped like
    // an unset one.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = lookup_(variable); value && !value->empty()) {
            messages = std::move(value);
            break;
        }
    }
    std::vector<std::string> tags;
    // A portable or missing message locale gives an empty list even when LANGUAGE is set.
    if (!messages || isPortableLocale(text::trim(*messages))) return tags;
    const auto add = [&tags](std::string_view posixLocale) {
        // The linear duplicate check keeps a tag at its first position. Entries that do not
        // convert are skipped silently.
        if (auto tag = languageTag(posixLocale); tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) {
            tags.push_back(std::move(*tag));
        }
    };
    if (auto list = lookup_("LANGUAGE"); list && !list->empty()) {
        std::string_view rest = *list;
        // Splitting at npos takes the last entry. Empty entries, as in "de::fr", reach languageTag
        // and are rejected there. Example: LANGUAGE="pt_BR:pt" with LANG="pt_BR.UTF-8" gives
        // ["pt-BR", "pt"].
        while (true) {
            const auto colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The message locale comes last, so it only adds a tag that LANGUAGE did not already name.
    add(*messages);
    return tags;
}

} // namespace quon
