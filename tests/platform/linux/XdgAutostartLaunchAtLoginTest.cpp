/*
 * Tests the autostart entry that launches the mixer at login. Enabling writes quonmixer.desktop
 * under the autostart folder of the given config directory, disabling deletes it, and isEnabled
 * judges the file each time it is called. upgradeEntry adds --hidden to enabled entries written
 * without it, and the Exec helpers quote and parse arguments. The fixture hands the item a lambda
 * that reads the executable member, so a test can change or clear the executable between calls.
 */
#include "platform/linux/XdgAutostartLaunchAtLogin.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

class XdgAutostartLaunchAtLoginTest : public ::testing::Test {
protected:
    test::TempDir config;
    // The space in the path means the written Exec line needs quotes.
    std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/Quon Mixer/bin/quonmixer");
    XdgAutostartLaunchAtLogin item{config.path(), [this] { return executable; }};
    std::filesystem::path entry() const { return config / "autostart" / "quonmixer.desktop"; }
};

TEST_F(XdgAutostartLaunchAtLoginTest, EnableWritesAValidEntryAndDisableRemovesIt) {
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_EQ(item.entryFile(), entry());
    // The expected text is exactly what setEnabled(true) writes for this path, quotes and --hidden
    // included.
    EXPECT_EQ(test::readFile(entry()), "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=QuonMixer\n"
                                       "Exec=\"/opt/Quon Mixer/bin/quonmixer\" --hidden\n"
                                       "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(true)); // already enabled: rewritten, still fine

    executable = std::filesystem::path("/usr/local/bin/quonmixer-2");
    // Enabling again rewrites Exec from the executable the lambda returns now.
    EXPECT_TRUE(item.setEnabled(true)); // follows the executable that runs now
    EXPECT_NE(test::readFile(entry()).find("Exec=\"/usr/local/bin/quonmixer-2\" --hidden\n"), std::string::npos);

    EXPECT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.setEnabled(false)); // nothing to remove is still the state asked for
}

TEST_F(XdgAutostartLaunchAtLoginTest, IsEnabledReadsTheFileEveryTime) {
    ASSERT_TRUE(item.setEnabled(true));
    const std::string valid = test::readFile(entry());
    // Hidden=true or X-GNOME-Autostart-enabled=false in the main group disables the entry.
    // Comments, blank lines, spaces around the equals sign and CRLF endings are accepted, and
    // Hidden in another group is ignored. A Type other than Application, an empty Exec, no Desktop
    // Entry group, a line without a key, or an empty file all count as disabled.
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
    // With no executable to name, nothing is written and setEnabled reports false.
    executable.reset();
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(std::filesystem::exists(entry()));

    executable = std::filesystem::path("/usr/bin/quonmixer");
    // A plain file named autostart takes the folder's place, so writing the entry fails.
    test::writeFile(config / "autostart", "a file where the folder should be");
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.isEnabled());
}

// Entries of earlier versions started the mixer with its window open; an enabled one gains
// --hidden on its Exec line and keeps everything else, a disabled or missing one stays as it is.
TEST_F(XdgAutostartLaunchAtLoginTest, UpgradeAddsTheHiddenStartToEnabledEntriesOnly) {
    const std::string old =
        "[Desktop Entry]\nType=Application\nName=QuonMixer\nExec=\"/opt/Quon Mixer/bin/quonmixer\"\n"
        "X-GNOME-Autostart-enabled=true\n";
    // desktopEntry builds the text that setEnabled writes, so an upgraded old entry must match it
    // byte for byte.
    const std::string current = XdgAutostartLaunchAtLogin::desktopEntry("/opt/Quon Mixer/bin/quonmixer");
    std::filesystem::create_directories(config / "autostart");
    // --hidden goes at the end of the Exec value after trailing spaces are dropped, and line
    // endings and all other lines are kept. An Exec that already has the argument, even without a
    // trailing newline, is left as it is. An Exec with an unclosed quote cannot be parsed and is
    // not touched.
    const std::pair<std::string, std::string> cases[] = {
        {old, current},
        {current, current},
        // The user's own additions survive: a comment, a delay, a second group, Windows line ends.
        {"# mine\n[Desktop Entry]\nType=Application\nExec = /usr/bin/quonmixer --lang tr  \nX-GNOME-Autostart-Delay=5\n"
         "[Desktop Action x]\nExec=/usr/bin/other\n",
         "# mine\n[Desktop Entry]\nType=Application\nExec = /usr/bin/quonmixer --lang tr --hidden\n"
         "X-GNOME-Autostart-Delay=5\n[Desktop Action x]\nExec=/usr/bin/other\n"},
        {"[Desktop Entry]\r\nType=Application\r\nExec=quonmixer\r\n",
         "[Desktop Entry]\r\nType=Application\r\nExec=quonmixer --hidden\r\n"},
        {"[Desktop Entry]\nType=Application\nExec=quonmixer --hidden --lang tr",
         "[Desktop Entry]\nType=Application\nExec=quonmixer --hidden --lang tr"},
        // A path that merely contains the word is not the argument.
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/--hidden/quonmixer\"\n",
         "[Desktop Entry]\nType=Application\nExec=\"/opt/--hidden/quonmixer\" --hidden\n"},
        // Switched off by the user, or unreadable: left alone.
        {old + "Hidden=true\n", old + "Hidden=true\n"},
        {"[Desktop Entry]\nType=Application\nExec=quonmixer\nX-GNOME-Autostart-enabled=false\n",
         "[Desktop Entry]\nType=Application\nExec=quonmixer\nX-GNOME-Autostart-enabled=false\n"},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/quonmixer\n",
         "[Desktop Entry]\nType=Application\nExec=\"/opt/quonmixer\n"},
    };
    for (const auto& [before, after] : cases) {
        test::writeFile(entry(), before);
        // upgradeEntry reports true even when it leaves the file unchanged.
        EXPECT_TRUE(item.upgradeEntry()) << before;
        EXPECT_EQ(test::readFile(entry()), after) << before;
    }

    std::filesystem::remove(entry());
    EXPECT_TRUE(item.upgradeEntry());
    EXPECT_FALSE(std::filesystem::exists(entry())); // off stays off
}

// Quoting happens twice. Inside the double quotes, a backslash is put before each of ", `, $ and
// \. Then every backslash is doubled again for the desktop file's string escapes, so /a$HOME
// becomes "/a\\$HOME". Separately, % becomes %% and a newline becomes \n.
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
        // What a session manager reads back is the path itself.
        const auto read = XdgAutostartLaunchAtLogin::execArguments(quoted + std::string(" --hidden"));
        EXPECT_EQ(read, (std::vector<std::string>{path, "--hidden"})) << path;
    }
    using Arguments = std::optional<std::vector<std::string>>;
    // \s stands for a space both inside and outside quotes, and runs of spaces only separate
    // arguments.
    EXPECT_EQ(XdgAutostartLaunchAtLogin::execArguments(R"(  "a\sb"  c d\se )"), (Arguments{{"a b", "c", "d", "e"}}));
    // An empty line is an empty list, not a failure; an unclosed quote is a failure.
    EXPECT_EQ(XdgAutostartLaunchAtLogin::execArguments(""), (Arguments{std::vector<std::string>{}}));
    EXPECT_EQ(XdgAutostartLaunchAtLogin::execArguments("\"/unclosed --hidden"), std::nullopt);
}

} // namespace
} // namespace quon
