/*
 * Drives the tray icon and its popover from the mixer view model. It renders the item's tooltip
 * and active state, builds the context menu, routes clicks, middle clicks and wheel events, and
 * keeps global shortcuts registered with the hotkey manager. The view model calls back through
 * viewModelChanged and its shortcut hooks, and the popover reports closing through a hidden
 * callback. alive_ is shared with deferred callbacks as a weak reference. tearDown resets it,
 * which turns those callbacks, and later calls to adoptStatusItem or tearDown, into no-ops.
 */
#include "app/shell/MenuBarMixerController.h"

#include "kit/hotkeys/QuonHotkeyDescriptor.h"
#include "kit/logging/QuonAppLogger.h"

#include <cmath>
#include <map>

namespace quon {

MenuBarMixerController::MenuBarMixerController(MixerViewModel& viewModel, PopoverHost& popover,
                                               std::unique_ptr<StatusItem> statusItem,
                                               std::shared_ptr<QuonHotkeyBackend> hotkeyBackend, MainLoop& mainLoop,
                                               MenuBarMixerActions actions, QuonAppLogger* logger)
    : viewModel_(viewModel), popover_(popover), statusItem_(std::move(statusItem)),
      hotkeyManager_(std::move(hotkeyBackend), mainLoop, logger), mainLoop_(mainLoop), actions_(std::move(actions)),
      logger_(logger) {
    // The weak copy lets this callback outlive the controller: once tearDown resets alive_, lock
    // fails and popoverDidClose is skipped.
    popover_.setHiddenCallback([alive = std::weak_ptr<bool>(alive_), this] {
        if (alive.lock()) popoverDidClose();
    });
    installStatusItemEvents();
    viewModel_.onGlobalShortcutsChanged = [this](bool) { syncGlobalHotkeys(); };
    // A scene may not take one of the mixer's own combinations; its shortcuts are registered with them.
    viewModel_.setReservedShortcuts({popoverShortcut, panicShortcut, micShortcut});
    viewModel_.onSceneShortcutsChanged = [this] { syncGlobalHotkeys(); };
    if (!hotkeyManager_.isAvailable() && logger_)
        logger_->info("global shortcuts unavailable: " + hotkeyManager_.unavailableReason().value_or(""), "lifecycle");
    syncGlobalHotkeys();
    renderStatusItem();
}

void MenuBarMixerController::adoptStatusItem(std::unique_ptr<StatusItem> statusItem) {
    if (!alive_) return;
    if (statusItem_) statusItem_->remove();
    statusItem_ = std::move(statusItem);
    // Forgetting the last appearance forces the new item to be rendered even when the look is
    // unchanged.
    renderedAppearance_.reset();
    installStatusItemEvents();
    renderStatusItem();
}

void MenuBarMixerController::installStatusItemEvents() {
    if (statusItem_) {
        StatusItemEvents events;
        events.activate = [this](QPoint anchor, bool known) { togglePopoverLikeClick(anchor, known); };
        events.secondaryActivate = [this](QPoint, bool) {
            if (actions_.togglePanicMuteAll) actions_.togglePanicMuteAll();
        };
        events.contextMenu = [this](QPoint, bool) {
            // The menu itself is shown by the item; the popover goes first.
            if (popover_.isVisible()) popover_.hide();
        };
        events.scroll = [this](int delta, bool vertical) { onScroll(delta, vertical); };
        events.menuItems = [this] { return contextMenuItems(); };
        statusItem_->setEvents(std::move(events));
    }
}

MenuBarMixerController::~MenuBarMixerController() { tearDown(); }

void MenuBarMixerController::viewModelChanged(MixerProperty property) {
    // Only properties that feed the tooltip, the active flag or the menu labels cause a render;
    // all others are ignored.
    switch (property) {
    case MixerProperty::activeTapCount:
    case MixerProperty::isMasterEQActive:
    case MixerProperty::masterVolume:
    case MixerProperty::devices:
    case MixerProperty::language:
    case MixerProperty::settings:
    case MixerProperty::isMicMuted:
        renderStatusItem();
        break;
    default:
        break;
    }
}

StatusItemAppearance MenuBarMixerController::appearance() const {
    StatusItemAppearance look;
    // The icon is active when any tap is running, the master EQ is on or mono output is enabled.
    look.active =
        viewModel_.activeTapCount() > 0 || viewModel_.isMasterEQActive() || viewModel_.settings().monoOutputEnabled;
    const auto device = viewModel_.currentOutputDevice();
    const std::string deviceName = device ? device->name : t("Output", "Çıkış");
    // A non-finite volume shows as 0%. Otherwise the volume is rounded to a percentage, so 0.456
    // becomes 46.
    const double volume = std::isfinite(viewModel_.masterVolume()) ? viewModel_.masterVolume() : 0.0;
    const long percent = std::lround(volume * 100.0);
    look.tooltip = "QuonMixer · " + deviceName + " (" + std::to_string(percent) + "%)" +
                   (viewModel_.isMicMuted() ? t(" · Mic Muted", " · Mik Sessiz") : std::string()) + " · " +
                   t("Scroll: Volume · Middle Click: Mute", "Kaydır: Ses · Orta Tık: Sustur");
    return look;
}

void MenuBarMixerController::renderStatusItem() {
    if (!statusItem_) return;
    auto look = appearance();
    // Only real changes reach the bus (the hook fires for every assignment).
    if (renderedAppearance_ != look) {
        statusItem_->render(look);
        renderedAppearance_ = std::move(look);
    }
    // menuChanged runs outside the comparison, so menu state that the appearance does not hold,
    // such as whether any apps are muted, still reaches the item.
    statusItem_->menuChanged();
}

std::vector<MenuBarMenuItem> MenuBarMixerController::contextMenuItems() {
    // Wraps an action so that an empty std::function gives a menu callback that does nothing.
    const auto call = [](const std::function<void()>& f) {
        return [f] {
            if (f) f();
        };
    };
    // A missing query counts as false. The panic item is enabled only when at least one of the two
    // queries reports audio.
    const bool unmuted = actions_.hasAnyUnmutedAudio && actions_.hasAnyUnmutedAudio();
    const bool muted = actions_.hasAnyMutedAudio && actions_.hasAnyMutedAudio();
    std::vector<MenuBarMenuItem> items;
    items.push_back({openItem, t("Open QuonMixer", "QuonMixer'ı Aç"), true, false, [this] { showPopover(); }});
    items.push_back({firstSeparator, {}, true, true, {}});
    items.push_back({panicItem, t("Panic Mute / Unmute All (Middle Click)", "Acil Sustur / Geri Aç (Orta Tık)"),
                     unmuted || muted, false, call(actions_.togglePanicMuteAll)});
    items.push_back(
        {micItem,
         platformShortcutText(viewModel_.isMicMuted() ? t("Unmute Microphone (⌃⌥⌘K)", "Mikrofonu Aç (⌃⌥⌘K)")
                                                      : t("Mute Microphone (⌃⌥⌘K)", "Mikrofonu Sustur (⌃⌥⌘K)")),
         true, false, call(actions_.toggleMicMute)});
    items.push_back({unmuteAllItem, t("Unmute All Apps", "Tüm Uygulamaların Sesini Aç"), viewModel_.hasMutedChannels(),
                     false, call(actions_.unmuteAllAudioApps)});
    // The reset item appears only when at least one tap is active, so the list has eight or nine
    // entries. Items are identified by id, not by position.
    if (viewModel_.activeTapCount() >= 1)
        items.push_back({resetAllItem, t("Reset All Volume & EQ", "Tüm Ses ve EQ Ayarlarını Sıfırla"), true, false,
                         call(actions_.resetAllAudioBypass)});
    items.push_back({scanItem, t("Scan Audio Apps", "Ses Uygulamalarını Tara"), true, false,
                     [this] { viewModel_.refreshHardwareAndProcesses(); }});
    items.push_back({secondSeparator, {}, true, true, {}});
    items.push_back({quitItem, t("Quit QuonMixer", "QuonMixer'dan Çık"), true, false, call(actions_.quit)});
    return items;
}

void MenuBarMixerController::showPopover() {
    popover_.showAt(lastAnchor_, lastAnchorKnown_);
    viewModel_.setMenuBarPopoverVisible(true);
}

void MenuBarMixerController::togglePopoverLikeClick(QPoint anchor, bool anchorKnown) {
    // Hotkey toggles pass no anchor, so the popover reopens at the last anchor that a click
    // supplied.
    if (anchorKnown) {
        lastAnchor_ = anchor;
        lastAnchorKnown_ = true;
    }
    if (popover_.isVisible()) {
        popover_.hide();
        return;
    }
    // The click that closed the popover by taking its focus arrives right after the close: it
    // must not open it again.
    if (secondsBetween(lastPopoverCloseDate_, mainLoop_.now()) < reopenGuardSeconds) return;
    showPopover();
}

void MenuBarMixerController::popoverDidClose() {
    lastPopoverCloseDate_ = mainLoop_.now();
    viewModel_.setMenuBarPopoverVisible(false);
}

void MenuBarMixerController::onScroll(int delta, bool vertical) {
    // Tray hosts report wheel notches, not precise deltas: one step per event, sign only.
    if (!vertical || delta == 0) return;
    viewModel_.stepMasterVolume(delta > 0 ? wheelStep : -wheelStep);
}

void MenuBarMixerController::syncGlobalHotkeys() {
    // Everything is unregistered and the full set is registered again, so removed or changed
    // shortcuts do not stay bound.
    hotkeyManager_.unregisterAll();
    refusedShortcuts_.clear();
    if (viewModel_.settings().globalShortcutsEnabled && hotkeyManager_.isAvailable()) {
        const std::weak_ptr<bool> alive = alive_;
        const auto take = [&](const QuonHotkeyDescriptor& shortcut, QuonGlobalHotkeyManager::Action action) {
            if (!hotkeyManager_.registerHotKey(shortcut, std::move(action)))
                refusedShortcuts_.push_back(shortcut.displayText());
        };
        // The three fixed shortcuts are registered before any scene, so they claim their
        // combinations first.
        take(popoverShortcut, [this, alive] {
            if (alive.lock()) togglePopoverLikeClick({}, false);
        });
        take(panicShortcut, [this, alive] {
            if (alive.lock() && actions_.togglePanicMuteAll) actions_.togglePanicMuteAll();
        });
        take(micShortcut, [this, alive] {
            if (alive.lock() && actions_.toggleMicMute) actions_.toggleMicMute();
        });
        std::map<std::string, QuonHotkeyDescriptor> refusedNow;
        for (const MixerScene& scene : viewModel_.settings().scenes) {
            if (!scene.shortcut) continue;
            const std::string id = scene.id;
            auto recall = [this, alive, id] {
                if (alive.lock()) viewModel_.recallScene(id);
            };
            if (hotkeyManager_.registerHotKey(*scene.shortcut, std::move(recall))) continue;
            refusedNow.emplace(id, *scene.shortcut);
            // Said once per scene and combination, not at every registration of the whole set.
            const auto before = refusedSceneShortcuts_.find(id);
            // For example, a scene refused on one sync is reported. The next sync with the same
            // combination stays quiet. If the scene's shortcut changes and the new one is refused,
            // it is reported again.
            if (before == refusedSceneShortcuts_.end() || before->second != *scene.shortcut)
                viewModel_.reportSceneShortcutRefused(id);
        }
        // Replacing the map drops scenes that registered this time, so a later refusal of one of
        // them is reported anew.
        refusedSceneShortcuts_ = std::move(refusedNow);
    } else {
        // With shortcuts off or unavailable the map is emptied, so enabling them again reports
        // every refusal again.
        refusedSceneShortcuts_.clear();
    }
    // The callback runs on every sync, with an empty list when shortcuts are off or unavailable.
    if (onRefusedShortcutsChanged) onRefusedShortcutsChanged(refusedShortcuts_);
}

void MenuBarMixerController::tearDown() {
    if (!alive_) return;
    // alive_ is reset first so that any guarded callback reached during the steps below, including
    // a hidden callback from hide(), does nothing. For that reason the popover flag is cleared
    // directly further down.
    alive_.reset();
    hotkeyManager_.unregisterAll();
    // These hooks capture this, so they are cleared before the view model can call them on a
    // destroyed controller.
    viewModel_.onGlobalShortcutsChanged = nullptr;
    viewModel_.onSceneShortcutsChanged = nullptr;
    if (popover_.isVisible()) popover_.hide();
    popover_.setHiddenCallback({});
    viewModel_.setMenuBarPopoverVisible(false);
    if (statusItem_) {
        statusItem_->remove();
        statusItem_.reset();
    }
}

} // namespace quon
