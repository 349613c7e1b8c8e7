// The operations behind one channel strip: volume, balance, mute, solo, routing, the channel's own
// equaliser and reset. Each changes the published channel, the remembered preference and the engine
// together. A channel at neutral settings keeps no preference entry and no tap, so its application
// plays unprocessed with no added latency.
#include "core/hal/AudioHardwareReads.h"
#include "core/services/LevelHoldService.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quon {

// Neutral means the playback values pass NeutralityRule, there is no routing to a chosen output
// device, and the equaliser override resolves to no bands against the given preset list. The list
// is a parameter so a caller can judge against a list it is editing, as deleteCustomEQPreset does
// after erasing a preset.
bool MixerViewModel::isNeutral(const AppChannelPreference& preference,
                               const std::vector<CustomEQPreset>& customPresets) {
    return NeutralityRule::isNeutralPlayback(preference.volume, preference.isMuted, preference.pan) &&
           !preference.outputDeviceUID && !preference.eqOverride.resolveBands(customPresets);
}

// A stored preference always wins. Without one, the preference is rebuilt from the channel's
// published values, with pan clamped into [-1, 1]. It returns a copy that callers change and then
// store.
AppChannelPreference MixerViewModel::channelPreference(const AudioAppChannel& channel) const {
    if (auto it = settings_.appPreferences.find(channel.id); it != settings_.appPreferences.end()) return it->second;
    return AppChannelPreference(channel.volume, channel.isMuted, std::clamp(channel.pan, -1.0, 1.0),
                                channel.outputDeviceUID, channel.eqOverride);
}

// Linear search of the published list. It returns nullopt when the channel is no longer listed;
// callers then skip the published update but still store the preference and drive the engine.
std::optional<std::size_t> MixerViewModel::channelIndex(const std::string& channelID) const {
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].id == channelID) return i;
    return std::nullopt;
}

// Cancels a pending delayed tap removal for this channel, if there is one. Erasing the entry keeps
// unitySettleTasks_ holding only pending tasks.
void MixerViewModel::cancelUnitySettle(const std::string& channelID) {
    if (auto it = unitySettleTasks_.find(channelID); it != unitySettleTasks_.end()) {
        it->second.cancel();
        unitySettleTasks_.erase(it);
    }
}

// Overwrites any earlier entry and notifies, but writes nothing to disk; callers schedule the save
// themselves.
void MixerViewModel::storePreference(const std::string& channelID, const AppChannelPreference& preference) {
    settings_.appPreferences[channelID] = preference;
    notify(MixerProperty::settings);
}

// The request copies the values, so later edits to the preference do not reach it. The channel EQ
// is resolved now against the current user presets.
ChannelTapRequest MixerViewModel::makeRequest(const AudioAppChannel& channel,
                                              const AppChannelPreference& preference) const {
    ChannelTapRequest request;
    request.channelID = channel.id;
    request.processObjectIDs = channel.processObjectIDs;
    request.volume = preference.volume;
    request.isMuted = preference.isMuted;
    request.pan = preference.pan;
    request.outputDeviceUID = preference.outputDeviceUID;
    request.customEQ = ChannelEQSpec::from(preference.eqOverride, settings_.customEQPresets);
    return request;
}

// keepExistingAtUnity is true only on the neutral path of applyWithSettling; every other caller
// passes false.
void MixerViewModel::submitPreference(const AudioAppChannel& channel, const AppChannelPreference& preference,
                                      bool keepExistingAtUnity) {
    engineCoordinator().submitChannelUpdate(makeRequest(channel, preference), keepExistingAtUnity);
}

void MixerViewModel::stopChannelTap(const std::string& channelID) { engineCoordinator().stopChannelTap(channelID); }

