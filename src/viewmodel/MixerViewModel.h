#pragma once

#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/engine/RunningApplicationWorkspace.h"
#include "core/model/BrowserTabModels.h"
#include "core/model/EQModels.h"
#include "core/model/MixerModels.h"
#include "core/store/MixerProfileStore.h"
#include "kit/localization/QuonLanguage.h"
#include "kit/suite/QuonSuiteCommandEnvelope.h"
#include "kit/suite/QuonSuiteObservation.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/QuonMutex.h"
#include "runtime/WorkItem.h"
#include "viewmodel/MixerTab.h"
#include "viewmodel/OnScreenConfirmation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon {

class AudioLevelMeterStore;
class LevelHoldService;
class BluetoothCodecGuard;
class BrowserTabBridgeServer;
class MicNoiseShieldService;
class MixerEngineCoordinator;
class QuonAppLogger;
class QuonLaunchAtLogin;
class QuonPermissionCenter;
class QuonSuiteCommandBus;
class QuonSuiteTelemetryBus;
class QuonWorkspace;
struct ChannelTapRequest;

// The observable properties of MixerViewModel, in declaration order. The change hook names one of
// them after every assignment.
enum class MixerProperty {
    selectedTab,
    devices,
    channels,
    masterVolume,
    settings,
    isMasterEQActive,
    masterEQRMS,
    activeTapCount,
    micInputLevel,
    language,
    launchAtLogin,
    toastMessage,
    toastIsError,
    browserTabs,
    connectedBrowsers,
    tabBridgePort,
    isTabBridgeRunning,
    collapsedBrowserChannelIDs,
    soloChannelID,
    expandedBalanceChannelIDs,
    isMicMuted,
    micInputVolume,
    canControlMasterVolume,
    unopenedFolder,
    onScreenConfirmation,
};

std::string_view toString(MixerProperty property);

// What the view model is built from. Everything is owned by the caller (the application, a test,
// the headless runner) and shared with the view model; background tasks hold the shared pointers,
// so a refresh still in flight when the view model goes away finds its collaborators alive.
struct MixerViewModelCollaborators {
    std::shared_ptr<AudioDeviceManager> deviceManager;
    std::shared_ptr<AudioProcessEnumerator> processEnumerator;
    std::shared_ptr<ProcessTapMixerEngine> mixerEngine;
    std::shared_ptr<MixerProfileStore> store;
    std::shared_ptr<RunningApplicationWorkspace> workspace;
    // The main thread: every state change, timer and callback of the view model runs on it.
    MainLoop& mainLoop;
    // Where detached work (the refresh's hardware reads, passive-meter starts and stops) runs.
    BackgroundExecutor& backgroundExecutor;
    // Time for the edit-wins windows; the main loop's own time when absent.
    const Clock* clock = nullptr;
    // Interface language at start; the kit's current language when absent.
    std::optional<QuonLanguage> language;
    // Login-item state at start (read from `loginItem` instead when one is given).
    bool launchAtLogin = false;
    // Studio-control services. When one is absent its switch only changes the settings (the
    // headless runner and tests inject simulated ones).
    std::shared_ptr<BluetoothCodecGuard> bluetoothGuard = nullptr;
    std::shared_ptr<MicNoiseShieldService> micShield = nullptr;
    std::shared_ptr<QuonLaunchAtLogin> loginItem = nullptr;
    std::shared_ptr<QuonPermissionCenter> permissionCenter = nullptr;
    // The suite's buses (not owned; must outlive the view model). Without the telemetry bus the
    // mixer publishes no live status; without the command bus it hears no sibling's commands.
    QuonSuiteTelemetryBus* telemetryBus = nullptr;
    QuonSuiteCommandBus* commandBus = nullptr;
    // Hears the suite commands that were carried out or ignored (not owned). Optional.
    QuonAppLogger* logger = nullptr;
};

// The application's single state owner between the interface and the engine.
//
// Threads: every member function, every property and the change hook belong to the main loop's
// thread. Work that may block on the hardware runs on the background executor with values captured
// at its start; engine structure changes go through the coordinator's serial queue. Every callback
// and task holds the view model weakly and does nothing once it is gone.
//
// The operations are implemented in files by theme: MixerViewModel.cpp (construction, launch,
// refresh, badges, toast, debounced save, icons, teardown), MixerViewModelChannelControls.cpp,
// MixerViewModelStudioControls.cpp, MixerViewModelScenesAndProfiles.cpp, MixerViewModelBrowserTabs.cpp,
// MixerViewModelMetering.cpp, MixerViewModelSuite.cpp, MixerViewModelGlobalEQ.cpp.
class MixerViewModel : public std::enable_shared_from_this<MixerViewModel> {
public:
    using ChangeHook = std::function<void(MixerProperty)>;

