// The system-wide equaliser, user presets and the mono downmix. Every change is remembered for the
// current output device, saved after the debounce and handed to the master session through the
// coordinator.

#include "viewmodel/MixerViewModel.h"

#include "core/hal/TapDescription.h"
#include "kit/localization/QuonStringUtilities.h"
#include "viewmodel/ChannelTapRequest.h"
#include "viewmodel/MixerEngineCoordinator.h"

#include <algorithm>

namespace quon {

// Sends the engine the enable switch, the current bands and the mono flag together. Each global
// change calls this last.
void MixerViewModel::applyGlobalEQToEngine() {
    engineCoordinator().updateGlobalEQ(settings_.eqEnabled, settings_.customBands, settings_.monoOutputEnabled);
}

// There is no same-value check, so the profile, the save and the engine update run on every call.
void MixerViewModel::setEQEnabled(bool enabled) {
    settings_.eqEnabled = enabled;
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    applyGlobalEQToEngine();
}

// A built-in preset replaces the bands and clears any user preset.
void MixerViewModel::applyEQPreset(EQPreset preset, bool saveForCurrentDevice) {
    settings_.activePreset = preset;
    settings_.activeCustomPresetID.reset();
    settings_.customBands = makeBands(preset);
    // Choosing a shape implies hearing it; choosing flat leaves the switch alone.
    if (preset != EQPreset::flat && !settings_.eqEnabled) settings_.eqEnabled = true;
    // The preset is recorded under the default output's UID only when the caller asks and a
    // default output is found.
    if (saveForCurrentDevice) {
        const auto outputs = outputDevices();
        auto output = std::ranges::find_if(outputs, [](const AudioDeviceInfo& d) { return d.isDefaultOutput; });
        if (output != outputs.end()) settings_.deviceEQPresets[output->uid] = preset;
    }
    notify(MixerProperty::settings);
    // saveCurrentDeviceProfile itself does nothing unless automatic device profiles are on and no
    // profile or scene is being applied.
    if (saveForCurrentDevice) saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    applyGlobalEQToEngine();
    const BilingualText presetTitle = title(preset);
    showToast(t("EQ Preset: " + presetTitle.en, "EQ Önayar: " + presetTitle.tr), false);
}

// An unknown band id changes no gain, but the user preset is still cleared and the engine is still
// updated.
void MixerViewModel::updateEQBand(int bandID, double gainDB) {
    auto band = std::ranges::find_if(settings_.customBands, [&](const EQBandConfig& b) { return b.id == bandID; });
    if (band != settings_.customBands.end()) band->gainDB = gainDB;
    // The bands no longer equal a user preset; the built-in preset stays as the last one chosen.
    settings_.activeCustomPresetID.reset();
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    applyGlobalEQToEngine();
}

void MixerViewModel::saveCustomEQPreset(const std::string& name) {
    const std::string trimmed = trimWhitespace(name);
    // Whitespace-only names are ignored with no toast.
    if (trimmed.empty()) return;
    std::vector<double> gains;
    gains.reserve(settings_.customBands.size());
    for (const EQBandConfig& band : settings_.customBands)
        gains.push_back(band.gainDB);

    auto& presets = settings_.customEQPresets;
    // Names match ignoring case after trimming, so saving " bass" over a preset called "Bass"
    // overwrites it under the same id with the new name and gains.
    auto existing = std::ranges::find_if(
        presets, [&](const CustomEQPreset& p) { return text::equalsIgnoringCase(p.name, trimmed); });
    std::string id;
    if (existing != presets.end()) {
        id = existing->id;
        *existing = CustomEQPreset(id, trimmed, std::move(gains));
    } else {
        id = makeUUIDString();
        presets.emplace_back(id, trimmed, std::move(gains));
    }
    // The engine is not updated because the bands themselves did not change.
    settings_.activeCustomPresetID = id;
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    showToast(t("Saved EQ preset: ", "EQ önayarı kaydedildi: ") + trimmed, false);
}

void MixerViewModel::applyCustomEQPreset(const CustomEQPreset& preset) {
    settings_.customBands = preset.makeBands();
    settings_.activeCustomPresetID = preset.id;
    // Applying a user preset always switches the equaliser on, even for a flat shape.
    if (!settings_.eqEnabled) settings_.eqEnabled = true;
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    applyGlobalEQToEngine();
    showToast(t("EQ Preset: ", "EQ Önayar: ") + preset.name, false);
}

void MixerViewModel::deleteCustomEQPreset(const std::string& idToDelete) {
    // A copy: the caller's string may be the id inside the preset this erases.
    const std::string id = idToDelete;
    auto& presets = settings_.customEQPresets;
    auto found = std::ranges::find_if(presets, [&](const CustomEQPreset& p) { return p.id == id; });
    if (found == presets.end()) return;
    const std::string name = found->name;
    presets.erase(found);
    // Clearing the active id leaves customBands as they were, so the sound does not change.
    if (settings_.activeCustomPresetID == id) settings_.activeCustomPresetID.reset();

    // Applications that chose the preset follow the global equaliser from now on.
    std::vector<std::string> affected;
    // erase returns the next iterator, so the loop advances only on entries it keeps.
    for (auto it = settings_.appPreferences.begin(); it != settings_.appPreferences.end();) {
        if (it->second.eqOverride.customPresetID() != id) {
            ++it;
            continue;
        }
        affected.push_back(it->first);
        it->second.eqOverride = AppEQOverride::followGlobal();
        // Judged against the list after the erase. An entry whose only non-neutral part was the
        // deleted preset is removed entirely.
        if (isNeutral(it->second, presets)) {
            it = settings_.appPreferences.erase(it);
        } else {
            ++it;
        }
    }
    notify(MixerProperty::settings);

    bool channelsChanged = false;
    // The engine update uses each channel's published values, not the stored entry. A channel that
    // is not listed is skipped; its stored preference was already changed above.
    for (const std::string& channelID : affected) {
        auto index = channelIndex(channelID);
        if (!index) continue;
        AudioAppChannel& channel = channels_[*index];
        channel.eqOverride = AppEQOverride::followGlobal();
        channelsChanged = true;
        const AppChannelPreference preference(channel.volume, channel.isMuted, channel.pan, channel.outputDeviceUID,
                                              channel.eqOverride);
        // Either way, the engine stops using the deleted preset's bands for this channel.
        if (isNeutral(preference, presets)) {
            stopChannelTap(channel.id);
        } else {
            submitPreference(channel, preference, false);
        }
    }
    if (channelsChanged) notify(MixerProperty::channels);

    scheduleDebouncedSave();
    showToast(t("Deleted EQ preset: ", "EQ önayarı silindi: ") + name, false);
}

void MixerViewModel::setMonoOutputEnabled(bool enabled) {
    // Setting the same mono state does nothing and shows no toast.
    if (settings_.monoOutputEnabled == enabled) return;
    settings_.monoOutputEnabled = enabled;
    notify(MixerProperty::settings);
    saveCurrentDeviceProfile();
    scheduleDebouncedSave();
    applyGlobalEQToEngine();
    showToast(enabled ? t("Mono Downmix active (L+R summed)", "Mono Çıkış aktif (Sol+Sağ birleşik)")
                      : t("Stereo Output restored", "Stereo Çıkış geri açıldı"),
              false);
}

} // namespace quon
