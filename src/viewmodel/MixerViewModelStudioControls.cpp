// Controls of the mixer as a whole: master volume, the output, input and alert devices, the
// microphone, panic mute and the bulk mute commands, Safe Boost, the service switches (Bluetooth
// guard, noise shield, global shortcuts, login item), the interface language and the full reset.
#include "core/bridge/BrowserTabBridgeServer.h"
#include "core/hal/TapDescription.h"
#include "core/services/BluetoothCodecGuard.h"
#include "core/services/MicNoiseShieldService.h"
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "kit/system/QuonPermissionCenter.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {
// Below this the input volume is not worth restoring after a volume-based mute.
constexpr double rememberedMicVolumeMinimum = 0.05;
// The input-volume slider unmutes above this and mutes at or below the silence level.
constexpr double micUnmuteAboveVolume = 0.02;
// Between this level and micUnmuteAboveVolume the slider leaves the mute state alone. For example,
// dragging to 0.01 while muted keeps the microphone muted, and dragging to 0.01 while live keeps
// it live.
constexpr double micSilenceVolume = 0.005;
// Volumes above unity by more than this are pulled back when Safe Boost goes off.
constexpr double aboveUnityTolerance = 1.005;
// A pan within ±0.02 of centre counts as centred when Safe Boost is turned off. For example, a
// channel at pan 0.015 with nothing else set loses its tap instead of being resubmitted.
constexpr double centredBalanceTolerance = 0.02;
// The key combinations the global shortcuts register on this desktop.
constexpr const char* globalShortcutKeys = "Ctrl+Alt+Super+M · Ctrl+Alt+Super+0 · Ctrl+Alt+Super+K";
} // namespace

// --- Services of the studio controls -------------------------------------------------------------

void MixerViewModel::wireStudioServices() {
    // The callbacks below hold only this weak reference, so a pending callback does not keep the
    // view model alive. Each callback locks it and gives up once the view model is gone.
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    if (bluetoothGuard_) {
        // The guard gets the saved switch and the saved fallback microphone here, so it works from
        // the stored choices before anything changes them.
        bluetoothGuard_->setEnabled(settings_.bluetoothCodecGuardEnabled);
        bluetoothGuard_->setPreferredMicUID(settings_.preferredHighQualityMicUID);
        MainLoop* loop = &mainLoop_;
        // Called on the guard's queue.
        bluetoothGuard_->setOnGuardTriggered([weak, loop](const std::string& name) {
            // The guard's callback hops onto the main loop before it touches any view-model state.
            // The device name is copied into the posted task because the reference parameter
            // belongs to the guard's call.
            loop->post([weak, name] {
                auto self = weak.lock();
                // A view model that is still alive but already torn down is skipped as well, so
                // nothing refreshes or toasts after teardown.
                if (!self || self->isTornDown_) return;
                // The device lists are refreshed first, so the lists show the input the guard
                // picked by the time the toast names it.
                self->refreshHardwareAndProcesses();
                self->showToast(
                    self->t("Bluetooth Guard kept high-quality stereo by routing mic to " + name,
                            "Bluetooth Kalkanı ses kalitesini korumak için mikrofonu " + name + " cihazında tuttu"),
                    false);
            });
        });
    }
    if (micShield_) {
        // The shield delivers on the main loop already.
        micShield_->setOnLevelUpdated([weak](float level) {
            // Each level update goes through assign with the micInputLevel property, so observers
            // of that property hear every new reading.
            if (auto self = weak.lock()) self->assign(self->micInputLevel_, level, MixerProperty::micInputLevel);
        });
    }
}

void MixerViewModel::startStudioServices() {
    // The guard is started whether or not its switch is on; its enabled state was set in
    // wireStudioServices.
    if (bluetoothGuard_) bluetoothGuard_->start();
    // A shield left on keeps isolating the microphone after a restart. A failure is shown; the
    // saved choice stays so that the next launch tries again.
    if (micShield_ && settings_.micNoiseShieldEnabled) {
        // The start result carries an error on failure. Its description is localised with the
        // current language and shown with the flag set to true, as the other failures in this file
        // are.
        if (auto started = micShield_->start(); !started) showToast(started.error().errorDescription(language_), true);
    }
}

