/*
 * Builds a desktop session under a temporary folder: desktop entries, a proc tree with cgroup
 * units and launch environments, and the stream properties real clients publish. The tests check
 * how LinuxRunningApplicationWorkspace lists applications, maps helpers to their application and
 * finds icons. Streams pass through PipeWireAppIdentity into raw process records,
 * AudioProcessEnumerator groups those using the workspace's running applications and parent
 * lookup, and each channel becomes a row of name, icon and pids. Separate tests parse cgroup paths
 * alone and start real processes under /proc with a desktop launch environment.
 */
#include "platform/linux/LinuxRunningApplicationWorkspace.h"

#include "core/engine/AudioProcessEnumerator.h"
#include "platform/linux/FakeProcTree.h"
#include "platform/linux/LinuxParentProcessLookup.h"
#include "platform/pipewire/PipeWireAppIdentity.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using test::FakeProcess;

// Passed to the grouping as the caller's own pid; no process in the tree uses it.
constexpr std::int32_t ownPID = 4242;
const std::string session = "/user.slice/user-1000.slice/session-2.scope";
// Gives the cgroup path of a unit under the user's app.slice, the form of every application unit
// below.
std::string appUnit(const std::string& unit) {
    return "/user.slice/user-1000.slice/user@1000.service/app.slice/" + unit;
}

// One stream as a sound server shows it: the node's (or sink input's) properties and its client's.
struct Stream {
    PipeWireAppIdentity::Properties node;
    PipeWireAppIdentity::Properties client;
};

