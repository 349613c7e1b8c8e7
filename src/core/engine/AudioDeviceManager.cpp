/*
 * Queries and changes audio devices through the AudioHardware property layer. listDevices() builds
 * one record per device that has inputs or outputs, reading its name, uid, transport, nominal rate
 * and default flags. Default-device reads and writes go through the system object. Volume and mute
 * are reached by trying a fixed list of addresses, the virtual main volume first and then
 * per-element controls. Reads stop at the first address that answers, while writes go to every
 * writable element. The master and input helpers look up the current default device on each call
 * and fall back to constants when there is none.
 */
#include "core/engine/AudioDeviceManager.h"

#include "core/hal/AudioHardwareReads.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {
// Returned when there is no default device or no readable volume; 48 kHz is used when the nominal
// rate cannot be read.
constexpr float fallbackOutputVolume = 0.5f;
constexpr float fallbackInputVolume = 0.75f;
constexpr double fallbackSampleRate = 48000.0;
} // namespace

// Both Bluetooth codes map to one kind, and any code not listed maps to other.
AudioTransportKind AudioDeviceManager::transportKind(std::uint32_t code) {
    switch (code) {
    case AudioTransportCode::builtIn:
        return AudioTransportKind::builtIn;
    case AudioTransportCode::bluetooth:
    case AudioTransportCode::bluetoothLE:
        return AudioTransportKind::bluetooth;
    case AudioTransportCode::usb:
        return AudioTransportKind::usb;
    case AudioTransportCode::airPlay:
        return AudioTransportKind::airPlay;
    case AudioTransportCode::virtualDevice:
        return AudioTransportKind::virtual_;
    case AudioTransportCode::aggregate:
        return AudioTransportKind::aggregate;
    default:
        return AudioTransportKind::other;
    }
}

std::vector<AudioDeviceInfo> AudioDeviceManager::listDevices() const {
    const auto listAddress = hal::globalAddress(AudioSelector::deviceList);
    std::uint32_t size = 0;
    // The size query comes first: a failed query or a zero size yields an empty list without
    // attempting the read.
    if (hardware_.getPropertyDataSize(kAudioObjectSystemObject, listAddress, size) != AudioStatus::ok || size == 0)
        return {};
    auto ids = hal::readProperty<std::vector<AudioObjectID>>(hardware_, kAudioObjectSystemObject, listAddress);
    if (!ids || ids->empty()) return {};

    // Each default is read once before the loop, not once per device; an unreadable one reads as
    // 0.
    const AudioObjectID defaultOutput = defaultDeviceID(AudioSelector::defaultOutputDevice);
    const AudioObjectID alertOutput = defaultDeviceID(AudioSelector::defaultSystemOutputDevice);
    const AudioObjectID defaultInput = defaultDeviceID(AudioSelector::defaultInputDevice);

    std::vector<AudioDeviceInfo> devices;
    devices.reserve(ids->size());
    for (const AudioObjectID id : *ids) {
        auto name = hal::readProperty<std::string>(hardware_, id, hal::globalAddress(AudioSelector::objectName));
        auto uid = hal::readProperty<std::string>(hardware_, id, hal::globalAddress(AudioSelector::deviceUID));
        AudioDeviceInfo info;
        info.id = id;
        // A missing uid falls back to the decimal id, for example 73 becomes "73", so every record
        // has a non-empty uid.
        info.uid = uid ? std::move(*uid) : std::to_string(id);
        // Our own session and metering aggregates are plumbing, not devices the user can pick.
        if (info.uid.rfind(ownAggregateUIDPrefix, 0) == 0) continue;
        // A device with neither output nor input channels is skipped; one-sided devices are kept
        // with only the matching flag set.
        const std::uint32_t outputs = streamChannelCount(id, AudioScope::output);
        const std::uint32_t inputs = streamChannelCount(id, AudioScope::input);
        if (outputs < 1 && inputs < 1) continue;
        info.name = name ? std::move(*name) : std::string("Audio Device");
        info.transport = readTransportKind(id);
        info.hasInput = inputs > 0;
        info.hasOutput = outputs > 0;
        info.sampleRate = hal::readProperty<double>(hardware_, id, hal::globalAddress(AudioSelector::nominalSampleRate))
                              .value_or(fallbackSampleRate);
        info.isDefaultOutput = id == defaultOutput;
        info.isDefaultInput = id == defaultInput;
        info.isSystemAlertOutput = id == alertOutput;
        devices.push_back(std::move(info));
    }
    return devices;
}