void MixerViewModel::stopStudioServices() {
    // Shutdown stops the shield first and then the guard, the reverse of the start order.
    if (micShield_) micShield_->stop();
    if (bluetoothGuard_) bluetoothGuard_->stop();
}

void MixerViewModel::saveSettingsNow() {
    // The pending debounced save is cancelled and its handle cleared before the synchronous write,
    // so a later timer cannot write the same settings again.
    saveDebounceTask_.cancel();
    saveDebounceTask_ = {};
    store_->save(settings_);
}

// --- Master volume and devices -------------------------------------------------------------------

void MixerViewModel::setMasterVolume(double volume) {
    // A refresh within the edit-wins window keeps this value instead of the hardware's.
    lastMasterVolumeEditDate_ = now();
    // The slider may pass values outside 0…1; only the clamped value reaches the stored property
    // and the engine, which takes it as a float.
    const double clamped = std::clamp(volume, 0.0, 1.0);
    assign(masterVolume_, clamped, MixerProperty::masterVolume);
    engineCoordinator().updateMasterVolume(static_cast<float>(clamped));
}

void MixerViewModel::stepMasterVolume(double delta) {
    const double target = std::clamp(masterVolume_ + delta, 0.0, 1.0);
    // Steps that change nothing are dropped without a confirmation. For example, at 1.0 a step of
    // +0.05 clamps back to 1.0, the difference is 0, and nothing is shown.
    if (std::abs(target - masterVolume_) <= 0.001) return;
    setMasterVolume(target);
    // The slashed speaker icon appears only at exactly 0. Any positive target, even 0.01, shows
    // the speaker with waves.
    confirmOnScreen(target > 0 ? "speaker.wave.2" : "speaker.slash.fill", t("Volume ", "Ses ") + percentText(target),
                    target);
}

void MixerViewModel::selectOutputDevice(const AudioDeviceInfo& device) {
    // If the device manager refuses the switch, the method stops here: no profile, no refresh and
    // no toast.
    if (!deviceManager_->setDefaultOutputDevice(device.id)) return;
    // The saved profile for the new output is applied before the refresh. The guard check then
    // runs after the refresh, on the new default output.
    const bool profileApplied = applySavedDeviceProfileIfPresent(device);
    refreshHardwareAndProcesses();
    if (bluetoothGuard_) bluetoothGuard_->enforceGuardIfNeeded();
    // A profile shows its own notice.
    if (!profileApplied) showToast(t("Output: " + device.name, "Çıkış: " + device.name), false);
}

void MixerViewModel::selectInputDevice(const AudioDeviceInfo& device) {
    // A refused input switch changes nothing, including the saved preferred microphone.
    if (!deviceManager_->setDefaultInputDevice(device.id)) return;
    // A Bluetooth microphone is what the guard moves away from, never where it falls back to.
    if (device.transport != AudioTransportKind::bluetooth) {
        // The last non-Bluetooth microphone the user picks becomes the guard's fallback. It is
        // saved at once and handed to a running guard straight away.
        settings_.preferredHighQualityMicUID = device.uid;
        notify(MixerProperty::settings);
        saveSettingsNow();
        if (bluetoothGuard_) bluetoothGuard_->setPreferredMicUID(device.uid);
    }
    refreshHardwareAndProcesses();
    showToast(t("Input: " + device.name, "Giriş: " + device.name), false);
}

void MixerViewModel::selectSystemAlertDevice(const AudioDeviceInfo& device) {
    // Only the alert route changes here; the default output stays as it was.
    if (!deviceManager_->setSystemAlertOutputDevice(device.id)) return;
    refreshHardwareAndProcesses();
    showToast(t("System Alerts → " + device.name, "Sistem Uyarı Sesi → " + device.name), false);
}

// --- Microphone ----------------------------------------------------------------------------------

