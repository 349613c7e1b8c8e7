/*
 * Keeps one static row per language, holding its code, compact code, native name and English name.
 * Every per-language query indexes that table with the enum's value, and a compile-time check
 * keeps the table order equal to the enum order. QuonLanguages builds the ordered list and the
 * name-sorted list once, on first use. It turns free-form tags into languages by trying exact
 * codes, then the Chinese, Portuguese and Norwegian families, then legacy codes, and finally the
 * base subtag. Stored JSON values are decoded through the same matching, with the shared settings
 * supplying the fallback.
 */
#include "kit/localization/QuonLanguage.h"

#include "kit/localization/QuonLanguageSettings.h"
#include "kit/localization/QuonStringUtilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quon {

namespace {

// The views point at string literals, so rows are usable in constant expressions and never dangle.
struct LanguageRow {
    QuonLanguage language;
    std::string_view raw;
    std::string_view shortCode;
    std::string_view nativeName;
    std::string_view englishName;
};

// One row per case, in declaration order (checked below).
constexpr std::array<LanguageRow, QuonLanguages::count> kRows{{
    {QuonLanguage::ar, "ar", "AR", "العربية", "Arabic"},
    {QuonLanguage::az, "az", "AZ", "Azərbaycanca", "Azerbaijani"},
    {QuonLanguage::bg, "bg", "BG", "Български", "Bulgarian"},
    {QuonLanguage::ca, "ca", "CA", "Català", "Catalan"},
    {QuonLanguage::cs, "cs", "CS", "Čeština", "Czech"},
    {QuonLanguage::da, "da", "DA", "Dansk", "Danish"},
    {QuonLanguage::de, "de", "DE", "Deutsch", "German"},
    {QuonLanguage::el, "el", "EL", "Ελληνικά", "Greek"},
    {QuonLanguage::en, "en", "EN", "English", "English"},
    {QuonLanguage::es, "es", "ES", "Español", "Spanish"},
    {QuonLanguage::fa, "fa", "FA", "فارسی", "Persian"},
    {QuonLanguage::fi, "fi", "FI", "Suomi", "Finnish"},
    {QuonLanguage::fr, "fr", "FR", "Français", "French"},
    {QuonLanguage::he, "he", "HE", "עברית", "Hebrew"},
    {QuonLanguage::hi, "hi", "HI", "हिन्दी", "Hindi"},
    {QuonLanguage::hr, "hr", "HR", "Hrvatski", "Croatian"},
    {QuonLanguage::hu, "hu", "HU", "Magyar", "Hungarian"},
    {QuonLanguage::id, "id", "ID", "Bahasa Indonesia", "Indonesian"},
    {QuonLanguage::it, "it", "IT", "Italiano", "Italian"},
    {QuonLanguage::ja, "ja", "JA", "日本語", "Japanese"},
    {QuonLanguage::ko, "ko", "KO", "한국어", "Korean"},
    {QuonLanguage::ms, "ms", "MS", "Bahasa Melayu", "Malay"},
    {QuonLanguage::nb, "nb", "NB", "Norsk Bokmål", "Norwegian Bokmål"},
    {QuonLanguage::nl, "nl", "NL", "Nederlands", "Dutch"},
    {QuonLanguage::pl, "pl", "PL", "Polski", "Polish"},
    {QuonLanguage::ptBR, "pt-BR", "PT", "Português (Brasil)", "Portuguese (Brazil)"},
    {QuonLanguage::ptPT, "pt-PT", "PT-PT", "Português (Portugal)", "Portuguese (Portugal)"},
    {QuonLanguage::ro, "ro", "RO", "Română", "Romanian"},
    {QuonLanguage::ru, "ru", "RU", "Русский", "Russian"},
    {QuonLanguage::sk, "sk", "SK", "Slovenčina", "Slovak"},
    {QuonLanguage::sv, "sv", "SV", "Svenska", "Swedish"},
    {QuonLanguage::th, "th", "TH", "ไทย", "Thai"},
    {QuonLanguage::tr, "tr", "TR", "Türkçe", "Turkish"},
    {QuonLanguage::uk, "uk", "UK", "Українська", "Ukrainian"},
    {QuonLanguage::vi, "vi", "VI", "Tiếng Việt", "Vietnamese"},
    {QuonLanguage::zhHans, "zh-Hans", "ZH", "简体中文", "Chinese (Simplified)"},
    {QuonLanguage::zhHant, "zh-Hant", "ZH-TW", "繁體中文", "Chinese (Traditional)"},
}};

// Compilation fails if a row is placed out of order, because row() relies on each row's position
// equalling its enum value.
constexpr bool rowsAreInDeclarationOrder() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].language) != i) return false;
    }
    return true;
}
static_assert(rowsAreInDeclarationOrder(), "language rows must follow the enumeration order");

// Indexes directly with no bounds check; valid for each listed enumerator.
const LanguageRow& row(QuonLanguage language) { return kRows[static_cast<std::size_t>(language)]; }

// substr(0, n) clamps to the text's length, so a prefix longer than the text compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

std::string_view rawValue(QuonLanguage language) { return row(language).raw; }
std::string_view shortCode(QuonLanguage language) { return row(language).shortCode; }
std::string_view nativeName(QuonLanguage language) { return row(language).nativeName; }
std::string_view englishName(QuonLanguage language) { return row(language).englishName; }

bool isRTL(QuonLanguage language) {
    return language == QuonLanguage::ar || language == QuonLanguage::fa || language == QuonLanguage::he;
}