// A session as real clients make it: desktop entries, the process tree, the streams.
class LinuxRunningApplicationWorkspaceTest : public ::testing::Test {
protected:
    // Entries go into two data folders. Each process gives a pid, a parent, an executable, a
    // cgroup and a launch environment, plus a last string that only the sandboxed processes carry.
    void SetUp() override {
        const auto system = dir / "share";
        const auto flatpak = dir / "flatpak-exports";
        test::writeDesktopEntry(system, "xterm", "[Desktop Entry]\nName=XTerm\nIcon=xterm-color\nExec=xterm\n");
        test::writeDesktopEntry(system, "chromium",
                                "[Desktop Entry]\nName=Chromium\nIcon=chromium\nExec=/usr/bin/chromium %U\n"
                                "StartupWMClass=chromium\n[Desktop Action new-window]\nName=New Window\n");
        test::writeDesktopEntry(system, "mpv",
                                "[Desktop Entry]\nName=mpv Media Player\nIcon=mpv\n"
                                "Exec=mpv --player-operation-mode=pseudo-gui -- %U\n");
        test::writeDesktopEntry(system, "python3.11",
                                "[Desktop Entry]\nName=Python (v3.11)\nIcon=/usr/share/pixmaps/python3.11.xpm\n"
                                "Exec=/usr/bin/python3.11\nTerminal=true\nNoDisplay=true\n");
        test::writeDesktopEntry(system, "org.example.Music",
                                "[Desktop Entry]\nName=Music Player\nName[tr]=Müzik Çalar\nIcon=org.example.Music\n"
                                "Exec=music-player %U\n");
        test::writeDesktopEntry(system, "steam",
                                "[Desktop Entry]\nName=Steam\nIcon=steam\nExec=/usr/games/steam %U\n"
                                "StartupWMClass=Steam\n");
        test::writeDesktopEntry(system, "org.example.Reader",
                                "[Desktop Entry]\nName=Reader\nIcon=org.example.Reader\nExec=reader\n");
        test::writeDesktopEntry(flatpak, "org.example.Radio",
                                "[Desktop Entry]\nName=Radio\nIcon=org.example.Radio\n"
                                "Exec=/usr/bin/flatpak run --branch=stable org.example.Radio\n");
        // Both folders are given to the workspace; the Radio entry exists only in the Flatpak one.
        dataDirectories = {flatpak, system};

        const std::string xterm = appUnit("app-gnome-xterm-800.scope");
        const std::string chromium = appUnit("app-gnome-chromium-2000.scope");
        const std::string radio = appUnit("app-flatpak-org.example.Radio-6000.scope");
        const std::string steam = appUnit("app-gnome-steam-9000.scope");
        const std::string steamHome = "/home/user/.steam/debian-installation";
        // Every Steam process inherits these launch variables, which name steam.desktop and the
        // script's pid 9000.
        const std::vector<std::string> steamLaunch = {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/steam.desktop",
                                                      "GIO_LAUNCHED_DESKTOP_FILE_PID=9000"};
        const std::vector<FakeProcess> processes = {
            {700, 1, "/usr/bin/gnome-shell", appUnit("org.gnome.Shell@x11.service"), {}, ""},
            // A terminal, its shell, and what is started in it.
            {800, 700, "/usr/bin/xterm", xterm, {}, ""},
            {900, 800, "/usr/bin/bash", xterm, {}, ""},
            {1001, 900, "/usr/bin/pacat", xterm, {}, ""},
            {1002, 900, "/usr/bin/pw-cat", xterm, {}, ""},
            {3000, 900, "/usr/bin/mpv", xterm, {}, ""},
            {4000, 900, "/usr/bin/aplay", xterm, {}, ""},
            {5000, 900, "/usr/bin/gst-launch-1.0", xterm, {}, ""},
            {7000, 900, "/usr/bin/python3.11", xterm, {}, ""},
            // A browser: zygote, renderer and audio service run its executable; the crash handler lives beside it.
            {2000, 700, "/usr/lib/chromium/chromium", chromium, {}, ""},
            {2001, 2000, "/usr/lib/chromium/chromium", chromium, {}, ""},
            {2002, 2001, "/usr/lib/chromium/chromium", chromium, {}, ""},
            {2003, 2000, "/usr/lib/chromium/chromium", chromium, {}, ""},
            {2004, 2000, "/usr/lib/chromium/chrome_crashpad_handler", chromium, {}, ""},
            // A Flatpak application: bwrap outside the sandbox, then inside it.
            {6000, 700, "/usr/bin/bwrap", radio, {}, ""},
            {6001, 6000, "/usr/bin/bwrap", radio, {}, "org.example.Radio"},
            {6002, 6001, "/app/bin/radio", radio, {}, "org.example.Radio"},
            // Launched from the menu; its executable is not the one its entry names.
            {8000,
             700,
             "/opt/music/music-player-bin",
             session,
             {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Music.desktop",
              "GIO_LAUNCHED_DESKTOP_FILE_PID=8000"},
             ""},
            // A launcher: its script, its client, the client's reaper, and a game the reaper started.
            {9000, 700, "/usr/bin/bash", steam, steamLaunch, ""},
            {9001, 9000, steamHome + "/ubuntu12_32/steam", steam, steamLaunch, ""},
            {9002, 9001, steamHome + "/ubuntu12_32/reaper", steam, steamLaunch, ""},
            {9003, 9002, steamHome + "/steamapps/common/Game/game.x86_64", steam, steamLaunch, ""},
            // An application with a web view.
            {9500, 700, "/usr/bin/reader", appUnit("app-gnome-org.example.Reader-9500.scope"), {}, ""},
            {9501,
             9500,
             "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess",
             appUnit("app-gnome-org.example.Reader-9500.scope"),
             {},
             ""},
        };
        for (const auto& process : processes)
            test::addFakeProcess(proc, process);
    }

    // The third field is the user option, left unset here and set only in
    // OtherUsersProcessesAreNeverRead.
    LinuxRunningApplicationWorkspace::Options options() const { return {proc, dataDirectories, std::nullopt}; }