void MixerViewModel::toggleMicMute() {
    const bool wasMuted = isMicMuted_;
    // The edit date is stamped before any device call, so a refresh that arrives during the toggle
    // keeps the new state.
    lastMicVolumeEditDate_ = now();
    // Hardware mute is tried first. The volume path below runs only when the device manager
    // reports that it could not set the mute.
    if (!deviceManager_->setDefaultInputHardwareMuted(!wasMuted)) {
        // No hardware mute: silence the input through its volume, and never bring it back silent.
        float volume = 0.0f;
        if (!wasMuted) {
            // A volume at or below 0.05 is not remembered, so preMuteMicVolume_ keeps the earlier
            // value. For example, muting at 0.03 later restores whatever was remembered before,
            // not 0.03.
            if (micInputVolume_ > rememberedMicVolumeMinimum) preMuteMicVolume_ = static_cast<float>(micInputVolume_);
        } else {
            // Unmuting restores at least micUnmuteFloorVolume, so a remembered level of 0 cannot
            // bring the microphone back silent.
            volume = std::max(preMuteMicVolume_, micUnmuteFloorVolume);
        }
        // A locked level is moved to the new volume before the volume is set, so the hold follows
        // this change instead of pulling the input back.
        moveHeldMicLevel(volume);
        deviceManager_->setDefaultInputVolume(volume);
        assign(micInputVolume_, static_cast<double>(volume), MixerProperty::micInputVolume);
    }
    // The mute flag flips on both paths, the hardware mute and the volume fallback.
    assign(isMicMuted_, !wasMuted, MixerProperty::isMicMuted);
    const std::string notice = isMicMuted_ ? t("Microphone muted (all apps)", "Mikrofon susturuldu (tüm uygulamalar)")
                                           : t("Microphone live", "Mikrofon açıldı");
    showToast(notice, false);
    confirmOnScreen(isMicMuted_ ? "mic.slash.fill" : "mic.fill", notice);
}

void MixerViewModel::setMicInputVolume(double volume) {
    lastMicVolumeEditDate_ = now();
    const double clamped = std::clamp(volume, 0.0, 1.0);
    // The stored value, the held lock level and the device volume all receive the same clamped
    // number.
    assign(micInputVolume_, clamped, MixerProperty::micInputVolume);
    moveHeldMicLevel(clamped);
    deviceManager_->setDefaultInputVolume(static_cast<float>(clamped));
    // Raising the level is taken as wanting to be heard; pulling it to nothing as muting.
    if (clamped > micUnmuteAboveVolume && isMicMuted_) {
        deviceManager_->setDefaultInputHardwareMuted(false);
        assign(isMicMuted_, false, MixerProperty::isMicMuted);
    } else if (clamped <= micSilenceVolume && !isMicMuted_) {
        deviceManager_->setDefaultInputHardwareMuted(true);
        assign(isMicMuted_, true, MixerProperty::isMicMuted);
    }
}

void MixerViewModel::setMicLevelLocked(bool locked) {
    if (isMicLevelLocked() == locked) return;
    if (locked) {
        // The lock takes the level the device reports now, which may differ from micInputVolume_.
        const double level = deviceManager_->defaultInputVolume();
        settings_.heldMicLevel = level;
        // The hold notice flag is cleared for each new lock.
        micHoldNoticeShown_ = false;
        showToast(t("Microphone level locked at " + percentText(level),
                    "Mikrofon seviyesi kilitlendi: " + percentText(level)),
                  false);
    } else {
        settings_.heldMicLevel.reset();
        showToast(t("Microphone level unlocked", "Mikrofon seviyesinin kilidi açıldı"), false);
    }
    // Lock changes are saved immediately, unlike the debounced save in moveHeldMicLevel.
    // syncLevelHolds then applies the new lock state.
    notify(MixerProperty::settings);
    saveSettingsNow();
    syncLevelHolds();
}

void MixerViewModel::moveHeldMicLevel(double volume) {
    // Without a lock this does nothing. With one, the held level becomes the volume the user chose
    // and is applied through syncLevelHolds.
    if (!settings_.heldMicLevel) return;
    settings_.heldMicLevel = volume;
    notify(MixerProperty::settings);
    scheduleDebouncedSave();
    syncLevelHolds();
}

// --- Panic mute and bulk mute --------------------------------------------------------------------

bool MixerViewModel::hasAnyUnmutedAudio() const {
    // A tab counts only when it is audible and not muted, matching the tabs that panic mute would
    // silence.
    return hasActiveUnmutedChannels() || std::any_of(browserTabs_.begin(), browserTabs_.end(),
                                                     [](const auto& tab) { return tab.isAudible && !tab.isMuted; });
}