// There are three cases. A non-neutral value goes straight to the engine. A neutral value with no
// running tap only clears queued work. A neutral value with a running tap is passed through at
// unity, and the tap is removed after unitySettleDelay. The caller must store the preference
// first, because the delayed check reads the stored entry.
void MixerViewModel::applyWithSettling(const AudioAppChannel& channel, const AppChannelPreference& preference) {
    if (!isNeutral(preference, settings_.customEQPresets)) {
        submitPreference(channel, preference, false);
        return;
    }
    // Neutral, with no tap running, so there is nothing to keep alive and nothing to wait for.
    if (!mixerEngine_->isTapActive(channel.id)) {
        stopChannelTap(channel.id); // only clears queued work
        return;
    }
    // A slider passes through unity while dragged: keep the running session, passing the sound
    // through unchanged, and remove it only when the value has rested at neutral.
    submitPreference(channel, AppChannelPreference(), true);
    // The pending task holds only a weak pointer, so it does not keep the view model alive; it
    // does nothing if the view model is gone.
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    const std::string id = channel.id;
    // This replaces any earlier handle for the channel. The volume and pan setters call
    // cancelUnitySettle just before, so only the latest rest at unity counts.
    unitySettleTasks_[id] = mainLoop_.postAfter(unitySettleDelay, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        // The task removes its own entry first, so the map no longer lists it.
        self->unitySettleTasks_.erase(id);
        // The stored value is read at fire time rather than the one captured at posting. If the
        // user moved off neutral during the delay, the tap stays. A missing entry counts as the
        // default preference.
        auto it = self->settings_.appPreferences.find(id);
        const AppChannelPreference now =
            it != self->settings_.appPreferences.end() ? it->second : AppChannelPreference();
        if (isNeutral(now, self->settings_.customEQPresets)) self->stopChannelTap(id);
    });
}

// Used for changes that are not dragged, such as a mute set by solo, routing and channel EQ, so
// there is no settle delay. At neutral, the entry is erased and the tap stops at once; otherwise
// the preference is stored and submitted.
void MixerViewModel::applyDiscrete(const AudioAppChannel& channel, const AppChannelPreference& preference) {
    if (isNeutral(preference, settings_.customEQPresets)) {
        settings_.appPreferences.erase(channel.id);
        notify(MixerProperty::settings);
        stopChannelTap(channel.id);
    } else {
        storePreference(channel.id, preference);
        submitPreference(channel, preference, false);
    }
}

// Ends the solo but leaves every channel's current mute state as it is. The remembered pre-solo
// states are thrown away, so a later solo takes fresh ones.
void MixerViewModel::endSoloWithoutRestoring() {
    assign(soloChannelID_, std::nullopt, MixerProperty::soloChannelID);
    preSoloMuteStates_.clear();
}

// Returns true when the channel is locked. Before returning, it republishes the channel list so a
// moved control snaps back, and it shows the locked notice.
bool MixerViewModel::refuseWhenLocked(const AudioAppChannel& channel) {
    if (!isChannelLocked(channel.id)) return false;
    // A slider or knob the user moved shows its own position until the values are read again.
    notify(MixerProperty::channels);
    showToast(lockedNotice(channel.appName), false);
    return true;
}

// t is given the English and the Turkish text of the notice.
std::string MixerViewModel::lockedNotice(const std::string& appName) const {
    return t(appName + " is locked", appName + " kilitli");
}

// nullopt means the channel has no ceiling entry.
std::optional<double> MixerViewModel::channelCeiling(const std::string& channelID) const {
    const auto found = settings_.channelCeilings.find(channelID);
    if (found == settings_.channelCeilings.end()) return std::nullopt;
    return found->second;
}

// Setting the same lock state does nothing. Otherwise the change is saved at once, not debounced,
// and syncLevelHolds runs so the channel's processes gain or lose their level holds.
void MixerViewModel::setChannelLocked(const AudioAppChannel& channel, bool locked) {
    if (isChannelLocked(channel.id) == locked) return;
    if (locked)
        settings_.lockedChannelIDs.insert(channel.id);
    else
        settings_.lockedChannelIDs.erase(channel.id);
    notify(MixerProperty::settings);
    notify(MixerProperty::channels);
    saveSettingsNow();
    syncLevelHolds();
    if (locked)
        showToast(t(channel.appName + " level locked", channel.appName + " seviyesi kilitlendi"), false);
    else
        showToast(t(channel.appName + " level unlocked", channel.appName + " seviyesinin kilidi açıldı"), false);
}

