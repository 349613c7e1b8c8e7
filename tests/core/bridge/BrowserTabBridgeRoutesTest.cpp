// ctest-label: concurrency
#include "BridgeTestFixture.h"

#include "core/bridge/BrowserTabBridgeState.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quon::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BrowserTabBridgeRoutesTest : public BridgeServerFixture {
protected:
    // Waits (bounded) until the server holds `count` pending long polls.
    void waitForPolls(std::size_t count) {
        // Rechecks every 5 ms for at most 400 tries (about 2 s) before asserting; a failed ASSERT
        // here only returns from this helper, not from the calling test.
        for (int i = 0; i < 400 && server->pendingLongPollCount() != count; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server->pendingLongPollCount(), count);
    }
    std::future<RawHttpResponse> pollAsync(const std::string& client, int waitMs) {
        // std::launch::async runs the blocking poll on its own thread so the test can enqueue or
        // toggle meanwhile; client is copied into the lambda.
        return std::async(std::launch::async, [this, client, waitMs] { return poll(client, waitMs); });
    }
    static BrowserTabCommand cmd(std::string id, BrowserTabCommandKind kind, std::int64_t tab,
                                 std::optional<double> volume = {}, std::optional<bool> muted = {}) {
        // The fourth command field is always left empty here; volume and muted are empty unless
        // given.
        return BrowserTabCommand{std::move(id), kind, tab, std::nullopt, volume, muted};
    }
};

TEST_F(BrowserTabBridgeRoutesTest, SyncNormalisesTabs) {
    const std::string longTitle(130, 'T');
    const std::string longIcon = "https://x/" + std::string(4100, 'i');
    // Entries one to four exercise per-field cleanup; the last four test the tab id rule: 0, a
    // missing id and the string "5" are dropped, while 6.0 is taken as 6, leaving five tabs.
    const json tabs = json::array({
        {{"tabId", 1}, {"title", "  Song \n"}, {"url", "https://www.music.example/p"}, {"audible", true},
         {"volume", 3.0}, {"captured", true}, {"rms", 1.7}, {"favIconUrl", " HTTPS://icon/x.png "}},
        {{"tabId", 2}, {"title", ""}, {"url", "https://www.video.example:8443/watch?v=1"},
         {"favIconUrl", "javascript:alert(1)"}, {"volume", -1}, {"maxVolume", 5}},
        {{"tabId", 3}, {"url", "about:blank"}, {"favIconUrl", longIcon}, {"volume", "loud"}, {"audible", 1}},
        {{"tabId", 4}, {"title", longTitle}, {"domain", "  given.example  "}, {"url", "https://www.other/"},
         {"favIconUrl", "data:image/png;base64,AAAA"}, {"windowId", 9}, {"muted", true}, {"maxVolume", 0.5}},
        {{"tabId", 0}, {"title", "zero"}},
        {{"title", "no id"}},
        {{"tabId", "5"}},
        {{"tabId", 6.0}, {"title", "six"}},
    });
    // The client id " c1 " is stored trimmed as "c1", and with an empty browserName the stored
    // name is taken from browserFamily, as the expected info shows.
    const auto r = sync({{"clientId", " c1 "}, {"browserFamily", "Google Chrome"}, {"browserName", ""},
                         {"extensionVersion", "2.0.1"}, {"tabs", tabs}});
    ASSERT_EQ(r.status, 200);
    // A sync answers like a poll: ok, the popover state and the client's queue, empty here.
    EXPECT_EQ(r.json, json({{"ok", true}, {"popoverOpen", false}, {"commands", json::array()}}));
    // One sync raises exactly one state-change callback.
    EXPECT_EQ(stateChanges.load(), 1);

    const auto snap = server->snapshot(clock.now());
    ASSERT_EQ(snap.browsers.size(), 1U);
    EXPECT_EQ(snap.browsers[0], (ConnectedBrowserInfo{"c1", BrowserFamily::chrome, "Google Chrome", "2.0.1", 5, 1,
                                                      clock.now()}));
    std::map<std::int64_t, BrowserAudioTab> byID;
    for (const auto& t : snap.tabs) byID.emplace(t.tabID, t);
    ASSERT_EQ(byID.size(), 5U);

    // Worked cases: tab 1 is captured and gets maxVolume 1.5, so volume 3.0 becomes 1.5 and rms
    // 1.7 becomes 1.0. Tab 2's maxVolume 5 drops to 2.0, volume -1 rises to 0, and its empty title
    // falls back to the host without www or port. Tab 3 has neither title nor host, so it is "Tab
    // #3", and its non-numeric volume becomes 1.0. Tab 4's maxVolume 0.5 rises to 1.0 and its
    // 130-character title is cut to 120. Icons are trimmed but keep their case; the javascript:
    // one and the very long one are dropped, the data: one kept.
    const struct {
        std::int64_t tab;
        std::string title, domain;
        std::optional<std::string> icon;
        double volume, maxVolume;
        float rms;
    } expected[] = {
        {1, "Song", "music.example", "HTTPS://icon/x.png", 1.5, 1.5, 1.0F},
        {2, "video.example", "video.example", std::nullopt, 0.0, 2.0, 0.0F},
        {3, "Tab #3", "", std::nullopt, 1.0, 1.0, 0.0F},
        {4, std::string(120, 'T'), "given.example", "data:image/png;base64,AAAA", 1.0, 1.0, 0.0F},
        {6, "six", "", std::nullopt, 1.0, 1.0, 0.0F},
    };
    for (const auto& e : expected) {
        const auto& t = byID.at(e.tab);
        // Snapshot tab ids are the client id and the browser's tab id joined by a colon.
        EXPECT_EQ(t.id, "c1:" + std::to_string(e.tab));
        EXPECT_EQ(t.title, e.title) << e.tab;
        EXPECT_EQ(t.domain, e.domain) << e.tab;
        EXPECT_EQ(t.favIconURL, e.icon) << e.tab;
        EXPECT_DOUBLE_EQ(t.volume, e.volume) << e.tab;
        EXPECT_DOUBLE_EQ(t.maxVolume, e.maxVolume) << e.tab;
        EXPECT_FLOAT_EQ(t.rmsLevel, e.rms) << e.tab;
    }
    EXPECT_FALSE(byID.at(3).isAudible); // 1 is not a boolean
    EXPECT_EQ(byID.at(4).windowID, 9);
    EXPECT_TRUE(byID.at(4).isMuted);
}