    static constexpr Clock::Duration refreshInterval = std::chrono::milliseconds(2500);
    // A change of the sound system's processes or devices refreshes after this long instead of
    // at the next tick; the changes of one moment (a server coming back, an application opening
    // several streams) make one refresh.
    static constexpr Clock::Duration promptRefreshDelay = std::chrono::milliseconds(200);
    static constexpr Clock::Duration meterInterval = std::chrono::milliseconds(60);
    static constexpr Clock::Duration toastDuration = std::chrono::milliseconds(2600);
    // A folder opener still running after this long has found an application (some openers run
    // as long as the file manager they started); one that failed has said so by then.
    static constexpr Clock::Duration folderOpenerGrace = std::chrono::seconds(2);
    static constexpr Clock::Duration onScreenConfirmationDuration = std::chrono::milliseconds(1200);
    static constexpr Clock::Duration saveDebounceDelay = std::chrono::milliseconds(350);
    static constexpr Clock::Duration unitySettleDelay = std::chrono::milliseconds(350);
    static constexpr double masterEditWinsSeconds = 0.8;
    static constexpr double micEditWinsSeconds = 0.8;
    static constexpr double browserTabEditWinsSeconds = 0.75;
    static constexpr double staleBrowserClientSeconds = 45;
    static constexpr double panSnapToCentre = 0.03;
    static constexpr std::uint16_t defaultTabBridgePort = 49273;

    // The tabs of one browser that has no application channel.
    struct UnmatchedBrowserTabGroup {
        std::string id; // "browser-group-" + family raw value + "-" + browserName
        std::string browserName;
        BrowserFamily family = BrowserFamily::other;
        std::vector<BrowserAudioTab> tabs;
        bool operator==(const UnmatchedBrowserTabGroup&) const = default;
    };

    // Builds the view model, loads the settings and wires the engine callback, then queues the
    // launch sequence on the main loop. Returns before the launch sequence has run.
    static std::shared_ptr<MixerViewModel> create(MixerViewModelCollaborators collaborators);
    ~MixerViewModel();
    MixerViewModel(const MixerViewModel&) = delete;
    MixerViewModel& operator=(const MixerViewModel&) = delete;

    // Stops every timer and task, drops the coordinator's queued work and tears every session down
    // (every application plays unprocessed again). Final.
    void tearDown();

    // --- Observation ---------------------------------------------------------------------------
    // Called after every assignment of an observable property, also when the value did not change.
    void setChangeHook(ChangeHook hook) { changeHook_ = std::move(hook); }

    // One more listener beside the change hook (the interface has the hook; the control service and
    // others observe), called after the hook for the same assignments. It stays installed while the
    // returned subscription lives; a subscription may end inside a notification, and one that
    // outlives the view model ends without effect.
    class ChangeSubscription {
    public:
        ChangeSubscription() = default;
        ChangeSubscription(std::weak_ptr<MixerViewModel> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        ~ChangeSubscription() { reset(); }
        ChangeSubscription(ChangeSubscription&& other) noexcept
            : owner_(std::exchange(other.owner_, {})), id_(std::exchange(other.id_, 0)) {}
        ChangeSubscription& operator=(ChangeSubscription&& other) noexcept;
        ChangeSubscription(const ChangeSubscription&) = delete;
        ChangeSubscription& operator=(const ChangeSubscription&) = delete;
        void reset();

    private:
        std::weak_ptr<MixerViewModel> owner_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] ChangeSubscription observe(ChangeHook observer);

