/*
 * Tests MixerProfileStore over a temporary directory with a manual clock and a warning collector.
 * Opening creates the directory and writes the defaults when no file exists. A decodable file is
 * loaded without being rewritten. An undecodable or unreadable path is moved aside under a
 * clock-stamped name before the defaults are written. Saves rewrite the file, while a failed write
 * or encoding keeps the new value in memory and adds one warning. The default directory follows
 * XDG_DATA_HOME.
 */
#include "core/store/MixerProfileStore.h"

#include "core/model/MixerSettingsCodec.h"
#include "core/model/MixerSettingsFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace quon {
namespace {

// The exact text the store writes, as checked at first start. Comparing the file against it shows
// which value was written last.
std::string encoded(const MixerSettings& settings) { return encodeMixerSettings(settings, true).value(); }

// Sorted file names, used to assert that nothing besides the settings file was left.
std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A store over a temporary directory with a fixed clock and the warnings collected.
struct StoreFixture {
    test::TempDir dir{"quon-store"};
    ManualClock clock; // 2026-01-01T00:00:00Z
    std::vector<std::string> warnings;

    std::filesystem::path directory() const { return dir / "QuonMixer"; }
    std::filesystem::path file() const { return directory() / "quonmixer-settings.json"; }

    // The warning callback captures this, so the fixture must outlive every store it opens.
    std::unique_ptr<MixerProfileStore> open(std::optional<std::filesystem::path> base = std::nullopt) {
        return std::make_unique<MixerProfileStore>(base ? *base : directory(), clock,
                                                   [this](std::string_view m) { warnings.emplace_back(m); });
    }
    void seed(const std::string& content) {
        std::filesystem::create_directories(directory());
        test::writeFile(file(), content);
    }
};

TEST(MixerProfileStoreTest, FirstStartCreatesTheDirectoryAndWritesTheDefaults) {
    StoreFixture f;
    const auto nested = f.dir / "deep" / "er" / "QuonMixer";
    const auto store = f.open(nested);
    // Opening creates all three missing levels of nested.
    EXPECT_EQ(store->stateURL(), nested / "quonmixer-settings.json");
    EXPECT_EQ(store->load(), MixerSettings{});
    ASSERT_TRUE(std::filesystem::is_regular_file(store->stateURL()));
    const std::string text = test::readFile(store->stateURL());
    EXPECT_EQ(text, encoded(MixerSettings{})); // pretty-printed, sorted keys
    // Sorted keys put activePreset before scenes.
    EXPECT_LT(text.find("\"activePreset\""), text.find("\"scenes\""));
    EXPECT_TRUE(f.warnings.empty());
}

TEST(MixerProfileStoreTest, ADecodableFileIsLoadedAndLeftUntouched) {
    const std::pair<std::string, MixerSettings> rows[] = {
        {"{}", MixerSettings{}},
        {R"({"safeBoostEnabled":true})",
         [] {
             MixerSettings s;
             s.safeBoostEnabled = true;
             return s;
         }()},
        {encodeMixerSettings(test::richMixerSettings(), false).value(), test::richMixerSettings()},
    };
    for (const auto& [content, expected] : rows) {
        StoreFixture f;
        f.seed(content);
        const auto store = f.open();
        EXPECT_EQ(store->load(), expected) << content;
        // The file is byte-for-byte the seeded text, even "{}", which differs from what the store
        // itself writes.
        EXPECT_EQ(test::readFile(f.file()), content);
        EXPECT_EQ(directoryEntries(f.directory()), std::vector<std::string>{"quonmixer-settings.json"});
        EXPECT_TRUE(f.warnings.empty());
    }
}

TEST(MixerProfileStoreTest, AnUndecodableFileIsKeptAsideBeforeTheDefaultsAreWritten) {
    const std::string rows[] = {
        "{ not json",
        R"({"activePreset":"nope","scenes":[{"id":"s1","name":"Keep me"}]})",
        R"({"eqEnabled":"yes"})",
        std::string("\xff\xfe{}", 4),
    };
    // Covers broken syntax, a bad preset value next to good scenes, a wrong value type, and raw
    // bytes. Each file is rejected whole, so even the valid scene is not kept.
    for (const std::string& content : rows) {
        StoreFixture f;
        f.seed(content);
        const auto store = f.open();
        EXPECT_EQ(store->load(), MixerSettings{}) << content;
        EXPECT_EQ(test::readFile(f.file()), encoded(MixerSettings{}));
        // The backup name is the file name, then .damaged-, then the clock time in compact UTC
        // form.
        const auto kept = f.directory() / "quonmixer-settings.json.damaged-20260101T000000Z";
        EXPECT_EQ(test::readFile(kept), content);
        ASSERT_EQ(f.warnings.size(), 1u) << content;
        EXPECT_NE(f.warnings[0].find("quonmixer-settings.json.damaged-20260101T000000Z"), std::string::npos)
            << f.warnings[0];
    }
}

TEST(MixerProfileStoreTest, AnEarlierBackupIsNeverOverwritten) {
    StoreFixture f;
    f.seed("first damage");
    f.open();
    // A second damaged file in the same second gets -2 appended, so it does not replace the first
    // backup.
    f.seed("second damage, same second");
    f.open();
    // 49 h 7 min 5 s is two days, one hour, seven minutes and five seconds on, which gives the
    // third backup's stamp.
    f.clock.advance(std::chrono::hours(49) + std::chrono::minutes(7) + std::chrono::seconds(5));
    f.seed("third damage, later");
    const auto store = f.open();
    EXPECT_EQ(test::readFile(f.directory() / "quonmixer-settings.json.damaged-20260101T000000Z"), "first damage");
    EXPECT_EQ(test::readFile(f.directory() / "quonmixer-settings.json.damaged-20260101T000000Z-2"),
              "second damage, same second");
    EXPECT_EQ(test::readFile(f.directory() / "quonmixer-settings.json.damaged-20260103T010705Z"),
              "third damage, later");
    EXPECT_EQ(store->load(), MixerSettings{});
    // One warning per damaged file moved aside.
    EXPECT_EQ(f.warnings.size(), 3u);
}

TEST(MixerProfileStoreTest, AnUnreadableSettingsPathIsMovedAsideNotDestroyed) {
    StoreFixture f;
    // A directory where the file should be cannot be read even by root.
    std::filesystem::create_directories(f.file());
    test::writeFile(f.file() / "inside", "user data");
    const auto store = f.open();
    // A path that exists but cannot be read is renamed with .unreadable- rather than .damaged-,
    // and its contents stay intact.
    const auto kept = f.directory() / "quonmixer-settings.json.unreadable-20260101T000000Z";
    EXPECT_EQ(test::readFile(kept / "inside"), "user data");
    EXPECT_EQ(test::readFile(f.file()), encoded(MixerSettings{}));
    EXPECT_EQ(store->load(), MixerSettings{});
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find("could not be read"), std::string::npos);
}

