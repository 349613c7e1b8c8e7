/*
 * Tests looking up application icons from desktop entries. It covers reading the Icon key of the
 * main group, finding the program from TryExec or Exec, and searching data folders by desktop id
 * and by binary in the order given. It also covers reading a process's binary name from a proc
 * folder, and DesktopEntryIconWorkspace, which joins a list of running applications with those
 * lookups. Entries are written under the applications subfolder of user and system folders in a
 * temporary directory.
 */
#include "platform/linux/XdgApplicationIcons.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace quon {
namespace {

class XdgApplicationIconsTest : public ::testing::Test {
protected:
    void write(const std::filesystem::path& dataDir, const std::string& file, const std::string& text) {
        std::filesystem::create_directories(dataDir / "applications");
        std::ofstream(dataDir / "applications" / file) << text;
    }
    test::TempDir dir{"quon-xdg-icons"};
    std::filesystem::path user = dir / "user";
    std::filesystem::path system = dir / "system";
};

TEST_F(XdgApplicationIconsTest, IconKeyOfTheMainGroupOnly) {
    struct Case {
        const char* entry;
        std::optional<ApplicationIcon> icon;
    };
    // A theme name and an absolute path are both accepted, with spaces around the equals sign and
    // value trimmed. A localized key, an Icon in another group, a relative path, an empty value
    // and a file with no group give nothing.
    const Case cases[] = {
        {"[Desktop Entry]\nName=Player\nIcon=org.example.Player\n", ApplicationIcon::themeName("org.example.Player")},
        {"[Desktop Entry]\nIcon = /opt/player/icon.png \n", ApplicationIcon::filePath("/opt/player/icon.png")},
        {"[Desktop Entry]\nIcon[tr]=oynatici\nIcon=player\n", ApplicationIcon::themeName("player")},
        {"[Desktop Action new]\nIcon=other\n[Desktop Entry]\nName=x\n", std::nullopt},
        {"[Desktop Entry]\nIcon=icons/relative.png\n", std::nullopt},
        {"[Desktop Entry]\nIcon=\n", std::nullopt},
        {"no group at all\nIcon=x\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XdgApplicationIcons::parseIcon(c.entry), c.icon) << c.entry;
}

TEST_F(XdgApplicationIconsTest, ExecProgramNameSkipsLaunchersAndQuotes) {
    // The program is the last path component. env and its VAR=value words are skipped, quotes may
    // hold spaces, and TryExec wins over Exec.
    EXPECT_EQ(XdgApplicationIcons::execProgramName("[Desktop Entry]\nExec=/usr/bin/firefox %u\n"), "firefox");
    EXPECT_EQ(
        XdgApplicationIcons::execProgramName("[Desktop Entry]\nExec=env GDK_BACKEND=x11 \"/opt/My App/app\" %F\n"),
        "app");
    EXPECT_EQ(XdgApplicationIcons::execProgramName("[Desktop Entry]\nTryExec=spotify\nExec=sh -c x\n"), "spotify");
    EXPECT_EQ(XdgApplicationIcons::execProgramName("[Desktop Entry]\nName=x\n"), std::nullopt);
}

TEST_F(XdgApplicationIconsTest, FindsEntriesByIdThenByBinaryInPriorityOrder) {
    write(user, "org.example.Player.desktop", "[Desktop Entry]\nExec=player\nIcon=user-player\n");
    write(system, "org.example.Player.desktop", "[Desktop Entry]\nExec=player\nIcon=system-player\n");
    write(system, "zoom.desktop", "[Desktop Entry]\nExec=/opt/zoom/ZoomLauncher %U\nIcon=Zoom\n");
    write(system, "broken.desktop", "\x01\x02 not an entry");
    // user comes first, so its entry for the same id shadows the system one; the broken file must
    // not stop the search.
    XdgApplicationIcons icons({user, system});

    EXPECT_EQ(icons.iconForDesktopID("org.example.Player"), ApplicationIcon::themeName("user-player"));
    // No ZOOM.desktop exists, so the match comes from the lower-cased id, zoom.desktop.
    EXPECT_EQ(icons.iconForDesktopID("ZOOM"), ApplicationIcon::themeName("Zoom")) << "lower-case id tried too";
    // Matched by the last component of the Exec path in zoom.desktop.
    EXPECT_EQ(icons.iconForBinary("ZoomLauncher"), ApplicationIcon::themeName("Zoom"));
    EXPECT_EQ(icons.iconForBinary("unknown"), std::nullopt);
    EXPECT_EQ(icons.iconForDesktopID("missing"), std::nullopt);
    // An id never leaves the applications folders.
    write(dir.path(), "../secret.desktop", "[Desktop Entry]\nIcon=leak\n");
    // The file lands in the temporary directory beside the data folders, outside every
    // applications folder, and the id still does not resolve.
    EXPECT_EQ(icons.iconForDesktopID("../secret"), std::nullopt);
    EXPECT_EQ(icons.iconForDesktopID(""), std::nullopt);
}

TEST_F(XdgApplicationIconsTest, BinaryNameOfAProcess) {
    // pid 0 has no name; the test's own process has one under the default proc root.
    EXPECT_EQ(XdgApplicationIcons::binaryNameOfProcess(0), std::nullopt);
    EXPECT_FALSE(XdgApplicationIcons::binaryNameOfProcess(static_cast<std::int32_t>(getpid()))->empty());
    const auto proc = dir / "proc";
    std::filesystem::create_directories(proc / "77");
    // The trailing newline of comm is not part of the name.
    std::ofstream(proc / "77" / "comm") << "pipewire\n";
    EXPECT_EQ(XdgApplicationIcons::binaryNameOfProcess(77, proc), "pipewire");
    EXPECT_EQ(XdgApplicationIcons::binaryNameOfProcess(78, proc), std::nullopt);
}

class FixedApplications final : public RunningApplicationWorkspace {
public:
    [[nodiscard]] std::vector<RunningAppSnapshot> runningApplications() const override {
        return {{77, "Player", "org.example.Player", true}, {88, "Chat", "", true}};
    }
};

TEST_F(XdgApplicationIconsTest, TheWorkspaceAnswersByDesktopIdThenByTheProcessBinary) {
    write(system, "org.example.Player.desktop", "[Desktop Entry]\nExec=player\nIcon=player\n");
    write(system, "chat.desktop", "[Desktop Entry]\nExec=/opt/chat/chat-bin --x\nIcon=/opt/chat/chat.svg\n");
    const auto proc = dir / "proc";
    std::filesystem::create_directories(proc / "88");
    std::ofstream(proc / "88" / "comm") << "chat-bin\n";
    // The workspace reads process names from the fake proc folder and reads entries only from the
    // system data folder.
    DesktopEntryIconWorkspace workspace(std::make_shared<FixedApplications>(), XdgApplicationIcons({system}), proc);

    EXPECT_EQ(workspace.runningApplications().size(), 2u);
    EXPECT_EQ(workspace.iconOfRunningApplication("org.example.Player"), ApplicationIcon::themeName("player"));
    // Installed but not among the running applications, so no icon.
    EXPECT_EQ(workspace.iconOfRunningApplication("org.example.Other"), std::nullopt) << "not running";
    // pid 88 reads chat-bin from comm, which matches the Exec of chat.desktop and gives its
    // absolute icon path.
    EXPECT_EQ(workspace.iconOfProcess(88), ApplicationIcon::filePath("/opt/chat/chat.svg"));
    EXPECT_EQ(workspace.iconOfProcess(99), std::nullopt);
    EXPECT_EQ(workspace.iconOfInstalledApplication("org.example.Player"), ApplicationIcon::themeName("player"));
}

} // namespace
} // namespace quon