    // --- Observable state ----------------------------------------------------------------------
    [[nodiscard]] MixerTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(MixerTab tab);
    [[nodiscard]] const std::vector<AudioDeviceInfo>& devices() const { return devices_; }
    [[nodiscard]] const std::vector<AudioAppChannel>& channels() const { return channels_; }
    [[nodiscard]] double masterVolume() const { return masterVolume_; }
    [[nodiscard]] const MixerSettings& settings() const { return settings_; }
    [[nodiscard]] bool isMasterEQActive() const { return isMasterEQActive_; }
    [[nodiscard]] float masterEQRMS() const { return masterEQRMS_; }
    [[nodiscard]] int activeTapCount() const { return activeTapCount_; }
    [[nodiscard]] float micInputLevel() const { return micInputLevel_; }
    [[nodiscard]] QuonLanguage language() const { return language_; }
    [[nodiscard]] bool launchAtLogin() const { return launchAtLogin_; }
    [[nodiscard]] const std::optional<std::string>& toastMessage() const { return toastMessage_; }
    [[nodiscard]] bool toastIsError() const { return toastIsError_; }
    [[nodiscard]] const std::vector<BrowserAudioTab>& browserTabs() const { return browserTabs_; }
    [[nodiscard]] const std::vector<ConnectedBrowserInfo>& connectedBrowsers() const { return connectedBrowsers_; }
    [[nodiscard]] std::uint16_t tabBridgePort() const { return tabBridgePort_; }
    [[nodiscard]] bool isTabBridgeRunning() const { return isTabBridgeRunning_; }
    [[nodiscard]] const std::set<std::string>& collapsedBrowserChannelIDs() const {
        return collapsedBrowserChannelIDs_;
    }
    [[nodiscard]] const std::optional<std::string>& soloChannelID() const { return soloChannelID_; }
    [[nodiscard]] const std::set<std::string>& expandedBalanceChannelIDs() const { return expandedBalanceChannelIDs_; }
    [[nodiscard]] bool isMicMuted() const { return isMicMuted_; }
    [[nodiscard]] double micInputVolume() const { return micInputVolume_; }
    [[nodiscard]] bool canControlMasterVolume() const { return canControlMasterVolume_; }
    // The extension folder the desktop could not open at the last try, for the user to copy its
    // path; none once a later one opened.
    [[nodiscard]] const std::optional<std::string>& unopenedFolder() const { return unopenedFolder_; }
    // The confirmation on screen now (for onScreenConfirmationDuration), or none.
    [[nodiscard]] const std::optional<OnScreenConfirmation>& onScreenConfirmation() const {
        return onScreenConfirmation_;
    }

    // Installed by the menu-bar controller; called when the global-shortcut switch changes.
    std::function<void(bool)> onGlobalShortcutsChanged;

    // --- Collaborators -------------------------------------------------------------------------
    [[nodiscard]] AudioDeviceManager& deviceManager() const { return *deviceManager_; }
    [[nodiscard]] ProcessTapMixerEngine& mixerEngine() const { return *mixerEngine_; }
    [[nodiscard]] MixerProfileStore& store() const { return *store_; }
    [[nodiscard]] AudioLevelMeterStore& levelStore() const { return *levelStore_; }
    // Created on first access, with its callbacks turned into main-loop work.
    MixerEngineCoordinator& engineCoordinator();
    [[nodiscard]] BrowserTabBridgeServer* tabBridgeServer() const { return tabBridgeServer_.get(); }
    // Holds locked channels' stream volumes and the locked microphone level on the sound server.
    [[nodiscard]] LevelHoldService& levelHold() const { return *levelHold_; }

    // --- Refresh cycle -------------------------------------------------------------------------
    // Starts one refresh unless one is in flight (a request during a refresh is dropped).
    void refreshHardwareAndProcesses();
    // The user's scan: a refresh whose end says in a notice how many applications have sound.
    void scanApps();
    // Refreshes after promptRefreshDelay (once however often it is asked before then), or again
    // as soon as a refresh under way has finished.
    void requestPromptRefresh();
    // Copies the engine's live state into the badges and the channels.
    void syncEngineStatusBadges();
    void setMenuBarPopoverVisible(bool visible);
    [[nodiscard]] bool isMenuBarPopoverVisible() const { return isMenuBarPopoverVisible_; }
    [[nodiscard]] bool isRefreshing() const { return isRefreshing_; }
    [[nodiscard]] bool hasCompletedInitialRefresh() const { return hasCompletedInitialRefresh_; }

    // --- Services ------------------------------------------------------------------------------
    void showToast(const std::string& message, bool isError);
    void scheduleDebouncedSave();
    // The English or the Turkish text for `language`, through the kit's text lookup.
    [[nodiscard]] std::string t(std::string_view en, std::string_view tr) const;
    // A level as a whole percentage the way the interface language writes it: "60%", "%60".
    [[nodiscard]] std::string percentText(double level) const;
    // The application's icon (RunningApplicationWorkspace::iconOfChannel; cached per channel id
    // once found).
    std::optional<ApplicationIcon> appIcon(const AudioAppChannel& channel);