bool MixerViewModel::hasAnyMutedAudio() const {
    // Any muted tab counts here, audible or not, so a muted but quiet tab still makes panic mute
    // take the unmute branch.
    return hasMutedChannels() ||
           std::any_of(browserTabs_.begin(), browserTabs_.end(), [](const auto& tab) { return tab.isMuted; });
}

void MixerViewModel::setBrowserTabMuted(std::size_t index, bool isMuted) {
    // The caller must pass an index inside browserTabs_.
    BrowserAudioTab& tab = browserTabs_[index];
    // The next snapshot from the browser may still carry the old state; the edit wins for a while.
    lastBrowserTabEditDates_[tab.id] = now();
    tab.isMuted = isMuted;
    // The command carries no volume, only the new mute flag. Observers of the tabs are not
    // notified here; togglePanicMuteAll notifies them once for all the tabs it changed.
    enqueueBrowserTabCommand(tab, BrowserTabCommandKind::setMute, std::nullopt, isMuted);
}

void MixerViewModel::togglePanicMuteAll() {
    std::vector<std::size_t> channelIndices;
    std::vector<std::size_t> tabIndices;
    // Locked channels take no part: they are neither muted nor unmuted, nor counted.
    const auto movable = [&](std::size_t i) { return !isChannelLocked(channels_[i].id); };
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].isRunningOutput && !channels_[i].isMuted && movable(i)) channelIndices.push_back(i);
    for (std::size_t i = 0; i < browserTabs_.size(); ++i)
        if (browserTabs_[i].isAudible && !browserTabs_[i].isMuted) tabIndices.push_back(i);

    // The panic mutes whenever anything unlocked is playing unmuted, even if other sources are
    // already muted. Only when nothing is playing does it consider unmuting.
    const bool muting = !channelIndices.empty() || !tabIndices.empty();
    if (muting) {
        endSoloWithoutRestoring();
        // The memory is replaced, not extended, so the next unmute restores exactly what this
        // panic silenced.
        prePanicMutedChannelIDs_.clear();
        prePanicMutedTabKeys_.clear();
        for (std::size_t i : channelIndices)
            prePanicMutedChannelIDs_.insert(channels_[i].id);
        for (std::size_t i : tabIndices)
            prePanicMutedTabKeys_.insert(browserTabs_[i].id);
    } else if (const std::string locked = lockedChannelsNote(true); !locked.empty()) {
        // Only locked channels play: a panic is still a mute, never an unmute of something else.
        showToast(t("No active audio to mute", "Susturulacak aktif ses yok") + locked, false);
        return;
    } else if (hasAnyMutedAudio()) {
        endSoloWithoutRestoring();
        // What the last panic muted and is still muted; everything muted when none of it is.
        const bool remembered = !prePanicMutedChannelIDs_.empty() || !prePanicMutedTabKeys_.empty();
        if (remembered) {
            for (std::size_t i = 0; i < channels_.size(); ++i)
                if (channels_[i].isMuted && prePanicMutedChannelIDs_.contains(channels_[i].id) && movable(i))
                    channelIndices.push_back(i);
            for (std::size_t i = 0; i < browserTabs_.size(); ++i)
                if (browserTabs_[i].isMuted && prePanicMutedTabKeys_.contains(browserTabs_[i].id))
                    tabIndices.push_back(i);
        }
        if (channelIndices.empty() && tabIndices.empty()) {
            for (std::size_t i = 0; i < channels_.size(); ++i)
                if (channels_[i].isMuted && movable(i)) channelIndices.push_back(i);
            for (std::size_t i = 0; i < browserTabs_.size(); ++i)
                if (browserTabs_[i].isMuted) tabIndices.push_back(i);
        }
        // The memory is cleared after any unmute, so a later unmute that finds no memory falls
        // back to unmuting everything that is muted.
        prePanicMutedChannelIDs_.clear();
        prePanicMutedTabKeys_.clear();
    } else {
        showToast(t("No active audio to mute", "Susturulacak aktif ses yok"), false);
        return;
    }

    // Channels and tabs are changed only after the whole selection is made, so the checks above
    // all see the state from before this call.
    for (std::size_t i : channelIndices)
        applyChannelMuteState(i, muting);
    for (std::size_t i : tabIndices)
        setBrowserTabMuted(i, muting);
    // setBrowserTabMuted does not notify observers itself, so the tab list is announced once here
    // if any tab changed.
    if (!tabIndices.empty()) notify(MixerProperty::browserTabs);
    scheduleDebouncedSave();
    publishSuiteMixerTelemetry(true);
    // The count adds channels and tabs together. For example, 2 channels and 1 tab give "Muted 3
    // active source(s)".
    const std::string count = std::to_string(channelIndices.size() + tabIndices.size());
    const std::string notice =
        (muting ? t("Muted " + count + " active source(s)", count + " aktif ses kaynağı susturuldu")
                : t("Unmuted " + count + " source(s)", count + " ses kaynağı açıldı")) +
        lockedChannelsNote(muting);
    showToast(notice, false);
    confirmOnScreen(muting ? "speaker.slash.fill" : "speaker.wave.2", notice);
}

