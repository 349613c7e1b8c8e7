// Construction, launch, the refresh cycle, status badges, toast, debounced save, icons, teardown.
#include "viewmodel/MixerViewModel.h"

#include "core/bridge/BrowserTabBridgeServer.h"
#include "core/services/BluetoothCodecGuard.h"
#include "core/services/LevelHoldService.h"
#include "core/services/MicNoiseShieldService.h"
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/localization/QuonText.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "viewmodel/AudioLevelMeterStore.h"
#include "viewmodel/MixerEngineCoordinator.h"

#include <algorithm>
#include <cmath>

namespace quon {

std::string_view toString(MixerProperty property) {
    switch (property) {
    case MixerProperty::selectedTab:
        return "selectedTab";
    case MixerProperty::devices:
        return "devices";
    case MixerProperty::channels:
        return "channels";
    case MixerProperty::masterVolume:
        return "masterVolume";
    case MixerProperty::settings:
        return "settings";
    case MixerProperty::isMasterEQActive:
        return "isMasterEQActive";
    case MixerProperty::masterEQRMS:
        return "masterEQRMS";
    case MixerProperty::activeTapCount:
        return "activeTapCount";
    case MixerProperty::micInputLevel:
        return "micInputLevel";
    case MixerProperty::language:
        return "language";
    case MixerProperty::launchAtLogin:
        return "launchAtLogin";
    case MixerProperty::toastMessage:
        return "toastMessage";
    case MixerProperty::toastIsError:
        return "toastIsError";
    case MixerProperty::browserTabs:
        return "browserTabs";
    case MixerProperty::connectedBrowsers:
        return "connectedBrowsers";
    case MixerProperty::tabBridgePort:
        return "tabBridgePort";
    case MixerProperty::isTabBridgeRunning:
        return "isTabBridgeRunning";
    case MixerProperty::collapsedBrowserChannelIDs:
        return "collapsedBrowserChannelIDs";
    case MixerProperty::soloChannelID:
        return "soloChannelID";
    case MixerProperty::expandedBalanceChannelIDs:
        return "expandedBalanceChannelIDs";
    case MixerProperty::isMicMuted:
        return "isMicMuted";
    case MixerProperty::micInputVolume:
        return "micInputVolume";
    case MixerProperty::canControlMasterVolume:
        return "canControlMasterVolume";
    case MixerProperty::unopenedFolder:
        return "unopenedFolder";
    case MixerProperty::onScreenConfirmation:
        return "onScreenConfirmation";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::shared_ptr<MixerViewModel> MixerViewModel::create(MixerViewModelCollaborators collaborators) {
    // The constructor is private so that every instance is owned by a shared pointer, which the
    // callbacks and tasks observe weakly.
    std::shared_ptr<MixerViewModel> viewModel(new MixerViewModel(std::move(collaborators)));
    // Callbacks are wired before launch is posted. Launch runs later on the main loop, so create
    // returns first, and a view model destroyed before then never launches.
    viewModel->wireCallbacks();
    std::weak_ptr<MixerViewModel> weak = viewModel;
    viewModel->mainLoop_.post([weak] {
        if (auto self = weak.lock()) self->launch();
    });
    return viewModel;
}

MixerViewModel::MixerViewModel(MixerViewModelCollaborators c)
    : deviceManager_(std::move(c.deviceManager)), processEnumerator_(std::move(c.processEnumerator)),
      mixerEngine_(std::move(c.mixerEngine)), store_(std::move(c.store)), workspace_(std::move(c.workspace)),
      mainLoop_(c.mainLoop), backgroundExecutor_(c.backgroundExecutor),
      clock_(c.clock != nullptr ? *c.clock : static_cast<const Clock&>(c.mainLoop)),
      levelStore_(std::make_shared<AudioLevelMeterStore>()), bluetoothGuard_(std::move(c.bluetoothGuard)),
      micShield_(std::move(c.micShield)), loginItem_(std::move(c.loginItem)),
      permissionCenter_(std::move(c.permissionCenter)), telemetryBus_(c.telemetryBus), commandBus_(c.commandBus),
      logger_(c.logger) {
    // An explicit language wins over the shared setting, and it is passed to the workspace before
    // anything else runs.
    language_ = c.language ? *c.language : QuonLanguageSettings::shared()->current();
    workspace_->setInterfaceLanguage(language_);
    // The login item's own state wins; the collaborator value is used only when there is no login
    // item.
    launchAtLogin_ = loginItem_ ? loginItem_->isEnabled() : c.launchAtLogin;
    settings_ = store_->load();
}

MixerViewModel::~MixerViewModel() {
    // The engine outlives the view model when its owner keeps it; its listener must not reach a
    // main loop on behalf of an object that is gone.
    mixerEngine_->setOnDefaultOutputDeviceChanged(nullptr);
    mixerEngine_->setOnTopologyChanged(nullptr);
    if (bluetoothGuard_) bluetoothGuard_->setOnGuardTriggered(nullptr);
    if (micShield_) micShield_->setOnLevelUpdated(nullptr);
    refreshTimer_.cancel();
    promptRefreshTask_.cancel();
    meterTimer_.cancel();
    saveDebounceTask_.cancel();
    for (auto& [id, task] : unitySettleTasks_)
        task.cancel();
}

void MixerViewModel::wireCallbacks() {
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    MainLoop* loop = &mainLoop_;
    // Engine notifications are re-posted to the main loop, where the view model is touched; the
    // weak pointer lets them be dropped once the view model is gone.
    mixerEngine_->setOnDefaultOutputDeviceChanged([weak, loop](const std::string& uid) {
        loop->post([weak, uid] {
            if (auto self = weak.lock()) self->handleExternalOutputDeviceSwitch(uid);
        });
    });
    mixerEngine_->setOnTopologyChanged([weak, loop] {
        loop->post([weak] {
            if (auto self = weak.lock()) self->requestPromptRefresh();
        });
    });
    wireStudioServices();
    wireLevelHolds();
}

// The single hook in changeHook_ hears each change before the observers do.
void MixerViewModel::notify(MixerProperty property) const {
    if (changeHook_) changeHook_(property);
    if (observers_.empty()) return;
    if (observers_.size() == 1) {
        // The copied shared pointer keeps the hook alive even if it removes its own subscription
        // while running.
        const std::shared_ptr<const ChangeHook> observer = observers_.begin()->second;
        (*observer)(property);
        return;
    }
    // Ids in order at the start: an observer added during this notification hears the next one,
    // one removed is skipped once gone.
    std::vector<std::uint64_t> ids;
    ids.reserve(observers_.size());
    for (const auto& [id, observer] : observers_)
        ids.push_back(id);
    for (std::uint64_t id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        const std::shared_ptr<const ChangeHook> observer = it->second;
        (*observer)(property);
    }
}

MixerViewModel::ChangeSubscription MixerViewModel::observe(ChangeHook observer) {
    const std::uint64_t id = nextObserverID_++;
    observers_.emplace(id, std::make_shared<const ChangeHook>(std::move(observer)));
    // The subscription holds the owner weakly; resetting it after the view model is gone only
    // clears it.
    return ChangeSubscription(weak_from_this(), id);
}

MixerViewModel::ChangeSubscription& MixerViewModel::ChangeSubscription::operator=(ChangeSubscription&& other) noexcept {
    if (this != &other) {
        // The subscription this one held is released before it takes over the other's, and the
        // other is left empty so its own reset does nothing.
        reset();
        owner_ = std::exchange(other.owner_, {});
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void MixerViewModel::ChangeSubscription::reset() {
    if (auto owner = owner_.lock()) owner->observers_.erase(id_);
    owner_.reset();
    id_ = 0;
}

void MixerViewModel::postToMain(std::function<void(MixerViewModel&)> work) {
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    mainLoop_.post([weak, work = std::move(work)] {
        // The work is dropped when the view model is gone by the time the loop runs it.
        if (auto self = weak.lock()) work(*self);
    });
}

void MixerViewModel::launch() {
    // Launch is posted from create, so it may run after tearDown; the flag stops it then.
    if (isTornDown_) return;
    startBrowserTabBridge();
    startStudioServices();
    startSuiteBusIntegration();
    refreshHardwareAndProcesses();
    // The global equaliser is pushed only when the settings need the master DSP; otherwise nothing
    // is sent to the engine here.
    if (settings_.needsGlobalMasterDSP()) applyGlobalEQToEngine();
    startTimers();
}

void MixerViewModel::startTimers() {
    refreshTimer_.cancel();
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    refreshTimer_ = mainLoop_.repeat(refreshInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Each tick prunes browser clients idle past the stale limit, then refreshes; a refresh
        // still running makes that call a no-op.
        if (self->tabBridgeServer_)
            self->tabBridgeServer_->pruneStaleClients(secondsDuration(staleBrowserClientSeconds), self->now());
        self->refreshHardwareAndProcesses();
    });
    // Meters run only while the popover is shown.
    if (isMenuBarPopoverVisible_) startMeterTimer();
}

MixerEngineCoordinator& MixerViewModel::engineCoordinator() {
    // Created on first use; refreshHardwareAndProcesses calls this first so the background part
    // has a coordinator to ask.
    if (!engineCoordinator_) {
        // The deleter keeps the engine and the device manager alive until the coordinator (whose
        // drains use them) is gone, whichever owner lets go of it last.
        auto engine = mixerEngine_;
        auto devices = deviceManager_;
        engineCoordinator_ = std::shared_ptr<MixerEngineCoordinator>(
            new MixerEngineCoordinator(*engine, *devices),
            [engine, devices](MixerEngineCoordinator* coordinator) { delete coordinator; });
        std::weak_ptr<MixerViewModel> weak = weak_from_this();
        MainLoop* loop = &mainLoop_;
        // Both run on the coordinator's queue; the view model is touched only on the main loop.
        engineCoordinator_->setOnDidSync([weak, loop] {
            loop->post([weak] {
                if (auto self = weak.lock()) self->syncEngineStatusBadges();
            });
        });
        engineCoordinator_->setOnError([weak, loop](const BilingualText& message) {
            loop->post([weak, message] {
                // The error's pair is rendered in the interface language current when the notice
                // is shown.
                if (auto self = weak.lock()) self->showToast(self->t(message.en, message.tr), true);
            });
        });
    }
    return *engineCoordinator_;
}

void MixerViewModel::setSelectedTab(MixerTab tab) { assign(selectedTab_, tab, MixerProperty::selectedTab); }

// --- Refresh -----------------------------------------------------------------------------------

void MixerViewModel::requestPromptRefresh() {
    // At most one prompt refresh is pending: a burst of topology changes within promptRefreshDelay
    // collapses into one refresh.
    if (isTornDown_ || promptRefreshTask_.isValid()) return;
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    promptRefreshTask_ = mainLoop_.postAfter(promptRefreshDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before refreshing so a change arriving during this refresh can schedule the next
        // one.
        self->promptRefreshTask_ = {};
        // A refresh already running would drop the call, so the flag makes finishRefresh ask for
        // another.
        if (self->isRefreshing_)
            self->refreshAgain_ = true;
        else
            self->refreshHardwareAndProcesses();
    });
}

void MixerViewModel::refreshHardwareAndProcesses() {
    // Only one refresh runs at a time. A timer tick during one is dropped, and callers that must
    // not lose their request set refreshAgain_ or scanRequested_ instead.
    if (isRefreshing_ || isTornDown_) return;
    isRefreshing_ = true;

    auto runningApps = workspace_->runningApplications();
    // Preferences, presets and running applications are copied on the main thread. The background
    // part reads only these copies and shared pointers that keep the collaborators alive.
    auto preferences = settings_.appPreferences;
    auto presets = settings_.customEQPresets;
    const bool visibleAtStart = isMenuBarPopoverVisible_;
    engineCoordinator();
    std::shared_ptr<MixerEngineCoordinator> coordinator = engineCoordinator_;
    std::shared_ptr<AudioDeviceManager> devices = deviceManager_;
    std::shared_ptr<AudioProcessEnumerator> enumerator = processEnumerator_;
    std::shared_ptr<ProcessTapMixerEngine> engine = mixerEngine_;
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    MainLoop* loop = &mainLoop_;
    std::shared_ptr<TeardownGate> gate = teardownGate_;

    backgroundExecutor_.submit(
        [=, runningApps = std::move(runningApps), preferences = std::move(preferences), presets = std::move(presets)] {
            auto result = std::make_shared<RefreshResult>();
            // Device and process queries run before the gate is taken, so they never hold up
            // tearDown.
            result->devices = devices->listDevices();
            result->masterVolume = devices->masterOutputVolume();
            result->canControlMasterVolume = devices->canControlMasterVolume();
            result->inputMuted = devices->isDefaultInputMuted();
            result->inputVolume = devices->defaultInputVolume();
            result->channels = enumerator->activeAudioProcesses(runningApps, preferences);
            // The gate is held for every engine call below. tearDown takes the same mutex, so it
            // either waits for these calls or is seen here first; in that case nothing is posted
            // and finishRefresh never runs.
            MutexLock gateLock(gate->mutex);
            if (gate->tornDown) return;
            // Channels with queued coordinator work are left to the coordinator, so that a refresh
            // never undoes an edit that has not reached the engine yet.
            engine->reconcileHelperProcesses(result->channels, presets, coordinator->pendingChannelIDs());
            // When the popover was open at the start, passive metering is turned on for the
            // channels just found.
            if (visibleAtStart) engine->setPassiveMeteringEnabled(true, result->channels);
            for (auto& channel : result->channels) {
                channel.isTapActive = engine->isTapActive(channel.id);
                channel.isMeteringActive = engine->isMeteringActive(channel.id);
                channel.rmsLevel = engine->rmsLevel(channel.id);
                channel.inputRMSLevel = engine->inputRMSLevel(channel.id);
            }
            result->isMasterEQActive = engine->isMasterEQTapActive();
            result->masterEQRMS = engine->masterEQRMS();
            result->activeTapCount = engine->activeTapCount();
            loop->post([weak, result, visibleAtStart] {
                if (auto self = weak.lock()) self->finishRefresh(std::move(*result), visibleAtStart);
            });
        });
}

void MixerViewModel::scanApps() {
    // If a refresh is already running, the call below is dropped, but that refresh still reads the
    // flag and shows the scan notice.
    scanRequested_ = true;
    refreshHardwareAndProcesses();
}

void MixerViewModel::finishRefresh(RefreshResult&& result, bool visibleAtStart) {
    if (isTornDown_) return;
    assign(devices_, std::move(result.devices), MixerProperty::devices);
    assign(canControlMasterVolume_, result.canControlMasterVolume, MixerProperty::canControlMasterVolume);
    const auto at = now();
    // The hardware master volume is taken only when the user has not moved the slider within
    // masterEditWinsSeconds, so a reading taken before the edit cannot pull the slider back.
    if (secondsBetween(lastMasterVolumeEditDate_, at) > masterEditWinsSeconds)
        assign(masterVolume_, static_cast<double>(result.masterVolume), MixerProperty::masterVolume);
    // The same rule holds for the microphone, with its own window.
    if (secondsBetween(lastMicVolumeEditDate_, at) > micEditWinsSeconds) {
        assign(isMicMuted_, result.inputMuted, MixerProperty::isMicMuted);
        assign(micInputVolume_, static_cast<double>(result.inputVolume), MixerProperty::micInputVolume);
    }
    // Edits made while the background part ran win over the preferences it captured.
    for (auto& channel : result.channels) {
        auto it = settings_.appPreferences.find(channel.id);
        if (it == settings_.appPreferences.end()) continue;
        const auto& preference = it->second;
        // Only the user-set fields are overwritten; tap, meter and level values from the
        // background part stay.
        channel.volume = preference.volume;
        channel.isMuted = preference.isMuted;
        channel.pan = preference.pan;
        channel.outputDeviceUID = preference.outputDeviceUID;
        channel.eqOverride = preference.eqOverride;
    }
    assign(channels_, std::move(result.channels), MixerProperty::channels);
    // A soloed channel that is no longer listed ends the solo.
    if (soloChannelID_ && !channelIndex(*soloChannelID_)) endSoloWithoutRestoring();
    assign(isMasterEQActive_, result.isMasterEQActive, MixerProperty::isMasterEQActive);
    assign(masterEQRMS_, result.masterEQRMS, MixerProperty::masterEQRMS);
    assign(activeTapCount_, result.activeTapCount, MixerProperty::activeTapCount);
    hasCompletedInitialRefresh_ = true;
    // Cleared before the notices and follow-ups below so that a refresh they request can start.
    isRefreshing_ = false;
    if (std::exchange(scanRequested_, false)) {
        // With three channels the English notice reads Scan complete: 3 apps with audio; the
        // Turkish suffix is the same for any count.
        const std::size_t found = channels_.size();
        if (found == 0)
            showToast(t("Scan complete: no apps with audio", "Tarama tamamlandı: sesli uygulama yok"), false);
        else
            showToast(t("Scan complete: ", "Tarama tamamlandı: ") + std::to_string(found) +
                          t(found == 1 ? " app with audio" : " apps with audio", " sesli uygulama"),
                      false);
    }
    if (refreshAgain_) {
        refreshAgain_ = false;
        // A queued repeat goes through the prompt delay rather than refreshing at once.
        requestPromptRefresh();
    }

    // Popover visibility may have changed while the background part ran. If it was newly shown,
    // metering starts for the current channels; if newly hidden, passive metering stops off the
    // main thread and the levels are cleared.
    if (isMenuBarPopoverVisible_) {
        if (!visibleAtStart) syncPassiveMeteringWithCurrentChannels();
        levelStore_->update(channelIDs(), *mixerEngine_);
    } else if (visibleAtStart) {
        std::shared_ptr<ProcessTapMixerEngine> engine = mixerEngine_;
        backgroundExecutor_.submit([engine] { engine->stopPassiveMetering(); });
        levelStore_->reset();
    }
    // These follow-ups run once channels_ holds the new list.
    syncLevelHolds();
    drainPendingSuiteCommandsIfReady();
    publishSuiteMixerTelemetry(false);
}

std::vector<std::string> MixerViewModel::channelIDs() const {
    std::vector<std::string> ids;
    ids.reserve(channels_.size());
    for (const auto& channel : channels_)
        ids.push_back(channel.id);
    return ids;
}

// Posted to the main loop after each drain that changed something; it reads the engine directly
// instead of waiting for the next refresh.
void MixerViewModel::syncEngineStatusBadges() {
    if (isTornDown_) return;
    const auto& engine = *mixerEngine_;
    assign(isMasterEQActive_, engine.isMasterEQTapActive(), MixerProperty::isMasterEQActive);
    assign(masterEQRMS_, engine.masterEQRMS(), MixerProperty::masterEQRMS);
    assign(activeTapCount_, engine.activeTapCount(), MixerProperty::activeTapCount);
    for (auto& channel : channels_) {
        channel.isTapActive = engine.isTapActive(channel.id);
        channel.isMeteringActive = engine.isMeteringActive(channel.id);
        channel.rmsLevel = engine.rmsLevel(channel.id);
        channel.inputRMSLevel = engine.inputRMSLevel(channel.id);
    }
    // Notified unconditionally because the channel fields were changed in place.
    notify(MixerProperty::channels);
    if (isMenuBarPopoverVisible_) levelStore_->update(channelIDs(), engine);
}

void MixerViewModel::setMenuBarPopoverVisible(bool visible) {
    // Repeating the same visibility changes nothing, so the bridge and metering hear only real
    // changes.
    if (visible == isMenuBarPopoverVisible_) return;
    isMenuBarPopoverVisible_ = visible;
    if (tabBridgeServer_) tabBridgeServer_->setPopoverOpen(visible);
    updateLiveMeteringLifecycle();
}

// --- Services ----------------------------------------------------------------------------------

void MixerViewModel::showToast(const std::string& message, bool isError) {
    // A new notice replaces any shown one at once.
    assign(toastMessage_, message, MixerProperty::toastMessage);
    assign(toastIsError_, isError, MixerProperty::toastIsError);
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    // Not cancelled by a newer notice: each task clears only the message it showed.
    mainLoop_.postAfter(toastDuration, [weak, message] {
        auto self = weak.lock();
        if (self && self->toastMessage_ == message)
            self->assign(self->toastMessage_, std::nullopt, MixerProperty::toastMessage);
    });
}

void MixerViewModel::confirmOnScreen(std::string symbol, std::string text, std::optional<double> level) {
    if (!settings_.onScreenConfirmationsEnabled || isTornDown_) return;
    // Each confirmation gets the next serial, so after confirmations 4 and 5 the task for 4 finds
    // 5 and leaves it.
    const std::uint64_t serial = ++confirmationSerial_;
    assign(onScreenConfirmation_, OnScreenConfirmation{std::move(symbol), std::move(text), level, serial},
           MixerProperty::onScreenConfirmation);
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    // Each task clears only its own confirmation: a newer one keeps its full time on screen.
    mainLoop_.postAfter(onScreenConfirmationDuration, [weak, serial] {
        auto self = weak.lock();
        if (self && self->onScreenConfirmation_ && self->onScreenConfirmation_->serial == serial)
            self->assign(self->onScreenConfirmation_, std::nullopt, MixerProperty::onScreenConfirmation);
    });
}

void MixerViewModel::scheduleDebouncedSave() {
    saveDebounceTask_.cancel();
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    // The settings are captured when the save is scheduled. Every edit cancels and reschedules, so
    // only the state after the last edit of a burst is written, once saveDebounceDelay passes
    // without another.
    saveDebounceTask_ = mainLoop_.postAfter(saveDebounceDelay, [weak, captured = settings_] {
        auto self = weak.lock();
        if (!self) return;
        self->saveDebounceTask_ = {}; // nothing pending any more (a newer save would have cancelled this one)
        self->store_->save(captured);
    });
}

std::string MixerViewModel::t(std::string_view en, std::string_view tr) const { return quonText(en, tr, language_); }

std::string MixerViewModel::percentText(double level) const {
    // A level of 0.333 rounds to 33 and reads 33% in English and %33 in Turkish.
    const std::string number = std::to_string(std::lround(level * 100));
    return t(number + "%", "%" + number);
}

std::optional<ApplicationIcon> MixerViewModel::appIcon(const AudioAppChannel& channel) {
    // Found icons are cached by channel id, so later calls for that channel do not ask the
    // workspace.
    if (auto it = appIconCache_.find(channel.id); it != appIconCache_.end()) return it->second;
    auto icon = workspace_->iconOfChannel(channel);
    // Nothing found is not remembered: the application may install its desktop entry later.
    if (icon) appIconCache_[channel.id] = *icon;
    return icon;
}

// --- Derived queries ---------------------------------------------------------------------------

std::vector<AudioDeviceInfo> MixerViewModel::outputDevices() const {
    std::vector<AudioDeviceInfo> out;
    // Both lists keep the order of devices_; a device with both input and output appears in each.
    std::copy_if(devices_.begin(), devices_.end(), std::back_inserter(out), [](const auto& d) { return d.hasOutput; });
    return out;
}

std::vector<AudioDeviceInfo> MixerViewModel::inputDevices() const {
    std::vector<AudioDeviceInfo> in;
    std::copy_if(devices_.begin(), devices_.end(), std::back_inserter(in), [](const auto& d) { return d.hasInput; });
    return in;
}

std::optional<AudioDeviceInfo> MixerViewModel::currentOutputDevice() const {
    // The default output wins; otherwise the first device with output in list order, and no value
    // when no device has output.
    const AudioDeviceInfo* first = nullptr;
    for (const auto& device : devices_) {
        if (!device.hasOutput) continue;
        if (device.isDefaultOutput) return device;
        if (first == nullptr) first = &device;
    }
    if (first == nullptr) return std::nullopt;
    return *first;
}

std::optional<AudioDeviceInfo> MixerViewModel::currentSystemAlertDevice() const {
    // An output device marked for system alerts wins; without one the current output device is
    // used.
    for (const auto& device : devices_)
        if (device.hasOutput && device.isSystemAlertOutput) return device;
    return currentOutputDevice();
}

bool MixerViewModel::hasMutedChannels() const {
    return std::any_of(channels_.begin(), channels_.end(), [](const auto& c) { return c.isMuted; });
}

bool MixerViewModel::hasActiveUnmutedChannels() const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [](const auto& c) { return c.isRunningOutput && !c.isMuted; });
}

// --- Teardown ----------------------------------------------------------------------------------

void MixerViewModel::tearDown() {
    if (isTornDown_) return;
    // The flag is set first, so a second call returns at once and every task and callback that
    // checks isTornDown_ stops from here on.
    isTornDown_ = true;
    {
        // Set under the gate mutex, so a background refresh holding it finishes its engine calls
        // first, and any refresh that takes it later posts nothing.
        MutexLock gateLock(teardownGate_->mutex);
        teardownGate_->tornDown = true;
    }
    refreshTimer_.cancel();
    refreshTimer_ = {};
    promptRefreshTask_.cancel();
    promptRefreshTask_ = {};
    meterTimer_.cancel();
    meterTimer_ = {};
    // A change still waiting for its debounced save is written now, so an edit made just before
    // quitting is not lost; every other change was saved when it was made.
    if (saveDebounceTask_.isValid()) saveSettingsNow();
    for (auto& [id, task] : unitySettleTasks_)
        task.cancel();
    unitySettleTasks_.clear();
    if (engineCoordinator_) {
        // A batch already taken by a drain still runs; wait for it so that the sessions it builds
        // are stopped below instead of outliving the mixer.
        engineCoordinator_->cancelPendingWork();
        engineCoordinator_->waitUntilIdle();
    }
    if (tabBridgeServer_) {
        tabBridgeServer_->stop();
        tabBridgeServer_.reset();
        assign(isTabBridgeRunning_, false, MixerProperty::isTabBridgeRunning);
    }
    stopStudioServices();
    levelHold_->releaseAll();
    mixerEngine_->stopPassiveMetering();
    mixerEngine_->stopAllTaps();
    stopSuiteBusIntegration();
}

} // namespace quon