    // --- Derived queries -----------------------------------------------------------------------
    [[nodiscard]] std::vector<AudioDeviceInfo> outputDevices() const;
    [[nodiscard]] std::vector<AudioDeviceInfo> inputDevices() const;
    [[nodiscard]] std::optional<AudioDeviceInfo> currentOutputDevice() const;
    [[nodiscard]] std::optional<AudioDeviceInfo> currentSystemAlertDevice() const;
    [[nodiscard]] double maxChannelVolume() const { return settings_.maxChannelVolume(); }
    // The Safe Boost limit, or the channel's ceiling when that is lower.
    [[nodiscard]] double maxChannelVolume(const std::string& channelID) const {
        return settings_.maxChannelVolume(channelID);
    }
    [[nodiscard]] bool hasMutedChannels() const;
    [[nodiscard]] bool hasActiveUnmutedChannels() const;

    // --- Channel controls ----------------------------------------------------------------------
    void setChannelVolume(const AudioAppChannel& channel, double volume);
    void setChannelPan(const AudioAppChannel& channel, double pan);
    void toggleChannelMute(const AudioAppChannel& channel);
    // Sets the mute state of channels()[index] unless the channel is locked. No save, no notice.
    void applyChannelMuteState(std::size_t index, bool isMuted);
    void toggleSolo(const AudioAppChannel& channel);
    void setChannelOutputDevice(const AudioAppChannel& channel, const std::optional<std::string>& deviceUID);
    [[nodiscard]] std::optional<std::string> outputDeviceName(const std::optional<std::string>& deviceUID) const;
    void setChannelEQOverride(const AudioAppChannel& channel, const AppEQOverride& override);
    void resetChannel(const AudioAppChannel& channel);
    void toggleBalanceExpanded(const std::string& channelID);
    [[nodiscard]] bool isBalanceExpanded(const std::string& channelID) const;
    [[nodiscard]] AppChannelPreference channelPreference(const AudioAppChannel& channel) const;
    // A locked channel keeps its volume, mute and balance against every control that would move
    // them (the strip, solo, panic and bulk mutes, hot keys, scenes, suite commands); each refused
    // attempt shows lockedNotice(). Locking also holds the application's own stream volume on the
    // sound server. Saved at once; shows a notice.
    void setChannelLocked(const AudioAppChannel& channel, bool locked);
    // The highest volume the channel may reach, clamped to 0…1.5; absent removes it. A volume above
    // a new ceiling is brought down to it at once, locked or not. Saved at once; shows a notice.
    void setChannelCeiling(const AudioAppChannel& channel, std::optional<double> ceiling);
    [[nodiscard]] bool isChannelLocked(const std::string& channelID) const {
        return settings_.isChannelLocked(channelID);
    }
    [[nodiscard]] std::optional<double> channelCeiling(const std::string& channelID) const;
    // "<App> is locked" in the interface language.
    [[nodiscard]] std::string lockedNotice(const std::string& appName) const;
    // Neutral: unmuted, volume within 0.015 of unity, balance within 0.02 of centre, no device of
    // its own, and an equaliser choice that resolves to none against `customPresets`.
    static bool isNeutral(const AppChannelPreference& preference, const std::vector<CustomEQPreset>& customPresets);

    // --- Studio controls -----------------------------------------------------------------------
    void setMasterVolume(double volume);
    void stepMasterVolume(double delta);
    // Device choices: a choice the hardware refuses changes nothing and shows nothing.
    void selectOutputDevice(const AudioDeviceInfo& device);
    void selectInputDevice(const AudioDeviceInfo& device);
    void selectSystemAlertDevice(const AudioDeviceInfo& device);
    // Hardware mute of the default input, or its volume when it has no mute (restored to at least
    // micUnmuteFloorVolume).
    void toggleMicMute();
    void setMicInputVolume(double volume);
    // Mutes every audible channel and browser tab, or, when none is audible, unmutes what the last
    // panic muted (everything muted when none of that is still muted).
    void togglePanicMuteAll();
    void muteAllActiveAudioApps();
    void unmuteAllAudioApps();
    [[nodiscard]] bool hasAnyUnmutedAudio() const;
    [[nodiscard]] bool hasAnyMutedAudio() const;
    void setSafeBoostEnabled(bool enabled);
    void setBluetoothGuardEnabled(bool enabled);
    void setPreferredMicUID(const std::optional<std::string>& uid);
    void setMicNoiseShieldEnabled(bool enabled);
    // Holds the default input's level where it is now against other programs' automatic gain
    // control (a change is put back at once and shown once per lock), or frees it. The mixer's own
    // input slider and microphone mute move the held level with them. Saved at once.
    void setMicLevelLocked(bool locked);
    [[nodiscard]] bool isMicLevelLocked() const { return settings_.heldMicLevel.has_value(); }
    void setGlobalShortcutsEnabled(bool enabled);
    void setOnScreenConfirmationsEnabled(bool enabled);
    void setLaunchAtLogin(bool enabled);
    void toggleLanguage();
    void setLanguage(QuonLanguage language);
    void openSystemAudioPermission();
    // Every application back to unprocessed sound, the global equaliser flat and mono off.
    void resetAllAudioBypass();
    [[nodiscard]] BluetoothCodecGuard* bluetoothGuard() const { return bluetoothGuard_.get(); }
    [[nodiscard]] MicNoiseShieldService* micShield() const { return micShield_.get(); }
    static constexpr float micUnmuteFloorVolume = 0.25f;

