#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The supported interface languages, in their canonical order (also the order of allCases()).
// English and Turkish texts are written in the code as pairs; every other language is served
// from translation catalogues (see QuonLocalizationStore).
enum class QuonLanguage : std::uint8_t {
    ar,
    az,
    bg,
    ca,
    cs,
    da,
    de,
    el,
    en,
    es,
    fa,
    fi,
    fr,
    he,
    hi,
    hr,
    hu,
    id,
    it,
    ja,
    ko,
    ms,
    nb,
    nl,
    pl,
    ptBR,
    ptPT,
    ro,
    ru,
    sk,
    sv,
    th,
    tr,
    uk,
    vi,
    zhHans,
    zhHant
};

// The raw value is the language code ("de", "pt-BR", "zh-Hans"); it is also the language's id and
// the catalogue file name stem.
std::string_view rawValue(QuonLanguage language);
// Code shown in compact pickers: the raw value in upper case, except "PT" (pt-BR), "PT-PT",
// "ZH" (zh-Hans) and "ZH-TW" (zh-Hant).
std::string_view shortCode(QuonLanguage language);
std::string_view nativeName(QuonLanguage language);
std::string_view englishName(QuonLanguage language);
// Right-to-left scripts: Arabic, Persian and Hebrew only.
bool isRTL(QuonLanguage language);
// nativeName when it equals englishName ignoring case ("English"), else "Deutsch (German)".
std::string displayName(QuonLanguage language);
// The language whose catalogue stands in when this one has no translation: pt-PT → pt-BR,
// zh-Hant → zh-Hans; none for every other language.
std::optional<QuonLanguage> fallbackParent(QuonLanguage language);
// Exact raw value (case-sensitive) → language. Use QuonLanguages::match for user or system tags.
std::optional<QuonLanguage> quonLanguageFromRaw(std::string_view raw);

// The static side of the language list: constants, tag matching and resolution.
struct QuonLanguages {
    static constexpr std::size_t count = 37;
    // User-defaults key of the stored interface-language preference.
    static constexpr std::string_view defaultsKey = "com.quonlabs.preferredLanguage";
    // Stored preference meaning "follow the system's preferred languages".
    static constexpr std::string_view systemPreferenceCode = "system";
    // Posted (with the new QuonLanguage as the object) whenever the interface language changes.
    static constexpr std::string_view didChangeNotification = "com.quonlabs.languageDidChange";

    static const std::array<QuonLanguage, count>& allCases();
    // All cases sorted by englishName, case-insensitively, ascending.
    static const std::vector<QuonLanguage>& sortedCases();

    // Recognises a language tag as written by users, systems and browsers: "de-AT", "zh_TW",
    // "zh-Hans-CN", "pt", "nn-NO", "iw-IL"... Empty or unknown tags give none.
    static std::optional<QuonLanguage> match(std::string_view tag);
    // The first tag that match() recognises, in order; English when none does.
    static QuonLanguage resolve(const std::vector<std::string>& tags);

    // Decoding of a stored language value, which never fails: the trimmed string; empty or
    // "system" gives systemResolved, a raw value or a recognised tag gives that language, anything
    // else (including a value that is not a string) gives systemResolved.
    static QuonLanguage decode(const nlohmann::json& value, QuonLanguage systemResolved);
};

// JSON: a language is its raw value. Decoding follows QuonLanguages::decode with the shared
// language settings' system-resolved language.
void to_json(nlohmann::json& json, QuonLanguage language);
void from_json(const nlohmann::json& json, QuonLanguage& language);

} // namespace quon
