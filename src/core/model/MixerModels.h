#pragma once

#include "core/model/EQModels.h"
#include "kit/hotkeys/QuonHotkeyDescriptor.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// What counts as "neutral", in one place: slider jitter around unity volume and the centre does not
// make a channel (or a browser tab) modified, and an equaliser band within 0.05 dB of flat is flat.
// The channel and tab records, the settings and the engine's "at unity" and "master needed" all
// decide with it, so a channel the model calls neutral is never tapped and the other way round.
struct NeutralityRule {
    static constexpr double unityVolumeTolerance = 0.015;
    static constexpr double unityPanTolerance = 0.02;
    static constexpr double flatBandThresholdDB = 0.05;

    static bool isUnityVolume(double volume) { return std::abs(volume - 1.0) <= unityVolumeTolerance; }
    static bool isCentredPan(double pan) { return std::abs(pan) <= unityPanTolerance; }
    static bool isFlatBand(double gainDB) { return std::abs(gainDB) <= flatBandThresholdDB; }
    // Not muted, volume at unity and pan centred (routing and equaliser are the caller's to add).
    static bool isNeutralPlayback(double volume, bool isMuted, double pan) {
        return !isMuted && isUnityVolume(volume) && isCentredPan(pan);
    }
};

// How a device is attached. The raw string (toString) is the case's own name.
// `virtual_` carries a trailing underscore only because `virtual` is a keyword; its raw string is
// "virtual".
enum class AudioTransportKind { builtIn, bluetooth, usb, airPlay, virtual_, aggregate, other };

inline constexpr std::array<AudioTransportKind, 7> allAudioTransportKinds = {
    AudioTransportKind::builtIn,  AudioTransportKind::bluetooth, AudioTransportKind::usb,  AudioTransportKind::airPlay,
    AudioTransportKind::virtual_, AudioTransportKind::aggregate, AudioTransportKind::other};

std::string_view toString(AudioTransportKind kind);
std::optional<AudioTransportKind> parseAudioTransportKind(std::string_view raw);
// Name of the symbol image the interface shows as the device's icon.
std::string_view symbolName(AudioTransportKind kind);

// One audio device as the device manager reads it from the hardware layer. Identified by `id`;
// every saved reference to a device uses `uid`, which survives reconnection.
struct AudioDeviceInfo {
    std::uint32_t id = 0;
    std::string uid;
    std::string name;
    AudioTransportKind transport = AudioTransportKind::other;
    bool hasInput = false;
    bool hasOutput = false;
    double sampleRate = 0; // nominal, Hz
    bool isDefaultOutput = false;
    bool isDefaultInput = false;
    bool isSystemAlertOutput = false;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// The fields AudioAppChannel is built from; `id` may be left out (see channelID).
struct AudioAppChannelInit {
    std::optional<std::string> id{};
    std::vector<std::uint32_t> processObjectIDs{};
    std::vector<std::int32_t> pids{};
    std::string bundleID{};
    std::string appName{};
    std::string iconName{};
    bool isRunningOutput = false;
    double volume = 1.0;
    double pan = 0.0;
    std::optional<std::string> outputDeviceUID{};
    AppEQOverride eqOverride{};
    bool isMuted = false;
    bool isTapActive = false;
    bool isMeteringActive = false;
    float rmsLevel = 0;
    float inputRMSLevel = 0;
};

// The channel id of an application: its bundle identifier, or "pid-" and the first pid (0 when there
// is none) for processes without one. It is also the key of the application's saved preference.
std::string channelID(std::string_view bundleID, const std::vector<std::int32_t>& pids);

// One application channel: the audio processes of one application and its live controls and meters.
// Not persisted. Construction clamps `pan` to −1…1 and stores `volume` as given (the upper limit
// MixerSettings::maxChannelVolume() is enforced by the channel controls, not here).
struct AudioAppChannel {
    std::string id;
    std::vector<std::uint32_t> processObjectIDs; // hardware-layer process objects
    std::vector<std::int32_t> pids;              // same order as processObjectIDs
    std::string bundleID;                        // may be empty
    std::string appName;
    std::string iconName; // icon-theme name the application's streams declare, may be empty
    bool isRunningOutput = false;
    double volume = 1.0;                        // linear gain, 1 = unity
    double pan = 0.0;                           // −1 full left … +1 full right
    std::optional<std::string> outputDeviceUID; // absent: follows the default output
    AppEQOverride eqOverride;
    bool isMuted = false;
    bool isTapActive = false;      // a process-tap session carries the channel
    bool isMeteringActive = false; // a passive meter measures the channel
    float rmsLevel = 0;            // after processing, linear 0…1
    float inputRMSLevel = 0;       // captured input before processing, linear 0…1

    AudioAppChannel() = default;
    explicit AudioAppChannel(AudioAppChannelInit init);

    [[nodiscard]] std::uint32_t processObjectID() const {
        return processObjectIDs.empty() ? 0 : processObjectIDs.front();
    }
    [[nodiscard]] std::int32_t pid() const { return pids.empty() ? 0 : pids.front(); }
    // True when the channel differs from neutral and therefore needs a saved preference and a tap:
    // muted, volume more than 0.015 from unity, pan more than 0.02 from centre, routed to a device,
    // or an equaliser choice of its own.
    [[nodiscard]] bool isModified() const;