TEST_F(BrowserTabBridgeRoutesTest, SyncClientFieldsAndTabListRules) {
    // Nameless Firefox-family extension: stored under its family's raw value, display name.
    ASSERT_EQ(sync({{"browserFamily", "LibreWolf"}, {"tabs", {{{"tabId", 1}}}}}).status, 200);
    // Long id and name are cut (in characters, never inside a UTF-8 sequence).
    std::string longID;
    for (int i = 0; i < 70; ++i) longID += "\xC3\xA9"; // é
    // Numbers for the cuts: 70 two-byte characters become 64 and the 60-character name becomes 48.
    // A non-string extensionVersion falls back to "1.0.0", and with no browserFamily the family is
    // chrome.
    ASSERT_EQ(sync({{"clientId", longID}, {"browserName", std::string(60, 'N')}, {"extensionVersion", 7}}).status, 200);
    // One entry that is not an object voids the list; more than 64 entries: only 64 examined.
    ASSERT_EQ(sync({{"clientId", "void"}, {"tabs", json::array({{{"tabId", 1}}, 5, {{"tabId", 2}}})}}).status, 200);
    json many = json::array();
    for (int i = 1; i <= 70; ++i) many.push_back({{"tabId", i}});
    many[66] = "not an object"; // beyond the examined 64
    ASSERT_EQ(sync({{"clientId", "many"}, {"tabs", many}}).status, 200);

    const auto snap = server->snapshot(clock.now());
    std::map<std::string, ConnectedBrowserInfo> infos;
    for (const auto& b : snap.browsers) infos.emplace(b.id, b);
    // The LibreWolf sync with no clientId ends up under the id "firefox" in the firefox family.
    ASSERT_EQ(infos.count("firefox"), 1U);
    EXPECT_EQ(infos.at("firefox").browserName, "Firefox");
    EXPECT_EQ(infos.at("firefox").browserFamily, BrowserFamily::firefox);
    std::string cutID;
    for (int i = 0; i < 64; ++i) cutID += "\xC3\xA9";
    ASSERT_EQ(infos.count(cutID), 1U);
    EXPECT_EQ(infos.at(cutID).browserName, std::string(48, 'N'));
    EXPECT_EQ(infos.at(cutID).extensionVersion, "1.0.0");
    EXPECT_EQ(infos.at(cutID).browserFamily, BrowserFamily::chrome);
    EXPECT_EQ(infos.at("void").tabCount, 0);
    // Entry 66 lies past the first 64 examined, so it neither voids the list nor adds a tab:
    // tabCount is exactly 64.
    EXPECT_EQ(infos.at("many").tabCount, 64);
}

