// ctest-label: concurrency
// The view model against the real tab bridge on a free loopback port: extensions are played by
// HTTP requests, time by the view model's manual main loop.
#include "ViewModelTestSupport.h"

#include "core/bridge/BrowserTabBridgeServer.h"
#include "support/BridgeTestClient.h"
#include "support/RecordingWorkspace.h"
#include "support/TestLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <set>

namespace quon::test {
namespace {

using nlohmann::json;
using quon::testing::getRequest;
using quon::testing::httpExchange;
using quon::testing::postRequest;

// The fixture adds a player process with pid 300 under chromeID and launches it in the workspace,
// so the view model has a channel with that id for the matching family's tabs to attach to.
class BrowserTabsTest : public MixerViewModelFixture {
protected:
    static constexpr std::int32_t pidChrome = 300;
    static constexpr const char* chromeID = "google-chrome";

    void SetUp() override {
        MixerViewModelFixture::SetUp();
        auto spec = player(pidChrome, 700.0, kMinus6dBFSPeak);
        spec.bundleID = chromeID;
        hw.addProcess(spec);
        workspace->launch({pidChrome, "Google Chrome", chromeID, true});
    }

    // Builds the view model directly, with the bridge on the given port; port 0 lets the system
    // pick a free one, read back through tabBridgePort(). The change hook records every published
    // property.
    MixerViewModel& start(std::uint16_t port = 0) {
        viewModel = MixerViewModel::create(MixerViewModelCollaborators{
            devices, enumerator, engine, store, workspace, loop, background, nullptr, QuonLanguage::en, false});
        viewModel->setBrowserTabIntegrationOptions({.bridgePort = port,
                                                    .logger = log.get(),
                                                    .workspace = files,
                                                    .openFolderReporting = {},
                                                    .extensionSearchRoots = {}});
        viewModel->setChangeHook([this](MixerProperty p) { changes.push_back(p); });
        settle();
        return *viewModel;
    }
    MixerViewModel& vm() { return *viewModel; }

    // Every tab is reported as audible, and its url is made from its title.
    static json tab(std::int64_t id, const std::string& title, bool muted = false, double volume = 1.0,
                    std::int64_t window = 1) {
        return {{"tabId", id},     {"windowId", window}, {"title", title},  {"url", "https://" + title + ".example/"},
                {"audible", true}, {"muted", muted},     {"volume", volume}};
    }
    // One extension report; the view model has taken it in when this returns.
    void report(const std::string& client, const std::string& family, const std::string& name, json tabs) {
        // The report is posted to the bridge's sync endpoint; settle() then lets the view model
        // take it in.
        const json body{{"clientId", client},
                        {"browserFamily", family},
                        {"browserName", name},
                        {"extensionVersion", "1.0"},
                        {"tabs", std::move(tabs)}};
        const auto r = httpExchange(vm().tabBridgePort(), postRequest("/api/v1/tabs/sync", body.dump()));
        ASSERT_EQ(r.status, 200) << r.raw;
        settle();
    }
    // What the extension collects with its next poll.
    json commands(const std::string& client) {
        // waitMs=0 makes the poll return at once with whatever commands are queued for that
        // client.
        const auto r =
            httpExchange(vm().tabBridgePort(), getRequest("/api/v1/commands?clientId=" + client + "&waitMs=0"));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.json.value("commands", json::array());
    }
    // On a miss the failure is recorded and a static empty tab is returned, so callers still get a
    // valid reference.
    const BrowserAudioTab& listed(const std::string& id) {
        for (const auto& t : vm().browserTabs())
            if (t.id == id) return t;
        ADD_FAILURE() << "no tab " << id;
        static const BrowserAudioTab none("", BrowserFamily::other, "", 0, 0, "", "", "", {}, false, false, 1, {},
                                          false, 0);
        return none;
    }
    static std::vector<std::string> ids(const std::vector<BrowserAudioTab>& tabs) {
        std::vector<std::string> out;
        for (const auto& t : tabs)
            out.push_back(t.id);
        return out;
    }