void MixerViewModel::setChannelCeiling(const AudioAppChannel& channel, std::optional<double> ceiling) {
    // A given ceiling is clamped into [0, safeBoostMaxVolume]; nullopt removes the ceiling.
    if (ceiling) ceiling = std::clamp(*ceiling, 0.0, MixerSettings::safeBoostMaxVolume);
    // The comparison uses the clamped value, so asking again for a value that clamps to the
    // current ceiling is a no-op with no toast.
    if (channelCeiling(channel.id) == ceiling) return;
    if (ceiling)
        settings_.channelCeilings[channel.id] = *ceiling;
    else
        settings_.channelCeilings.erase(channel.id);
    notify(MixerProperty::settings);
    // "Never louder than" holds from the moment it is set, also for a locked channel.
    const double limit = maxChannelVolume(channel.id);
    // moveChannelVolume bypasses the lock check that setChannelVolume makes. For example, with a
    // stored volume of 1.2 and a new ceiling of 0.8, the volume is moved to 0.8, while a volume of
    // 0.5 is left alone.
    if (channelPreference(channel).volume > limit) moveChannelVolume(channel, limit);
    notify(MixerProperty::channels);
    saveSettingsNow();
    if (!ceiling) {
        showToast(t(channel.appName + ": ceiling removed", channel.appName + " için ses tavanı kaldırıldı"), false);
        return;
    }
    showToast(t(channel.appName + " never louder than " + percentText(*ceiling),
                channel.appName + " için ses tavanı " + percentText(*ceiling)),
              false);
}

// Builds the hold service on the device manager's hardware and installs the callback that reports
// a restored microphone level. It must run before syncLevelHolds, which uses levelHold_.
void MixerViewModel::wireLevelHolds() {
    levelHold_ = std::make_unique<LevelHoldService>(deviceManager_->hardware());
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    MainLoop* loop = &mainLoop_;
    // Called on the hold service's queue, after the level is back.
    levelHold_->setOnRestored([weak, loop](const LevelHoldService::Target& target, float held) {
        // Only the microphone is reported: a locked application that keeps setting its own volume
        // would otherwise fill the notices, and its strip already shows it is locked.
        if (target.address.scope != AudioScope::input) return;
        // The hop to the main loop captures only the weak pointer and the held value; the view
        // model's state is touched only there.
        loop->post([weak, held] {
            auto self = weak.lock();
            // Once micHoldNoticeShown_ is set, later restores show nothing.
            if (!self || self->isTornDown_ || self->micHoldNoticeShown_) return;
            // A restore of an earlier lock (or an earlier level of this one) that reached the main
            // loop only now is not this lock's notice.
            const auto& current = self->settings_.heldMicLevel;
            // For example, with a saved level of 0.5, a late restore reporting 0.7 is ignored
            // unless the two differ by no more than LevelHoldService::tolerance.
            if (!current || std::abs(*current - held) > LevelHoldService::tolerance) return;
            self->micHoldNoticeShown_ = true;
            self->showToast(self->t("Microphone level held at " + self->percentText(held),
                                    "Mikrofon seviyesi korundu: " + self->percentText(held)),
                            false);
        });
    });
}

// Builds the set of targets that should be held, then releases every other hold. Each process of a
// locked channel keeps its existing hold or starts holding its current level. The default input's
// volume is held at the saved microphone level.
void MixerViewModel::syncLevelHolds() {
    if (isTornDown_) return;
    std::set<LevelHoldService::Target> wanted;
    for (const auto& channel : channels_) {
        if (!isChannelLocked(channel.id)) continue;
        for (const AudioObjectID process : channel.processObjectIDs) {
            // Each process is held through its stream volume at the global address.
            const LevelHoldService::Target target{process, hal::globalAddress(AudioSelector::processStreamVolume)};
            // A process without a stream yet has no volume to hold; the next refresh looks again.
            if (levelHold_->heldValue(target) || levelHold_->holdCurrent(target)) wanted.insert(target);
        }
    }
    // The microphone is held only while a level is saved and the default input has a volume
    // control.
    if (settings_.heldMicLevel) {
        if (const auto control = deviceManager_->defaultInputVolumeControl()) {
            const LevelHoldService::Target target{control->device, control->address};
            const auto level = static_cast<float>(*settings_.heldMicLevel);
            // An existing hold at exactly this level is kept; otherwise a new hold is placed, and
            // the target counts as wanted only when the call returns ok.
            if (levelHold_->heldValue(target) == level || levelHold_->hold(target, level) == AudioStatus::ok)
                wanted.insert(target);
        }
    }
    // Anything left unwanted is released. This covers unlocked channels, processes that are gone,
    // a cleared microphone level, a microphone hold that failed, and the control of a former
    // default input.
    for (const auto& [target, value] : levelHold_->holds())
        if (!wanted.contains(target)) levelHold_->release(target);
}

// This is the user's entry point and respects the lock; the ceiling code calls moveChannelVolume
// directly.
void MixerViewModel::setChannelVolume(const AudioAppChannel& channel, double volume) {
    if (refuseWhenLocked(channel)) return;
    moveChannelVolume(channel, volume);
}

