#pragma once

#include "core/hal/AudioHardware.h"
#include "core/model/MixerModels.h"

#include <optional>
#include <vector>

namespace quon {

// The only reader of the audio device list and the only writer of the system's default devices
// and of hardware volume and mute. It keeps no state: every call asks the hardware again, so one
// instance may be used from any thread (main thread, coordinator queue, listener queue). Every
// hardware failure becomes a fallback value; nothing is thrown or logged.
class AudioDeviceManager {
public:
    // The uid prefix of this application's own private aggregate devices (sessions and metering),
    // which are never shown as devices.
    static constexpr const char* ownAggregateUIDPrefix = "com.quonlabs.quonmixer.agg.";

    explicit AudioDeviceManager(AudioHardware& hardware) : hardware_(hardware) {}

    // Every device with at least one input or output channel, in the order the system lists them.
    [[nodiscard]] std::vector<AudioDeviceInfo> listDevices() const;

    // Write the device id to 'dOut', 'sOut' or 'dIn '; true when the write succeeds.
    bool setDefaultOutputDevice(AudioObjectID device) const;
    bool setSystemAlertOutputDevice(AudioObjectID device) const;
    bool setDefaultInputDevice(AudioObjectID device) const;
    // The device id in the given system-object property; 0 when it cannot be read.
    [[nodiscard]] AudioObjectID defaultDeviceID(AudioObjectPropertySelector selector) const;

    [[nodiscard]] bool canControlMasterVolume() const;
    // Volume of the default output, 0…1; 0.5 without a default output or a readable volume.
    [[nodiscard]] float masterOutputVolume() const;
    void setMasterOutputVolume(float volume) const;
    // Volume of the default input, 0…1; 0.75 without a default input or a readable volume.
    [[nodiscard]] float defaultInputVolume() const;
    bool setDefaultInputVolume(float volume) const;
    [[nodiscard]] bool isDefaultInputMuted() const;
    bool setDefaultInputHardwareMuted(bool muted) const;
    // The volume control of the default input that setDefaultInputVolume writes first (the virtual
    // main volume, else the main element's scalar), for holding it; absent without one.
    struct VolumeControl {
        AudioObjectID device = kAudioObjectUnknown;
        AudioObjectPropertyAddress address;
    };
    [[nodiscard]] std::optional<VolumeControl> defaultInputVolumeControl() const;
    [[nodiscard]] AudioHardware& hardware() const { return hardware_; }

    // Building blocks, public for the engine and the tests.
    [[nodiscard]] std::uint32_t streamChannelCount(AudioObjectID device, AudioObjectPropertyScope scope) const;
    [[nodiscard]] AudioTransportKind readTransportKind(AudioObjectID device) const;
    [[nodiscard]] std::optional<float> readVolume(AudioObjectID device, AudioObjectPropertyScope scope) const;
    bool writeVolume(float volume, AudioObjectID device, AudioObjectPropertyScope scope) const;
    [[nodiscard]] std::optional<bool> readMute(AudioObjectID device, AudioObjectPropertyScope scope) const;
    bool writeMute(bool muted, AudioObjectID device, AudioObjectPropertyScope scope) const;

    // The record's transport for a hardware transport code.
    static AudioTransportKind transportKind(std::uint32_t code);

private:
    bool writeDefault(AudioObjectPropertySelector selector, AudioObjectID device) const;
    // True when the property exists and can be written.
    bool isWritable(AudioObjectID device, const AudioObjectPropertyAddress& address) const;

    AudioHardware& hardware_;
};

} // namespace quon
