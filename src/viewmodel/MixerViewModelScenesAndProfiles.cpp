// Scenes (named snapshots of the whole mixer) and per-output-device equaliser profiles.

#include "viewmodel/MixerViewModel.h"

#include "core/hal/TapDescription.h"
#include "kit/localization/QuonStringUtilities.h"
#include "viewmodel/ChannelTapRequest.h"
#include "viewmodel/MixerEngineCoordinator.h"

#include <algorithm>

namespace quon {

namespace {

// A nullopt id is never found.
bool hasCustomPreset(const MixerSettings& settings, const std::optional<std::string>& id) {
    return id && std::ranges::any_of(settings.customEQPresets, [&](const CustomEQPreset& p) { return p.id == *id; });
}

// A user preset id survives a restore only while the preset still exists; the saved bands are
// restored either way.
std::optional<std::string> existingCustomPresetID(const MixerSettings& settings, const std::optional<std::string>& id) {
    return hasCustomPreset(settings, id) ? id : std::nullopt;
}

// For example, {"A", "B"} becomes "A, B", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Whether recalling the scene would leave the channel's volume, mute and balance as they are.
bool sceneKeepsChannel(const MixerScene& scene, const AudioAppChannel& channel) {
    // A channel the scene has no entry for is compared with the default preference.
    const auto found = scene.appPreferences.find(channel.id);
    const AppChannelPreference wanted = found != scene.appPreferences.end() ? found->second : AppChannelPreference{};
    // Adding 1.0 to the volume difference lets the unity tolerance act on the gap: a wanted volume
    // of 0.8 against a current one of 0.8 gives 1.0, which counts as unity. The pan difference is
    // checked for being centred in the same way.
    return NeutralityRule::isUnityVolume(1.0 + wanted.volume - channel.volume) && wanted.isMuted == channel.isMuted &&
           NeutralityRule::isCentredPan(wanted.pan - channel.pan);
}

} // namespace

// A name that matches an existing scene ignoring case replaces that scene and keeps its id and
// shortcut. The save goes straight to the store rather than through the debounce.
void MixerViewModel::saveScene(const std::string& name) {
    const std::string trimmed = trimWhitespace(name);
    if (trimmed.empty()) return;

    auto existing = std::ranges::find_if(
        settings_.scenes, [&](const MixerScene& scene) { return text::equalsIgnoringCase(scene.name, trimmed); });
    // With no current output or alert device, the scene records nullopt and recalling it leaves
    // that choice alone.
    const auto output = currentOutputDevice();
    const auto alert = currentSystemAlertDevice();
    MixerScene scene(MixerSceneInit{
        .id = existing != settings_.scenes.end() ? existing->id : makeUUIDString(),
        .name = trimmed,
        .outputDeviceUID = output ? std::optional(output->uid) : std::nullopt,
        .systemAlertDeviceUID = alert ? std::optional(alert->uid) : std::nullopt,
        .eqEnabled = settings_.eqEnabled,
        .monoOutputEnabled = settings_.monoOutputEnabled,
        .activePreset = settings_.activePreset,
        .activeCustomPresetID = settings_.activeCustomPresetID,
        .customBands = settings_.customBands,
        .safeBoostEnabled = settings_.safeBoostEnabled,
        .appPreferences = settings_.appPreferences,
        // Saving again under the same name keeps the scene's shortcut.
        .shortcut = existing != settings_.scenes.end() ? existing->shortcut : std::nullopt,
    });
    if (existing != settings_.scenes.end()) {
        *existing = std::move(scene);
    } else {
        settings_.scenes.push_back(std::move(scene));
    }
    notify(MixerProperty::settings);
    store_->save(settings_);
    showToast(t("Saved scene: ", "Sahne kaydedildi: ") + trimmed, false);
}

void MixerViewModel::applyScene(const MixerScene& scene) {
    // The solo, panic and settle state describe the mixer the scene replaces.
    endSoloWithoutRestoring();
    // The remembered panic state is cleared with the solo.
    prePanicMutedChannelIDs_.clear();
    prePanicMutedTabKeys_.clear();
    // Every pending removal is dropped, since every unlocked channel is applied again below.
    for (auto& [id, task] : unitySettleTasks_)
        task.cancel();
    unitySettleTasks_.clear();

    // A device that is not connected leaves the choice as it is; the rest of the scene still applies.
    const auto outputs = outputDevices();
    if (scene.outputDeviceUID) {
        auto device =
            std::ranges::find_if(outputs, [&](const AudioDeviceInfo& d) { return d.uid == *scene.outputDeviceUID; });
        // Nothing is switched when the device is already the default.
        if (device != outputs.end() && !device->isDefaultOutput) deviceManager_->setDefaultOutputDevice(device->id);
    }
    if (scene.systemAlertDeviceUID) {
        auto device = std::ranges::find_if(
            outputs, [&](const AudioDeviceInfo& d) { return d.uid == *scene.systemAlertDeviceUID; });
        if (device != outputs.end() && !device->isSystemAlertOutput)
            deviceManager_->setSystemAlertOutputDevice(device->id);
    }

    // A locked channel keeps what it has; a level above a channel's ceiling comes in at the ceiling.
    auto preferences = scene.appPreferences;
    // A locked channel keeps its current stored entry. If it has none, the scene's entry for it is
    // dropped, so the stored settings keep it neutral.
    for (const std::string& id : settings_.lockedChannelIDs) {
        if (auto kept = settings_.appPreferences.find(id); kept != settings_.appPreferences.end())
            preferences[id] = kept->second;
        else
            preferences.erase(id);
    }
    std::vector<std::string> cappedNames;
    std::vector<std::string> lockedNames;
    // A scene saved without safe boost caps levels at 1.0. For example, with a ceiling of 1.3 and
    // safe boost off, a scene volume of 1.5 comes in at 1.0. With a ceiling of 0.6, a scene volume
    // of 0.9 comes in at 0.6, and a listed channel is named in the notice.
    const double sceneLimit = scene.safeBoostEnabled ? MixerSettings::safeBoostMaxVolume : 1.0;
    for (auto& [id, preference] : preferences) {
        const auto ceiling = channelCeiling(id);
        if (settings_.isChannelLocked(id) || !ceiling || preference.volume <= std::min(*ceiling, sceneLimit)) continue;
        preference.volume = std::min(*ceiling, sceneLimit);
        if (auto index = channelIndex(id))
            cappedNames.push_back(channels_[*index].appName + " " + percentText(*ceiling));
    }

    // The flag keeps saveCurrentDeviceProfile from copying the scene into a device profile while
    // observers react to the notify.
    isApplyingAutoDeviceProfile_ = true;
    settings_.safeBoostEnabled = scene.safeBoostEnabled;
    settings_.eqEnabled = scene.eqEnabled;
    settings_.monoOutputEnabled = scene.monoOutputEnabled;
    settings_.activePreset = scene.activePreset;
    // The active user preset id is kept only if that preset still exists.
    settings_.activeCustomPresetID = existingCustomPresetID(settings_, scene.activeCustomPresetID);
    settings_.customBands = scene.customBands;
    settings_.appPreferences = preferences;
    notify(MixerProperty::settings);
    isApplyingAutoDeviceProfile_ = false;

    // Saved at once, then the global equaliser is pushed before the channels.
    store_->save(settings_);
    applyGlobalEQToEngine();

    for (std::size_t i = 0; i < channels_.size(); ++i) {
        AudioAppChannel& channel = channels_[i];
        if (settings_.isChannelLocked(channel.id)) {
            // A locked channel is named in the notice only when the scene would have changed its
            // volume, mute or balance.
            if (!sceneKeepsChannel(scene, channel)) lockedNames.push_back(channel.appName);
            continue;
        }
        auto found = preferences.find(channel.id);
        const AppChannelPreference preference = found != preferences.end() ? found->second : AppChannelPreference{};
        // The published volume is clamped to the channel's maximum, and applied is built from the
        // clamped values, so the engine never gets more than the limit.
        channel.volume = std::clamp(preference.volume, 0.0, maxChannelVolume(channel.id));
        channel.isMuted = preference.isMuted;
        channel.pan = preference.pan;
        channel.outputDeviceUID = preference.outputDeviceUID;
        channel.eqOverride = preference.eqOverride;
        const AppChannelPreference applied(channel.volume, channel.isMuted, channel.pan, channel.outputDeviceUID,
                                           channel.eqOverride);
        if (isNeutral(applied, settings_.customEQPresets)) {
            stopChannelTap(channel.id);
        } else {
            submitPreference(channel, applied, false);
        }
    }
    notify(MixerProperty::channels);

    // Refreshes hardware and process state after devices may have changed above.
    refreshHardwareAndProcesses();
    publishSuiteMixerTelemetry(true);
    std::string notice = t("Scene active: ", "Sahne aktif: ") + scene.name;
    if (!cappedNames.empty()) notice += t(" · held at the ceiling: ", " · tavanda tutuldu: ") + joined(cappedNames);
    if (!lockedNames.empty())
        notice += t(" · locked, kept as it was: ", " · kilitli olduğu için korundu: ") + joined(lockedNames);
    showToast(notice, false);
}

// Unknown ids are ignored. The shortcut callback fires only when the deleted scene had a shortcut.
void MixerViewModel::deleteScene(const std::string& id) {
    auto found = std::ranges::find_if(settings_.scenes, [&](const MixerScene& scene) { return scene.id == id; });
    if (found == settings_.scenes.end()) return;
    const std::string name = found->name;
    const bool hadShortcut = found->shortcut.has_value();
    settings_.scenes.erase(found);
    notify(MixerProperty::settings);
    store_->save(settings_);
    showToast(t("Deleted scene: ", "Sahne silindi: ") + name, false);
    if (hadShortcut && onSceneShortcutsChanged) onSceneShortcutsChanged();
}

// Returns false for an unknown id.
bool MixerViewModel::recallScene(const std::string& id) {
    const auto found = std::ranges::find_if(settings_.scenes, [&](const MixerScene& scene) { return scene.id == id; });
    if (found == settings_.scenes.end()) return false;
    // A copy: applying the scene rewrites the settings that hold it.
    const MixerScene scene = *found;
    applyScene(scene);
    // The on-screen confirmation uses the current toast text, or the scene name when there is
    // none.
    confirmOnScreen("square.stack.3d.up", toastMessage_.value_or(scene.name));
    return true;
}

// Returns true when the shortcut is set or already equal. It returns false for an unknown scene,
// or when the keys are reserved or held by another scene. nullopt clears the shortcut without any
// conflict check.
bool MixerViewModel::setSceneShortcut(const std::string& sceneID, std::optional<QuonHotkeyDescriptor> shortcut) {
    const auto found =
        std::ranges::find_if(settings_.scenes, [&](const MixerScene& scene) { return scene.id == sceneID; });
    if (found == settings_.scenes.end()) return false;
    if (found->shortcut == shortcut) return true;
    if (shortcut) {
        const bool reserved = std::ranges::find(reservedShortcuts_, *shortcut) != reservedShortcuts_.end();
        const auto holder = std::ranges::find_if(settings_.scenes, [&](const MixerScene& scene) {
            return scene.id != sceneID && scene.shortcut == shortcut;
        });
        if (reserved || holder != settings_.scenes.end()) {
            const std::string keys = shortcut->displayText();
            // Reserved keys are checked first, and the owner is then named as the mixer.
            const std::string owner = reserved ? t("the mixer", "mikser") : holder->name;
            showToast(t(keys + " is already taken by " + owner, keys + " zaten kullanımda: " + owner), true);
            return false;
        }
    }
    found->shortcut = shortcut;
    const std::string name = found->name;
    notify(MixerProperty::settings);
    // Saved at once, before the registration callback runs.
    saveSettingsNow();
    if (shortcut)
        showToast(t(name + " · shortcut " + shortcut->displayText(), name + " · kısayol " + shortcut->displayText()),
                  false);
    else
        showToast(t(name + " · shortcut removed", name + " · kısayol kaldırıldı"), false);
    if (onSceneShortcutsChanged) onSceneShortcutsChanged();
    return true;
}

void MixerViewModel::reportSceneShortcutRefused(const std::string& sceneID) {
    const auto found =
        std::ranges::find_if(settings_.scenes, [&](const MixerScene& scene) { return scene.id == sceneID; });
    // Does nothing for an unknown scene or one with no shortcut.
    if (found == settings_.scenes.end() || !found->shortcut) return;
    const std::string keys = found->shortcut->displayText();
    showToast(t(keys + " is taken by another program; " + found->name + " has no shortcut for now",
                keys + " başka bir program tarafından kullanılıyor; " + found->name + " şimdilik kısayolsuz"),
              true);
}

void MixerViewModel::setAutoSwitchDeviceProfile(bool enabled) {
    if (settings_.autoSwitchDeviceProfile == enabled) return;
    settings_.autoSwitchDeviceProfile = enabled;
    // The flag is set first because saveCurrentDeviceProfile returns early while it is off.
    // Switching on then snapshots the current equaliser for the current output.
    if (enabled) saveCurrentDeviceProfile();
    notify(MixerProperty::settings);
    saveSettingsNow();
}

void MixerViewModel::saveCurrentDeviceProfile() {
    // Writes made while a profile or scene is applied must not be copied back into a profile,
    // otherwise switching to a device and back would not restore both devices' states.
    if (isApplyingAutoDeviceProfile_ || !settings_.autoSwitchDeviceProfile) return;
    // With no current output there is no UID to file the profile under.
    const auto output = currentOutputDevice();
    if (!output) return;
    settings_.deviceProfiles[output->uid] = DeviceAudioProfile{
        settings_.eqEnabled,   settings_.activePreset,      settings_.activeCustomPresetID,
        settings_.customBands, settings_.monoOutputEnabled,
    };
    notify(MixerProperty::settings);
}

// A full device profile is preferred over the older per-device preset entry. Returns true when
// either was applied, and false when automatic profiles are off or the device has neither.
bool MixerViewModel::applySavedDeviceProfileIfPresent(const AudioDeviceInfo& device) {
    if (!settings_.autoSwitchDeviceProfile) return false;

    if (auto profile = settings_.deviceProfiles.find(device.uid); profile != settings_.deviceProfiles.end()) {
        const DeviceAudioProfile p = profile->second;
        // The flag keeps the profile being applied from being written back while observers react
        // to the notify.
        isApplyingAutoDeviceProfile_ = true;
        settings_.eqEnabled = p.eqEnabled;
        settings_.activePreset = p.activePreset;
        settings_.activeCustomPresetID = existingCustomPresetID(settings_, p.activeCustomPresetID);
        settings_.customBands = p.customBands;
        settings_.monoOutputEnabled = p.monoOutputEnabled;
        notify(MixerProperty::settings);
        isApplyingAutoDeviceProfile_ = false;
        // Unlike a scene, a profile change is saved through the debounce.
        scheduleDebouncedSave();
        applyGlobalEQToEngine();

        std::string label;
        // The label is the user preset's name when it still exists, otherwise the built-in title
        // when the equaliser is on, otherwise EQ Off.
        auto custom = std::ranges::find_if(settings_.customEQPresets, [&](const CustomEQPreset& preset) {
            return p.activeCustomPresetID && preset.id == *p.activeCustomPresetID;
        });
        if (custom != settings_.customEQPresets.end()) {
            label = custom->name;
        } else if (p.eqEnabled) {
            const BilingualText presetTitle = title(p.activePreset);
            label = t(presetTitle.en, presetTitle.tr);
        } else {
            label = t("EQ Off", "EQ Kapalı");
        }
        showToast(device.name + " · " + label + (p.monoOutputEnabled ? " · MONO" : ""), false);
        return true;
    }

    if (auto legacy = settings_.deviceEQPresets.find(device.uid); legacy != settings_.deviceEQPresets.end()) {
        // The older entry holds only a preset. A non-flat one switches the equaliser on, and flat
        // leaves the switch as it is.
        const EQPreset preset = legacy->second;
        isApplyingAutoDeviceProfile_ = true;
        settings_.activePreset = preset;
        settings_.activeCustomPresetID.reset();
        settings_.customBands = makeBands(preset);
        if (preset != EQPreset::flat) settings_.eqEnabled = true;
        notify(MixerProperty::settings);
        isApplyingAutoDeviceProfile_ = false;
        scheduleDebouncedSave();
        applyGlobalEQToEngine();
        const BilingualText presetTitle = title(preset);
        showToast(device.name + " · " + t(presetTitle.en, presetTitle.tr), false);
        return true;
    }
    return false;
}

void MixerViewModel::handleExternalOutputDeviceSwitch(const std::string& uid) {
    // The device list is refreshed first, so a newly connected device can be found.
    assign(devices_, deviceManager_->listDevices(), MixerProperty::devices);
    auto device = std::ranges::find_if(devices_, [&](const AudioDeviceInfo& d) { return d.uid == uid; });
    // A profile is applied only to a device with output. The refresh below runs in every case.
    if (device != devices_.end() && device->hasOutput) {
        const AudioDeviceInfo chosen = *device;
        applySavedDeviceProfileIfPresent(chosen);
    }
    refreshHardwareAndProcesses();
}

} // namespace quon
