// ctest-label: concurrency
#include "kit/localization/QuonLocalizationStore.h"
#include "kit/localization/QuonText.h"

#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quon {
namespace {

// The per-language files under these fixture directories differ on purpose, so each test can tell
// which directory supplied a text.
const std::filesystem::path kFixtures = quon::test::testDataDir() / "localization";

// Stands in for an LZFSE decoder: the fixtures' ".lzfse" files hold plain JSON, which this
// "decompresses" unchanged, so a test can tell which of the two files was used.
class PassThroughDecompressor final : public QuonCatalogDecompressor {
public:
    // Counts its calls so a test can check that the decoder ran; the counter is atomic and mutable
    // because this const method is called through the store.
    std::optional<std::string> decompressLZFSE(std::string_view compressed) const override {
        ++calls;
        return std::string(compressed);
    }
    mutable std::atomic<int> calls{0};
};

// The locations are given as suite, custom, bundle, but lookup orders them custom, bundle, suite,
// as candidateDirectories() shows further down.
QuonCatalogLocations fixtureLocations() { return {kFixtures / "suite", kFixtures / "custom", kFixtures / "bundle"}; }

// Passes no second-language text, so a result is either a catalogue entry, a template result or
// the English text itself.
std::string t(QuonLocalizationStore& store, const char* en, QuonLanguage language, const char* key = "") {
    return store.resolve(key, en, "", language);
}

TEST(QuonLocalizationStoreTest, EnglishAndTurkishComeFromThePairItself) {
    // A German catalogue that also has entries keyed by the English texts must not affect them.
    QuonLocalizationStore store({kFixtures / "extra"}, fixtureLocations());
    // English and Turkish come from the pair passed in, not from any catalogue, and an empty
    // Turkish text falls back to the English one.
    EXPECT_EQ(store.resolve("", "Mute", "Sessiz", QuonLanguage::en), "Mute");
    EXPECT_EQ(store.resolve("", "Mute", "Sessiz", QuonLanguage::tr), "Sessiz");
    EXPECT_EQ(store.resolve("", "Mute", "", QuonLanguage::tr), "Mute");
    // Templates never run for English either: the German one would otherwise rewrite this text.
    EXPECT_EQ(store.resolve("", "Saved 3 presets", "3 ön ayar kaydedildi", QuonLanguage::en), "Saved 3 presets");
}

TEST(QuonLocalizationStoreTest, CataloguesMergeWithEarlierDirectoriesWinningEntryByEntry) {
    // Extra directories are searched first, then custom, bundle and suite. Merging is per entry,
    // so a later directory still supplies texts that the earlier ones lack.
    QuonLocalizationStore store({kFixtures / "extra"}, fixtureLocations());
    EXPECT_EQ(t(store, "Mute", QuonLanguage::de), "Stumm");             // extra over custom
    EXPECT_EQ(t(store, "Output", QuonLanguage::de), "Ausgabe");         // custom over bundle
    EXPECT_EQ(t(store, "Input", QuonLanguage::de), "Eingang");          // bundle over suite
    EXPECT_EQ(t(store, "Settings", QuonLanguage::de), "Einstellungen"); // suite only
    EXPECT_EQ(t(store, "Saved 3 presets", QuonLanguage::de), "3 Voreinstellungen gespeichert");
    // A text found nowhere, not even through a template, comes back unchanged.
    EXPECT_EQ(t(store, "Not translated", QuonLanguage::de), "Not translated");
    EXPECT_EQ(store.candidateDirectories(),
              (std::vector<std::filesystem::path>{kFixtures / "extra", kFixtures / "custom", kFixtures / "bundle",
                                                  kFixtures / "suite"}));
}

TEST(QuonLocalizationStoreTest, BrokenFilesAreSkippedAndLanguagesWithoutCatalogueShowEnglish) {
    // A file that fails to parse, or has neither known shape, is skipped without failing the
    // lookup, and the next directory supplies the entry.
    QuonLocalizationStore store({}, fixtureLocations());
    // suite/it.json is truncated; bundle/it.json is fine.
    EXPECT_EQ(t(store, "Mute", QuonLanguage::it), "Disattiva audio");
    // suite/nl.json has a wrongly typed "isRTL" and is neither a pack nor a flat map.
    EXPECT_EQ(t(store, "Mute", QuonLanguage::nl), "Mute");
    // A language with no usable file anywhere gets an empty catalogue, and lookups return the
    // English text.
    EXPECT_EQ(t(store, "Mute", QuonLanguage::ja), "Mute");
    EXPECT_TRUE(store.catalog(QuonLanguage::ja)->isEmpty());
}

TEST(QuonLocalizationStoreTest, LzfseFilesAreUsedOnlyWhenTheyDecompress) {
    // Without a decoder the ".lzfse" file cannot be read, so the plain JSON file for the same
    // language answers.
    QuonLocalizationStore withoutDecoder({}, fixtureLocations());
    EXPECT_EQ(t(withoutDecoder, "Mute", QuonLanguage::fr), "Couper le son");

    auto decoder = std::make_shared<PassThroughDecompressor>();
    QuonLocalizationStore withDecoder({}, fixtureLocations(), decoder);
    // With a decoder the compressed file is preferred over the plain one, and it is decoded
    // exactly once for this lookup.
    EXPECT_EQ(t(withDecoder, "Mute", QuonLanguage::fr), "Muet");
    EXPECT_EQ(decoder->calls, 1);
}

TEST(QuonLocalizationStoreTest, RegionalVariantsFallBackToTheirParentCatalogue) {
    QuonLocalizationStore store({}, fixtureLocations());
    EXPECT_EQ(t(store, "Settings", QuonLanguage::ptPT), "Definições"); // own catalogue first
    EXPECT_EQ(t(store, "Mute", QuonLanguage::ptPT), "Silenciar");      // then pt-BR
    EXPECT_EQ(t(store, "Mute", QuonLanguage::zhHant), "静音");         // zh-Hant has none: zh-Hans
    EXPECT_EQ(t(store, "Mute", QuonLanguage::ptBR), "Silenciar");
    EXPECT_EQ(t(store, "Settings", QuonLanguage::zhHans), "Settings"); // no grandparent, no reverse
}

TEST(QuonLocalizationStoreTest, OverridePackWinsForEveryLanguageAndKeepsThePreviousPackOnError) {
    QuonLocalizationStore store({kFixtures / "extra"}, fixtureLocations());
    // The override pack is consulted before the pair and the catalogues, for every language
    // including English and Turkish. Its keyed entry beats its string entry.
    ASSERT_TRUE(store.loadJSONPack(kFixtures / "overrides" / "pack.json").ok());
    for (auto language : {QuonLanguage::en, QuonLanguage::tr, QuonLanguage::de, QuonLanguage::ja}) {
        EXPECT_EQ(store.resolve("", "Mute", "Sessiz", language), "Silence") << rawValue(language);
    }
    EXPECT_EQ(store.resolve("mixer.mute", "Mute", "Sessiz", QuonLanguage::tr), "Hush");
    // An override with an empty value is not used, so "Solo" comes from the normal chain.
    EXPECT_EQ(store.resolve("", "Solo", "Solo", QuonLanguage::de), "Solo"); // empty override ignored

    // Each failed load reports its cause as a kind: a readable file of the wrong shape, a missing
    // file, or a compressed file with no decoder. The loaded pack stays in place, as the "Silence"
    // check after them confirms.
    const auto notAMap = store.loadJSONPack(kFixtures / "overrides" / "not-a-map.json");
    ASSERT_FALSE(notAMap.ok());
    EXPECT_EQ(notAMap.error().kind, QuonLocalizationError::Kind::decoding);
    const auto missing = store.loadJSONPack(kFixtures / "overrides" / "missing.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, QuonLocalizationError::Kind::read);
    // The uppercase extension is still treated as LZFSE.
    const auto compressed = store.loadJSONPack(kFixtures / "overrides" / "flat.JSON.LZFSE");
    ASSERT_FALSE(compressed.ok());
    EXPECT_EQ(compressed.error().kind, QuonLocalizationError::Kind::decompression);
    EXPECT_EQ(store.resolve("", "Mute", "Sessiz", QuonLanguage::en), "Silence");

    // A new pack replaces the old one entirely.
    ASSERT_TRUE(store.loadJSONPack(kFixtures / "overrides" / "flat.json").ok());
    EXPECT_EQ(store.resolve("", "Mute", "Sessiz", QuonLanguage::tr), "Quiet");
    EXPECT_EQ(store.resolve("mixer.mute", "Mute", "Sessiz", QuonLanguage::tr), "Quiet");

    // With no pack, the pair's own Turkish text is used again.
    store.clearCustomPack();
    EXPECT_EQ(store.resolve("", "Mute", "Sessiz", QuonLanguage::tr), "Sessiz");

    // A store with a decoder can load the same compressed pack.
    QuonLocalizationStore decoding({}, fixtureLocations(), std::make_shared<PassThroughDecompressor>());
    ASSERT_TRUE(decoding.loadJSONPack(kFixtures / "overrides" / "flat.JSON.LZFSE").ok());
    EXPECT_EQ(decoding.resolve("", "Mute", "Sessiz", QuonLanguage::en), "Shh");
}

TEST(QuonLocalizationStoreTest, CatalogueCacheIsEmptiedByRegistrationAndReload) {
    // Uses a temporary directory so files can be rewritten during the test; the bundle location is
    // left out with nullopt.
    test::TempDir root;
    const auto early = root / "early";
    const auto late = root / "late";
    std::filesystem::create_directories(early);
    std::filesystem::create_directories(late);
    test::writeFile(early / "sv.json", R"({"Mute": "Tysta"})");
    QuonLocalizationStore store({}, {root / "suite", root / "custom", std::nullopt});

    // No directory holds sv.json yet, so the English text is returned.
    EXPECT_EQ(t(store, "Mute", QuonLanguage::sv), "Mute");
    // Registering empties the catalogue cache, so the next lookup reads the new directory.
    store.registerSearchDirectory(early);
    EXPECT_EQ(t(store, "Mute", QuonLanguage::sv), "Tysta");

    // Cached: a file change shows only after reloadCatalogs().
    test::writeFile(early / "sv.json", R"({"Mute": "Ljud av"})");
    EXPECT_EQ(t(store, "Mute", QuonLanguage::sv), "Tysta");
    store.reloadCatalogs();
    EXPECT_EQ(t(store, "Mute", QuonLanguage::sv), "Ljud av");

    // The most recently registered directory comes first; registering again does not reorder.
    test::writeFile(late / "sv.json", R"({"Mute": "Stäng av ljud"})");
    // Registering "early" again keeps "late" in front, and the "late" file wins because it is
    // searched first.
    store.registerSearchDirectory(late);
    store.registerSearchDirectory(early);
    EXPECT_EQ(store.extraSearchDirectories(), (std::vector<std::filesystem::path>{late, early}));
    EXPECT_EQ(t(store, "Mute", QuonLanguage::sv), "Stäng av ljud");
}

TEST(QuonLocalizationStoreTest, QuonTextServesThePairWithoutAnyCatalogue) {
    // quonText() answers from the pair alone. The form with a key still falls back to the English
    // text when the Turkish one is empty.
    EXPECT_EQ(quonText("Mute", "Sessiz", QuonLanguage::tr), "Sessiz");
    EXPECT_EQ(quonText("Mute", "Sessiz", QuonLanguage::en), "Mute");
    EXPECT_EQ(quonText("Mute", "", "some.key", QuonLanguage::tr), "Mute");
}

} // namespace
} // namespace quon