void MixerViewModel::moveChannelVolume(const AudioAppChannel& channel, double volume) {
    // For example, a request of 1.5 with a limit of 1.0 stores and applies 1.0, and a request of
    // -0.1 stores 0.
    const double clamped = std::clamp(volume, 0.0, maxChannelVolume(channel.id));
    if (auto index = channelIndex(channel.id)) {
        channels_[*index].volume = clamped;
        notify(MixerProperty::channels);
    }
    auto preference = channelPreference(channel);
    preference.volume = clamped;
    // Pan is clamped again so a stored entry out of range is corrected on the way through.
    preference.pan = std::clamp(preference.pan, -1.0, 1.0);
    storePreference(channel.id, preference);
    scheduleDebouncedSave();
    // Any earlier settle is cancelled before applyWithSettling, which may post a new one.
    cancelUnitySettle(channel.id);
    applyWithSettling(channel, preference);
}

void MixerViewModel::setChannelPan(const AudioAppChannel& channel, double pan) {
    if (refuseWhenLocked(channel)) return;
    // A pan within panSnapToCentre of centre is stored as exactly 0.
    double clamped = std::clamp(pan, -1.0, 1.0);
    if (std::abs(clamped) <= panSnapToCentre) clamped = 0.0;
    if (auto index = channelIndex(channel.id)) {
        channels_[*index].pan = clamped;
        notify(MixerProperty::channels);
    }
    auto preference = channelPreference(channel);
    preference.pan = clamped;
    storePreference(channel.id, preference);
    scheduleDebouncedSave();
    cancelUnitySettle(channel.id);
    applyWithSettling(channel, preference);
}

void MixerViewModel::toggleChannelMute(const AudioAppChannel& channel) {
    if (refuseWhenLocked(channel)) return;
    auto preference = channelPreference(channel);
    preference.isMuted = !preference.isMuted;
    // A manual mute during a solo ends the solo. The other channels stay as the solo left them.
    if (soloChannelID_) endSoloWithoutRestoring();
    cancelUnitySettle(channel.id);
    if (auto index = channelIndex(channel.id)) {
        channels_[*index].isMuted = preference.isMuted;
        notify(MixerProperty::channels);
    }
    // Always stored and never removing the tap: unmuting again leaves the session at unity.
    storePreference(channel.id, preference);
    scheduleDebouncedSave();
    // Submitted directly rather than through applyWithSettling or applyDiscrete, so this path
    // never starts the neutral removal.
    submitPreference(channel, preference, false);
    publishSuiteMixerTelemetry(true);
    if (preference.isMuted)
        showToast(t("Muted " + channel.appName, channel.appName + " sessize alındı"), false);
    else
        showToast(t("Unmuted " + channel.appName, channel.appName + " sesi açıldı"), false);
}

// Used by solo. It skips an index out of range, a state that is already right, and a locked
// channel. The copy is taken before the published flag changes, and the preference's mute flag is
// then set explicitly.
void MixerViewModel::applyChannelMuteState(std::size_t index, bool isMuted) {
    if (index >= channels_.size() || channels_[index].isMuted == isMuted) return;
    if (isChannelLocked(channels_[index].id)) return;
    const AudioAppChannel channel = channels_[index];
    cancelUnitySettle(channel.id);
    channels_[index].isMuted = isMuted;
    notify(MixerProperty::channels);
    auto preference = channelPreference(channel);
    preference.isMuted = isMuted;
    applyDiscrete(channel, preference);
}

// When the soloed channel is pressed again, the solo ends and each channel gets back its
// remembered mute state. A channel that had no remembered state is unmuted. Any other press starts
// the solo or moves it to that channel.
void MixerViewModel::toggleSolo(const AudioAppChannel& channel) {
    if (soloChannelID_ == channel.id) {
        // A copy is needed because endSoloWithoutRestoring clears the map.
        const auto remembered = preSoloMuteStates_;
        endSoloWithoutRestoring();
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            auto it = remembered.find(channels_[i].id);
            applyChannelMuteState(i, it != remembered.end() && it->second);
        }
        scheduleDebouncedSave();
        publishSuiteMixerTelemetry(true);
        showToast(t("Solo off", "Solo kapatıldı"), false);
        return;
    }
    // A solo that moves to another channel keeps the states taken at the first solo.
    if (!soloChannelID_) {
        // Mute states are taken only when no solo is running.
        preSoloMuteStates_.clear();
        for (const auto& c : channels_)
            preSoloMuteStates_[c.id] = c.isMuted;
    }
    assign(soloChannelID_, channel.id, MixerProperty::soloChannelID);
    for (std::size_t i = 0; i < channels_.size(); ++i)
        applyChannelMuteState(i, channels_[i].id != channel.id);
    scheduleDebouncedSave();
    publishSuiteMixerTelemetry(true);
    showToast("Solo: " + channel.appName, false);
}

