#include "platform/linux/XdgAutostartLaunchAtLogin.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

class XdgAutostartLaunchAtLoginTest : public ::testing::Test {
protected:
    test::TempDir config;
    std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/Quon Mixer/bin/quonmixer");
    XdgAutostartLaunchAtLogin item{config.path(), [this] { return executable; }};
    std::filesystem::path entry() const { return config / "autostart" / "quonmixer.desktop"; }
};

TEST_F(XdgAutostartLaunchAtLoginTest, EnableWritesAValidEntryAndDisableRemovesIt) {
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_EQ(item.entryFile(), entry());
    EXPECT_EQ(test::readFile(entry()), "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=QuonMixer\n"
                                       "Exec=\"/opt/Quon Mixer/bin/quonmixer\"\n"
                                       "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(true)); // already enabled: rewritten, still fine

    executable = std::filesystem::path("/usr/local/bin/quonmixer-2");
    EXPECT_TRUE(item.setEnabled(true)); // follows the executable that runs now
    EXPECT_NE(test::readFile(entry()).find("Exec=\"/usr/local/bin/quonmixer-2\""), std::string::npos);

    EXPECT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(false)); // nothing to remove is still the state asked for
}

TEST_F(XdgAutostartLaunchAtLoginTest, IsEnabledReadsTheFileEveryTime) {
    ASSERT_TRUE(item.setEnabled(true));
    const std::string valid = test::readFile(entry());
    const std::pair<std::string, bool> edits[] = {
        {valid + "Hidden=true\n", false},
        {valid + "Hidden=false\n", true},
        {"[Desktop Entry]\nType=Application\nExec=quonmixer\nX-GNOME-Autostart-enabled=false\n", false},
        {"# comment\n\n[Desktop Entry]\r\nType = Application\r\nExec=quonmixer\r\n[Other]\nHidden=true\n", true},
        {"[Desktop Entry]\nType=Link\nExec=quonmixer\n", false},
        {"[Desktop Entry]\nType=Application\nExec=\n", false},
        {"[Other]\nType=Application\nExec=quonmixer\n", false},
        {"[Desktop Entry]\nType=Application\nExec=quonmixer\nthis line is not an entry\n", false},
        {"", false},
        {valid, true},
    };
    for (const auto& [content, enabled] : edits) {
        test::writeFile(entry(), content);
        EXPECT_EQ(item.isEnabled(), enabled) << content;
    }
    std::filesystem::remove(entry());
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(XdgAutostartLaunchAtLoginTest, FailuresAreReportedAsFalse) {
    executable.reset();
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(std::filesystem::exists(entry()));

    executable = std::filesystem::path("/usr/bin/quonmixer");
    test::writeFile(config / "autostart", "a file where the folder should be");
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.isEnabled());
}

TEST(XdgAutostartExecQuotingTest, ReservedCharactersAreEscapedTwice) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quonmixer", R"("/usr/bin/quonmixer")"},
        {"/a b/c", R"("/a b/c")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a\nb", R"("/a\nb")"},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(XdgAutostartLaunchAtLogin::quoteExecArgument(path), quoted) << path;
    }
}

} // namespace
} // namespace quon
