// What quonmixerctl reads from its command line: levels, balances and the names that pick an
// application, as tables of what users type.
#include "CtlSyntax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quon::ctl {
namespace {

using Kind = LevelValue::Kind;

// Percentages are divided by 100 ("50%" gives 0.5); a leading sign makes a change relative, so
// "-0.1" is relative -0.1; decibels with a sign in any case are relativeDecibels, and "0dB" is an
// absolute gain of 1.
TEST(CtlSyntaxTest, LevelsAreReadAsTyped) {
    struct Case {
        const char* text;
        Kind kind;
        double value;
    };
    const Case cases[] = {
        {"50%", Kind::absolute, 0.5},
        {"0.5", Kind::absolute, 0.5},
        {"1", Kind::absolute, 1.0},
        {"150%", Kind::absolute, 1.5},
        {".25", Kind::absolute, 0.25},
        {"0dB", Kind::absolute, 1.0},
        {"+5%", Kind::relative, 0.05},
        {"-5%", Kind::relative, -0.05},
        {"-0.1", Kind::relative, -0.1},
        {"-3dB", Kind::relativeDecibels, -3},
        {"+1.5db", Kind::relativeDecibels, 1.5},
        {"-6DB", Kind::relativeDecibels, -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto level = parseLevel(c.text);
        // An assertion stops the test here, before the level is read.
        ASSERT_TRUE(level.ok()) << level.error().message;
        EXPECT_EQ(level->kind, c.kind);
        EXPECT_DOUBLE_EQ(level->value, c.value);
    }
}

// Refused: empty text, a sign or unit alone, doubled or spaced symbols, non-finite or overflowing
// numbers, hex, a trailing space, doubled signs, a non-ASCII fraction, and "3dB", an unsigned
// decibel value other than the 0dB accepted above.
TEST(CtlSyntaxTest, WhatIsNotALevelIsRefused) {
    for (const char* text : {"", "%", "+", "dB", "abc", "50%%", "5 0%", "nan", "inf", "-inf%", "1e999", "0x10", "50% ",
                             "--5%", "3dB", "+-1", "½"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseLevel(text).ok());
    }
}

TEST(CtlSyntaxTest, ChangesApplyToTheCurrentLevel) {
    EXPECT_DOUBLE_EQ(applyLevel({Kind::absolute, 0.3}, 0.8), 0.3);
    // A relative change adds: 0.8 - 0.05 = 0.75.
    EXPECT_DOUBLE_EQ(applyLevel({Kind::relative, -0.05}, 0.8), 0.75);
    // Decibels multiply: -6.0206 dB is a factor of about 0.5, so 0.8 becomes 0.4.
    EXPECT_NEAR(applyLevel({Kind::relativeDecibels, -6.0206}, 0.8), 0.4, 1e-4);
    EXPECT_DOUBLE_EQ(applyLevel({Kind::relativeDecibels, 6}, 0), 0) << "silence stays silent";
    // A change too large for a double: silence still stays silent, any other level goes beyond every
    // limit (the caller clamps it), and neither is NaN.
    const auto huge = parseLevel("+1e308dB");
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(applyLevel(huge.value(), 0), 0);
    // A factor of 10 to the power 1e308/20 overflows to infinity; the matching negative change
    // below underflows to 0.
    EXPECT_EQ(applyLevel(huge.value(), 0.5), std::numeric_limits<double>::infinity());
    EXPECT_EQ(applyLevel(parseLevel("-1e308dB").value(), 0.5), 0);
}

TEST(CtlSyntaxTest, BalancesAreNumbersPercentagesOrSides) {
    struct Case {
        const char* text;
        double pan;
    };
    // "+1" and "-100%" reach the limits, and "Right" shows that side names ignore case.
    for (const Case& c : {Case{"-0.3", -0.3}, Case{"0.3", 0.3}, Case{"+1", 1}, Case{"-100%", -1}, Case{"25%", 0.25},
                          Case{"left", -1}, Case{"Right", 1}, Case{"centre", 0}, Case{"center", 0}}) {
        SCOPED_TRACE(c.text);
        auto pan = parsePan(c.text);
        ASSERT_TRUE(pan.ok()) << pan.error().message;
        EXPECT_DOUBLE_EQ(pan.value(), c.pan);
    }
    // -1.5 and 101% lie beyond the range of -1 to 1, and "l" is not accepted as a short form of
    // "left".
    for (const char* text : {"", "-1.5", "101%", "nan", "up", "l"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parsePan(text).ok());
    }
}

TEST(CtlSyntaxTest, NamesPickByIdDesktopIdNameAndUniqueBeginning) {
    const std::vector<NamedItem> apps = {
        {"org.mozilla.firefox", "org.mozilla.firefox", "Firefox"},
        {"com.google.Chrome", "com.google.Chrome", "Google Chrome"},
        {"pid-4321", "", "PID 4321"},
        {"com.spotify.Client", "com.spotify.Client", "Spotify"},
        {"org.gnome.Music", "org.gnome.Music", "Müzik Çalar"},
        {"com.spotify.Podcasts", "", "Spotify Podcasts"},
    };
    struct Case {
        const char* query;
        NameMatch::Kind kind;
        std::vector<std::size_t> expected; // the index when found, the candidates when ambiguous
    };
    using K = NameMatch::Kind;
    // Queries match the id, the desktop id with or without ".desktop", or the name ignoring case;
    // "pid-4321" has an empty desktop id and matches by id.
    const Case cases[] = {
        {"org.mozilla.firefox", K::found, {0}},
        {"org.mozilla.firefox.desktop", K::found, {0}},
        {"FIREFOX", K::found, {0}},
        {"fire", K::found, {0}},
        {"chrome", K::found, {1}},
        {"pid-4321", K::found, {2}},
        {"spotify", K::found, {3}},    // the exact name wins over the longer one it begins
        {"spo", K::ambiguous, {3, 5}}, // both begin with it: the candidates, in list order
        {"MÜZİK", K::found, {4}},      // names compare by Unicode case folding
        {"çalar", K::found, {4}},
        {"com", K::ambiguous, {1, 3, 5}},
        {"safari", K::notFound, {}},
        {"", K::notFound, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const NameMatch match = matchName(c.query, apps);
        EXPECT_EQ(match.kind, c.kind);
        // The index is checked only when found, the candidate list only when ambiguous.
        if (c.kind == K::found) {
            EXPECT_EQ(match.index, c.expected.front());
        }
        if (c.kind == K::ambiguous) {
            EXPECT_EQ(match.candidates, c.expected);
        }
    }
}

} // namespace
} // namespace quon::ctl