std::string displayName(QuonLanguage language) {
    const auto& r = row(language);
    // "English" against "English" gives "English". "Deutsch" against "German" gives "Deutsch
    // (German)".
    if (text::equalsIgnoringCaseAscii(r.nativeName, r.englishName)) return std::string(r.nativeName);
    std::string result(r.nativeName);
    result += " (";
    result += r.englishName;
    result += ')';
    return result;
}

std::optional<QuonLanguage> fallbackParent(QuonLanguage language) {
    switch (language) {
    case QuonLanguage::ptPT:
        return QuonLanguage::ptBR;
    case QuonLanguage::zhHant:
        return QuonLanguage::zhHans;
    default:
        return std::nullopt;
    }
}

// The comparison is case-sensitive: "PT-BR" fails here, although match accepts it.
std::optional<QuonLanguage> quonLanguageFromRaw(std::string_view raw) {
    for (const auto& r : kRows) {
        if (r.raw == raw) return r.language;
    }
    return std::nullopt;
}

const std::array<QuonLanguage, QuonLanguages::count>& QuonLanguages::allCases() {
    // Built once; a function-local static is initialised exactly once even under concurrent first
    // calls.
    static const auto cases = [] {
        std::array<QuonLanguage, count> result{};
        for (std::size_t i = 0; i < count; ++i)
            result[i] = kRows[i].language;
        return result;
    }();
    return cases;
}

const std::vector<QuonLanguage>& QuonLanguages::sortedCases() {
    static const auto sorted = [] {
        std::vector<QuonLanguage> result(allCases().begin(), allCases().end());
        // English names are ASCII, so a case-insensitive ASCII comparison is the localized one.
        std::stable_sort(result.begin(), result.end(), [](QuonLanguage a, QuonLanguage b) {
            // The comparator lowercases both names on each comparison. Because the list is built
            // only once, this cost is paid only once.
            return text::toLowerAscii(englishName(a)) < text::toLowerAscii(englishName(b));
        });
        return result;
    }();
    return sorted;
}

std::optional<QuonLanguage> QuonLanguages::match(std::string_view tag) {
    // " zh_TW " becomes "zh-TW", which fails the exact pass and reaches the Chinese branch as
    // Traditional.
    std::string normalized(text::trim(tag));
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    if (normalized.empty()) return std::nullopt;
    // An exact raw value in any letter case, so "PT-br" gives pt-BR and "zh-hans" gives zh-Hans.
    for (const auto& r : kRows) {
        if (text::equalsIgnoringCaseAscii(normalized, r.raw)) return r.language;
    }
    const std::string lower = text::toLowerAscii(normalized);
    if (lower == "zh" || startsWith(lower, "zh-")) {
        // A "hant" script or a TW, HK or MO region selects Traditional. Plain "zh", "zh-CN" and
        // "zh-SG" give Simplified.
        const bool traditional = lower.find("hant") != std::string::npos || lower.find("-tw") != std::string::npos ||
                                 lower.find("-hk") != std::string::npos || lower.find("-mo") != std::string::npos;
        return traditional ? QuonLanguage::zhHant : QuonLanguage::zhHans;
    }
    if (lower == "pt" || startsWith(lower, "pt-")) {
        // Only a Portugal region selects pt-PT. Plain "pt" and "pt-AO" give pt-BR.
        return startsWith(lower, "pt-pt") ? QuonLanguage::ptPT : QuonLanguage::ptBR;
    }
    // "no", "nb" and "nn" and their regional forms all map to Bokmål, the only Norwegian row.
    if (lower == "no" || lower == "nb" || lower == "nn" || startsWith(lower, "no-") || startsWith(lower, "nb-") ||
        startsWith(lower, "nn-")) {
        return QuonLanguage::nb;
    }
    // The base subtag is the text before the first hyphen, or the whole string when there is none:
    // "de-AT" gives "de".
    const std::string base = lower.substr(0, lower.find('-'));
    // Legacy codes: "iw" gives Hebrew and "in" gives Indonesian.
    if (base == "iw") return QuonLanguage::he;
    if (base == "in") return QuonLanguage::id;
    // A base has no hyphen, so only rows with a plain code such as "de" can match here.
    for (const auto& r : kRows) {
        if (text::toLowerAscii(r.raw) == base) return r.language;
    }
    return std::nullopt;
}

QuonLanguage QuonLanguages::resolve(const std::vector<std::string>& tags) {
    // The first recognised tag wins. An empty list, or one with only unknown tags, gives English.
    for (const auto& tag : tags) {
        if (auto language = match(tag)) return *language;
    }
    return QuonLanguage::en;
}

QuonLanguage QuonLanguages::decode(const nlohmann::json& value, QuonLanguage systemResolved) {
    // Null, numbers and other non-string values give the system-resolved language.
    if (!value.is_string()) return systemResolved;
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    // The "system" check here is case-sensitive. "System" still ends at systemResolved, because
    // neither the exact lookup nor match recognises it.
    if (trimmed.empty() || trimmed == systemPreferenceCode) return systemResolved;
    if (auto exact = quonLanguageFromRaw(trimmed)) return *exact;
    if (auto matched = match(trimmed)) return *matched;
    return systemResolved;
}

void to_json(nlohmann::json& json, QuonLanguage language) { json = std::string(rawValue(language)); }

void from_json(const nlohmann::json& json, QuonLanguage& language) {
    // Each call reads the shared settings, creating them if none were installed, so decoding
    // reflects the system's current preferred languages.
    language = QuonLanguages::decode(json, QuonLanguageSettings::shared()->systemResolved());
}

} // namespace quon
