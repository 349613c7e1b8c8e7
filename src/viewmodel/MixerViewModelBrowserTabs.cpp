// The view-model side of the browser-tab bridge: starting the loopback server, mirroring its
// clients and tabs, attaching tabs to their browser's channel, and turning tab edits into commands
// that the extensions collect with their long poll.
#include "core/bridge/BrowserTabBridgeServer.h"
#include "core/hal/TapDescription.h"
#include "kit/logging/QuonAppLogger.h"
#include "kit/system/QuonPaths.h"
#include "kit/system/QuonWorkspace.h"
#include "viewmodel/MixerViewModel.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#ifndef QUON_SOURCE_DIR
#define QUON_SOURCE_DIR ""
#endif

namespace quon {

namespace {

// Below this a volume counts as silence: the row shows the tab muted.
constexpr double silentTabVolume = 0.005;

// Both the per-channel tab list and the unmatched groups use this same test, so each tab appears
// either under a matching channel or in an unmatched browser group, never both.
bool matchesChannel(const BrowserAudioTab& tab, const AudioAppChannel& channel) {
    return matches(tab.browserFamily, channel.bundleID, channel.appName);
}

} // namespace

void MixerViewModel::setBrowserTabIntegrationOptions(BrowserTabIntegrationOptions options) {
    browserTabOptions_ = std::move(options);
}

// Roots are searched in this order: installed data directory, working directory, then source
// directory, and the first one holding the extension wins. If the working directory cannot be
// read, the error code skips it instead of throwing.
std::vector<std::filesystem::path> MixerViewModel::defaultBrowserExtensionSearchRoots() {
    std::vector<std::filesystem::path> roots;
    std::error_code ec;
    if (auto data = QuonPaths::installedDataDirectory()) roots.push_back(std::move(*data));
    const auto current = std::filesystem::current_path(ec);
    if (!ec) roots.push_back(current);
    // With the fallback empty definition above, no source root is added.
    if (const std::filesystem::path source = QUON_SOURCE_DIR; !source.empty()) roots.push_back(source);
    return roots;
}

// Falls back to the shared logger when the options name none.
QuonAppLogger& MixerViewModel::browserTabLogger() const {
    return browserTabOptions_.logger != nullptr ? *browserTabOptions_.logger : QuonAppLogger::shared("QuonMixer");
}

// --- Server ------------------------------------------------------------------------------------

void MixerViewModel::startBrowserTabBridge() {
    // A second call does nothing while a server object exists. This includes one whose start
    // failed, so a failed bridge is not retried here. Nothing starts after teardown.
    if (tabBridgeServer_ || isTornDown_) return;
    // The callback holds only a weak reference, so a snapshot posted after the view model is gone
    // does nothing.
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    MainLoop* loop = &mainLoop_;
    BrowserTabBridgeServer::Options serverOptions;
    // Client ages and the snapshot's age limit are measured on the view model's clock.
    serverOptions.clock = &clock_;
    // Called on a bridge thread (or the pruning one): the lists change only on the main loop.
    tabBridgeServer_ = std::make_shared<BrowserTabBridgeServer>(
        [weak, loop] {
            loop->post([weak] {
                if (auto self = weak.lock()) self->syncBrowserTabBridgeSnapshot();
            });
        },
        serverOptions);
    // The popover state is handed over before the server starts listening.
    tabBridgeServer_->setPopoverOpen(isMenuBarPopoverVisible_);

    const std::uint16_t requested = browserTabOptions_.bridgePort;
    auto started = tabBridgeServer_->start(requested);
    if (started.ok()) {
        tabBridgeStartError_.reset();
        // The stored port is the one start reports, which is what the log shows, not necessarily
        // the requested one.
        assign(tabBridgePort_, started.value(), MixerProperty::tabBridgePort);
        assign(isTabBridgeRunning_, true, MixerProperty::isTabBridgeRunning);
        browserTabLogger().log(QuonLogLevel::info, "tab-bridge",
                               "Browser tab audio bridge listening on 127.0.0.1:" + std::to_string(started.value()));
    } else {
        // The server object stays: the bridge remains off until the next launch.
        tabBridgeStartError_ = started.error().message;
        assign(isTabBridgeRunning_, false, MixerProperty::isTabBridgeRunning);
        browserTabLogger().log(QuonLogLevel::warn, "tab-bridge",
                               "Could not start browser tab bridge on port " + std::to_string(requested) + ": " +
                                   started.error().message);
    }
}

void MixerViewModel::syncBrowserTabBridgeSnapshot() {
    if (!tabBridgeServer_ || isTornDown_) return;
    const auto at = now();
    // Clients older than staleBrowserClientSeconds are left out by the server's snapshot.
    auto snapshot = tabBridgeServer_->snapshot(at, secondsDuration(staleBrowserClientSeconds));
    assign(connectedBrowsers_, std::move(snapshot.browsers), MixerProperty::connectedBrowsers);

    // A report that still carries the state from before a recent local edit must not make the
    // slider or the mute button jump back.
    for (auto& tab : snapshot.tabs) {
        const auto edit = lastBrowserTabEditDates_.find(tab.id);
        if (edit == lastBrowserTabEditDates_.end()) continue;
        // Only edits younger than browserTabEditWinsSeconds override the report. Once the window
        // passes, the browser's own state is taken as is.
        if (secondsBetween(edit->second, at) >= browserTabEditWinsSeconds) continue;
        if (const auto* current = findBrowserTab(tab.id)) {
            tab.isMuted = current->isMuted;
            // The report's maxVolume is the bound here, so a local volume above a newly lowered
            // limit is pulled down to it.
            tab.volume = std::clamp(current->volume, 0.0, tab.maxVolume);
        }
    }
    assign(browserTabs_, std::move(snapshot.tabs), MixerProperty::browserTabs);
}

// Returns the first tab with that id. The pointer points into browserTabs_ and is stale once that
// list is reassigned.
BrowserAudioTab* MixerViewModel::findBrowserTab(const std::string& tabID) {
    auto it = std::find_if(browserTabs_.begin(), browserTabs_.end(), [&](const auto& t) { return t.id == tabID; });
    return it == browserTabs_.end() ? nullptr : &*it;
}

// --- Tabs under channels -----------------------------------------------------------------------

std::vector<BrowserAudioTab> MixerViewModel::browserTabs(const AudioAppChannel& channel) const {
    // Keeps the tabs in their snapshot order.
    std::vector<BrowserAudioTab> tabs;
    std::copy_if(browserTabs_.begin(), browserTabs_.end(), std::back_inserter(tabs),
                 [&](const auto& tab) { return matchesChannel(tab, channel); });
    return tabs;
}

// Groups are keyed by browserName alone. Tabs from different families that share a name land in
// one group whose family and id come from the first such tab.
std::vector<MixerViewModel::UnmatchedBrowserTabGroup> MixerViewModel::unmatchedBrowserTabGroups() const {
    std::map<std::string, UnmatchedBrowserTabGroup> byName; // ordered by browser name
    for (const auto& tab : browserTabs_) {
        const bool hasChannel =
            std::any_of(channels_.begin(), channels_.end(), [&](const auto& c) { return matchesChannel(tab, c); });
        if (hasChannel) continue;
        auto [it, inserted] = byName.try_emplace(tab.browserName);
        if (inserted) {
            it->second.id = "browser-group-" + std::string(rawValue(tab.browserFamily)) + "-" + tab.browserName;
            it->second.browserName = tab.browserName;
            it->second.family = tab.browserFamily;
        }
        it->second.tabs.push_back(tab);
    }
    std::vector<UnmatchedBrowserTabGroup> groups;
    groups.reserve(byName.size());
    for (auto& [name, group] : byName)
        groups.push_back(std::move(group));
    return groups;
}

// Changes a copy and assigns it, so assign sees the change and notifies. If erase removed the id,
// the channel was collapsed and is now expanded; otherwise the id is added.
void MixerViewModel::toggleBrowserTabsExpanded(const std::string& channelID) {
    auto ids = collapsedBrowserChannelIDs_;
    if (!ids.erase(channelID)) ids.insert(channelID);
    assign(collapsedBrowserChannelIDs_, std::move(ids), MixerProperty::collapsedBrowserChannelIDs);
}

// A channel missing from the set counts as expanded, so new channels start expanded.
bool MixerViewModel::isBrowserTabsExpanded(const std::string& channelID) const {
    return !collapsedBrowserChannelIDs_.contains(channelID);
}

// --- Tab commands ------------------------------------------------------------------------------

void MixerViewModel::enqueueBrowserTabCommand(const BrowserAudioTab& tab, BrowserTabCommandKind kind,
                                              std::optional<double> volume, std::optional<bool> isMuted) {
    // Without a server the command is dropped, though callers have already changed the local row.
    if (!tabBridgeServer_) return;
    tabBridgeServer_->enqueueCommand(
        tab.browserClientID, BrowserTabCommand{makeUUIDString(), kind, tab.tabID, tab.windowID, volume, isMuted});
}

void MixerViewModel::setBrowserTabVolume(const BrowserAudioTab& tab, double volume) {
    // A volume that is not a number is no position of the slider: nothing changes, nothing is sent.
    if (!std::isfinite(volume)) return;
    // The edit time is recorded even if the tab is no longer listed, so a later snapshot of it
    // within the window keeps the local state.
    lastBrowserTabEditDates_[tab.id] = now();
    // Example: 1.7 with maxVolume 1.5 becomes 1.5, and 0.003 is kept but marks the row muted,
    // being at or below 0.005.
    const double clamped = std::clamp(volume, 0.0, tab.maxVolume);
    if (auto* current = findBrowserTab(tab.id)) {
        // The listed tab's own maxVolume may be lower than the passed copy's, hence the second
        // bound.
        current->volume = std::min(clamped, current->maxVolume);
        current->isMuted = clamped <= silentTabVolume;
        notify(MixerProperty::browserTabs);
    }
    // The local mute change is not sent: the extension decides for itself what a volume means.
    enqueueBrowserTabCommand(tab, BrowserTabCommandKind::setVolume, clamped, std::nullopt);
}

void MixerViewModel::toggleBrowserTabMute(const BrowserAudioTab& tab) {
    lastBrowserTabEditDates_[tab.id] = now();
    // The new state flips the passed tab's isMuted, not the listed row's.
    const bool muted = !tab.isMuted;
    if (auto* current = findBrowserTab(tab.id)) {
        current->isMuted = muted;
        notify(MixerProperty::browserTabs);
    }
    enqueueBrowserTabCommand(tab, BrowserTabCommandKind::setMute, std::nullopt, muted);
    // Each toast text is given in English and Turkish, and t picks one.
    if (muted)
        showToast(t("Muted tab: " + tab.title, "Sekme susturuldu: " + tab.title), false);
    else
        showToast(t("Unmuted tab: " + tab.title, "Sekme sesi açıldı: " + tab.title), false);
}

void MixerViewModel::resetBrowserTab(const BrowserAudioTab& tab) {
    lastBrowserTabEditDates_[tab.id] = now();
    if (auto* current = findBrowserTab(tab.id)) {
        current->volume = 1.0;
        current->isMuted = false;
        notify(MixerProperty::browserTabs);
    }
    // Sends both the default volume 1.0 and unmuted, matching the local reset.
    enqueueBrowserTabCommand(tab, BrowserTabCommandKind::resetTab, 1.0, false);
}

void MixerViewModel::focusBrowserTab(const BrowserAudioTab& tab) {
    // Focusing changes no volume or mute state, so no edit time is recorded.
    enqueueBrowserTabCommand(tab, BrowserTabCommandKind::focusTab, std::nullopt, std::nullopt);
}

// --- Extension folder --------------------------------------------------------------------------

void MixerViewModel::openExtensionFolder(bool firefox, const std::filesystem::path& folder) {
    // With no reporting opener, the workspace opens the folder synchronously. A missing workspace
    // counts as a failure.
    if (!browserTabOptions_.openFolderReporting) {
        const bool opened = browserTabOptions_.workspace && browserTabOptions_.workspace->openDirectory(folder);
        extensionFolderOpened(firefox, folder, opened);
        return;
    }
    // The first answer wins: the opener's failure, its success, or the grace period's end while it
    // still runs. Only touched on the main loop.
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    auto answer = [weak, answered, firefox, folder](bool opened) {
        // exchange returns the previous flag, so every answer after the first is ignored.
        if (std::exchange(*answered, true)) return;
        if (auto self = weak.lock()) self->extensionFolderOpened(firefox, folder, opened);
    };
    // If the opener is still running when the grace period ends, that counts as success.
    mainLoop_.postAfter(folderOpenerGrace, [answer] { answer(true); });
    MainLoop* loop = &mainLoop_;
    browserTabOptions_.openFolderReporting(
        folder, [loop, answer](bool opened) { loop->post([answer, opened] { answer(opened); }); });
}

void MixerViewModel::extensionFolderOpened(bool firefox, const std::filesystem::path& folder, bool opened) {
    if (!opened) {
        // Keeps the path so the interface can show it for copying.
        assign(unopenedFolder_, std::optional<std::string>(folder.string()), MixerProperty::unopenedFolder);
        showToast(t("Could not open the folder. Copy its path: ", "Klasör açılamadı. Yolunu kopyalayın: ") +
                      folder.string(),
                  true);
        return;
    }
    // A successful open clears any path left by an earlier failure.
    assign(unopenedFolder_, std::optional<std::string>(), MixerProperty::unopenedFolder);
    if (firefox)
        showToast(t("Open about:debugging → Load Temporary Add-on → select manifest.json",
                    "Firefox'ta about:debugging → Geçici Eklenti Yükle → manifest.json seçin"),
                  false);
    else
        showToast(t("Load this folder in chrome://extensions or opera://extensions",
                    "Bu klasörü chrome://extensions veya opera://extensions içine yükleyin"),
                  false);
}

void MixerViewModel::revealBrowserExtensionInFinder(bool firefox) {
    const std::string folderName = firefox ? "firefox-extension" : "chrome-extension";
    // Configured roots replace the defaults entirely; they are not merged with them.
    const auto roots = browserTabOptions_.extensionSearchRoots.empty() ? defaultBrowserExtensionSearchRoots()
                                                                       : browserTabOptions_.extensionSearchRoots;
    for (const auto& root : roots) {
        const auto folder = root / folderName;
        const auto manifest = folder / "manifest.json";
        std::error_code ec;
        // A root whose manifest cannot be checked is treated like one without the extension.
        if (!std::filesystem::is_regular_file(manifest, ec)) continue;
        // Chromium-family browsers load the folder itself, Firefox the manifest inside it: the
        // file manager shows the folder's contents either way.
        openExtensionFolder(firefox, folder);
        return;
    }
    // Reached only when no root holds the chosen extension's manifest.
    showToast(t("Browser extension folder not found.", "Tarayıcı eklenti klasörü bulunamadı."), true);
}

} // namespace quon