// Total channels across all streams in the scope. A failed size query or a size of 0 counts as no
// channels.
std::uint32_t AudioDeviceManager::streamChannelCount(AudioObjectID device, AudioObjectPropertyScope scope) const {
    const AudioObjectPropertyAddress address{AudioSelector::streamConfiguration, scope, AudioElement::main};
    std::uint32_t size = 0;
    if (hardware_.getPropertyDataSize(device, address, size) != AudioStatus::ok || size == 0) return 0;
    auto configuration = hal::readProperty<AudioStreamConfiguration>(hardware_, device, address);
    return configuration ? configuration->totalChannels() : 0;
}

AudioTransportKind AudioDeviceManager::readTransportKind(AudioObjectID device) const {
    auto code = hal::readProperty<std::uint32_t>(hardware_, device, hal::globalAddress(AudioSelector::transportType));
    return code ? transportKind(*code) : AudioTransportKind::other;
}

// Sets a system default by writing the device id to the system object. The three setters below
// return true only on an ok status.
bool AudioDeviceManager::writeDefault(AudioObjectPropertySelector selector, AudioObjectID device) const {
    return hardware_.setPropertyData(kAudioObjectSystemObject, hal::globalAddress(selector),
                                     AudioPropertyValue{static_cast<std::uint32_t>(device)}) == AudioStatus::ok;
}

bool AudioDeviceManager::setDefaultOutputDevice(AudioObjectID device) const {
    return writeDefault(AudioSelector::defaultOutputDevice, device);
}

bool AudioDeviceManager::setSystemAlertOutputDevice(AudioObjectID device) const {
    return writeDefault(AudioSelector::defaultSystemOutputDevice, device);
}

bool AudioDeviceManager::setDefaultInputDevice(AudioObjectID device) const {
    return writeDefault(AudioSelector::defaultInputDevice, device);
}

// 0 when the property cannot be read; every caller here treats 0 as "no device".
AudioObjectID AudioDeviceManager::defaultDeviceID(AudioObjectPropertySelector selector) const {
    return hal::readProperty<std::uint32_t>(hardware_, kAudioObjectSystemObject, hal::globalAddress(selector))
        .value_or(0);
}

// Needs both that the property exists and that it is settable; a failing settable query counts as
// not writable.
bool AudioDeviceManager::isWritable(AudioObjectID device, const AudioObjectPropertyAddress& address) const {
    if (!hardware_.hasProperty(device, address)) return false;
    bool settable = false;
    return hardware_.isPropertySettable(device, address, settable) == AudioStatus::ok && settable;
}

std::optional<float> AudioDeviceManager::readVolume(AudioObjectID device, AudioObjectPropertyScope scope) const {
    // Tried in order: virtual main volume, then scalar element 0, then element 1. Element 2 is
    // never read, although writes try it.
    const AudioObjectPropertyAddress candidates[] = {
        {AudioSelector::virtualMainVolume, scope, 0},
        {AudioSelector::volumeScalar, scope, 0},
        {AudioSelector::volumeScalar, scope, 1},
    };
    for (const auto& address : candidates) {
        if (!hardware_.hasProperty(device, address)) continue;
        if (auto value = hal::readProperty<float>(hardware_, device, address)) return *value;
    }
    return std::nullopt;
}

bool AudioDeviceManager::writeVolume(float volume, AudioObjectID device, AudioObjectPropertyScope scope) const {
    // NaN would otherwise pass through the clamp unchanged.
    const float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    // If the virtual main write succeeds, the per-element scalars are left alone. Otherwise every
    // writable scalar element from 0 to 2 is written. Example: 1.4 is written as 1.0, and -0.2 as
    // 0.
    const AudioObjectPropertyAddress main{AudioSelector::virtualMainVolume, scope, 0};
    if (isWritable(device, main) &&
        hardware_.setPropertyData(device, main, AudioPropertyValue{clamped}) == AudioStatus::ok)
        return true;
    bool anyWritten = false;
    for (AudioObjectPropertyElement element = 0; element <= 2; ++element) {
        const AudioObjectPropertyAddress address{AudioSelector::volumeScalar, scope, element};
        if (!isWritable(device, address)) continue;
        // The call comes before `|| anyWritten`, so every element is still attempted after the
        // first success, and a later failure does not clear an earlier success.
        anyWritten =
            hardware_.setPropertyData(device, address, AudioPropertyValue{clamped}) == AudioStatus::ok || anyWritten;
    }
    return anyWritten;
}