    // --- Scenes and device profiles ------------------------------------------------------------
    void saveScene(const std::string& name);
    void applyScene(const MixerScene& scene);
    void deleteScene(const std::string& id);
    // Recalls the scene (by id) the way a global shortcut or the command line does: as applyScene,
    // with an on-screen confirmation. False when there is no such scene.
    bool recallScene(const std::string& id);
    // Gives the scene a global shortcut, or removes it (absent). A combination another scene or
    // one of the mixer's own global shortcuts holds is refused with a notice (false). Saved at once;
    // onSceneShortcutsChanged then registers the new set.
    bool setSceneShortcut(const std::string& sceneID, std::optional<QuonHotkeyDescriptor> shortcut);
    // The combinations of the mixer's own global shortcuts, which no scene may take.
    void setReservedShortcuts(std::vector<QuonHotkeyDescriptor> shortcuts) {
        reservedShortcuts_ = std::move(shortcuts);
    }
    // Told when a scene shortcut was set or removed, or a scene with one deleted (the menu-bar
    // controller registers them again).
    std::function<void()> onSceneShortcutsChanged;
    // The system refused to register the scene's shortcut (another program holds it): the notice.
    void reportSceneShortcutRefused(const std::string& sceneID);
    void setAutoSwitchDeviceProfile(bool enabled);
    void saveCurrentDeviceProfile();
    bool applySavedDeviceProfileIfPresent(const AudioDeviceInfo& device);
    void handleExternalOutputDeviceSwitch(const std::string& uid);

    // --- Browser tabs --------------------------------------------------------------------------
    // Where the browser integration listens, logs and looks for the extension folders.
    struct BrowserTabIntegrationOptions {
        std::uint16_t bridgePort = defaultTabBridgePort; // 0: a free port chosen by the system
        QuonAppLogger* logger = nullptr;                 // the application's shared logger when null
        // Shows an extension folder in the file manager; without one nothing is opened.
        std::shared_ptr<QuonWorkspace> workspace;
        // Opens a folder and reports, once, on any thread, whether the desktop really opened it;
        // when absent the workspace's openDirectory answer counts.
        std::function<void(const std::filesystem::path&, std::function<void(bool opened)>)> openFolderReporting;
        // Folders that may hold "chrome-extension" and "firefox-extension", first match wins;
        // defaultBrowserExtensionSearchRoots() when empty.
        std::vector<std::filesystem::path> extensionSearchRoots;

        // The defaults with another port.
        static BrowserTabIntegrationOptions onPort(std::uint16_t port) {
            BrowserTabIntegrationOptions options;
            options.bridgePort = port;
            return options;
        }
    };
    // Takes effect for the bridge only before the launch sequence runs (create() queues it on the
    // main loop, so right after create() is in time).
    void setBrowserTabIntegrationOptions(BrowserTabIntegrationOptions options);
    // The installed data folder beside the running program (<prefix>/share/quonmixer), the current
    // directory, and the source checkout this program was built from.
    static std::vector<std::filesystem::path> defaultBrowserExtensionSearchRoots();

