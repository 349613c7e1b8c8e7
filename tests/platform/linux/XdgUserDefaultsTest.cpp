/*
 * Tests a JSON-file-backed string store. Values written through one instance are read back by a
 * fresh one, and keys holding other types survive its rewrites. A damaged file reads as empty and
 * is copied to a ".damaged" file beside it on the first write. A write that cannot reach the disk
 * still updates the value in memory. Each test works inside a TempDir.
 */
#include "platform/linux/XdgUserDefaults.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quon {
namespace {

TEST(XdgUserDefaultsTest, ValuesSurviveARestartAndForeignValuesAreKept) {
    test::TempDir dir;
    const auto file = dir / "QuonMixer" / "user-defaults.json";
    {
        // The scope ends this instance before the file is read directly, so the checks below see
        // what reached the disk.
        XdgUserDefaults defaults(file);
        EXPECT_EQ(defaults.string("com.quonlabs.preferredLanguage"), std::nullopt);
        EXPECT_TRUE(defaults.set("com.quonlabs.preferredLanguage", "pt-BR"));
        EXPECT_TRUE(defaults.set("other", "x"));
        EXPECT_TRUE(defaults.remove("other"));
        // Removing a key that was never stored still reports success.
        EXPECT_TRUE(defaults.remove("never-set"));
    }
    // Another version stored a number beside it.
    auto json = nlohmann::json::parse(test::readFile(file));
    // Only the surviving key is on disk: "other" was set and then removed.
    EXPECT_EQ(json, (nlohmann::json{{"com.quonlabs.preferredLanguage", "pt-BR"}}));
    // A number written without the store shows that non-string entries are kept and not read as
    // strings.
    json["com.quonlabs.futureNumber"] = 3;
    test::writeFile(file, json.dump());

    XdgUserDefaults reopened(file);
    EXPECT_EQ(reopened.string("com.quonlabs.preferredLanguage"), "pt-BR");
    EXPECT_EQ(reopened.string("com.quonlabs.futureNumber"), std::nullopt); // not a string
    EXPECT_TRUE(reopened.set("com.quonlabs.preferredLanguage", "system"));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(file))["com.quonlabs.futureNumber"], 3);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(XdgUserDefaultsTest, ADamagedFileReadsAsEmptyAndIsMovedAsideOnTheFirstWrite) {
    test::TempDir dir;
    const auto file = dir / "user-defaults.json";
    // Two kinds of damage: JSON cut off mid-string, and valid JSON that is an array rather than an
    // object.
    for (const std::string& damaged :
         {std::string("{\"com.quonlabs.preferredLanguage\": \"de"), std::string("[1,2]")}) {
        test::writeFile(file, damaged);
        XdgUserDefaults defaults(file);
        EXPECT_EQ(defaults.string("com.quonlabs.preferredLanguage"), std::nullopt);
        EXPECT_EQ(test::readFile(file), damaged); // reading never rewrites
        EXPECT_TRUE(defaults.set("com.quonlabs.preferredLanguage", "tr"));
        // The copy holds the damaged bytes unchanged.
        EXPECT_EQ(test::readFile(dir / "user-defaults.json.damaged"), damaged);
        EXPECT_EQ(XdgUserDefaults(file).string("com.quonlabs.preferredLanguage"), "tr");
    }
}

TEST(XdgUserDefaultsTest, AWriteThatCannotReachTheDiskReportsFailureButKeepsTheValue) {
    test::TempDir dir;
    // A regular file stands where the store's folder must be, so the folder cannot be created and
    // the write fails.
    const auto blocker = dir / "not-a-directory";
    test::writeFile(blocker, "");
    XdgUserDefaults defaults(blocker / "user-defaults.json");
    EXPECT_FALSE(defaults.set("k", "v"));
    EXPECT_EQ(defaults.string("k"), "v");
}

} // namespace
} // namespace quon