TEST(MixerProfileStoreTest, SaveRewritesTheFileAndANewStoreReadsIt) {
    StoreFixture f;
    const MixerSettings rich = test::richMixerSettings();
    f.open()->save(rich);
    EXPECT_EQ(test::readFile(f.file()), encoded(rich));
    EXPECT_EQ(directoryEntries(f.directory()), std::vector<std::string>{"quonmixer-settings.json"});
    const auto reopened = f.open();
    EXPECT_EQ(reopened->load(), rich);
    EXPECT_TRUE(f.warnings.empty());
}

TEST(MixerProfileStoreTest, FailedWritesKeepTheNewValueInMemory) {
    StoreFixture f;
    // The directory cannot be created: its parent is a regular file (permissions do not stop root).
    test::writeFile(f.dir / "blocker", "");
    // The directory cannot be created under the blocker file, so writing the defaults on open
    // already warns.
    const auto store = f.open(f.dir / "blocker" / "QuonMixer");
    EXPECT_EQ(store->load(), MixerSettings{});
    ASSERT_EQ(f.warnings.size(), 1u); // writing the defaults failed
    const MixerSettings rich = test::richMixerSettings();
    store->save(rich);
    // The saved value is served from memory even though the file was never written.
    EXPECT_EQ(store->load(), rich);
    ASSERT_EQ(f.warnings.size(), 2u);
    EXPECT_NE(f.warnings[1].find("Settings not saved"), std::string::npos) << f.warnings[1];
}

TEST(MixerProfileStoreTest, AnUnencodableSaveKeepsThePreviousFile) {
    StoreFixture f;
    const auto store = f.open();
    MixerSettings broken;
    broken.customBands[0].gainDB = std::nan("");
    // NaN cannot be encoded, so this save warns and leaves the file as it was.
    store->save(broken);
    EXPECT_EQ(test::readFile(f.file()), encoded(MixerSettings{})); // never a document with null in it
    // Memory still takes the unencodable value.
    EXPECT_TRUE(std::isnan(store->load().customBands[0].gainDB));
    ASSERT_EQ(f.warnings.size(), 1u);
    // The warning names the path of the field that failed to encode.
    EXPECT_NE(f.warnings[0].find("customBands[0].gainDB"), std::string::npos) << f.warnings[0];
}

TEST(MixerProfileStoreTest, DefaultDirectoryFollowsTheApplicationSupportDirectory) {
    test::TempDir dataHome;
    // setenv changes the whole process, so the previous value is restored, or removed, at the end.
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    EXPECT_EQ(MixerProfileStore::defaultDirectory(), dataHome.path() / "QuonMixer");
    {
        ManualClock clock;
        // With no base directory the store uses defaultDirectory(), and opening already writes the
        // defaults there.
        MixerProfileStore store(std::nullopt, clock, {});
        EXPECT_EQ(store.stateURL(), dataHome.path() / "QuonMixer" / "quonmixer-settings.json");
        EXPECT_TRUE(std::filesystem::exists(store.stateURL()));
    }
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

} // namespace
} // namespace quon