    // The hardware layer's process objects for these streams (one per pid; the first stream of a
    // pid describes it, as the backends' process tables do).
    static std::vector<RawCoreAudioProcess> processesOf(const std::vector<Stream>& streams, bool playing) {
        std::vector<RawCoreAudioProcess> raw;
        for (const auto& stream : streams) {
            const auto identity = PipeWireAppIdentity::of(stream.node, stream.client);
            // A later stream whose pid was already seen is dropped; object ids count up from 100
            // in the order streams are kept, so paplay's stream gets 100 and pw-play's 101.
            if (std::any_of(raw.begin(), raw.end(), [&](const auto& p) { return p.pid == identity.pid; })) continue;
            raw.push_back({static_cast<std::uint32_t>(100 + raw.size()), identity.pid, identity.bundleID, playing,
                           identity.name, identity.iconName});
        }
        return raw;
    }

    static std::vector<AudioAppChannel> channelsOf(const LinuxRunningApplicationWorkspace& workspace,
                                                   const std::vector<RawCoreAudioProcess>& raw) {
        // Groups the processes using the workspace's current application list, with its parent
        // lookup deciding which helper pids join an application's channel.
        return AudioProcessEnumerator::groupAudioProcesses(
            raw, workspace.runningApplications(), {}, ownPID,
            [&](std::int32_t pid) { return workspace.applicationParentPID(pid); });
    }

    // "name|icon|pids" of each channel, by channel id.
    static std::map<std::string, std::string> describe(const LinuxRunningApplicationWorkspace& workspace,
                                                       const std::vector<AudioAppChannel>& channels) {
        std::map<std::string, std::string> rows;
        for (const auto& channel : channels) {
            // A dash marks a channel with no icon; otherwise the prefix tells a theme name from a
            // file path.
            std::string icon = "-";
            if (auto found = workspace.iconOfChannel(channel))
                icon = (found->kind == ApplicationIcon::Kind::themeName ? "theme:" : "file:") + found->value;
            std::string pids;
            for (auto pid : channel.pids)
                pids += (pids.empty() ? "" : ",") + std::to_string(pid);
            // Rows are keyed by channel id, so two descriptions compare equal whatever order the
            // channels come back in.
            rows[channel.id] = channel.appName + "|" + icon + "|" + pids;
        }
        return rows;
    }

    test::TempDir dir{"quon-linux-apps"};
    std::filesystem::path proc = dir / "proc";
    std::vector<std::filesystem::path> dataDirectories;

    // What each client puts on its stream (PipeWire 0.3.65; paplay's is a PulseAudio sink input).
    const std::vector<Stream> streams = {
        {{{"application.name", "paplay"}, {"application.process.id", "1001"}, {"application.process.binary", "pacat"}},
         {}},
        {{{"application.name", "pw-play"}, {"node.name", "pw-play"}, {"media.role", "Music"}},
         {{"application.process.id", "1002"}, {"application.process.binary", "pw-cat"}}},
        {{{"application.name", "Chromium"},
          {"application.process.id", "2003"},
          {"application.process.binary", "chromium"},
          {"application.icon_name", "chromium-browser"}},
         {}},
        {{{"application.name", "Chromium"},
          {"application.process.id", "2002"},
          {"application.process.binary", "chromium"}},
         {}},
        {{{"application.name", "mpv"},
          {"application.id", "mpv"},
          {"application.icon_name", "mpv"},
          {"application.process.id", "3000"},
          {"application.process.binary", "mpv"}},
         {}},
        {{{"application.name", "PipeWire ALSA [aplay]"}, {"node.name", "ALSA Playback"}},
         {{"application.process.id", "4000"}, {"application.process.binary", "aplay"}}},
        {{{"media.name", "playbin"}, {"node.name", "gst-launch-1.0"}},
         {{"application.process.id", "5000"}, {"application.process.binary", "gst-launch-1.0"}}},
        {{{"application.name", "radio"}},
         {{"pipewire.access.portal.app_id", "org.example.Radio"},
          {"application.process.id", "6002"},
          {"application.process.binary", "radio"}}},
        {{{"application.name", "python3.11"},
          {"application.process.id", "7000"},
          {"application.process.binary", "python3.11"}},
         {}},
        {{{"application.name", "music-player"},
          {"application.process.id", "8000"},
          {"application.process.binary", "music-player-bin"}},
         {}},
        {{{"application.name", "Steam"}, {"application.process.id", "9001"}, {"application.process.binary", "steam"}},
         {}},
        {{{"application.name", "SDL Application"}, {"media.role", "Game"}},
         {{"application.process.id", "9003"}, {"application.process.binary", "game.x86_64"}}},
        {{{"application.name", "WebKitWebProcess"},
          {"application.process.id", "9501"},
          {"application.process.binary", "WebKitWebProcess"}},
         {}},
    };
};

