#include "kit/localization/QuonStringUtilities.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(QuonStringUtilitiesTest, CharacterSlicesRespectUtf8AndToleratesMalformedBytes) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix2;
        std::string suffix2;
    };
    const Case cases[] = {
        {"Saved", 5, "Sa", "ed"},
        {"Önayar", 6, "Ön", "ar"},
        {"a−3", 3, "a−", "−3"},
        {"日本", 2, "日本", "日本"},
        {"x\xC3", 2, "x\xC3", "x\xC3"},        // lone lead byte: one character
        {"\xA9\xA9z", 3, "\xA9\xA9", "\xA9z"}, // stray continuation bytes: one each
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::characterCount(c.text), c.count) << c.text;
        EXPECT_EQ(text::prefixCharacters(c.text, 2), c.prefix2) << c.text;
        EXPECT_EQ(text::suffixCharacters(c.text, 2), c.suffix2) << c.text;
        EXPECT_EQ(text::prefixCharacters(c.text, 0), "") << c.text;
        EXPECT_EQ(text::suffixCharacters(c.text, 0), "") << c.text;
    }
    EXPECT_EQ(text::trim(" \t\r\n de \n"), "de");
    // Unicode spaces and line breaks (NBSP, U+2028, U+3000) go too; a broken sequence stays.
    EXPECT_EQ(text::trim("\xC2\xA0 Gitar \xE2\x80\xA8\xE3\x80\x80"), "Gitar");
    EXPECT_EQ(text::trim("\xC2 x \xE2\x80"), "\xC2 x \xE2\x80");
    EXPECT_EQ(text::trim(" \xC2\xA0 "), "");
    EXPECT_TRUE(text::equalsIgnoringCaseAscii("SyStem", "system"));
}

TEST(QuonStringUtilitiesTest, NamesMatchIgnoringCaseInTurkishAndEnglish) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"Music", "MUSIC", true},
        {"Çalışma", "ÇALIŞMA", true},
        {"Müzik", "MÜZİK", true},
        {"İstanbul", "istanbul", true},
        {"ISPARTA", "ısparta", true},
        {"İSTANBUL", "Istanbul", true}, // the dot of the i never separates two names
        {"I\u0307zmir", "izmir", true}, // İ typed as I and a combining dot
        {"Mu\u0308zik", "MÜZİK", true}, // decomposed ü
        {"Straße", "STRASSE", true},    // full folding: one letter to two
        {"ΣΟΦΙΑ", "σοφια", true},
        {"Müzik", "Muzik", false},
        {"Çalışma", "Calisma", false},
        {"Şarkı", "Sarki", false},
        {"Gece", "Gece 2", false},
        {"", "", true},
        // Not UTF-8: the bytes stay as they are, the text around them folds.
        {"Ab\xFF\xC3", "aB\xFF\xC3", true},
        {"\xFF", "\xFE", false},
        {"x\xC3", "x\xC3\xA7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::equalsIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(text::equalsIgnoringCase(c.b, c.a), c.same) << c.b << " / " << c.a;
        const std::string folded = text::foldedForComparison(c.a);
        EXPECT_EQ(text::foldedForComparison(folded), folded) << c.a;
    }
}

} // namespace
} // namespace quon