TEST_F(BrowserTabBridgeRoutesTest, InvalidBodiesAndMissingClientID) {
    // Empty, non-JSON, non-object JSON, truncated JSON and null all get the same 400, and the
    // allowed extension origin is still echoed.
    for (const std::string body : {"", "not json", "[1,2]", "\"text\"", "{\"clientId\":", "null"}) {
        const auto r = httpExchange(port, postRequest("/api/v1/tabs/sync", body, "chrome-extension://e"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << body;
        EXPECT_EQ(r.json, json({{"error", "Invalid JSON body"}})) << body;
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 1U);
    }
    // Rejected bodies change no state and create no browser.
    EXPECT_EQ(stateChanges.load(), 0);
    EXPECT_TRUE(server->snapshot(clock.now()).browsers.empty());
    // A missing clientId, one that decodes to only whitespace (%20%0A is a space and a newline),
    // and a clientId with no value all count as missing.
    for (const std::string target : {"/api/v1/commands", "/api/v1/commands?clientId=%20%0A", "/api/v1/commands?clientId"}) {
        const auto r = get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.json, json({{"error", "Missing clientId"}})) << target;
    }
}

TEST_F(BrowserTabBridgeRoutesTest, SyncWithoutValidTabsStillRefreshesAndReturnsQueue) {
    ASSERT_EQ(sync({{"clientId", "c"}, {"tabs", {{{"tabId", 1}, {"title", "old"}}}}}).status, 200);
    clock.advance(30s);
    server->enqueueCommand("c", cmd("v", BrowserTabCommandKind::setVolume, 1, 0.5));
    // Both entries are invalid (tab id 0, no id), so the tab list ends empty, yet the sync still
    // refreshes lastSeen after the 30 s step and returns the queued command.
    const auto r = sync({{"clientId", "c"}, {"tabs", {{{"tabId", 0}}, {{"title", "x"}}}}});
    EXPECT_EQ(commandIDs(r), std::vector<std::string>{"v"});
    // Unset optional fields do not appear in the serialised command.
    EXPECT_EQ(r.json["commands"][0], json({{"id", "v"}, {"kind", "setVolume"}, {"tabId", 1}, {"volume", 0.5}}));
    const auto snap = server->snapshot(clock.now());
    ASSERT_EQ(snap.browsers.size(), 1U);
    EXPECT_EQ(snap.browsers[0].lastSeen, clock.now());
    EXPECT_TRUE(snap.tabs.empty());
    EXPECT_TRUE(commandIDs(poll("c")).empty()); // the sync took the queue
}