TEST_F(LinuxRunningApplicationWorkspaceTest, RealClientsAreNamedGroupedAndShownAsTheDesktopKnowsThem) {
    LinuxRunningApplicationWorkspace workspace(options());
    // Turkish is set before grouping, so the Music entry's Name[tr] is the one shown.
    workspace.setInterfaceLanguage(QuonLanguage::tr);
    const auto rows = describe(workspace, channelsOf(workspace, processesOf(streams, true)));
    // channel id → name | icon | pids
    const std::map<std::string, std::string> expected = {
        {"pacat", "paplay|-|1001"},
        {"pw-cat", "pw-play|-|1002"},
        {"chromium", "Chromium|theme:chromium|2003,2002"},
        {"mpv", "mpv Media Player|theme:mpv|3000"},
        {"aplay", "aplay|-|4000"},
        {"gst-launch-1.0", "gst-launch-1.0|-|5000"},
        {"org.example.Radio", "Radio|theme:org.example.Radio|6002"},
        {"python3.11", "python3.11|file:/usr/share/pixmaps/python3.11.xpm|7000"},
        {"org.example.Music", "Müzik Çalar|theme:org.example.Music|8000"},
        {"steam", "Steam|theme:steam|9001"},
        {"game.x86_64", "game.x86_64|-|9003"},
        {"org.example.Reader", "Reader|theme:org.example.Reader|9501"},
    };
    // Programs without an entry take their binary as both id and name, so aplay is named aplay
    // rather than its stream's name. Chromium's two renderer streams share one channel with the
    // entry's icon, not the stream's chromium-browser. Python keeps its own name but takes the
    // entry's file icon. Music is matched through its launch environment although its binary
    // differs. The Steam game stays separate, while the web view joins Reader.
    EXPECT_EQ(rows, expected);

    // In English the entry's own name.
    workspace.setInterfaceLanguage(QuonLanguage::en);
    // The language change takes effect on the next grouping without a new workspace.
    EXPECT_EQ(describe(workspace, channelsOf(workspace, processesOf(streams, true)))["org.example.Music"],
              "Music Player|theme:org.example.Music|8000");
}

TEST_F(LinuxRunningApplicationWorkspaceTest, AnApplicationThatStopsPlayingKeepsItsStripWhileItRuns) {
    LinuxRunningApplicationWorkspace workspace(options());
    // With every stream silent, only the channels of listed applications remain; pacat, pw-cat,
    // aplay, gst-launch, python and the game drop out.
    const auto silent = describe(workspace, channelsOf(workspace, processesOf(streams, false)));
    std::vector<std::string> ids;
    // The map yields its keys sorted, and the expected list follows that order.
    for (const auto& [id, row] : silent)
        ids.push_back(id);
    // What the desktop knows stays; a program of its own shows only while it plays.
    EXPECT_EQ(ids, (std::vector<std::string>{"chromium", "mpv", "org.example.Music", "org.example.Radio",
                                             "org.example.Reader", "steam"}));

    // Once mpv has quit, the desktop no longer lists it.
    std::filesystem::remove_all(proc / "3000");
    // Without its folder, pid 3000 is no longer listed, so its channel goes on the next grouping.
    EXPECT_EQ(describe(workspace, channelsOf(workspace, processesOf(streams, false))).count("mpv"), 0u);
}

