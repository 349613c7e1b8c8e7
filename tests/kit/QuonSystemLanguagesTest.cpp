/*
 * Checks how POSIX locale names become language tags and app languages, and how environment
 * variables choose the preferred list. The first test passes each name through languageTag and
 * then hands any tag to QuonLanguages::match, so a tag can exist with no app language. The second
 * test swaps the real environment for a lookup over a map and compares preferredLanguages with the
 * expected list.
 */
#include "kit/localization/QuonSystemLanguages.h"
#include "kit/localization/QuonLanguage.h"

#include <gtest/gtest.h>

#include <map>

namespace quon {
namespace {

TEST(QuonSystemLanguagesTest, PosixLocaleNamesBecomeTagsThatMatch) {
    struct Case {
        const char* posix;
        std::optional<std::string> tag;
        std::optional<QuonLanguage> language;
    };
    // The codeset after the dot is dropped, @latin and @cyrillic become a script subtag placed
    // before the region, and @euro vanishes; C, POSIX, empty and malformed names give no tag.
    const Case cases[] = {
        {"tr_TR.UTF-8", "tr-TR", QuonLanguage::tr},
        {"pt_BR", "pt-BR", QuonLanguage::ptBR},
        {"pt_PT.utf8@euro", "pt-PT", QuonLanguage::ptPT},
        {"zh_CN.GB18030", "zh-CN", QuonLanguage::zhHans},
        {"zh_TW.UTF-8", "zh-TW", QuonLanguage::zhHant},
        {"nn_NO", "nn-NO", QuonLanguage::nb},
        {"de", "de", QuonLanguage::de},
        {"sr_RS@latin", "sr-Latn-RS", std::nullopt},
        {"uk_UA@cyrillic", "uk-Cyrl-UA", QuonLanguage::uk},
        {"C", std::nullopt, std::nullopt},
        {"POSIX", std::nullopt, std::nullopt},
        {"C.UTF-8", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"x", std::nullopt, std::nullopt},
        {"../../etc", std::nullopt, std::nullopt},
        {"de_D E", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tag = QuonEnvironmentSystemLanguages::languageTag(c.posix);
        EXPECT_EQ(tag, c.tag) << c.posix;
        // match runs only on a present tag; nn-NO mapping to nb shows that a tag can land on a
        // different app language.
        EXPECT_EQ(tag ? QuonLanguages::match(*tag) : std::nullopt, c.language) << c.posix;
    }
}

TEST(QuonSystemLanguagesTest, EnvironmentPrecedenceFollowsGettext) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::vector<std::string> expected;
    };
    // LC_ALL beats LC_MESSAGES, which beats LANG, and an empty value counts as unset; in
    // "sv:pt_BR::C:sv" the empty and C entries and the repeated sv are dropped, and de-DE from
    // LANG is appended.
    const Case cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, {"fr-FR"}},
        {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT"}}, {"it-IT"}},
        {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, {"de-DE"}},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "sv:pt_BR::C:sv"}}, {"sv", "pt-BR", "de-DE"}},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "sv"}}, {}}, // gettext ignores LANGUAGE under C
        {{{"LANGUAGE", "sv"}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // Unset variables give nullopt but empty ones give an empty string, so the two stay
        // distinct.
        QuonEnvironmentSystemLanguages languages([&c](const char* name) -> std::optional<std::string> {
            if (auto it = c.env.find(name); it != c.env.end()) return it->second;
            return std::nullopt;
        });
        std::string label;
        for (const auto& [k, v] : c.env)
            label += k + "=" + v + " ";
        EXPECT_EQ(languages.preferredLanguages(), c.expected) << label;
    }
}

} // namespace
} // namespace quon