std::optional<bool> AudioDeviceManager::readMute(AudioObjectID device, AudioObjectPropertyScope scope) const {
    // Elements 0 then 1; the first readable value wins, and any non-zero value means muted.
    for (AudioObjectPropertyElement element = 0; element <= 1; ++element) {
        const AudioObjectPropertyAddress address{AudioSelector::mute, scope, element};
        if (!hardware_.hasProperty(device, address)) continue;
        if (auto value = hal::readProperty<std::uint32_t>(hardware_, device, address)) return *value != 0;
    }
    return std::nullopt;
}

bool AudioDeviceManager::writeMute(bool muted, AudioObjectID device, AudioObjectPropertyScope scope) const {
    // Writes 1 or 0 to every writable mute element from 0 to 2; true if at least one write
    // succeeded.
    bool anyWritten = false;
    for (AudioObjectPropertyElement element = 0; element <= 2; ++element) {
        const AudioObjectPropertyAddress address{AudioSelector::mute, scope, element};
        if (!isWritable(device, address)) continue;
        anyWritten =
            hardware_.setPropertyData(device, address, AudioPropertyValue{static_cast<std::uint32_t>(muted ? 1 : 0)}) ==
                AudioStatus::ok ||
            anyWritten;
    }
    return anyWritten;
}

bool AudioDeviceManager::canControlMasterVolume() const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultOutputDevice);
    if (device == 0) return false;
    // Checks the same addresses writeVolume tries, so true means a volume write has a writable
    // target.
    if (isWritable(device, {AudioSelector::virtualMainVolume, AudioScope::output, 0})) return true;
    for (AudioObjectPropertyElement element = 0; element <= 2; ++element) {
        if (isWritable(device, {AudioSelector::volumeScalar, AudioScope::output, element})) return true;
    }
    return false;
}

float AudioDeviceManager::masterOutputVolume() const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultOutputDevice);
    if (device == 0) return fallbackOutputVolume;
    return readVolume(device, AudioScope::output).value_or(fallbackOutputVolume);
}

void AudioDeviceManager::setMasterOutputVolume(float volume) const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultOutputDevice);
    if (device == 0) return;
    writeVolume(volume, device, AudioScope::output);
}

float AudioDeviceManager::defaultInputVolume() const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultInputDevice);
    if (device == 0) return fallbackInputVolume;
    return readVolume(device, AudioScope::input).value_or(fallbackInputVolume);
}

bool AudioDeviceManager::setDefaultInputVolume(float volume) const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultInputDevice);
    if (device == 0) return false;
    return writeVolume(volume, device, AudioScope::input);
}

// Only the main element is considered, with the virtual main volume preferred over the scalar; the
// pair returned names both the device and the exact address.
std::optional<AudioDeviceManager::VolumeControl> AudioDeviceManager::defaultInputVolumeControl() const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultInputDevice);
    if (device == 0) return std::nullopt;
    for (const auto selector : {AudioSelector::virtualMainVolume, AudioSelector::volumeScalar}) {
        const AudioObjectPropertyAddress address{selector, AudioScope::input, AudioElement::main};
        if (isWritable(device, address)) return VolumeControl{device, address};
    }
    return std::nullopt;
}

bool AudioDeviceManager::isDefaultInputMuted() const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultInputDevice);
    if (device == 0) return false;
    // A readable mute control decides on its own; volume is consulted only when no mute control
    // answers.
    if (auto muted = readMute(device, AudioScope::input)) return *muted;
    // Without a mute control, a volume at the floor counts as muted.
    auto volume = readVolume(device, AudioScope::input);
    // Example: 0.0005 counts as muted and 0.01 does not. No readable volume at all means not
    // muted.
    return volume && *volume <= 0.001f;
}

bool AudioDeviceManager::setDefaultInputHardwareMuted(bool muted) const {
    const AudioObjectID device = defaultDeviceID(AudioSelector::defaultInputDevice);
    // False when there is no default input or no mute element was written.
    if (device == 0) return false;
    return writeMute(muted, device, AudioScope::input);
}

} // namespace quon