// This uses the same tests as the panic selection but keeps only locked channels, so the note
// names exactly the locked channels that were skipped. Each entry starts with " · ".
std::string MixerViewModel::lockedChannelsNote(bool muting) const {
    std::string note;
    for (const auto& c : channels_)
        if (isChannelLocked(c.id) && (muting ? c.isRunningOutput && !c.isMuted : c.isMuted))
            note += " · " + lockedNotice(c.appName);
    return note;
}

std::size_t MixerViewModel::setAllChannelsMuted(bool muted) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const auto& c = channels_[i];
        if (isChannelLocked(c.id)) continue;
        // Muting picks running, unmuted channels; unmuting picks every muted channel, running or
        // not. Locked channels are skipped either way.
        if (muted ? c.isRunningOutput && !c.isMuted : c.isMuted) indices.push_back(i);
    }
    // When no channel matches, the method returns 0 at once, so any solo stays on and nothing is
    // saved or published.
    if (indices.empty()) return 0;
    endSoloWithoutRestoring();
    for (std::size_t i : indices) {
        // The copy is taken before the mute flag changes. The preference's mute flag is then set
        // explicitly, so it does not depend on the copy.
        const AudioAppChannel channel = channels_[i];
        cancelUnitySettle(channel.id);
        channels_[i].isMuted = muted;
        auto preference = channelPreference(channel);
        preference.isMuted = muted;
        // Stored even when neutral: the sessions stay and pass the sound through at unity.
        storePreference(channel.id, preference);
        submitPreference(channel, preference, false);
    }
    notify(MixerProperty::channels);
    scheduleDebouncedSave();
    publishSuiteMixerTelemetry(true);
    // The return value counts only the changed channels. Callers use 0 to mean that nothing
    // happened.
    return indices.size();
}

void MixerViewModel::muteAllActiveAudioApps() {
    const std::size_t changed = setAllChannelsMuted(true);
    const std::string locked = lockedChannelsNote(true);
    if (changed == 0) {
        // Only locked channels to mute: say why nothing happened.
        if (!locked.empty()) showToast(locked.substr(std::string_view(" · ").size()), false);
        return;
    }
    const std::string count = std::to_string(changed);
    const std::string notice =
        t("Muted " + count + " active audio app(s)", count + " aktif ses uygulaması susturuldu") + locked;
    showToast(notice, false);
    confirmOnScreen("speaker.slash.fill", notice);
}

void MixerViewModel::unmuteAllAudioApps() {
    const std::size_t changed = setAllChannelsMuted(false);
    const std::string locked = lockedChannelsNote(false);
    if (changed == 0) {
        if (!locked.empty()) showToast(locked.substr(std::string_view(" · ").size()), false);
        return;
    }
    const std::string count = std::to_string(changed);
    const std::string notice = t("Unmuted " + count + " app(s)", count + " uygulamanın sesi açıldı") + locked;
    showToast(notice, false);
    confirmOnScreen("speaker.wave.2", notice);
}

// --- Safe Boost and the switches -----------------------------------------------------------------

