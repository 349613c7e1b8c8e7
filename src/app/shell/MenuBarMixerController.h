#pragma once

#include "app/shell/PopoverHost.h"
#include "app/shell/StatusItem.h"
#include "kit/hotkeys/QuonGlobalHotkeyManager.h"
#include "runtime/MainLoop.h"
#include "viewmodel/MixerViewModel.h"

#include <QPoint>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon {

class QuonAppLogger;

// Operations of the view model that the menu reaches through the application: panic mute,
// microphone mute, unmute all, reset all, and quitting. The application fills them in.
struct MenuBarMixerActions {
    std::function<void()> togglePanicMuteAll;
    std::function<void()> toggleMicMute;
    std::function<void()> unmuteAllAudioApps;
    std::function<void()> resetAllAudioBypass;
    std::function<bool()> hasAnyUnmutedAudio;
    std::function<bool()> hasAnyMutedAudio;
    std::function<void()> quit;
};

// The tray side of the application: the tray item (click: popover, middle click: panic mute,
// scroll: master volume, right click: menu), the popover's open/close rules, the three global
// shortcuts and the scenes' shortcuts (each recalls its scene). Holds no mixer state; it reads the view model and calls
// its operations.
//
// Main loop thread only. The application forwards the view model's change hook to
// viewModelChanged() (the hook has one slot, which the QML adapters share).
class MenuBarMixerController {
public:
    static constexpr double reopenGuardSeconds = 0.18;
    static constexpr double wheelStep = 0.03;
    static constexpr std::uint32_t shortcutModifiers = 0x1900;                    // control + option + command
    static constexpr QuonHotkeyDescriptor popoverShortcut{46, shortcutModifiers}; // M
    static constexpr QuonHotkeyDescriptor panicShortcut{29, shortcutModifiers};   // 0
    static constexpr QuonHotkeyDescriptor micShortcut{40, shortcutModifiers};     // K

    // Menu item ids (stable, so that a host's open menu and its events agree).
    enum MenuItemID : int {
        openItem = 1,
        panicItem,
        micItem,
        unmuteAllItem,
        resetAllItem,
        scanItem,
        quitItem,
        firstSeparator = 100,
        secondSeparator
    };

    // `statusItem` may be null: the desktop has no tray (see StatusItemChoice). The controller
    // creates its own hot-key manager on `hotkeyBackend`, then installs the item's events, binds
    // to the view model, registers the shortcuts and renders the item, in that order.
    MenuBarMixerController(MixerViewModel& viewModel, PopoverHost& popover, std::unique_ptr<StatusItem> statusItem,
                           std::shared_ptr<QuonHotkeyBackend> hotkeyBackend, MainLoop& mainLoop,
                           MenuBarMixerActions actions, QuonAppLogger* logger = nullptr);
    ~MenuBarMixerController();
    MenuBarMixerController(const MenuBarMixerController&) = delete;
    MenuBarMixerController& operator=(const MenuBarMixerController&) = delete;

    // Re-renders the item for the properties it shows.
    void viewModelChanged(MixerProperty property);

    void showPopover();
    // A plain click, or Ctrl+Alt+Super+M: close when shown, else open unless it closed less than
    // 0.18 s ago.
    void togglePopoverLikeClick(QPoint anchor, bool anchorKnown);
    void renderStatusItem();
    void syncGlobalHotkeys();
    // A tray item that became possible after the start (a panel that started later) takes the
    // place of the current one, if any; nothing after tearDown().
    void adoptStatusItem(std::unique_ptr<StatusItem> statusItem);
    // Unregisters the shortcuts, hides the popover and removes the tray item. Final; the
    // destructor calls it when the application did not.
    void tearDown();

    // The right-click menu for the current state.
    [[nodiscard]] std::vector<MenuBarMenuItem> contextMenuItems();
    [[nodiscard]] StatusItemAppearance appearance() const;

    // For the settings tab: whether global shortcuts can work on this desktop, and why not.
    [[nodiscard]] bool globalShortcutsAvailable() const { return hotkeyManager_.isAvailable(); }
    [[nodiscard]] std::optional<std::string> globalShortcutsUnavailableReason() const {
        return hotkeyManager_.unavailableReason();
    }
    [[nodiscard]] std::size_t registeredShortcutCount() const { return hotkeyManager_.registeredCount(); }
    // The shortcuts the desktop refused at the last registration (another program holds them),
    // as the platform writes them; empty while the shortcuts are off.
    [[nodiscard]] const std::vector<std::string>& refusedShortcuts() const { return refusedShortcuts_; }
    // Called after each registration of the shortcuts with refusedShortcuts().
    std::function<void(const std::vector<std::string>&)> onRefusedShortcutsChanged;
    [[nodiscard]] bool hasStatusItem() const { return statusItem_ != nullptr; }

private:
    void installStatusItemEvents();
    void popoverDidClose();
    void onScroll(int delta, bool vertical);
    [[nodiscard]] std::string t(std::string_view en, std::string_view tr) const { return viewModel_.t(en, tr); }

    MixerViewModel& viewModel_;
    PopoverHost& popover_;
    std::unique_ptr<StatusItem> statusItem_;
    QuonGlobalHotkeyManager hotkeyManager_;
    std::vector<std::string> refusedShortcuts_;
    // The scenes' shortcuts the desktop refused at the last registration, by scene id.
    std::map<std::string, QuonHotkeyDescriptor> refusedSceneShortcuts_;
    MainLoop& mainLoop_;
    MenuBarMixerActions actions_;
    QuonAppLogger* logger_;
    Clock::TimePoint lastPopoverCloseDate_{}; // the distant past
    QPoint lastAnchor_;
    bool lastAnchorKnown_ = false;
    std::optional<StatusItemAppearance> renderedAppearance_;
    // Cleared at teardown: callbacks still queued find it and do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quon
