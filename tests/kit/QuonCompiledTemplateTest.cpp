/*
 * Checks how a pair of English source and translated target is compiled into a template, how that
 * template is applied, and how a loaded catalogue chooses between exact entries and templates.
 * Compilation splits the source at each in-order placeholder into literals and counts their
 * characters as a weight. apply() matches an English text against those literals and fills the
 * target with the values it captured. The catalogue tests then show templates indexed by their
 * outer literals, with the heaviest fitting template winning.
 */
#include "kit/localization/QuonCompiledTemplate.h"
#include "kit/localization/QuonLoadedCatalog.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(QuonCompiledTemplateTest, CompilationSplitsLiteralsAndRejectsWeakPatterns) {
    const auto compiled = QuonCompiledTemplate::compile("Saved {0} presets", "{0} ön ayar kaydedildi");
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->sourceLiterals, (std::vector<std::string>{"Saved ", " presets"}));
    EXPECT_EQ(compiled->placeholderCount, 1U);
    // Weight 14 is "Saved " (6 characters) plus " presets" (8); the placeholder itself adds
    // nothing.
    EXPECT_EQ(compiled->literalWeight, 14U);

    // Placeholders are found in order only: "{1}" before "{0}" ends the search at {0}.
    const auto outOfOrder = QuonCompiledTemplate::compile("{1} of {0} ok", "x");
    ASSERT_TRUE(outOfOrder);
    EXPECT_EQ(outOfOrder->placeholderCount, 1U);
    EXPECT_EQ(outOfOrder->sourceLiterals, (std::vector<std::string>{"{1} of ", " ok"}));

    // Weight counts characters, not bytes.
    EXPECT_EQ(QuonCompiledTemplate::compile("ü{0}", "x"), std::nullopt);
    EXPECT_TRUE(QuonCompiledTemplate::compile("üß{0}", "x"));

    // Each of these is rejected: no placeholder, no literal at all (weight 0), a single-character
    // literal, and two placeholders with nothing around them.
    EXPECT_EQ(QuonCompiledTemplate::compile("No placeholder", "Kein Platzhalter"), std::nullopt);
    EXPECT_EQ(QuonCompiledTemplate::compile("{0}", "x"), std::nullopt);
    EXPECT_EQ(QuonCompiledTemplate::compile("a{0}", "x"), std::nullopt);
    EXPECT_EQ(QuonCompiledTemplate::compile("{0}{1}", "x"), std::nullopt);
    EXPECT_TRUE(QuonCompiledTemplate::compile("a{0}b", "x"));
}

// One row of the apply table; a nullopt expected means apply() must refuse the English text.
struct ApplyCase {
    const char* source;
    const char* target;
    const char* english;
    std::optional<std::string> expected;
};

TEST(QuonCompiledTemplateTest, ApplicationTable) {
    // In the three-space row, "Saved " and " presets" leave exactly one space as the value, and
    // that space lands before the target's own space. In "a of b of c apps", the first " of " ends
    // value 0, so value 1 takes "b of c".
    const ApplyCase cases[] = {
        {"Saved {0} presets", "{0} ön ayar kaydedildi", "Saved 3 presets", "3 ön ayar kaydedildi"},
        {"Saved {0} presets", "{0} ön ayar kaydedildi", "Saved presets", std::nullopt}, // empty value
        {"Saved {0} presets", "{0} ön ayar kaydedildi", "Saved   presets",
         "  ön ayar kaydedildi"}, // a space is a value
        {"Saved {0} presets", "{0} ön ayar kaydedildi", "Loaded 3 presets", std::nullopt},
        {"Saved {0} presets", "{0} ön ayar kaydedildi", "Saved 3 preset", std::nullopt},
        {"{0} of {1} apps", "{1} uygulamanın {0} tanesi", "2 of 5 apps", "5 uygulamanın 2 tanesi"},
        {"{0} of {1} apps", "{1} uygulamanın {0} tanesi", "a of b of c apps", "b of c uygulamanın a tanesi"},
        {"{0} of {1} apps", "{1} uygulamanın {0} tanesi", " of 5 apps", std::nullopt},
        {"{0} of {1} apps", "{1} uygulamanın {0} tanesi", "2 of  apps", std::nullopt},
        {"{0} of {1} apps", "{1} uygulamanın {0} tanesi", "2 apps", std::nullopt},
        // Values are inserted once; placeholder-like text inside a value stays as it is.
        {"{0} and {1}!", "{1} & {0}", "{1} and x!", "x & {1}"},
        // Placeholders the source does not define are kept in the result.
        {"Level {0}", "Niveau {0} {7} {01}", "Level 9", "Niveau 9 {7} {01}"},
        // Prefix and suffix must not overlap.
        {"ab{0}ba", "x", "aba", std::nullopt},
        {"ab{0}ba", "<{0}>", "ab-ba", "<->"},
        // Non-ASCII texts.
        {"Ses {0} dB", "Lautstärke {0} dB", "Ses −3 dB", "Lautstärke −3 dB"},
    };
    // Every source here compiles, so the loop tests only apply(), and a failure message names both
    // the source and the input.
    for (const auto& c : cases) {
        const auto compiled = QuonCompiledTemplate::compile(c.source, c.target);
        ASSERT_TRUE(compiled) << c.source;
        EXPECT_EQ(compiled->apply(c.english), c.expected) << c.source << " <- " << c.english;
    }
}

