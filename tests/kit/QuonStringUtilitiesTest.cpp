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

} // namespace
} // namespace quon