    bool operator==(const AudioAppChannel&) const = default;
};

// What is remembered for one application between runs. Construction clamps `pan` to −1…1.
struct AppChannelPreference {
    double volume = 1.0;
    bool isMuted = false;
    double pan = 0.0;
    std::optional<std::string> outputDeviceUID;
    AppEQOverride eqOverride;

    AppChannelPreference() = default;
    AppChannelPreference(double channelVolume, bool muted, double balance,
                         std::optional<std::string> deviceUID = std::nullopt, AppEQOverride eq = {});

    bool operator==(const AppChannelPreference&) const = default;
};

// The equaliser and mono state remembered for one output device.
struct DeviceAudioProfile {
    bool eqEnabled = true;
    EQPreset activePreset = EQPreset::flat;
    std::optional<std::string> activeCustomPresetID;
    std::vector<EQBandConfig> customBands = flatBands();
    bool monoOutputEnabled = false;

    bool operator==(const DeviceAudioProfile&) const = default;
};

// The fields MixerScene is built from.
struct MixerSceneInit {
    std::string id{};
    std::string name{};
    std::optional<std::string> outputDeviceUID{};
    std::optional<std::string> systemAlertDeviceUID{};
    bool eqEnabled = true;
    bool monoOutputEnabled = false;
    EQPreset activePreset = EQPreset::flat;
    std::optional<std::string> activeCustomPresetID{};
    std::vector<EQBandConfig> customBands = flatBands();
    bool safeBoostEnabled = false;
    std::map<std::string, AppChannelPreference> appPreferences{};
    std::optional<QuonHotkeyDescriptor> shortcut{};
};

// A named snapshot of the whole mixer. Construction trims white space and line breaks around
// `name`; decoding keeps the stored name.
struct MixerScene {
    std::string id;
    std::string name;
    std::optional<std::string> outputDeviceUID;      // default output to select
    std::optional<std::string> systemAlertDeviceUID; // alert-sound device to select
    bool eqEnabled = true;
    bool monoOutputEnabled = false;
    EQPreset activePreset = EQPreset::flat;
    std::optional<std::string> activeCustomPresetID;
    std::vector<EQBandConfig> customBands = flatBands();
    bool safeBoostEnabled = false;
    std::map<std::string, AppChannelPreference> appPreferences; // keyed by channel id
    // The global shortcut that recalls the scene; absent: none.
    std::optional<QuonHotkeyDescriptor> shortcut;

    MixerScene() = default;
    explicit MixerScene(MixerSceneInit init);

    bool operator==(const MixerScene&) const = default;
};

// The persisted state of the whole mixer. The member defaults are those of a fresh installation and
// of keys missing from the settings document.
struct MixerSettings {
    static constexpr double safeBoostMaxVolume = 1.5;

    bool eqEnabled = true;
    bool monoOutputEnabled = false;
    EQPreset activePreset = EQPreset::flat;
    std::optional<std::string> activeCustomPresetID;
    std::vector<EQBandConfig> customBands = flatBands(); // the global bands the engine uses
    std::vector<CustomEQPreset> customEQPresets;         // creation order
    bool bluetoothCodecGuardEnabled = true;
    std::optional<std::string> preferredHighQualityMicUID;
    bool micNoiseShieldEnabled = false;
    bool safeBoostEnabled = false;
    bool globalShortcutsEnabled = true;
    bool autoSwitchDeviceProfile = true;
    // The small window near the bottom of the screen that confirms a change made without the mixer
    // in view (a scene's shortcut, panic mute, master volume steps).
    bool onScreenConfirmationsEnabled = true;
    std::map<std::string, AppChannelPreference> appPreferences; // keyed by channel id
    std::map<std::string, EQPreset> deviceEQPresets;            // keyed by output device UID
    std::map<std::string, DeviceAudioProfile> deviceProfiles;   // keyed by output device UID
    std::vector<MixerScene> scenes;                             // creation order
    // Channels whose volume, mute and balance no control may change, keyed by channel id. Kept apart
    // from appPreferences: a lock outlives the channel going back to neutral and a scene recall.
    std::set<std::string> lockedChannelIDs;
    // The highest volume a channel may reach ("never louder than"), keyed by channel id; Safe Boost
    // does not lift it.
    std::map<std::string, double> channelCeilings;
    // The default input's level that is held against other programs' gain control; absent while
    // the microphone level is free.
    std::optional<double> heldMicLevel;

    // Upper limit of a channel volume: 1.5 with Safe Boost, unity otherwise.
    [[nodiscard]] double maxChannelVolume() const { return safeBoostEnabled ? safeBoostMaxVolume : 1.0; }
    // Upper limit of one channel's volume: the Safe Boost limit, or its ceiling when that is lower.
    [[nodiscard]] double maxChannelVolume(const std::string& channelID) const;
    [[nodiscard]] bool isChannelLocked(const std::string& channelID) const {
        return lockedChannelIDs.contains(channelID);
    }
    // The global equaliser is on and some band is more than 0.05 dB away from flat.
    [[nodiscard]] bool hasNonFlatEQ() const;
    // The system-wide master processing (mono downmix or a non-flat global equaliser) has work to do.
    [[nodiscard]] bool needsGlobalMasterDSP() const { return monoOutputEnabled || hasNonFlatEQ(); }

    bool operator==(const MixerSettings&) const = default;
};

// Trims white space and line breaks (space, tab, CR, LF, VT, FF) from both ends.
std::string trimWhitespace(std::string_view text);

} // namespace quon