// Only devices with output count. An unknown or disconnected UID gives nullopt, so the toast reads
// System Default even though a UID is set.
std::optional<std::string> MixerViewModel::outputDeviceName(const std::optional<std::string>& deviceUID) const {
    if (!deviceUID) return std::nullopt;
    for (const auto& device : devices_)
        if (device.hasOutput && device.uid == *deviceUID) return device.name;
    return std::nullopt;
}

void MixerViewModel::setChannelOutputDevice(const AudioAppChannel& channel,
                                            const std::optional<std::string>& deviceUID) {
    auto preference = channelPreference(channel);
    // Choosing the current route does nothing and shows no toast.
    if (preference.outputDeviceUID == deviceUID) return;
    cancelUnitySettle(channel.id);
    if (auto index = channelIndex(channel.id)) {
        channels_[*index].outputDeviceUID = deviceUID;
        notify(MixerProperty::channels);
    }
    preference.outputDeviceUID = deviceUID;
    // Routing back to the default on an otherwise neutral channel erases its entry and stops its
    // tap.
    applyDiscrete(channel, preference);
    scheduleDebouncedSave();
    if (auto name = outputDeviceName(deviceUID))
        showToast(channel.appName + " → " + *name, false);
    else
        showToast(t(channel.appName + " → System Default", channel.appName + " → Sistem Varsayılanı"), false);
}

void MixerViewModel::setChannelEQOverride(const AudioAppChannel& channel, const AppEQOverride& override) {
    auto preference = channelPreference(channel);
    // An unchanged override returns early, before any notify or toast.
    if (preference.eqOverride == override) return;
    cancelUnitySettle(channel.id);
    if (auto index = channelIndex(channel.id)) {
        channels_[*index].eqOverride = override;
        notify(MixerProperty::channels);
    }
    preference.eqOverride = override;
    applyDiscrete(channel, preference);
    scheduleDebouncedSave();
    // The label is resolved against the user presets, so a user preset shows its name.
    const auto label = override.shortLabel(settings_.customEQPresets);
    showToast(channel.appName + " · EQ: " + t(label.en, label.tr), false);
}

// Sets the published copy to neutral values. isTapActive and rmsLevel are cleared so the strip
// shows no tap and no level until they are read again.
void MixerViewModel::resetChannelToNeutral(AudioAppChannel& channel) {
    channel.volume = 1.0;
    channel.isMuted = false;
    channel.pan = 0.0;
    channel.outputDeviceUID.reset();
    channel.eqOverride = AppEQOverride::followGlobal();
    channel.isTapActive = false;
    channel.rmsLevel = 0;
}

// Refused when locked. Otherwise it cancels any settle, ends this channel's solo without restoring
// the others, collapses its balance row, and resets the published channel. It then drops the
// stored entry and stops the tap at once, with no settle delay.
void MixerViewModel::resetChannel(const AudioAppChannel& channel) {
    if (refuseWhenLocked(channel)) return;
    cancelUnitySettle(channel.id);
    if (soloChannelID_ == channel.id) endSoloWithoutRestoring();
    // erase returns the count removed, so the notify fires only when the row was expanded.
    if (expandedBalanceChannelIDs_.erase(channel.id) > 0) notify(MixerProperty::expandedBalanceChannelIDs);
    if (auto index = channelIndex(channel.id)) {
        resetChannelToNeutral(channels_[*index]);
        notify(MixerProperty::channels);
    }
    settings_.appPreferences.erase(channel.id);
    notify(MixerProperty::settings);
    scheduleDebouncedSave();
    stopChannelTap(channel.id);
}

void MixerViewModel::toggleBalanceExpanded(const std::string& channelID) {
    // Toggles: erase returns 0 only when the id was absent, and only then is it inserted.
    if (!expandedBalanceChannelIDs_.erase(channelID)) expandedBalanceChannelIDs_.insert(channelID);
    notify(MixerProperty::expandedBalanceChannelIDs);
}

bool MixerViewModel::isBalanceExpanded(const std::string& channelID) const {
    return expandedBalanceChannelIDs_.contains(channelID);
}

} // namespace quon