    // Creates the bridge server and listens, once per view model (a taken port is not retried).
    void startBrowserTabBridge();
    // Pulls the server's clients and tabs into connectedBrowsers() and browserTabs().
    void syncBrowserTabBridgeSnapshot();
    // Why the bridge could not listen (set before isTabBridgeRunning is announced); none while it
    // runs or before it started.
    [[nodiscard]] const std::optional<std::string>& tabBridgeStartError() const { return tabBridgeStartError_; }
    // The tabs of every client whose browser family is this channel's application, in browserTabs order.
    [[nodiscard]] std::vector<BrowserAudioTab> browserTabs(const AudioAppChannel& channel) const;
    // Tabs of browsers that have no channel, grouped by browser name, groups ordered by that name.
    [[nodiscard]] std::vector<UnmatchedBrowserTabGroup> unmatchedBrowserTabGroups() const;
    void toggleBrowserTabsExpanded(const std::string& channelID);
    [[nodiscard]] bool isBrowserTabsExpanded(const std::string& channelID) const;
    // The tab operations take the tab as the interface shows it; each queues one command with a
    // new UUID for the tab's client when a server exists.
    void setBrowserTabVolume(const BrowserAudioTab& tab, double volume);
    void toggleBrowserTabMute(const BrowserAudioTab& tab);
    void resetBrowserTab(const BrowserAudioTab& tab);
    void focusBrowserTab(const BrowserAudioTab& tab);
    // Opens the extension's folder in the file manager and says how to load it; when the desktop
    // cannot open it, an error notice with the folder's path (also kept in unopenedFolder()).
    void revealBrowserExtensionInFinder(bool firefox);

    // --- Level metering ------------------------------------------------------------------------
    void updateLiveMeteringLifecycle();
    void syncPassiveMeteringWithCurrentChannels();
    void startMeterTimer();

    // --- Suite integration ---------------------------------------------------------------------
    // Starts listening for the mixer's suite commands (once; later calls do nothing).
    void startSuiteBusIntegration();
    // Runs the commands held back until the first refresh completed, in arrival order.
    void drainPendingSuiteCommandsIfReady();
    // Writes the live status (every call) and the tile (or clears it when nothing plays and
    // nothing is muted); wakes the siblings only when the signature changed or when forced.
    void publishSuiteMixerTelemetry(bool forceNotify);

    // --- Global equaliser and mono -------------------------------------------------------------
    void applyGlobalEQToEngine();
    void setEQEnabled(bool enabled);
    void applyEQPreset(EQPreset preset, bool saveForCurrentDevice);
    void updateEQBand(int bandID, double gainDB);
    void saveCustomEQPreset(const std::string& name);
    void applyCustomEQPreset(const CustomEQPreset& preset);
    void deleteCustomEQPreset(const std::string& id);
    void setMonoOutputEnabled(bool enabled);

    // Tests and the benchmark: whether a settle check is pending for the channel.
    [[nodiscard]] bool hasPendingUnitySettle(const std::string& channelID) const {
        return unitySettleTasks_.contains(channelID);
    }

private:
    // What the background part of a refresh read, handed to the main thread in one piece.
    struct RefreshResult {
        std::vector<AudioDeviceInfo> devices;
        float masterVolume = 0.5f;
        bool canControlMasterVolume = true;
        bool inputMuted = false;
        float inputVolume = 0.75f;
        std::vector<AudioAppChannel> channels;
        bool isMasterEQActive = false;
        float masterEQRMS = 0;
        int activeTapCount = 0;
    };

    explicit MixerViewModel(MixerViewModelCollaborators collaborators);
    void wireCallbacks();
    void launch();
    void startTimers();
    void finishRefresh(RefreshResult&& result, bool visibleAtStart);
    // Asks the desktop to open an extension folder; the answer arrives in extensionFolderOpened.
    void openExtensionFolder(bool firefox, const std::filesystem::path& folder);
    void extensionFolderOpened(bool firefox, const std::filesystem::path& folder, bool opened);
    [[nodiscard]] std::vector<std::string> channelIDs() const;

    // Assigns and notifies (also when unchanged).
    template <class T, class V> void assign(T& field, V&& value, MixerProperty property) {
        field = std::forward<V>(value);
        notify(property);
    }
    void notify(MixerProperty property) const;
    // Runs `work` on the main loop with the view model, unless it is gone by then.
    void postToMain(std::function<void(MixerViewModel&)> work);
    [[nodiscard]] Clock::TimePoint now() const { return clock_.now(); }

