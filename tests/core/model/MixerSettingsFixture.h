/*
 * Builds one MixerSettings value for the codec tests to encode, decode and search in text. Nearly
 * every field moves away from its default: band and preset lists, per-app preferences with each
 * kind of EQ override, device presets and profiles, and two scenes, one filled and one bare. A
 * value like this makes a round trip fail if any field is dropped, defaulted or clamped on the
 * way.
 */
#pragma once

#include "core/model/MixerModels.h"

namespace quon::test {

// A settings value that exercises every record, every AppEQOverride case, present and absent
// optionals, non-ASCII text and values a decoder must not clamp.
inline MixerSettings richMixerSettings() {
    MixerSettings s;
    s.eqEnabled = false;
    s.monoOutputEnabled = true;
    s.activePreset = EQPreset::lateNight;
    s.activeCustomPresetID = "custom-1";
    s.customBands = makeBands(EQPreset::vocalClarity);
    // Edits single bands so the list no longer matches what makeBands gives for the preset, and
    // the codec must carry the stored bands through as written.
    s.customBands[4].gainDB = 0.125;
    s.customBands[9].qFactor = 0.7;
    s.customEQPresets = {CustomEQPreset("custom-1", "Akşam dinleme", std::vector<double>(10, 3.5)),
                         CustomEQPreset("custom-2", "Three bands", {})};
    s.customEQPresets[1].gainsDB = {1, 2, 3};
    s.bluetoothCodecGuardEnabled = false;
    s.preferredHighQualityMicUID = "BuiltInMic:0";
    s.micNoiseShieldEnabled = true;
    s.safeBoostEnabled = true;
    s.globalShortcutsEnabled = false;
    s.autoSwitchDeviceProfile = false;
    // The four entries use the preset, bypass, custom and follow-global overrides, with pans from
    // -0.25 to 1, so none of them is changed by the decoder's pan clamp.
    s.appPreferences = {
        {"org.example.player",
         AppChannelPreference(1.35, false, -0.25, "usb-dac", AppEQOverride::preset(EQPreset::lateNight))},
        {"org.example.chat", AppChannelPreference(0.5, true, 0, std::nullopt, AppEQOverride::bypass())},
        {"pid-812", AppChannelPreference(1, false, 1, std::nullopt, AppEQOverride::custom("custom-1"))},
        {"org.example.browser", AppChannelPreference(0.8, false, 0.5, std::nullopt, AppEQOverride::followGlobal())},
    };
    s.deviceEQPresets = {{"usb-dac", EQPreset::studioReference}, {"bt-headset", EQPreset::podcast}};
    DeviceAudioProfile profile;
    profile.eqEnabled = true;
    profile.activePreset = EQPreset::bassBoost;
    profile.activeCustomPresetID = "custom-2";
    profile.customBands = makeBands(EQPreset::bassBoost);
    profile.monoOutputEnabled = true;
    // "built-in" keeps a default-constructed profile, next to one that has every field set.
    s.deviceProfiles = {{"usb-dac", profile}, {"built-in", DeviceAudioProfile{}}};
    MixerScene evening(MixerSceneInit{.id = "scene-1",
                                      .name = "Evening",
                                      .outputDeviceUID = std::string("usb-dac"),
                                      .systemAlertDeviceUID = std::string("built-in"),
                                      .eqEnabled = false,
                                      .monoOutputEnabled = true,
                                      .activePreset = EQPreset::podcast,
                                      .activeCustomPresetID = std::string("custom-1"),
                                      .customBands = makeBands(EQPreset::podcast),
                                      .safeBoostEnabled = true,
                                      .appPreferences = s.appPreferences});
    // The shortcut combines two modifier flags by bitwise OR on key code 18.
    evening.shortcut = QuonHotkeyDescriptor{18, QuonHotkeyDescriptor::controlFlag | QuonHotkeyDescriptor::optionFlag};
    // Only id and name are set, so this scene encodes with none of its optional keys.
    MixerScene bare(MixerSceneInit{.id = "scene-2", .name = "Bare"});
    s.scenes = {evening, bare};
    s.lockedChannelIDs = {"org.example.chat", "pid-812"};
    // Both ceilings lie inside 0 to 1.5 and are kept by the decoder's clamp.
    s.channelCeilings = {{"org.example.player", 0.6}, {"org.example.browser", 1.25}};
    // At most 1.0, so the decoder's clamp keeps it.
    s.heldMicLevel = 0.7;
    s.onScreenConfirmationsEnabled = false;
    return s;
}

} // namespace quon::test