void MixerViewModel::setSafeBoostEnabled(bool enabled) {
    // Setting the same value again does nothing: no toast and no save.
    if (settings_.safeBoostEnabled == enabled) return;
    settings_.safeBoostEnabled = enabled;
    if (!enabled) {
        // Nothing may stay above the new limit, neither the remembered nor the live volumes.
        for (auto& [id, preference] : settings_.appPreferences) {
            // Values up to 1.005 are left as they are. For example, 1.004 stays and 1.3 becomes
            // 1.0.
            if (preference.volume <= aboveUnityTolerance) continue;
            preference.volume = 1.0;
            // Only a stored preference that was pulled back to 1.0 also gets its pan clamped to
            // −1…1.
            preference.pan = std::clamp(preference.pan, -1.0, 1.0);
        }
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            if (channels_[i].volume <= aboveUnityTolerance) continue;
            channels_[i].volume = 1.0;
            const AudioAppChannel channel = channels_[i];
            cancelUnitySettle(channel.id);
            auto preference = channelPreference(channel);
            preference.volume = 1.0;
            // For example, a channel at volume 1.3, pan 0.01, unmuted, with no output device and
            // no EQ bands, is neutral once it reaches 1.0, so its tap is stopped rather than
            // resubmitted.
            const bool otherwiseNeutral = !preference.isMuted && std::abs(preference.pan) <= centredBalanceTolerance &&
                                          !preference.outputDeviceUID &&
                                          !preference.eqOverride.resolveBands(settings_.customEQPresets);
            if (otherwiseNeutral)
                stopChannelTap(channel.id);
            else
                submitPreference(channel, preference, false);
        }
        notify(MixerProperty::channels);
    }
    notify(MixerProperty::settings);
    scheduleDebouncedSave();
    // The toast reflects the new state, which at this point always differs from the old one.
    if (enabled)
        showToast(t("Safe Boost enabled (MAX 150% · speaker guard active)",
                    "Güvenli Boost açıldı (MAX %150 · hoparlör korumalı)"),
                  false);
    else
        showToast(t("Safe Boost off (standard 100% limit)", "Güvenli Boost kapatıldı (standart %100 sınırı)"), false);
}

void MixerViewModel::setBluetoothGuardEnabled(bool enabled) {
    // Unlike the other switches, this one has no same-value check, so it always saves, toasts and
    // updates the guard.
    settings_.bluetoothCodecGuardEnabled = enabled;
    notify(MixerProperty::settings);
    saveSettingsNow();
    showToast(enabled ? t("Bluetooth Stereo Guard on", "Bluetooth Stereo Kilidi açık")
                      : t("Bluetooth Stereo Guard off", "Bluetooth Stereo Kilidi kapalı"),
              false);
    // The choice is saved and announced even when there is no guard service.
    if (!bluetoothGuard_) return;
    bluetoothGuard_->setEnabled(enabled);
    // Enabling runs no check by itself; correct what already needs it.
    if (enabled) bluetoothGuard_->enforceGuardIfNeeded();
}

void MixerViewModel::setPreferredMicUID(const std::optional<std::string>& uid) {
    // An empty optional is saved and passed to the guard as it is, clearing the fallback.
    settings_.preferredHighQualityMicUID = uid;
    notify(MixerProperty::settings);
    saveSettingsNow();
    if (bluetoothGuard_) bluetoothGuard_->setPreferredMicUID(uid);
}

void MixerViewModel::setMicNoiseShieldEnabled(bool enabled) {
    if (enabled) {
        if (micShield_) {
            // If the shield fails to start, the switch stays off and nothing is saved. This
            // differs from startup, where a failure keeps the saved choice.
            if (auto started = micShield_->start(); !started) {
                showToast(started.error().errorDescription(language_), true);
                return;
            }
        }
        settings_.micNoiseShieldEnabled = true;
        notify(MixerProperty::settings);
        saveSettingsNow();
        // Without a shield service nothing isolates the microphone yet; only the choice is kept.
        if (micShield_) showToast(t("Offline Voice Isolation active", "Çevrimdışı Ses İzolasyonu aktif"), false);
    } else {
        // The shield is stopped before the choice is saved as off.
        if (micShield_) micShield_->stop();
        settings_.micNoiseShieldEnabled = false;
        notify(MixerProperty::settings);
        saveSettingsNow();
    }
}