    // Channel helpers.
    [[nodiscard]] std::optional<std::size_t> channelIndex(const std::string& channelID) const;
    void cancelUnitySettle(const std::string& channelID);
    void storePreference(const std::string& channelID, const AppChannelPreference& preference);
    [[nodiscard]] ChannelTapRequest makeRequest(const AudioAppChannel& channel,
                                                const AppChannelPreference& preference) const;
    void submitPreference(const AudioAppChannel& channel, const AppChannelPreference& preference,
                          bool keepExistingAtUnity);
    void stopChannelTap(const std::string& channelID);
    // Volume and balance: removes the tap only after the channel rested at neutral for a while.
    void applyWithSettling(const AudioAppChannel& channel, const AppChannelPreference& preference);
    // Stores (or, when neutral, removes) the preference and reaches the engine at once.
    void applyDiscrete(const AudioAppChannel& channel, const AppChannelPreference& preference);
    void endSoloWithoutRestoring();
    // Shows the confirmation window's content for onScreenConfirmationDuration, when the switch
    // is on.
    void confirmOnScreen(std::string symbol, std::string text, std::optional<double> level = std::nullopt);
    // Shows the locked notice, has the interface read the channel's unchanged values again and
    // returns true when the channel is locked.
    bool refuseWhenLocked(const AudioAppChannel& channel);
    // The volume part of setChannelVolume, past the lock: clamps to the channel's limit, updates the
    // strip and the preference and reaches the engine.
    void moveChannelVolume(const AudioAppChannel& channel, double volume);
    // Mutes every channel that plays and is not muted (muted = true) or unmutes every muted one,
    // storing each preference even when it becomes neutral (the sessions stay and pass the sound
    // through); returns how many channels changed.
    std::size_t setAllChannelsMuted(bool muted);
    // The locked-channel notices of the channels a bulk mute (muting) or unmute passes over, each
    // after " · "; empty when it passes over none.
    [[nodiscard]] std::string lockedChannelsNote(bool muting) const;
    // Unity volume, unmuted, centred, default output, the global equaliser, no tap, no level.
    static void resetChannelToNeutral(AudioAppChannel& channel);

    // --- Collaborators (never replaced) ---
    std::shared_ptr<AudioDeviceManager> deviceManager_;
    std::shared_ptr<AudioProcessEnumerator> processEnumerator_;
    std::shared_ptr<ProcessTapMixerEngine> mixerEngine_;
    std::shared_ptr<MixerProfileStore> store_;
    std::shared_ptr<RunningApplicationWorkspace> workspace_;
    MainLoop& mainLoop_;
    BackgroundExecutor& backgroundExecutor_;
    const Clock& clock_;
    std::shared_ptr<AudioLevelMeterStore> levelStore_;
    std::shared_ptr<MixerEngineCoordinator> engineCoordinator_; // lazily
    std::shared_ptr<BrowserTabBridgeServer> tabBridgeServer_;   // created by the browser integration

    ChangeHook changeHook_;
    // The observers by subscription id; shared so that one removed during a notification stays
    // alive until its call returns.
    std::map<std::uint64_t, std::shared_ptr<const ChangeHook>> observers_;
    std::uint64_t nextObserverID_ = 1;

    // --- Observable state ---
    MixerTab selectedTab_ = MixerTab::mixer;
    std::vector<AudioDeviceInfo> devices_;
    std::vector<AudioAppChannel> channels_;
    double masterVolume_ = 0.5;
    MixerSettings settings_;
    bool isMasterEQActive_ = false;
    float masterEQRMS_ = 0;
    int activeTapCount_ = 0;
    float micInputLevel_ = 0;
    QuonLanguage language_ = QuonLanguage::en;
    bool launchAtLogin_ = false;
    std::optional<std::string> toastMessage_;
    bool toastIsError_ = false;
    std::vector<BrowserAudioTab> browserTabs_;
    std::vector<ConnectedBrowserInfo> connectedBrowsers_;
    std::uint16_t tabBridgePort_ = defaultTabBridgePort;
    bool isTabBridgeRunning_ = false;
    std::set<std::string> collapsedBrowserChannelIDs_;
    std::optional<std::string> soloChannelID_;
    std::set<std::string> expandedBalanceChannelIDs_;
    bool isMicMuted_ = false;
    double micInputVolume_ = 0.75;
    bool canControlMasterVolume_ = true;
    std::optional<std::string> unopenedFolder_;
    std::optional<OnScreenConfirmation> onScreenConfirmation_;

    // --- Internal state ---
    std::map<std::string, Clock::TimePoint> lastBrowserTabEditDates_;
    std::map<std::string, bool> preSoloMuteStates_;
    std::set<std::string> prePanicMutedChannelIDs_;
    std::set<std::string> prePanicMutedTabKeys_;
    float preMuteMicVolume_ = 0.75f;
    Clock::TimePoint lastMicVolumeEditDate_{}; // the distant past
    bool isApplyingAutoDeviceProfile_ = false;
    bool scanRequested_ = false; // a scan waits for the end of the refresh in flight
    std::vector<QuonHotkeyDescriptor> reservedShortcuts_;
    std::uint64_t confirmationSerial_ = 0;
    WorkItem refreshTimer_;
    WorkItem promptRefreshTask_;
    bool refreshAgain_ = false;
    WorkItem meterTimer_;
    WorkItem saveDebounceTask_;
    std::map<std::string, WorkItem> unitySettleTasks_;
    bool hasCompletedInitialRefresh_ = false;
    std::string lastPublishedSignature_;
    Clock::TimePoint lastMasterVolumeEditDate_{}; // the distant past
    bool isRefreshing_ = false;
    bool isMenuBarPopoverVisible_ = false;
    std::map<std::string, ApplicationIcon> appIconCache_;
    bool isTornDown_ = false;