TEST(QuonLoadedCatalogTest, LookupPrefersKeysThenStringsThenTheHeaviestFittingTemplate) {
    // Lookup tries the key first, then the English string, and only then templates; an entry with
    // an empty translation gives nullopt, not an empty text. Templates are bucketed by three
    // characters of the first literal ("Sav") and of the last literal ("ets", " ok"), with the
    // heaviest first in a bucket. That is why "Saved 3 presets" takes the weight-14 template over
    // the weight-6 one.
    const auto catalog = QuonLoadedCatalog::build(
        {{"mixer.mute", "Stumm"}, {"Mute", "Ton aus"}, {"Empty", ""}, {"Solo", "Solo"}},
        {
            {"Saved {0}", "{0} gespeichert"},                          // prefix "Sav", weight 6
            {"Saved {0} presets", "{0} Voreinstellungen gespeichert"}, // prefix "Sav", weight 14
            {"{0} presets", "{0} Voreinstellungen"},                   // suffix "ets"
            {"{0} ok", "{0} in Ordnung"},                              // last literal " ok": suffix " ok"
            {"A{0}", "never indexed"},                                 // weight 1: not a template
            {"Dropped {0}", ""},                                       // empty target: skipped
        });
    EXPECT_EQ(catalog.lookup("mixer.mute", "Mute"), "Stumm");
    EXPECT_EQ(catalog.lookup("unknown.key", "Mute"), "Ton aus");
    EXPECT_EQ(catalog.lookup("", "Mute"), "Ton aus");
    EXPECT_EQ(catalog.lookup("", "Empty"), std::nullopt);
    EXPECT_EQ(catalog.lookup("", "Saved 3 presets"), "3 Voreinstellungen gespeichert");
    EXPECT_EQ(catalog.lookup("", "Saved scene"), "scene gespeichert");
    // No prefix bucket fits "Loaded", so the suffix bucket "ets" supplies "{0} presets" and the
    // value becomes "Loaded 4".
    EXPECT_EQ(catalog.lookup("", "Loaded 4 presets"), "Loaded 4 Voreinstellungen");
    EXPECT_EQ(catalog.lookup("", "all ok"), "all in Ordnung");
    EXPECT_EQ(catalog.lookup("", "Dropped x"), std::nullopt);
    EXPECT_EQ(catalog.lookup("", "Ax"), std::nullopt);
    EXPECT_EQ(catalog.byPrefix().at("Sav").front().literalWeight, 14U);
    EXPECT_EQ(catalog.bySuffix().count(" ok"), 1U);
    EXPECT_FALSE(catalog.isEmpty());
    // A catalogue whose only template fails to compile counts as empty.
    EXPECT_TRUE(QuonLoadedCatalog::build({}, {{"no placeholder", "x"}}).isEmpty());
}

TEST(QuonLoadedCatalogTest, TwoCharacterLiteralsAreFoundThroughTheTwoCharacterBuckets) {
    // The second template has an empty first literal and "dB" as its last literal, so only the
    // suffix side can find it; "L:x3dB" splits into the values "L" and "3".
    const auto catalog = QuonLoadedCatalog::build({}, {{"Ön{0}", "Vor{0}"}, {"{0}:x{1}dB", "{0}={1}"}});
    // "Ön" has two characters (three bytes): indexed under the whole literal.
    EXPECT_EQ(catalog.lookup("", "Önayar"), "Vorayar");
    // Texts of two characters or fewer never reach the templates.
    EXPECT_EQ(catalog.lookup("", "Ön"), std::nullopt);
    EXPECT_EQ(catalog.lookup("", "L:x3dB"), "L=3");
}

} // namespace
} // namespace quon
