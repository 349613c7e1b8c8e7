#include "QtDesktopWorkspace.h"

#include <QDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

namespace quon {
namespace {

// What reaches the desktop, for each way of asking: local places only, always absolute.
TEST(QtDesktopWorkspaceTest, OpensLocalPlacesOnlyAndAlwaysAbsolute) {
    const std::filesystem::path cwd = QDir::currentPath().toStdString();
    struct Case {
        const char* what;
        std::function<bool(QuonWorkspace&)> ask;
        std::optional<std::filesystem::path> opened; // none: nothing may be opened
    };
    const std::vector<Case> cases = {
        {"file URL", [](QuonWorkspace& w) { return w.openURL("file:///usr/share/quonmixer"); }, "/usr/share/quonmixer"},
        {"web address", [](QuonWorkspace& w) { return w.openURL("https://example.com/"); }, std::nullopt},
        {"custom scheme", [](QuonWorkspace& w) { return w.openURL("x-handler:run?cmd=1"); }, std::nullopt},
        {"not a URL", [](QuonWorkspace& w) { return w.openURL("::::"); }, std::nullopt},
        {"folder", [](QuonWorkspace& w) { return w.openDirectory("/opt/ext/../quon"); }, "/opt/quon"},
        {"relative folder", [](QuonWorkspace& w) { return w.openDirectory("chrome-extension"); },
         cwd / "chrome-extension"},
        {"empty folder", [](QuonWorkspace& w) { return w.openDirectory(""); }, std::nullopt},
        {"reveal a file", [](QuonWorkspace& w) { return w.revealFile("/opt/quon/firefox-extension/manifest.json"); },
         "/opt/quon/firefox-extension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QUrl> opened;
        QtDesktopWorkspace workspace([&](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        EXPECT_EQ(c.ask(workspace), c.opened.has_value());
        if (!c.opened) {
            EXPECT_TRUE(opened.empty());
            continue;
        }
        ASSERT_EQ(opened.size(), 1U);
        EXPECT_TRUE(opened[0].isLocalFile());
        EXPECT_EQ(opened[0].toLocalFile().toStdString(), c.opened->string());
    }
}

// A folder is opened by the desktop's opener program, and its exit status says whether that
// worked: an opener that finds no application for folders fails, as does one that cannot start.
TEST(QtDesktopWorkspaceTest, TheFolderOpenersExitStatusIsTheOutcome) {
    const struct {
        const char* opener;
        bool opened;
    } cases[] = {{"true", true}, {"false", false}, {"/nonexistent/quon-opener", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opener);
        QtDesktopWorkspace workspace({}, c.opener);
        std::promise<bool> outcome;
        auto answered = outcome.get_future();
        workspace.openDirectoryReporting("/tmp", [&outcome](bool opened) { outcome.set_value(opened); });
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answered.get(), c.opened);
    }
}

} // namespace
} // namespace quon
