/*
 * Tests reading desktop entries. parse turns the main group into an icon, a name and a program,
 * and refuses entries that are hidden, links, or have no group; localizedName picks a translation
 * for a language tag. catalog indexes every data folder by id and by program, and the same
 * catalogue is returned until a folder's modification time changes. Entries are written under
 * applications in user and system folders of a temporary directory.
 */
#include "platform/linux/XdgDesktopEntries.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace quon {
namespace {

class XdgDesktopEntriesTest : public ::testing::Test {
protected:
    // Creates the entry's parent folder, which covers subfolders such as kde4 and vendor.
    static void write(const std::filesystem::path& dataDir, const std::string& file, const std::string& text) {
        const auto path = dataDir / "applications" / file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    test::TempDir dir{"quon-xdg-entries"};
    std::filesystem::path user = dir / "user";
    std::filesystem::path system = dir / "system";
};

TEST_F(XdgDesktopEntriesTest, ParsesTheMainGroupOnly) {
    struct Case {
        const char* text;
        std::optional<ApplicationIcon> icon;
        std::string name;
        std::string program;
    };
    // Only the first Desktop Entry group counts, even when a second one follows. \s in Name
    // decodes to a space and a relative icon gives none. The program prefers TryExec and skips
    // env, its VAR=value words and quotes.
    const Case cases[] = {
        {"[Desktop Entry]\nName=Player\nIcon=org.example.Player\nExec=player %U\n",
         ApplicationIcon::themeName("org.example.Player"), "Player", "player"},
        {"[Desktop Entry]\nIcon = /opt/player/icon.png \n", ApplicationIcon::filePath("/opt/player/icon.png"), "", ""},
        {"[Desktop Entry]\nIcon[tr]=oynatici\nIcon=player\n", ApplicationIcon::themeName("player"), "", ""},
        {"[Desktop Action new]\nIcon=other\nName=Other\n[Desktop Entry]\nName=x\n", std::nullopt, "x", ""},
        {"[Desktop Entry]\nName=Main\n[Desktop Entry]\nName=Second group\n", std::nullopt, "Main", ""},
        {"[Desktop Entry]\nIcon=icons/relative.png\nName=My\\sPlayer\n", std::nullopt, "My Player", ""},
        {"[Desktop Entry]\nTryExec=spotify\nExec=sh -c x\n", std::nullopt, "", "spotify"},
        {"[Desktop Entry]\nExec=env GDK_BACKEND=x11 \"/opt/My App/app\" %F\n", std::nullopt, "", "app"},
    };
    for (const auto& c : cases) {
        const auto entry = XdgDesktopEntries::parse(c.text, "id");
        ASSERT_TRUE(entry) << c.text;
        EXPECT_EQ(entry->icon, c.icon) << c.text;
        EXPECT_EQ(entry->name, c.name) << c.text;
        EXPECT_EQ(entry->program, c.program) << c.text;
    }
    EXPECT_FALSE(XdgDesktopEntries::parse("no group at all\nIcon=x\n", "id"));
    // Hidden=true and Type=Link produce no entry at all, not an entry with empty fields.
    EXPECT_FALSE(XdgDesktopEntries::parse("[Desktop Entry]\nName=Gone\nHidden=true\n", "id"));
    EXPECT_FALSE(XdgDesktopEntries::parse("[Desktop Entry]\nType=Link\nURL=https://example.org\n", "id"));
    // Quoted env, VAR=value words and leading path components are skipped, leaving run; a line of
    // assignments alone names no program.
    EXPECT_EQ(XdgDesktopEntries::programOfExec("\"/usr/bin/env\" A=1 /usr/lib/x/run --flag"), "run");
    EXPECT_EQ(XdgDesktopEntries::programOfExec("A=1 B=2"), std::nullopt);
}

TEST_F(XdgDesktopEntriesTest, NamesFollowTheInterfaceLanguage) {
    const auto entry =
        XdgDesktopEntries::parse("[Desktop Entry]\nName=Music Player\nName[tr]=Müzik Çalar\n"
                                 "Name[pt]=Leitor\nName[pt_BR]=Reprodutor\nName[zh_CN]=音乐\nName[de]=\n",
                                 "music");
    ASSERT_TRUE(entry);
    // A tag's hyphen maps to the underscore in the keys: pt-BR finds pt_BR, and pt-PT falls back
    // to pt. zh-Hans finds zh_CN, while zh-Hant finds nothing and takes Name. An empty Name[de]
    // counts as missing.
    const std::pair<const char*, const char*> cases[] = {
        {"tr", "Müzik Çalar"}, {"en", "Music Player"},      {"pt-BR", "Reprodutor"}, {"pt-PT", "Leitor"},
        {"zh-Hans", "音乐"},   {"zh-Hant", "Music Player"}, {"de", "Music Player"}, // an empty translation is none
    };
    for (const auto& [tag, name] : cases)
        EXPECT_EQ(entry->localizedName(tag), name) << tag;
}

TEST_F(XdgDesktopEntriesTest, TheCatalogueFindsEntriesByIdAndByProgram) {
    write(user, "org.example.Player.desktop", "[Desktop Entry]\nName=User player\nExec=player\n");
    write(system, "org.example.Player.desktop", "[Desktop Entry]\nName=System player\nExec=player\n");
    write(user, "old.desktop", "[Desktop Entry]\nName=Old\nHidden=true\n");
    write(system, "old.desktop", "[Desktop Entry]\nName=Old\nExec=old\n");
    write(system, "kde4/kate.desktop", "[Desktop Entry]\nName=Kate\nExec=kate -b %U\n");
    write(system, "chromium.desktop",
          "[Desktop Entry]\nName=Chromium\nExec=/usr/bin/chromium-launcher %U\nStartupWMClass=Chromium\n");
    write(system, "mpv.desktop", "[Desktop Entry]\nName=mpv Media Player\nExec=mpv -- %U\n");
    write(system, "mpv-fork.desktop", "[Desktop Entry]\nName=Another mpv\nExec=mpv --profile=x %U\n");
    write(system, "python3.11.desktop", "[Desktop Entry]\nName=Python\nExec=/usr/bin/python3.11\nTerminal=true\n");
    write(system, "handler.desktop", "[Desktop Entry]\nName=Handler\nExec=handler %u\nNoDisplay=true\n");
    write(system, "script.desktop", "[Desktop Entry]\nName=Script\nExec=python3 /opt/script.py\n");
    write(system, "broken.desktop", "\x01\x02 not an entry");
    // The missing folder is skipped rather than causing a failure.
    const XdgDesktopEntries entries({user, system, dir / "missing"});
    const auto catalog = entries.catalog();

    auto nameOf = [](const DesktopEntry* entry) { return entry == nullptr ? std::string("-") : entry->name; };
    EXPECT_EQ(nameOf(catalog->byID("org.example.Player")), "User player") << "the user's folder comes first";
    // There is no Chromium.desktop, so the lookup falls back to a case-insensitive match on
    // chromium.desktop.
    EXPECT_EQ(nameOf(catalog->byID("Chromium")), "Chromium") << "an id that matches none exactly ignores case";
    EXPECT_EQ(nameOf(catalog->byID("old")), "-") << "a hidden entry hides the system's";
    // A file in a subfolder gets an id made of its relative path with / replaced by -.
    EXPECT_EQ(nameOf(catalog->byID("kde4-kate")), "Kate");
    EXPECT_EQ(nameOf(catalog->byID("broken")), "-");
    EXPECT_EQ(nameOf(catalog->byID("")), "-");

    // chromium does not match the Exec program chromium-launcher; it matches
    // StartupWMClass=Chromium.
    EXPECT_EQ(nameOf(catalog->byProgram("chromium")), "Chromium") << "StartupWMClass, ignoring case";
    EXPECT_EQ(nameOf(catalog->byProgram("kate")), "Kate");
    // Both copies of org.example.Player run player; the user's copy wins, as it does for ids.
    EXPECT_EQ(nameOf(catalog->byProgram("player")), "User player");
    EXPECT_EQ(nameOf(catalog->byProgram("mpv")), "-") << "two entries claim it";
    EXPECT_EQ(nameOf(catalog->byProgram("python3.11")), "-") << "a terminal program";
    EXPECT_EQ(nameOf(catalog->byProgram("handler")), "-") << "not shown in menus";
    // script.desktop runs python3 with a script, and that does not make it the entry for python3.
    EXPECT_EQ(nameOf(catalog->byProgram("python3")), "-") << "an interpreter";
    EXPECT_EQ(nameOf(catalog->byProgram("")), "-");
}

TEST_F(XdgDesktopEntriesTest, EntriesAreReadAgainOnlyWhenAFolderChanges) {
    write(system, "player.desktop", "[Desktop Entry]\nName=Player\n");
    const XdgDesktopEntries entries({system});
    const auto first = entries.catalog();
    EXPECT_EQ(entries.catalog(), first) << "nothing changed: the same catalogue";

    // A file edited in place leaves its folder's time alone: the kept entry stays.
    const auto folder = system / "applications";
    // Kept so its access time can be reused and new modification times set relative to it.
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    write(system, "player.desktop", "[Desktop Entry]\nName=Renamed\n");
    // Overwriting an existing file does not change its folder's modification time, so the old name
    // is still served.
    EXPECT_EQ(entries.catalog()->byID("player")->name, "Player");

    // A new file changes the folder's time.
    write(system, "new.desktop", "[Desktop Entry]\nName=New\n");
    // Setting the folder time 5 s past the saved one makes the change visible even where
    // timestamps are too coarse to tell the writes apart.
    const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0); // whatever the clock's resolution
    const auto second = entries.catalog();
    EXPECT_NE(second, first);
    // The new catalogue rereads every file, so the in-place edit now shows.
    EXPECT_EQ(second->byID("player")->name, "Renamed");
    EXPECT_EQ(second->byID("new")->name, "New");

    // A folder that appears below is read too.
    write(system, "vendor/tool.desktop", "[Desktop Entry]\nName=Tool\n");
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), later, 0), 0);
    EXPECT_EQ(entries.catalog()->byID("vendor-tool")->name, "Tool");
}

} // namespace
} // namespace quon