void MixerViewModel::setGlobalShortcutsEnabled(bool enabled) {
    if (settings_.globalShortcutsEnabled == enabled) return;
    settings_.globalShortcutsEnabled = enabled;
    notify(MixerProperty::settings);
    saveSettingsNow();
    // The callback runs only on a real change and only after the setting is saved.
    if (onGlobalShortcutsChanged) onGlobalShortcutsChanged(enabled);
    const std::string keys = globalShortcutKeys;
    if (enabled)
        showToast(t("Global shortcuts enabled (" + keys + ")", "Global kısayollar aktif (" + keys + ")"), false);
    else
        showToast(t("Global shortcuts disabled", "Global kısayollar kapatıldı"), false);
}

void MixerViewModel::setOnScreenConfirmationsEnabled(bool enabled) {
    if (settings_.onScreenConfirmationsEnabled == enabled) return;
    settings_.onScreenConfirmationsEnabled = enabled;
    // Turning confirmations off also removes the one currently on screen.
    if (!enabled) assign(onScreenConfirmation_, std::nullopt, MixerProperty::onScreenConfirmation);
    notify(MixerProperty::settings);
    saveSettingsNow();
}

void MixerViewModel::setLaunchAtLogin(bool enabled) {
    if (!loginItem_) return;
    // What the desktop actually holds, which stays as it was when it refuses.
    loginItem_->setEnabled(enabled);
    // The switch shows the state read back from the login item, not the requested value.
    assign(launchAtLogin_, loginItem_->isEnabled(), MixerProperty::launchAtLogin);
}

void MixerViewModel::setLanguage(QuonLanguage language) {
    if (language == language_) return;
    // A changed language is passed on to the workspace and to the shared language settings, in
    // that order.
    assign(language_, language, MixerProperty::language);
    workspace_->setInterfaceLanguage(language);
    QuonLanguageSettings::shared()->setCurrent(language);
}

void MixerViewModel::toggleLanguage() {
    // Turkish switches to English; any other language switches to Turkish.
    setLanguage(language_ == QuonLanguage::tr ? QuonLanguage::en : QuonLanguage::tr);
}

void MixerViewModel::openSystemAudioPermission() {
    // A missing permission center is reported with the same failure toast as settings that could
    // not be opened.
    if (permissionCenter_ && permissionCenter_->openSystemSettings(QuonSystemPermissionKind::systemAudio))
        showToast(t("Opened the sound settings", "Ses ayarları açıldı"), false);
    else
        showToast(t("No sound settings found (GNOME Settings or KDE System Settings)",
                    "Ses ayarları bulunamadı (GNOME Ayarlar veya KDE Sistem Ayarları)"),
                  true);
}

// --- Full reset ----------------------------------------------------------------------------------

void MixerViewModel::resetAllAudioBypass() {
    // Pending unity-settle tasks are cancelled before the channels are reset, so none of them
    // fires afterwards on a reset channel.
    for (auto& [id, task] : unitySettleTasks_)
        task.cancel();
    unitySettleTasks_.clear();

    endSoloWithoutRestoring();
    // The panic memory is dropped, so a later panic cannot unmute by old channel or tab ids.
    prePanicMutedChannelIDs_.clear();
    prePanicMutedTabKeys_.clear();
    assign(expandedBalanceChannelIDs_, std::set<std::string>{}, MixerProperty::expandedBalanceChannelIDs);

    for (auto& channel : channels_)
        resetChannelToNeutral(channel);
    notify(MixerProperty::channels);

    // The equaliser switch, user presets, Safe Boost and the service switches stay.
    settings_.appPreferences.clear();
    // The preset, its custom id, the custom bands and mono output return to flat and off. The
    // current device profile is stored before the settings are written.
    settings_.activePreset = EQPreset::flat;
    settings_.activeCustomPresetID.reset();
    settings_.customBands = flatBands();
    settings_.monoOutputEnabled = false;
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    saveSettingsNow();

    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    MainLoop* loop = &mainLoop_;
    // Runs on the coordinator's queue once every session is gone.
    engineCoordinator().resetAllTaps([weak, loop] {
        loop->post([weak] {
            auto self = weak.lock();
            if (!self || self->isTornDown_) return;
            self->syncEngineStatusBadges();
            self->showToast(self->t("All per-app taps, routing & EQ reset to raw system audio",
                                    "Tüm ses, yönlendirme ve EQ ayarları sıfırlandı"),
                            false);
        });
    });
}

} // namespace quon
