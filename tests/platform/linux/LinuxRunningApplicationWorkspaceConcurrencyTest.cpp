/*
 * Runs scans on the test thread while a second thread keeps asking for a parent and icons and
 * switching the language, and a third thread adds desktop entries. Each scan must still list
 * exactly the one player application, and the helper's parent must end up as 100.
 */
#include "platform/linux/FakeProcTree.h"
#include "platform/linux/LinuxRunningApplicationWorkspace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quon {
namespace {

// The view model scans on the main thread while its refresh task asks for parents and icons, and
// the user may change the language at any time; the desktop's entries change underneath.
TEST(LinuxRunningApplicationWorkspaceConcurrencyTest, ScansLookupsAndLanguageChangesMayOverlap) {
    test::TempDir dir("quon-linux-apps-threads");
    const auto data = dir / "share";
    test::writeDesktopEntry(data, "org.example.Player",
                            "[Desktop Entry]\nName=Player\nName[tr]=Oynatıcı\nIcon=player\nExec=player\n");
    const std::string unit = "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x-100.scope";
    test::addFakeProcess(dir / "proc", {100, 1, "/usr/bin/player", unit, {}, ""});
    test::addFakeProcess(dir / "proc", {101, 100, "/usr/bin/player", unit, {}, ""});
    LinuxRunningApplicationWorkspace workspace({dir / "proc", {data}, std::nullopt});

    std::atomic<bool> done{false};
    std::thread lookups([&] {
        while (!done) {
            const auto parent = workspace.applicationParentPID(101);
            // The lookup may give no parent while the scans run; only a parent other than 100
            // fails.
            EXPECT_TRUE(!parent || *parent == 100);
            (void)workspace.iconOfProcess(101);
            (void)workspace.iconOfInstalledApplication("org.example.Player");
            workspace.setInterfaceLanguage(QuonLanguage::tr);
        }
    });
    std::thread entries([&] {
        // The done check stops writing entries once the scans finish, so the join below does not
        // wait for all fifty.
        for (int i = 0; i < 50 && !done; ++i)
            test::writeDesktopEntry(data, "org.example.Other" + std::to_string(i), "[Desktop Entry]\nName=Other\n");
    });
    for (int scan = 0; scan < 200; ++scan) {
        const auto apps = workspace.runningApplications();
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].bundleID, "org.example.Player");
    }
    done = true;
    lookups.join();
    entries.join();
    // Once every thread has joined, the helper resolves to its application.
    EXPECT_EQ(workspace.applicationParentPID(101), 100);
}

} // namespace
} // namespace quon