    TestLogger log;
    std::shared_ptr<RecordingWorkspace> files = std::make_shared<RecordingWorkspace>();
};

TEST_F(BrowserTabsTest, LaunchStartsTheBridgeAndLogsWhereItListens) {
    start();
    ASSERT_TRUE(vm().isTabBridgeRunning());
    ASSERT_NE(vm().tabBridgeServer(), nullptr);
    EXPECT_EQ(vm().tabBridgePort(), vm().tabBridgeServer()->activePort());
    EXPECT_FALSE(vm().tabBridgeStartError());
    // Starting the bridge writes exactly one entry: an info line in the tab-bridge category naming
    // the address it listens on.
    const auto entries = log.logger().recentEntries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, QuonLogLevel::info);
    EXPECT_EQ(entries[0].category, "tab-bridge");
    EXPECT_EQ(entries[0].message,
              "Browser tab audio bridge listening on 127.0.0.1:" + std::to_string(vm().tabBridgePort()));

    // The extensions learn the popover's state from the bridge.
    vm().setMenuBarPopoverVisible(true);
    EXPECT_TRUE(vm().tabBridgeServer()->isPopoverOpen());
}

TEST_F(BrowserTabsTest, ATakenPortLeavesTheBridgeOffWithoutHarm) {
    // Another server already holds the port, so the view model's bridge cannot bind it.
    BrowserTabBridgeServer other;
    auto taken = other.start(0);
    ASSERT_TRUE(taken.ok());
    start(taken.value());

    EXPECT_FALSE(vm().isTabBridgeRunning());
    ASSERT_TRUE(vm().tabBridgeStartError());
    EXPECT_NE(vm().tabBridgeStartError()->find("127.0.0.1:" + std::to_string(taken.value())), std::string::npos);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"Could not start browser tab bridge on port " + std::to_string(taken.value()) +
                                       ": " + *vm().tabBridgeStartError()});
    // The mixer goes on: tab edits, the pruning refresh timer and a second start attempt are harmless.
    const BrowserAudioTab ghost("c1", BrowserFamily::chrome, "Chrome", 5, 1, "t", "", "", {}, true, false, 1, {}, false,
                                0);
    // A tab that was never reported can still be edited without effect, and neither a second start
    // nor five seconds of timers adds a warning.
    vm().setBrowserTabVolume(ghost, 0.5);
    vm().toggleBrowserTabMute(ghost);
    vm().startBrowserTabBridge();
    advance(5.0);
    EXPECT_FALSE(vm().isTabBridgeRunning());
    EXPECT_EQ(log.warnings().size(), 1U) << "not retried";
    EXPECT_TRUE(other.isRunning());
}

TEST_F(BrowserTabsTest, TabsOfEveryClientOfAFamilyShowUnderItsChannel) {
    start();
    // Tab ids are clientId:tabId, so tab 1 from two profiles stays distinct; a different window id
    // does not change the id. Each client counts as one connected browser.
    report("profile-1", "chrome", "Google Chrome", json::array({tab(1, "alpha"), tab(2, "beta", false, 1.0, 2)}));
    report("profile-2", "chrome", "Google Chrome", json::array({tab(1, "gamma")}));
    report("fx", "firefox", "Firefox", json::array({tab(9, "delta")}));

    ASSERT_EQ(vm().connectedBrowsers().size(), 3U);
    const auto& chrome = channel(chromeID);
    // Only the chrome reports attach to this channel; the other family's tabs and idA get none.
    EXPECT_EQ(ids(vm().browserTabs(chrome)), (std::vector<std::string>{"profile-1:1", "profile-1:2", "profile-2:1"}));
    EXPECT_TRUE(vm().browserTabs(channel(idA)).empty());

    // Folding is per channel and starts unfolded.
    EXPECT_TRUE(vm().isBrowserTabsExpanded(chrome.id));
    vm().toggleBrowserTabsExpanded(chrome.id);
    EXPECT_FALSE(vm().isBrowserTabsExpanded(chrome.id));
    EXPECT_TRUE(vm().isBrowserTabsExpanded(idA));
    vm().toggleBrowserTabsExpanded(chrome.id);
    EXPECT_TRUE(vm().collapsedBrowserChannelIDs().empty());
}