TEST_F(LinuxRunningApplicationWorkspaceTest, ListsTheApplicationsAndTheirHelpers) {
    LinuxRunningApplicationWorkspace workspace(options());
    std::vector<std::string> listed;
    // Applications come back in pid order here. Steam's script and client are both listed under
    // its entry; terminal programs other than mpv, the sandboxed processes, the reaper, the game
    // and the web view are not listed.
    for (const auto& app : workspace.runningApplications()) {
        EXPECT_TRUE(app.isRegular);
        listed.push_back(std::to_string(app.pid) + " " + app.bundleID + " " + app.localizedName);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{"800 xterm XTerm", "2000 chromium Chromium", "3000 mpv mpv Media Player",
                                        "6000 org.example.Radio Radio", "8000 org.example.Music Music Player",
                                        "9000 steam Steam", "9001 steam Steam", "9500 org.example.Reader Reader"}));
    // Helpers in an application's unit map to their parent: those running its executable, living
    // beside it, inside its sandbox, or its web view. Programs under a terminal or a launcher, a
    // listed application itself and an unknown pid map to none.
    const std::pair<std::int32_t, std::optional<std::int32_t>> parents[] = {
        {2001, 2000},         {2002, 2001},          {2003, 2000},         {2004, 2000}, // the browser's own
        {6001, 6000},         {6002, 6001},                                              // the sandbox
        {9002, 9001},         {9501, 9500},                                              // a reaper, a web view
        {900, std::nullopt},  {1001, std::nullopt},  {3000, std::nullopt}, // a terminal's programs are their own
        {9001, std::nullopt}, {9003, std::nullopt}, // and so are a launcher's client and its game
        {2000, std::nullopt}, {12345, std::nullopt},
    };
    for (const auto& [pid, parent] : parents)
        EXPECT_EQ(workspace.applicationParentPID(pid), parent) << pid;
    // The crash handler has no entry of its own and takes its application's icon.
    EXPECT_EQ(workspace.iconOfProcess(2004), ApplicationIcon::themeName("chromium"));
    EXPECT_EQ(workspace.iconOfRunningApplication("org.example.Radio"), ApplicationIcon::themeName("org.example.Radio"));
    EXPECT_EQ(workspace.iconOfRunningApplication("org.example.Other"), std::nullopt) << "not running";
    EXPECT_EQ(workspace.iconOfInstalledApplication("org.example.Radio"),
              ApplicationIcon::themeName("org.example.Radio"));
    // aplay belongs to no application, so it has no icon.
    EXPECT_EQ(workspace.iconOfProcess(4000), std::nullopt);
}

TEST_F(LinuxRunningApplicationWorkspaceTest, AProgramAnEntrysShellStartsBelongsToTheEntry) {
    const std::string unit = appUnit("app-gnome-org.example.Wrapped-300.scope");
    // The entry goes into the system folder, which is the last data directory.
    test::writeDesktopEntry(dataDirectories.back(), "org.example.Wrapped",
                            "[Desktop Entry]\nName=Wrapped\nExec=/usr/bin/wrapped %U\n");
    test::addFakeProcess(proc, {300, 700, "/usr/bin/dash", unit, {}, ""});
    test::addFakeProcess(proc, {301, 300, "/opt/wrapped/wrapped-bin", unit, {}, ""});
    test::addFakeProcess(proc, {302, 300, "/usr/bin/mpv", unit, {}, ""}); // an entry of its own
    LinuxRunningApplicationWorkspace workspace(options());
    (void)workspace.runningApplications();
    // The wrapped binary is neither dash nor the Exec path, yet its unit names the entry, so it
    // maps to the shell at 300.
    EXPECT_EQ(workspace.applicationParentPID(301), 300);
    EXPECT_EQ(workspace.applicationParentPID(302), std::nullopt);
}

