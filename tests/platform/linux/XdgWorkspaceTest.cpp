/*
 * Tests how targets reach an external opener and how the Linux permission backend answers.
 * XdgWorkspace takes the opener's name and, optionally, a Launcher that receives the full argv.
 * RecordingLauncher stands in for it, recording each argv and returning a chosen result. The spawn
 * test uses a real shell script that prints each argument on its own line, which shows that shell
 * syntax in a path is passed on literally. LinuxPermissionBackend takes an environment lookup and
 * a launcher, so the tests control both.
 */
#include "platform/linux/XdgWorkspace.h"
#include "platform/linux/LinuxPermissionBackend.h"

#include "support/RecordingWorkspace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace quon {
namespace {

using Argv = std::vector<std::string>;

// The returned lambda captures this, so the recorder must outlive any workspace that holds its
// launcher.
struct RecordingLauncher {
    std::vector<Argv> calls;
    bool result = true;
    XdgWorkspace::Launcher launcher() {
        return [this](const Argv& argv) {
            calls.push_back(argv);
            return result;
        };
    }
};

TEST(XdgWorkspaceTest, HandsSafeTargetsToTheOpenerAsOneArgument) {
    RecordingLauncher recorder;
    XdgWorkspace workspace("xdg-open", recorder.launcher());
    EXPECT_TRUE(workspace.openURL("https://example.org/?q=a;b&c"));
    EXPECT_TRUE(workspace.openDirectory("/srv/music"));
    EXPECT_TRUE(workspace.revealFile("/srv/music/song.flac"));
    // A trailing slash marks a folder, so its parent, /srv, is opened.
    EXPECT_TRUE(workspace.revealFile("/srv/music/")); // a folder: shown in the folder that holds it
    // The relative path is joined to the current directory. The opener therefore gets an absolute
    // path and never sees a leading dash.
    EXPECT_TRUE(workspace.openDirectory("-rf"));      // relative: made absolute, never an option
    const auto cwd = std::filesystem::current_path();
    EXPECT_EQ(recorder.calls, (std::vector<Argv>{{"xdg-open", "https://example.org/?q=a;b&c"},
                                                 {"xdg-open", "/srv/music"},
                                                 {"xdg-open", "/srv/music"},
                                                 {"xdg-open", "/srv"},
                                                 {"xdg-open", (cwd / "-rf").string()}}));

    recorder.calls.clear();
    // Option-like, malformed and empty targets are rejected before the launcher runs.
    EXPECT_FALSE(workspace.openURL("--help"));
    EXPECT_FALSE(workspace.openURL("not a url"));
    EXPECT_FALSE(workspace.openURL(""));
    EXPECT_FALSE(workspace.openDirectory(""));
    EXPECT_TRUE(recorder.calls.empty());

    // A failing launcher makes the call report false.
    recorder.result = false;
    EXPECT_FALSE(workspace.openURL("https://example.org"));
}

TEST(XdgWorkspaceTest, SpawnsTheOpenerWithoutAShell) {
    test::TempDir dir;
    const auto record = dir / "args.txt";
    const auto opener = dir / "fake-opener";
    // The script writes to a .tmp file and then renames it, so the record appears complete. The
    // loop below waits up to 1000 × 10 ms = 10 s for it.
    test::writeFile(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() +
                                ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
    ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);

    // The semicolon and $( ) would run touch if a shell parsed the path. The three exists checks
    // below confirm that no such file was created.
    const auto tricky = dir / "a folder; touch pwned $(touch pwned2)";
    XdgWorkspace workspace(opener.string());
    ASSERT_TRUE(workspace.openDirectory(tricky));
    for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::readFile(record), tricky.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));

    // A missing opener program is reported as failure by the call itself.
    XdgWorkspace missing((dir / "no-such-opener").string());
    EXPECT_FALSE(missing.openURL("https://example.org"));
}

TEST(LinuxPermissionBackendTest, AnswersFromTheSessionAndOpensSoundSettings) {
    using Env = std::map<std::string, std::string>;
    // By these cases, screen recording is granted only when DISPLAY is set and neither
    // XDG_SESSION_TYPE=wayland nor WAYLAND_DISPLAY is present. A tty session with DISPLAY still
    // counts as granted.
    const std::pair<Env, bool> screenCases[] = {
        {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, true},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"DISPLAY", ":99"}}, true},
        {{{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":99"}}, true},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"XDG_SESSION_TYPE", "tty"}}, false},
        {{}, false},
    };
    for (const auto& [env, granted] : screenCases) {
        const Env& variables = env; // clang 14 cannot capture a structured binding
        LinuxPermissionBackend backend([&variables](const char* name) -> std::optional<std::string> {
            if (auto it = variables.find(name); it != variables.end()) return it->second;
            return std::nullopt;
        });
        // The environment's size tells which case failed.
        EXPECT_EQ(backend.isScreenRecordingGranted(), granted) << env.size();
        EXPECT_TRUE(backend.isAccessibilityGranted(true));
    }

    std::vector<Argv> tried;
    // Only the systemsettings command succeeds. The expected list shows gnome-control-center tried
    // first and the search stopping at the first success.
    LinuxPermissionBackend backend({}, [&](const Argv& argv) {
        tried.push_back(argv);
        return argv.front() == "systemsettings";
    });
    test::RecordingWorkspace workspace;
    EXPECT_TRUE(backend.openSystemSettings(QuonSystemPermissionKind::systemAudio, workspace));
    EXPECT_EQ(tried, (std::vector<Argv>{{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}}));
    tried.clear();
    // Neither kind has a settings command here: nothing is launched and the workspace gets no
    // request.
    EXPECT_FALSE(backend.openSystemSettings(QuonSystemPermissionKind::accessibility, workspace));
    EXPECT_FALSE(backend.openSystemSettings(QuonSystemPermissionKind::screenRecording, workspace));
    EXPECT_TRUE(tried.empty());
    EXPECT_TRUE(workspace.requests().empty());
}

} // namespace
} // namespace quon