TEST_F(BrowserTabsTest, TabsWithoutAChannelAreGroupedByBrowserNameInNameOrder) {
    // Tabs without a channel form one group per family and browser name; the group id is
    // browser-group-<family>-<name>.
    start();
    report("fx-1", "firefox", "Firefox", json::array({tab(1, "a")}));
    report("brave", "brave", "Brave", json::array({tab(3, "c")}));
    report("fx-2", "firefox", "Firefox", json::array({tab(2, "b")}));
    // Plain string order: lower case sorts after every capital.
    report("arc", "arc", "arc", json::array({tab(4, "d")}));
    report("chrome", "chrome", "Google Chrome", json::array({tab(5, "e")})); // has its channel

    // Plain byte order puts "Brave" < "Firefox" < "arc", and the two Firefox clients share one
    // group holding both their tabs in client order.
    const auto groups = vm().unmatchedBrowserTabGroups();
    const struct {
        std::string id, name;
        BrowserFamily family;
        std::vector<std::string> tabs;
    } expected[] = {
        {"browser-group-brave-Brave", "Brave", BrowserFamily::brave, {"brave:3"}},
        {"browser-group-firefox-Firefox", "Firefox", BrowserFamily::firefox, {"fx-1:1", "fx-2:2"}},
        {"browser-group-arc-arc", "arc", BrowserFamily::arc, {"arc:4"}},
    };
    ASSERT_EQ(groups.size(), std::size(expected));
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].id, expected[i].id);
        EXPECT_EQ(groups[i].browserName, expected[i].name);
        EXPECT_EQ(groups[i].family, expected[i].family);
        EXPECT_EQ(ids(groups[i].tabs), expected[i].tabs) << expected[i].id;
    }
}