TEST_F(LinuxRunningApplicationWorkspaceTest, ProcessesAreReadOnceUntilTheirExecutableChanges) {
    LinuxRunningApplicationWorkspace workspace(options());
    // Returns mpv's bundle id, or a dash when pid 3000 is not listed.
    auto mpvListed = [&] {
        for (const auto& app : workspace.runningApplications())
            if (app.pid == 3000) return app.bundleID;
        return std::string("-");
    };
    EXPECT_EQ(mpvListed(), "mpv");
    // What a process's folder holds is kept: a changed environment is not read again…
    std::string environment = "GIO_LAUNCHED_DESKTOP_FILE=/a/steam.desktop";
    // The NUL is appended on its own, since a plain literal would end at it.
    environment += '\0';
    environment += "GIO_LAUNCHED_DESKTOP_FILE_PID=3000";
    test::writeFile(proc / "3000" / "environ", environment);
    EXPECT_EQ(mpvListed(), "mpv");
    // …until the process runs another executable (or the pid is another process's).
    test::addFakeProcess(proc, {3000,
                                900,
                                "/usr/bin/steam-runtime",
                                appUnit("app-gnome-xterm-800.scope"),
                                {"GIO_LAUNCHED_DESKTOP_FILE=/a/steam.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=3000"},
                                ""});
    // The new executable makes the workspace read the folder again, and the environment written
    // with it now names steam.desktop.
    EXPECT_EQ(mpvListed(), "steam");
}

TEST_F(LinuxRunningApplicationWorkspaceTest, OtherUsersProcessesAreNeverRead) {
    LinuxRunningApplicationWorkspace::Options other = options();
    // Any uid other than this test's; every fake folder was created by the current user, so no
    // process qualifies.
    other.user = ::getuid() + 1;
    LinuxRunningApplicationWorkspace workspace(other);
    EXPECT_TRUE(workspace.runningApplications().empty());
    EXPECT_EQ(workspace.iconOfProcess(3000), std::nullopt);
}

TEST(LinuxRunningApplicationWorkspaceUnitTest, CgroupUnitsThatNameAnApplication) {
    using App = LinuxRunningApplicationWorkspace::CgroupApplication;
    // Flatpak units fill the first field, snap units the second and third, and other app- units
    // the fourth; a path with no such unit leaves all four empty.
    const std::pair<const char*, App> cases[] = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox\\x2desr-4242.scope",
         {"", "", "", "firefox-esr"}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal@1a2b.service",
         {"", "", "", "org.gnome.Terminal"}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-kde-org.kde.konsole-77.scope/tab-3",
         {"", "", "", "org.kde.konsole"}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.mozilla.firefox-3141.scope",
         {"org.mozilla.firefox", "", "", ""}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "snap.firefox.firefox-9f8e2a6b-3d1c-4e6f-a1b2-c3d4e5f6a7b8.scope",
         {"", "firefox", "firefox_firefox", ""}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/snap.spotify.spotify.service",
         {"", "spotify", "spotify_spotify", ""}},
        {"/user.slice/user-1000.slice/session-2.scope", {}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service", {}},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome\\x2dsession.slice/x.service", {}},
        {"", {}},
    };
    // Instance suffixes after @, trailing pids and snap ids are dropped, paths below the unit are
    // ignored and escapes are decoded, while a slice such as app-gnome-session.slice names
    // nothing.
    for (const auto& [path, app] : cases)
        EXPECT_EQ(LinuxRunningApplicationWorkspace::applicationOfCgroup(path), app) << path;
}

