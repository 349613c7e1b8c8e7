/*
 * Tests how the language setting is read from stored defaults, combined with the system's
 * preferred tags, changed, and announced. The fixture builds settings from in-memory defaults, a
 * fixed list of system languages, an in-process notification centre and a store over the fixture
 * catalogues. It records every language posted under the change notification, so a test can
 * compare the exact sequence of announcements.
 */
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/localization/QuonLanguageSelection.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

const std::filesystem::path kFixtures = quon::test::testDataDir() / "localization";

class QuonLanguageSettingsTest : public ::testing::Test {
protected:
    // Each call makes fresh settings over the same defaults and centre, so values stored and
    // announcements posted are shared by all settings objects within one test.
    QuonLanguageSettings makeSettings(std::vector<std::string> systemLanguages) {
        return QuonLanguageSettings(defaults, std::make_shared<QuonFixedSystemLanguages>(std::move(systemLanguages)),
                                    center, store);
    }

    std::vector<QuonLanguage> announced() const { return announced_; }

    void SetUp() override {
        // Registered in SetUp so that the first setCurrent() of a test is already captured; the
        // handle lives as long as the fixture. The object is cast by value, so a post carrying
        // anything but a QuonLanguage would throw std::bad_any_cast.
        observation = observe(center, QuonLanguages::didChangeNotification, [this](const QuonNotification& n) {
            announced_.push_back(std::any_cast<QuonLanguage>(n.object));
        });
    }

    std::shared_ptr<QuonInMemoryUserDefaults> defaults = std::make_shared<QuonInMemoryUserDefaults>();
    std::shared_ptr<QuonNotificationCenter> center = std::make_shared<QuonInProcessNotificationCenter>();
    QuonLocalizationStore store{{}, {kFixtures / "suite", kFixtures / "custom", kFixtures / "bundle"}};
    QuonObservation observation;

private:
    std::vector<QuonLanguage> announced_;
};

TEST_F(QuonLanguageSettingsTest, StoredPreferenceDecidesBetweenExplicitAndSystem) {
    // This system list resolves to de: "sr-RS" matches no supported language, so the next tag
    // "de-AT" is used.
    const auto settings = makeSettings({"sr-RS", "de-AT", "fr"});
    struct Case {
        std::optional<std::string> stored;
        QuonLanguage current;
        bool following;
    };
    // An absent value, blank text or "system" in any casing means following the system, and a
    // stored tag is trimmed and matched like any other tag. An unknown stored value still counts
    // as an explicit choice, yet current() falls back to the system language.
    const Case cases[] = {
        {std::nullopt, QuonLanguage::de, true},
        {"", QuonLanguage::de, true},
        {" \n\t", QuonLanguage::de, true},
        {"system", QuonLanguage::de, true},
        {"SyStEm", QuonLanguage::de, true},
        {"tr", QuonLanguage::tr, false},
        {" pt_PT\n", QuonLanguage::ptPT, false},
        {"klingon", QuonLanguage::de, false}, // unknown: falls back to the system
    };
    for (const auto& c : cases) {
        if (c.stored) {
            defaults->set(QuonLanguages::defaultsKey, *c.stored);
        } else {
            defaults->remove(QuonLanguages::defaultsKey);
        }
        const std::string label = c.stored.value_or("<none>");
        EXPECT_EQ(settings.current(), c.current) << label;
        EXPECT_EQ(settings.isFollowingSystem(), c.following) << label;
        const auto selection = QuonLanguageSelection::current(settings);
        EXPECT_EQ(selection.isSystem(), c.following) << label;
        EXPECT_EQ(selection.resolvedLanguage(settings), c.current) << label;
    }
    // When no system tag matches, or the list is empty, the result is English.
    EXPECT_EQ(makeSettings({"sr", "xx"}).systemResolved(), QuonLanguage::en);
    EXPECT_EQ(makeSettings({}).current(), QuonLanguage::en);
}

TEST_F(QuonLanguageSettingsTest, ChangesAreStoredPreloadedAndAnnounced) {
    auto settings = makeSettings({"pt-BR"});
    // Stores "it" and posts one announcement.
    settings.setCurrent(QuonLanguage::it);
    EXPECT_EQ(defaults->string(QuonLanguages::defaultsKey), "it");
    EXPECT_EQ(settings.current(), QuonLanguage::it);
    // Preloaded: the catalogue is cached even though nothing was looked up yet.
    EXPECT_FALSE(store.catalog(QuonLanguage::it)->isEmpty());

    // Switching back stores "system" and announces the resolved system language, pt-BR, for two
    // announcements in all.
    settings.setFollowSystem();
    EXPECT_EQ(defaults->string(QuonLanguages::defaultsKey), "system");
    EXPECT_EQ(settings.current(), QuonLanguage::ptBR);
    EXPECT_EQ(announced(), (std::vector<QuonLanguage>{QuonLanguage::it, QuonLanguage::ptBR}));
}

TEST_F(QuonLanguageSettingsTest, ApplyFollowSystemAppliesButDoesNotStoreChoicesMadeInside) {
    auto settings = makeSettings({"fr-FR"});
    settings.setCurrent(QuonLanguage::de);
    // Nothing chosen inside the body is stored, so defaults stay "system". Each
    // applyFollowSystem() announces the system language fr on entry, and each setCurrent() inside
    // still announces its own language, which gives the six-entry sequence below, nested call
    // included.
    settings.applyFollowSystem([&] {
        settings.setCurrent(QuonLanguage::ja);
        settings.applyFollowSystem([&] { settings.setCurrent(QuonLanguage::ko); });
        settings.setCurrent(QuonLanguage::nl); // still inside the outer call
    });
    EXPECT_EQ(defaults->string(QuonLanguages::defaultsKey), "system");
    EXPECT_EQ(announced(), (std::vector<QuonLanguage>{QuonLanguage::de, QuonLanguage::fr, QuonLanguage::ja,
                                                      QuonLanguage::fr, QuonLanguage::ko, QuonLanguage::nl}));
    // Suppression ends with the outermost body, also when the body throws.
    EXPECT_THROW(settings.applyFollowSystem([] { throw std::runtime_error("boom"); }), std::runtime_error);
    settings.setCurrent(QuonLanguage::sv);
    EXPECT_EQ(defaults->string(QuonLanguages::defaultsKey), "sv");
}

} // namespace
} // namespace quon