TEST_F(BrowserTabBridgeRoutesTest, CommandCoalescing) {
    using K = BrowserTabCommandKind;
    // Each case gets a fresh client so queues never mix. In the mute case m2 replaces m1 but
    // leaves v, and the newer command takes the later place: v, m2. In the reset case r1 removes v
    // and m for tab 5 and r2 then removes r1, while f (focus) and v6 (tab 6) survive: f, v6, r2.
    const struct {
        const char* what;
        std::vector<BrowserTabCommand> enqueued;
        std::vector<std::string> delivered;
    } cases[] = {
        {"newer volume wins", {cmd("v1", K::setVolume, 5, 0.2), cmd("v2", K::setVolume, 5, 0.4)}, {"v2"}},
        {"other tab kept", {cmd("v1", K::setVolume, 5, 0.2), cmd("v2", K::setVolume, 6, 0.4)}, {"v1", "v2"}},
        {"mute coalesces only mute", {cmd("m1", K::setMute, 5, {}, true), cmd("v", K::setVolume, 5, 0.3),
                                      cmd("m2", K::setMute, 5, {}, false)}, {"v", "m2"}},
        {"reset clears volume, mute and reset but not focus",
         {cmd("f", K::focusTab, 5), cmd("v", K::setVolume, 5, 0.3), cmd("m", K::setMute, 5, {}, true),
          cmd("r1", K::resetTab, 5), cmd("v6", K::setVolume, 6, 0.1), cmd("r2", K::resetTab, 5)},
         {"f", "v6", "r2"}},
        {"focus and stop capture never coalesce",
         {cmd("f1", K::focusTab, 5), cmd("f2", K::focusTab, 5), cmd("s1", K::stopCapture, 5), cmd("s2", K::stopCapture, 5)},
         {"f1", "f2", "s1", "s2"}},
        {"volume after reset stays", {cmd("r", K::resetTab, 5), cmd("v", K::setVolume, 5, 0.3)}, {"r", "v"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string client = "coalesce" + std::to_string(n++);
        for (const auto& command : c.enqueued) server->enqueueCommand(client, command);
        // The second poll shows the first one took the whole queue.
        EXPECT_EQ(commandIDs(poll(client)), c.delivered) << c.what;
        EXPECT_TRUE(commandIDs(poll(client)).empty()) << c.what;
    }
}

TEST_F(BrowserTabBridgeRoutesTest, OptimisticUpdates) {
    using K = BrowserTabCommandKind;
    // Tab 1 is captured at 1.4, which gives it maxVolume 1.5; tab 2 is muted at 0.5.
    ASSERT_EQ(sync({{"clientId", "c"},
                    {"tabs", {{{"tabId", 1}, {"captured", true}, {"volume", 1.4}, {"audible", true}},
                              {{"tabId", 2}, {"muted", true}, {"volume", 0.5}}}}})
                  .status,
              200);
    // Each lookup takes a fresh snapshot so it sees the state right after the last enqueue; on a
    // miss it records a failure and returns the first tab so the test can go on.
    const auto tab = [&](std::int64_t id) {
        for (const auto& t : server->snapshot(clock.now()).tabs) {
            if (t.tabID == id) return t;
        }
        ADD_FAILURE() << "no tab " << id;
        return server->snapshot(clock.now()).tabs.front();
    };
    // Enqueueing changes the snapshot at once, before any client fetches the command.
    server->enqueueCommand("c", cmd("a", K::setVolume, 1, 9.0));
    EXPECT_DOUBLE_EQ(tab(1).volume, 1.5); // limited to the tab's maxVolume
    // A negative volume is raised to 0.
    server->enqueueCommand("c", cmd("b", K::setVolume, 1, -2.0));
    EXPECT_DOUBLE_EQ(tab(1).volume, 0.0);
    // After stopCapture the tab is no longer captured and its volume reads 1.0, not the 1.3 set
    // just before.
    server->enqueueCommand("c", cmd("c", K::setVolume, 1, 1.3));
    server->enqueueCommand("c", cmd("d", K::stopCapture, 1));
    EXPECT_FALSE(tab(1).isCaptured);
    EXPECT_DOUBLE_EQ(tab(1).volume, 1.0);
    // A reset clears the mute and puts the volume back to 1.0.
    server->enqueueCommand("c", cmd("e", K::resetTab, 2));
    EXPECT_FALSE(tab(2).isMuted);
    EXPECT_DOUBLE_EQ(tab(2).volume, 1.0);
    server->enqueueCommand("c", cmd("f", K::setMute, 2, {}, true));
    EXPECT_TRUE(tab(2).isMuted);
    server->enqueueCommand("c", cmd("g", K::setMute, 2)); // no mute state: nothing changes
    EXPECT_TRUE(tab(2).isMuted);
    EXPECT_EQ(stateChanges.load(), 1); // enqueueing never calls back
}

TEST_F(BrowserTabBridgeRoutesTest, LongPollAnswers) {
    // waitMs 0 and an empty queue: at once.
    const auto immediate = poll("c", 0);
    EXPECT_EQ(immediate.json, json({{"ok", true}, {"popoverOpen", false}, {"commands", json::array()}}));

    // A waiting poll is answered by a command, with the whole queue.
    auto waiting = pollAsync("c", 20000);
    // Waiting until the poll is registered makes the command answer a waiting poll instead of
    // being queued before the poll arrives.
    waitForPolls(1);
    server->enqueueCommand("c", cmd("x", BrowserTabCommandKind::focusTab, 4));
    auto answered = waiting.get();
    EXPECT_EQ(commandIDs(answered), std::vector<std::string>{"x"});
    // An answered poll no longer counts as pending.
    EXPECT_EQ(server->pendingLongPollCount(), 0U);

    // A second poll of the same client answers the first at once, empty, and waits itself.
    auto first = pollAsync("c", 20000);
    waitForPolls(1);
    // The second poll uses a raw client so the test can check that it stays unanswered without
    // blocking.
    BridgeTestClient second(port);
    ASSERT_TRUE(second.send(getRequest("/api/v1/commands?clientId=c&waitMs=20000")));
    // A 10 s bound keeps a missing answer from hanging the test.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const auto displaced = first.get();
    EXPECT_EQ(displaced.status, 200);
    EXPECT_TRUE(commandIDs(displaced).empty());
    EXPECT_TRUE(second.staysSilent(100ms));
    waitForPolls(1);

    // Opening the popover answers every pending poll, with its own queue.
    auto other = pollAsync("d", 20000);
    // Two polls now wait: the second one for c and one for d.
    waitForPolls(2);
    server->setPopoverOpen(true);
    const auto fromSecond = second.readResponse(10s);
    const auto fromOther = other.get();
    EXPECT_EQ(fromSecond.json["popoverOpen"], true);
    EXPECT_EQ(fromOther.json["popoverOpen"], true);
    EXPECT_EQ(server->pendingLongPollCount(), 0U);

    // The same value again answers nobody.
    auto quiet = pollAsync("d", 300);
    waitForPolls(1);
    // The popover is already open, so setting it again changes nothing and wakes no poll.
    server->setPopoverOpen(true);
    EXPECT_EQ(quiet.wait_for(100ms), std::future_status::timeout);
    const auto expired = quiet.get(); // by its own 300 ms timer
    // The timer's answer carries the current popover value, true.
    EXPECT_EQ(expired.json, json({{"ok", true}, {"popoverOpen", true}, {"commands", json::array()}}));
    EXPECT_EQ(server->pendingLongPollCount(), 0U);
}

TEST_F(BrowserTabBridgeRoutesTest, ClientAgeAndPruning) {
    ASSERT_EQ(sync({{"clientId", "old"}, {"browserName", "Zeta"}, {"tabs", {{{"tabId", 1}}}}}).status, 200);
    clock.advance(20s);
    ASSERT_EQ(sync({{"clientId", "new"}, {"browserName", "alpha"}, {"tabs", {{{"tabId", 1}}}}}).status, 200);
    server->enqueueCommand("old", cmd("o", BrowserTabCommandKind::focusTab, 1));
    clock.advance(25s); // "old" is exactly 45 s old: still live
    // At exactly 45 s old "old" is still listed and pruning removes nothing.
    EXPECT_EQ(server->snapshot(clock.now()).browsers.size(), 2U);
    EXPECT_FALSE(server->pruneStaleClients(45s, clock.now()));

    clock.advance(1s);
    // One second later the snapshot hides "old" and its tab, and health counts one browser, before
    // any prune has run.
    const auto snap = server->snapshot(clock.now());
    ASSERT_EQ(snap.browsers.size(), 1U);
    EXPECT_EQ(snap.browsers[0].id, "new");
    EXPECT_EQ(snap.tabs.size(), 1U);
    EXPECT_EQ(get("/api/v1/health").json["connectedBrowsers"], 1);
    EXPECT_EQ(server->snapshot(clock.now(), 1h).browsers.size(), 2U); // nothing removed yet

    const int before = stateChanges.load();
    // Pruning now removes "old" and raises exactly one state change.
    EXPECT_TRUE(server->pruneStaleClients(45s, clock.now()));
    EXPECT_EQ(stateChanges.load(), before + 1);
    EXPECT_EQ(server->snapshot(clock.now(), 1h).browsers.size(), 1U);
    EXPECT_TRUE(commandIDs(poll("old")).empty()); // its queue went with it
    // A second prune finds nothing stale and returns false.
    EXPECT_FALSE(server->pruneStaleClients(45s, clock.now()));
}

TEST_F(BrowserTabBridgeRoutesTest, SnapshotOrdering) {
    ASSERT_EQ(sync({{"clientId", "b2"}, {"browserName", "Brave"}}).status, 200);
    ASSERT_EQ(sync({{"clientId", "b1"}, {"browserName", "Brave"}}).status, 200);
    ASSERT_EQ(sync({{"clientId", "a"}, {"browserName", "arc"}}).status, 200);
    ASSERT_EQ(sync({{"clientId", "z"}, {"browserName", "Zen"},
                    {"tabs", {{{"tabId", 1}, {"title", "quiet b"}},
                              {{"tabId", 2}, {"title", "A loud but muted"}, {"audible", true}, {"muted", true}},
                              {{"tabId", 3}, {"title", "loud b"}, {"audible", true}},
                              {{"tabId", 4}, {"title", "Loud a"}, {"audible", true}},
                              {{"tabId", 5}, {"title", "Quiet a"}}}}})
                  .status,
              200);
    const auto snap = server->snapshot(clock.now());
    std::vector<std::string> browsers;
    for (const auto& b : snap.browsers) browsers.push_back(b.id);
    // Browsers come out as a, b1, b2, z: arc, then the two Brave clients with b1 before b2, then
    // Zen.
    EXPECT_EQ(browsers, (std::vector<std::string>{"a", "b1", "b2", "z"}));
    std::vector<std::int64_t> tabs;
    for (const auto& t : snap.tabs) tabs.push_back(t.tabID);
    // The two audible, unmuted tabs lead (4, 3), ahead of the muted audible tab 2 even though its
    // title "A loud…" sorts first; the quiet tabs 5 and 1 follow.
    EXPECT_EQ(tabs, (std::vector<std::int64_t>{4, 3, 2, 5, 1}));
}

// The wait of a long poll, observed through the state with a scheduler that records delays.
class RecordingScheduler final : public BridgeTimerScheduler {
public:
    // Records the delay and keeps the work without running it; the returned Cancel does nothing,
    // so the test can fire a timer after the poll is answered.
    Cancel schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        delays.push_back(delay);
        works.push_back(std::move(work));
        return [] {};
    }
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> works;
};

class CountingExchange final : public BridgeExchange {
public:
    void respond(std::string response) override { responses.push_back(std::move(response)); }
    void cancel() override { ++cancels; }
    std::vector<std::string> responses;
    int cancels = 0;
};

TEST(BrowserTabBridgeStateTest, WaitIsClampedAndTimerAnswersOnce) {
    // waitMs above 20000 is cut to 20000; 0, negative, non-numeric and out-of-range values answer
    // at once and schedule no timer; a leading + is accepted, so "+20" waits 20 ms.
    const struct {
        const char* waitMs;
        std::optional<long> scheduled; // nullopt: answered at once
    } cases[] = {
        {"50000", 20000}, {"150", 150}, {"0", std::nullopt}, {"-5", std::nullopt},
        {"abc", std::nullopt}, {"99999999999999999999", std::nullopt}, {"+20", 20},
    };
    // A fresh clock, scheduler and state for each case keeps recorded timers from one case out of
    // the next.
    for (const auto& c : cases) {
        ManualClock clock;
        RecordingScheduler timers;
        auto state = std::make_shared<BrowserTabBridgeState>(clock, timers, nullptr);
        auto exchange = std::make_shared<CountingExchange>();
        HttpRequest request;
        request.method = "GET";
        request.path = "/api/v1/commands";
        request.query = {{"clientId", "c"}, {"waitMs", c.waitMs}};
        state->handle(request, exchange);
        if (!c.scheduled) {
            EXPECT_TRUE(timers.delays.empty()) << c.waitMs;
            EXPECT_EQ(exchange->responses.size(), 1U) << c.waitMs;
            continue;
        }
        ASSERT_EQ(timers.delays.size(), 1U) << c.waitMs;
        EXPECT_EQ(timers.delays[0].count(), *c.scheduled) << c.waitMs;
        EXPECT_TRUE(exchange->responses.empty());
        // A command answers first; the late timer must not answer again.
        state->enqueueCommand("c", {"x", BrowserTabCommandKind::focusTab, 1, {}, {}, {}});
        // The stored timeout runs after the command has answered; the count staying at one shows
        // the late timer does not answer again.
        timers.works[0]();
        EXPECT_EQ(exchange->responses.size(), 1U) << c.waitMs;
        EXPECT_EQ(exchange->cancels, 0);
    }
}

} // namespace
} // namespace quon::testing