// A real program started the way a desktop starts one: a shell of its entry (GIO_LAUNCHED_DESKTOP_FILE
// and its pid in the environment) with a program of its own below it.
TEST(LinuxRunningApplicationWorkspaceRealProcessTest, AProcessThisTestStartsIsListedWithItsEntry) {
    test::TempDir data("quon-linux-apps-real");
    test::writeDesktopEntry(data.path(), "org.example.Sleeper",
                            "[Desktop Entry]\nName=Sleeper\nName[tr]=Uykucu\nIcon=sleeper\nExec=sleeper\n");
    const std::string entry = (data.path() / "applications" / "org.example.Sleeper.desktop").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes its own process group, so the kill below reaches both the shell and sleep;
    // it then sets the launch variables to its own pid before running the shell.
    if (child == 0) {
        ::setpgid(0, 0);
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE", entry.c_str(), 1);
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The shell's own child, once it has started it.
    std::int32_t sleeper = 0;
    // Polls up to 200 times at 10 ms intervals for a process whose parent is the shell and whose
    // executable is sleep.
    for (int attempt = 0; attempt < 200 && sleeper == 0; ++attempt) {
        for (const auto& item : std::filesystem::directory_iterator("/proc")) {
            const auto name = item.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto pid = std::stoi(name);
            if (linuxParentPID(pid) == child &&
                std::filesystem::read_symlink(item.path() / "exe").filename() == "sleep")
                sleeper = pid;
        }
        if (sleeper == 0) ::usleep(10000);
    }

    // Reads the real /proc, with only this test's folder searched for entries.
    LinuxRunningApplicationWorkspace workspace({"/proc", {data.path()}, std::nullopt});
    workspace.setInterfaceLanguage(QuonLanguage::tr);
    const auto apps = workspace.runningApplications();
    // The listing is captured first; the group is then killed and reaped ahead of every assertion,
    // so a failing ASSERT does not return with the shell and sleep still running.
    const auto listed = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == child; });
    ::kill(-child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_NE(sleeper, 0) << "the shell never started its program";
    ASSERT_NE(listed, apps.end());
    // The shell is listed under the entry its environment names, with the Turkish name, and
    // counted as regular.
    EXPECT_EQ(*listed, (RunningAppSnapshot{child, "Uykucu", "org.example.Sleeper", true}));
    // sleep appears in no entry, yet it maps to the shell that was launched with that entry.
    EXPECT_EQ(workspace.applicationParentPID(sleeper), child);
    EXPECT_EQ(workspace.iconOfProcess(sleeper), ApplicationIcon::themeName("sleeper"));
    // The test process itself belongs to no application.
    EXPECT_EQ(workspace.applicationParentPID(static_cast<std::int32_t>(::getpid())), std::nullopt);
}

// A shell that later runs another program in its place (exec) is looked at again.
TEST(LinuxRunningApplicationWorkspaceRealProcessTest, AShellThatExecsAnApplicationBecomesIt) {
    test::TempDir data("quon-linux-apps-exec");
    test::writeDesktopEntry(data.path(), "org.example.Follower", "[Desktop Entry]\nName=Follower\nExec=tail -f %F\n");
    // The shell blocks on read until the parent writes to this pipe, so it can be scanned before
    // it execs tail; the child closes the write end, leaving the parent as its only holder.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[1]);
        ::execl("/bin/sh", "sh", "-c", "read line; exec tail -f /dev/null", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // The error_code overload yields an empty path instead of throwing if the process's exe link
    // cannot be read.
    const auto runs = [&](const char* program) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error).filename() == program;
    };
    // Waits until the child runs the shell rather than the forked test binary.
    for (int attempt = 0; attempt < 200 && !runs("dash") && !runs("bash"); ++attempt)
        ::usleep(10000);
    LinuxRunningApplicationWorkspace workspace({"/proc", {data.path()}, std::nullopt});
    auto listed = [&] {
        for (const auto& app : workspace.runningApplications())
            if (app.pid == child) return app.bundleID;
        return std::string("-");
    };
    std::vector<std::string> seen;
    // Repeated scans of the shell, which is not listed, come before the exec.
    for (int scan = 0; scan < 4; ++scan)
        seen.push_back(listed());
    EXPECT_EQ(::write(input[1], "go\n", 3), 3);
    for (int attempt = 0; attempt < 200 && !runs("tail"); ++attempt)
        ::usleep(10000);
    seen.push_back(listed());
    ::kill(child, SIGKILL);
    ::close(input[1]);
    ::waitpid(child, nullptr, 0);
    // Only the scan after the exec lists the pid, now under the entry whose Exec names tail.
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "-", "-", "org.example.Follower"}));
}

} // namespace
} // namespace quon
