/*
 * Tests the supported-language table and the functions built around it: matching free-form tags
 * from users, systems and browsers, raw values and short codes, right-to-left flags, display
 * names, regional fallback parents, resolving a preference list, sorting by English name, and
 * decoding stored JSON values. QuonLanguages::match() tolerates case, "_" or "-" separators and
 * surrounding whitespace. quonLanguageFromRaw() accepts only the exact raw value.
 */
#include "kit/localization/QuonLanguage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace quon {
namespace {

struct MatchCase {
    const char* tag;
    std::optional<QuonLanguage> expected;
};

TEST(QuonLanguageTest, MatchRecognisesTagsOfUsersSystemsAndBrowsers) {
    // Script and region decide the Chinese variant: Hant, TW, HK and MO give zhHant, while a bare
    // "zh" or Hans gives zhHans, and the script wins over the region in "zh-Hant-CN". Portuguese
    // becomes pt-BR unless the region is PT, and "no", "nn" and "nb" all become nb. "zhx" and
    // "ptx-BR" show that the primary subtag must match as a whole, not as a prefix.
    const MatchCase cases[] = {
        {"de", QuonLanguage::de},
        {"DE", QuonLanguage::de},
        {"de-AT", QuonLanguage::de},
        {"  tr_TR \n", QuonLanguage::tr},
        {"en-US", QuonLanguage::en},
        {"zh_TW", QuonLanguage::zhHant},
        {"zh-Hant", QuonLanguage::zhHant},
        {"zh-HK", QuonLanguage::zhHant},
        {"zh-MO", QuonLanguage::zhHant},
        {"zh-Hant-CN", QuonLanguage::zhHant},
        {"zh-Hans-CN", QuonLanguage::zhHans},
        {"zh", QuonLanguage::zhHans},
        {"zh-CN", QuonLanguage::zhHans},
        {"zh_hans", QuonLanguage::zhHans},
        {"pt", QuonLanguage::ptBR},
        {"pt-BR", QuonLanguage::ptBR},
        {"pt-AO", QuonLanguage::ptBR},
        {"pt-PT", QuonLanguage::ptPT},
        {"pt_pt", QuonLanguage::ptPT},
        {"no", QuonLanguage::nb},
        {"nn-NO", QuonLanguage::nb},
        {"nb_NO", QuonLanguage::nb},
        {"iw-IL", QuonLanguage::he},
        {"in", QuonLanguage::id},
        {"sr-Latn-RS", std::nullopt},
        {"sr", std::nullopt},
        {"zhx", std::nullopt},
        {"ptx-BR", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"system", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuonLanguages::match(c.tag), c.expected) << "tag \"" << c.tag << '"';
    }
}

TEST(QuonLanguageTest, EveryRawValueMatchesItsOwnCaseAndRoundTrips) {
    // A set keeps each distinct raw value once, so a size of 37 proves no two cases share one.
    std::set<std::string_view> raws;
    for (auto language : QuonLanguages::allCases()) {
        EXPECT_EQ(QuonLanguages::match(rawValue(language)), language) << rawValue(language);
        EXPECT_EQ(quonLanguageFromRaw(rawValue(language)), language);
        raws.insert(rawValue(language));
    }
    EXPECT_EQ(raws.size(), 37U);
    EXPECT_EQ(quonLanguageFromRaw("pt-br"), std::nullopt); // exact only
}

TEST(QuonLanguageTest, TableValuesThatDifferFromTheRule) {
    EXPECT_EQ(rawValue(QuonLanguage::ptBR), "pt-BR");
    EXPECT_EQ(rawValue(QuonLanguage::zhHant), "zh-Hant");
    // Short codes are not just uppercased raw values: pt-BR shows as "PT" while pt-PT keeps its
    // region, and zh-Hant shows as "ZH-TW".
    EXPECT_EQ(shortCode(QuonLanguage::ptBR), "PT");
    EXPECT_EQ(shortCode(QuonLanguage::ptPT), "PT-PT");
    EXPECT_EQ(shortCode(QuonLanguage::zhHans), "ZH");
    EXPECT_EQ(shortCode(QuonLanguage::zhHant), "ZH-TW");
    EXPECT_EQ(shortCode(QuonLanguage::uk), "UK");
    EXPECT_EQ(QuonLanguages::allCases().front(), QuonLanguage::ar);
    EXPECT_EQ(QuonLanguages::allCases().back(), QuonLanguage::zhHant);
    // ar, fa and he must be right-to-left, and every other case must report false.
    for (auto language : QuonLanguages::allCases()) {
        const bool expectedRTL =
            language == QuonLanguage::ar || language == QuonLanguage::fa || language == QuonLanguage::he;
        EXPECT_EQ(isRTL(language), expectedRTL) << rawValue(language);
    }
}

TEST(QuonLanguageTest, DisplayNameAddsTheEnglishNameOnlyWhenItDiffers) {
    // English gets no name in parentheses because its native and English names are the same.
    EXPECT_EQ(displayName(QuonLanguage::en), "English");
    EXPECT_EQ(displayName(QuonLanguage::de), "Deutsch (German)");
    EXPECT_EQ(displayName(QuonLanguage::ptBR), "Português (Brasil) (Portuguese (Brazil))");
    EXPECT_EQ(displayName(QuonLanguage::tr), "Türkçe (Turkish)");
}

TEST(QuonLanguageTest, FallbackParentsAndResolve) {
    // Only the two regional variants have a parent, and the chain is one step deep: the parents
    // have none of their own.
    EXPECT_EQ(fallbackParent(QuonLanguage::ptPT), QuonLanguage::ptBR);
    EXPECT_EQ(fallbackParent(QuonLanguage::zhHant), QuonLanguage::zhHans);
    EXPECT_EQ(fallbackParent(QuonLanguage::ptBR), std::nullopt);
    EXPECT_EQ(fallbackParent(QuonLanguage::zhHans), std::nullopt);
    EXPECT_EQ(fallbackParent(QuonLanguage::de), std::nullopt);

    // The first matching tag wins: "sr-RS" and "xx" are skipped, "fr-CA" gives fr, and "de" is
    // never reached. With no match at all, the result is English.
    EXPECT_EQ(QuonLanguages::resolve({"sr-RS", "xx", "fr-CA", "de"}), QuonLanguage::fr);
    EXPECT_EQ(QuonLanguages::resolve({"sr-RS", ""}), QuonLanguage::en);
    EXPECT_EQ(QuonLanguages::resolve({}), QuonLanguage::en);
}

TEST(QuonLanguageTest, SortedCasesFollowEnglishNames) {
    // "Chinese (Simplified)" sorts directly after "Catalan", which puts both Chinese cases at
    // positions 4 and 5.
    const auto& sorted = QuonLanguages::sortedCases();
    ASSERT_EQ(sorted.size(), 37U);
    EXPECT_EQ(sorted[0], QuonLanguage::ar);
    EXPECT_EQ(sorted[1], QuonLanguage::az);
    EXPECT_EQ(sorted[4], QuonLanguage::zhHans); // "Chinese (Simplified)" right after "Catalan"
    EXPECT_EQ(sorted[5], QuonLanguage::zhHant);
    EXPECT_EQ(sorted.back(), QuonLanguage::vi);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        EXPECT_LT(englishName(sorted[i - 1]), englishName(sorted[i]));
    }
}