TEST_F(BrowserTabsTest, ALocalEditWinsOverReportsForThreeQuartersOfASecond) {
    start();
    const struct {
        const char* what;
        double reportAfter;
        bool editKept;
    } cases[] = {{"mute, report 0.3 s later", 0.3, true},
                 {"mute, report 0.74 s later", 0.74, true},
                 {"mute, report 0.75 s later", 0.75, false},
                 {"mute, report 1 s later", 1.0, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string client = "edit-" + std::to_string(n++);
        // Each case uses its own client so an earlier case's edits cannot affect it.
        report(client, "chrome", "Google Chrome", json::array({tab(1, "song", false, 0.8)}));
        // From unmuted at 0.8: the mute toggle mutes, setting 0.3 unmutes (a non-zero volume
        // clears mute, as the command steps below show), and the second toggle mutes again, ending
        // muted at 0.3.
        vm().toggleBrowserTabMute(listed(client + ":1"));
        vm().setBrowserTabVolume(listed(client + ":1"), 0.3);
        vm().toggleBrowserTabMute(listed(client + ":1"));
        ASSERT_TRUE(listed(client + ":1").isMuted);
        advance(c.reportAfter);
        // The extension's report still carries the state from before the edits.
        report(client, "chrome", "Google Chrome", json::array({tab(1, "song", false, 0.8)}));
        const auto& t = listed(client + ":1");
        // A report sent less than 0.75 s after the edits is ignored for that tab; from 0.75 s on,
        // the report's unmuted 0.8 replaces the edit.
        EXPECT_EQ(t.isMuted, c.editKept) << c.what;
        EXPECT_DOUBLE_EQ(t.volume, c.editKept ? 0.3 : 0.8) << c.what;
    }
}

TEST_F(BrowserTabsTest, ClientsThatStopReportingAreDropped) {
    start();
    report("alive", "chrome", "Google Chrome", json::array({tab(1, "a")}));
    report("gone", "chrome", "Google Chrome", json::array({tab(1, "b")}));
    // Clients report at 0 s; after 30 s only alive reports again.
    advance(30);
    report("alive", "chrome", "Google Chrome", json::array({tab(1, "a")}));
    ASSERT_EQ(vm().connectedBrowsers().size(), 2U);
    // No report arrives any more: the refresh timer's prune alone updates the lists.
    advance(18);
    ASSERT_EQ(vm().connectedBrowsers().size(), 1U);
    EXPECT_EQ(vm().connectedBrowsers()[0].id, "alive");
    EXPECT_EQ(ids(vm().browserTabs()), std::vector<std::string>{"alive:1"});
}

TEST_F(BrowserTabsTest, EditsReachTheExtensionAsCommandsWithFreshIDs) {
    start();
    report("c1", "chrome", "Google Chrome", json::array({tab(4, "song", false, 1.0, 77)}));
    // Each command id must be UUID-shaped and must not have been used before.
    const std::regex uuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    std::set<std::string> seen;
    // Each operation, then what the extension receives and what the list shows.
    const struct {
        const char* what;
        std::function<void(MixerViewModel&, const BrowserAudioTab&)> operation;
        json command; // without its id
        bool listedMuted;
        double listedVolume;
        std::optional<std::string> notice;
    } steps[] = {
        {"volume to zero",
         [](auto& m, const auto& t) { m.setBrowserTabVolume(t, 0.0); },
         {{"kind", "setVolume"}, {"tabId", 4}, {"windowId", 77}, {"volume", 0.0}},
         true,
         0.0,
         std::nullopt},
        {"unmute",
         [](auto& m, const auto& t) { m.toggleBrowserTabMute(t); },
         {{"kind", "setMute"}, {"tabId", 4}, {"windowId", 77}, {"muted", false}},
         false,
         0.0,
         "Unmuted tab: song"},
        {"volume up",
         [](auto& m, const auto& t) { m.setBrowserTabVolume(t, 0.5); },
         {{"kind", "setVolume"}, {"tabId", 4}, {"windowId", 77}, {"volume", 0.5}},
         false,
         0.5,
         std::nullopt},
        {"mute",
         [](auto& m, const auto& t) { m.toggleBrowserTabMute(t); },
         {{"kind", "setMute"}, {"tabId", 4}, {"windowId", 77}, {"muted", true}},
         true,
         0.5,
         "Muted tab: song"},
        {"reset",
         [](auto& m, const auto& t) { m.resetBrowserTab(t); },
         {{"kind", "resetTab"}, {"tabId", 4}, {"windowId", 77}, {"volume", 1.0}, {"muted", false}},
         false,
         1.0,
         std::nullopt},
        {"volume above the tab's maximum",
         [](auto& m, const auto& t) { m.setBrowserTabVolume(t, 1.7); },
         {{"kind", "setVolume"}, {"tabId", 4}, {"windowId", 77}, {"volume", 1.0}},
         false,
         1.0,
         std::nullopt},
        {"focus",
         [](auto& m, const auto& t) { m.focusBrowserTab(t); },
         {{"kind", "focusTab"}, {"tabId", 4}, {"windowId", 77}},
         false,
         1.0,
         std::nullopt},
    };
    // The operation acts on the tab as listed, then the extension must receive exactly one
    // command. The listing and notice must follow as well: a volume of 0 lists the tab as muted, a
    // later non-zero volume unmutes it, 1.7 is clamped to 1.0, reset sends 1.0 unmuted, and only
    // the mute toggles raise a notice.
    for (const auto& s : steps) {
        // The "-" notice is a marker, so a step that raises no notice still reads "-" afterwards.
        vm().showToast("-", false);
        const BrowserAudioTab before = listed("c1:4");
        s.operation(vm(), before);
        auto received = commands("c1");
        ASSERT_EQ(received.size(), 1U) << s.what << ": " << received.dump();
        auto command = received[0];
        const std::string id = command.value("id", "");
        EXPECT_TRUE(std::regex_match(id, uuid)) << s.what << ": " << id;
        EXPECT_TRUE(seen.insert(id).second) << s.what << ": id reused";
        command.erase("id");
        EXPECT_EQ(command, s.command) << s.what;
        EXPECT_EQ(listed("c1:4").isMuted, s.listedMuted) << s.what;
        EXPECT_DOUBLE_EQ(listed("c1:4").volume, s.listedVolume) << s.what;
        EXPECT_EQ(vm().toastMessage(), s.notice.value_or("-")) << s.what;
    }

    // A volume that is no number changes nothing and sends nothing.
    vm().setBrowserTabVolume(listed("c1:4"), std::nan(""));
    EXPECT_TRUE(commands("c1").empty());
    EXPECT_DOUBLE_EQ(listed("c1:4").volume, 1.0);
}

TEST_F(BrowserTabsTest, RevealFindsTheFirstFolderWithAManifest) {
    TempDir roots("quon-extension-roots");
    const auto installed = roots / "installed", current = roots / "current", checkout = roots / "checkout";
    for (const auto& root : {installed, current, checkout})
        std::filesystem::create_directories(root);
    // The installed folder lacks its manifest (a broken install): the next candidate wins.
    std::filesystem::create_directories(installed / "chrome-extension");
    // Both extension folders with manifests exist under current and again under checkout; the
    // search stops at the first root that qualifies.
    for (const auto* folder : {"chrome-extension", "firefox-extension"}) {
        std::filesystem::create_directories(current / folder);
        writeFile(current / folder / "manifest.json", "{}");
        std::filesystem::create_directories(checkout / folder);
        writeFile(checkout / folder / "manifest.json", "{}");
    }
    start();
    // The options are set again after start so that these search roots apply to the reveals below.
    viewModel->setBrowserTabIntegrationOptions({.bridgePort = 0,
                                                .logger = log.get(),
                                                .workspace = files,
                                                .openFolderReporting = {},
                                                .extensionSearchRoots = {installed, current, checkout}});

    vm().revealBrowserExtensionInFinder(false);
    settle();
    // Each browser gets its own instructions, and neither is an error.
    EXPECT_EQ(vm().toastMessage(), "Load this folder in chrome://extensions or opera://extensions");
    EXPECT_FALSE(vm().toastIsError());
    vm().revealBrowserExtensionInFinder(true);
    settle();
    EXPECT_EQ(vm().toastMessage(), "Open about:debugging → Load Temporary Add-on → select manifest.json");
    // The folders themselves, not the folder that holds them.
    EXPECT_EQ(files->requests(), (std::vector<std::string>{
                                     "directory:" + (current / "chrome-extension").string(),
                                     "directory:" + (current / "firefox-extension").string(),
                                 }));
}

// The notice follows what the desktop's opener did: instructions once it opened the folder or is
// still running after the grace period, an error with the folder's path (kept for copying) when it
// failed; only its first answer counts.
TEST_F(BrowserTabsTest, TheOpenersAnswerDecidesTheNotice) {
    TempDir root("quon-extension-opener");
    std::filesystem::create_directories(root / "chrome-extension");
    writeFile(root / "chrome-extension" / "manifest.json", "{}");
    const std::string folder = (root / "chrome-extension").string();
    const std::string instructions = "Load this folder in chrome://extensions or opera://extensions";
    const std::string failure = "Could not open the folder. Copy its path: " + folder;
    struct Case {
        const char* what;
        std::vector<bool> answers; // in order; none: the opener is still running
        std::string notice;
        bool isError;
    };
    // The cases: an immediate success; a failure; no answer, which gives the instructions once the
    // grace period passes; and a failure followed by a late success, where only the first answer
    // counts.
    const std::vector<Case> cases = {
        {"opened", {true}, instructions, false},
        {"no method available", {false}, failure, true},
        {"still running", {}, instructions, false},
        {"failed, then a late success", {false, true}, failure, true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The desktop's opener answers only when the test says so.
        std::vector<std::function<void(bool)>> pending;
        // The opener only records its callback, so the test decides when, and with what, it
        // answers.
        viewModel->setBrowserTabIntegrationOptions(
            {.bridgePort = 0,
             .logger = log.get(),
             .workspace = files,
             .openFolderReporting = [&](const std::filesystem::path&,
                                        std::function<void(bool)> outcome) { pending.push_back(std::move(outcome)); },
             .extensionSearchRoots = {root.path()}});
        // The notice is cleared for each case, so an empty notice below means none has been raised
        // yet.
        vm().showToast("", false);
        vm().revealBrowserExtensionInFinder(false);
        settle();
        ASSERT_EQ(pending.size(), 1U);
        EXPECT_EQ(vm().toastMessage(), "") << "nothing is claimed before the opener answers";
        for (bool answer : c.answers)
            pending[0](answer);
        if (c.answers.empty()) {
            advance(0.5); // within the grace period: still no word
            EXPECT_EQ(vm().toastMessage(), "");
        }
        // After the full grace period every case shows its final notice; the folder path is kept
        // for copying only when the notice is an error.
        advance(std::chrono::duration<double>(MixerViewModel::folderOpenerGrace).count());
        EXPECT_EQ(vm().toastMessage(), c.notice);
        EXPECT_EQ(vm().toastIsError(), c.isError);
        EXPECT_EQ(vm().unopenedFolder(), c.isError ? std::optional<std::string>(folder) : std::nullopt);
    }
}

TEST_F(BrowserTabsTest, RevealWithNoFolderAnywhereOnlyShowsTheError) {
    TempDir empty("quon-extension-none");
    // The folder exists but has no manifest, so no root qualifies.
    std::filesystem::create_directories(empty / "firefox-extension"); // a folder, but no manifest
    start();
    viewModel->setBrowserTabIntegrationOptions({.bridgePort = 0,
                                                .logger = log.get(),
                                                .workspace = files,
                                                .openFolderReporting = {},
                                                .extensionSearchRoots = {empty.path()}});
    for (bool firefox : {false, true}) {
        // The error notice is already there without settle(), and no directory is ever requested
        // from the workspace.
        vm().revealBrowserExtensionInFinder(firefox);
        EXPECT_EQ(vm().toastMessage(), "Browser extension folder not found.");
        EXPECT_TRUE(vm().toastIsError());
    }
    EXPECT_TRUE(files->requests().empty());
}

} // namespace
} // namespace quon::test