namespace quon {
namespace {

TEST(QuonLocalizationStoreConcurrencyTest, LookupsRaceWithReloadsOverridesAndRegistrations) {
    // Three readers resolve the same two texts while the main thread reloads catalogues, registers
    // directories, and loads and clears the override pack. Any answer other than the catalogue
    // value or the pack's "Quiet" is counted, and the test expects none.
    QuonLocalizationStore store({kFixtures / "extra"}, fixtureLocations());
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            // The flag is atomic so that each reader sees the main thread's stop without a data
            // race.
            while (!stop) {
                const auto mute = store.resolve("", "Mute", "Sessiz", QuonLanguage::de);
                const auto settings = store.resolve("", "Settings", "Ayarlar", QuonLanguage::ptPT);
                // "Quiet" while the override pack is loaded; the catalogues never lose an entry.
                if ((mute != "Stumm" && mute != "Quiet") || settings != "Definições") ++unexpected;
            }
        });
    }
    // Registration alternates between bundle and extra, which by the rule above does not add
    // duplicates. Every tenth round a pack is loaded and cleared at once, so readers see "Quiet"
    // only in that short window.
    for (int round = 0; round < 200; ++round) {
        store.reloadCatalogs();
        store.registerSearchDirectory(kFixtures / (round % 2 == 0 ? "bundle" : "extra"));
        if (round % 10 == 0) {
            ASSERT_TRUE(store.loadJSONPack(kFixtures / "overrides" / "flat.json").ok());
            store.clearCustomPack();
        }
    }
    // Readers are stopped and joined before the check, so the count is final when it is read.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(unexpected, 0);
}

} // namespace
} // namespace quon