TEST(QuonLanguageTest, DecodingAStoredValueNeverFails) {
    const auto system = QuonLanguage::fr;
    // decode() takes a JSON value and the current system language. A tag that matches gives its
    // language; "system", empty text, unknown text and non-string values all give the system
    // language instead of an error.
    EXPECT_EQ(QuonLanguages::decode(" de ", system), QuonLanguage::de);
    EXPECT_EQ(QuonLanguages::decode("pt-PT", system), QuonLanguage::ptPT);
    EXPECT_EQ(QuonLanguages::decode("zh_TW", system), QuonLanguage::zhHant);
    EXPECT_EQ(QuonLanguages::decode("system", system), system);
    EXPECT_EQ(QuonLanguages::decode("", system), system);
    EXPECT_EQ(QuonLanguages::decode("klingon", system), system);
    EXPECT_EQ(QuonLanguages::decode(42, system), system);
    EXPECT_EQ(QuonLanguages::decode(nullptr, system), system);

    // Conversion to JSON writes the raw value, and reading uses the lenient matcher, so "nn-NO"
    // reads back as nb.
    EXPECT_EQ(nlohmann::json(QuonLanguage::zhHans), "zh-Hans");
    EXPECT_EQ(nlohmann::json("nn-NO").get<QuonLanguage>(), QuonLanguage::nb);
}

} // namespace
} // namespace quon