    // Lets teardown and the refresh's background part exclude each other: the background part
    // makes its engine calls holding `mutex` and skips them once `tornDown` is set, so that no
    // refresh in flight starts a meter or touches a session after teardown stopped everything.
    struct TeardownGate {
        Mutex mutex;
        bool tornDown GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<TeardownGate> teardownGate_ = std::make_shared<TeardownGate>();

    // --- Level holds (MixerViewModelChannelControls.cpp) ---
    // Construction: the hold service's notice of a level put back.
    void wireLevelHolds();
    // Makes the held levels those the settings ask for: the stream volume of every process of a
    // locked channel (held at what it was when first seen locked) and the default input's level.
    void syncLevelHolds();
    // The mixer's own change of the input level while it is held: the held value moves first, so
    // that the hold does not take the change for another program's.
    void moveHeldMicLevel(double volume);
    std::unique_ptr<LevelHoldService> levelHold_;
    bool micHoldNoticeShown_ = false; // since the microphone level was last locked

    // --- Studio controls (MixerViewModelStudioControls.cpp) ---
    // Construction: the saved guard settings into the guard, the guard and shield callbacks.
    void wireStudioServices();
    // Launch: starts the guard, and the shield when it was left on.
    void startStudioServices();
    // Teardown: stops the shield and the guard.
    void stopStudioServices();
    // The switches that save at once write the current settings, which include every debounced
    // edit, so the pending debounced save (holding older settings) is dropped instead of landing
    // after them.
    void saveSettingsNow();
    // Marks browserTabs_[index] muted or not and queues the command for its browser.
    void setBrowserTabMuted(std::size_t index, bool isMuted);
    std::shared_ptr<BluetoothCodecGuard> bluetoothGuard_;
    std::shared_ptr<MicNoiseShieldService> micShield_;
    std::shared_ptr<QuonLaunchAtLogin> loginItem_;
    std::shared_ptr<QuonPermissionCenter> permissionCenter_;
    // The studio-control tests set the browser-tab list and the bridge server through it, so that a
    // tab's state is a value the test chooses rather than the outcome of a browser's sync request.
    friend struct MixerViewModelStudioTestAccess;
    // --- Browser tabs (MixerViewModelBrowserTabs.cpp) ---
    // Queues one command for the tab's client (new UUID, the tab's tab and window id) when a server
    // exists; nothing otherwise.
    void enqueueBrowserTabCommand(const BrowserAudioTab& tab, BrowserTabCommandKind kind, std::optional<double> volume,
                                  std::optional<bool> isMuted);
    // The entry of browserTabs_ with that id, or null.
    BrowserAudioTab* findBrowserTab(const std::string& tabID);
    [[nodiscard]] QuonAppLogger& browserTabLogger() const;
    BrowserTabIntegrationOptions browserTabOptions_;
    std::optional<std::string> tabBridgeStartError_;

    // --- Level metering (MixerViewModelMetering.cpp) ---
    // One tick of the meter timer: copies the engine's levels into the level store.
    void meterTick();
    std::vector<std::string> meterTickIDs_; // reused by every tick

    // --- Suite integration (MixerViewModelSuite.cpp) ---
    // The command bus's handler: runs the command now, or holds it until the first refresh.
    void handleSuiteCommand(const QuonSuiteCommandEnvelope& envelope);
    void executeSuiteCommand(const QuonSuiteCommandEnvelope& envelope);
    // The channel a toggle command names (payload as id or bundle id, target name as app name).
    [[nodiscard]] std::optional<std::size_t> suiteCommandTargetChannel(const QuonSuiteCommandEnvelope& envelope) const;
    // Teardown: stops listening and takes the mixer's status and tile off the suite.
    void stopSuiteBusIntegration();
    QuonSuiteTelemetryBus* const telemetryBus_;
    QuonSuiteCommandBus* const commandBus_;
    QuonAppLogger* const logger_;
    std::optional<QuonSuiteObservation> suiteCommandObserver_;
    std::vector<QuonSuiteCommandEnvelope> pendingSuiteCommands_; // only before the first refresh completed
};

} // namespace quon
