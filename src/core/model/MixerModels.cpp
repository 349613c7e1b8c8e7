/*
 * Maps transport kinds to raw and symbol names through a table, derives channel ids, and builds
 * channels, preferences and scenes while clamping pan and trimming names. The settings queries
 * decide when the global master processing runs and how loud a channel may get. Each of them
 * relies on NeutralityRule, so the model and the engine agree on what counts as neutral.
 */
#include "core/model/MixerModels.h"

#include "kit/localization/QuonStringUtilities.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

struct TransportRow {
    AudioTransportKind kind;
    std::string_view raw;
    std::string_view symbol;
};

// The size follows allAudioTransportKinds, and the raw string "virtual" stands for the virtual_
// case.
constexpr std::array<TransportRow, allAudioTransportKinds.size()> transportRows = {{
    {AudioTransportKind::builtIn, "builtIn", "laptopcomputer"},
    {AudioTransportKind::bluetooth, "bluetooth", "airpodspro"},
    {AudioTransportKind::usb, "usb", "cable.connector"},
    {AudioTransportKind::airPlay, "airPlay", "airplayaudio"},
    {AudioTransportKind::virtual_, "virtual", "waveform.path"},
    {AudioTransportKind::aggregate, "aggregate", "square.stack.3d.up"},
    {AudioTransportKind::other, "other", "hifispeaker"},
}};

const TransportRow& rowOf(AudioTransportKind kind) {
    for (const TransportRow& row : transportRows) {
        if (row.kind == kind) return row;
    }
    // A value with no row maps to the last row, which is other.
    return transportRows.back();
}

double clampPan(double pan) { return std::clamp(pan, -1.0, 1.0); }

} // namespace

std::string_view toString(AudioTransportKind kind) { return rowOf(kind).raw; }

std::optional<AudioTransportKind> parseAudioTransportKind(std::string_view raw) {
    for (const TransportRow& row : transportRows) {
        if (row.raw == raw) return row.kind;
    }
    return std::nullopt;
}

std::string_view symbolName(AudioTransportKind kind) { return rowOf(kind).symbol; }

std::string channelID(std::string_view bundleID, const std::vector<std::int32_t>& pids) {
    if (!bundleID.empty()) return std::string(bundleID);
    // For example, pids {812, 900} give "pid-812". Pid-less applications with no pids at all share
    // the id "pid-0".
    return "pid-" + std::to_string(pids.empty() ? 0 : pids.front());
}

// id is declared before pids and bundleID, so it is built from init before those fields are moved.
// Reordering the members would make channelID read moved-from values. A given id is used exactly
// as it is.
AudioAppChannel::AudioAppChannel(AudioAppChannelInit init)
    : id(init.id ? std::move(*init.id) : channelID(init.bundleID, init.pids)),
      processObjectIDs(std::move(init.processObjectIDs)), pids(std::move(init.pids)),
      bundleID(std::move(init.bundleID)), appName(std::move(init.appName)), iconName(std::move(init.iconName)),
      isRunningOutput(init.isRunningOutput), volume(init.volume), pan(clampPan(init.pan)),
      outputDeviceUID(std::move(init.outputDeviceUID)), eqOverride(std::move(init.eqOverride)), isMuted(init.isMuted),
      isTapActive(init.isTapActive), isMeteringActive(init.isMeteringActive), rmsLevel(init.rmsLevel),
      inputRMSLevel(init.inputRMSLevel) {}

bool AudioAppChannel::isModified() const {
    // For example, volume 0.99 with pan 0 counts as neutral, while volume 0.98 or any routed
    // device counts as modified.
    return !NeutralityRule::isNeutralPlayback(volume, isMuted, pan) || outputDeviceUID.has_value() ||
           eqOverride.isCustomOverride();
}

// Only pan is clamped; volume is stored unchecked.
AppChannelPreference::AppChannelPreference(double channelVolume, bool muted, double balance,
                                           std::optional<std::string> deviceUID, AppEQOverride eq)
    : volume(channelVolume), isMuted(muted), pan(clampPan(balance)), outputDeviceUID(std::move(deviceUID)),
      eqOverride(std::move(eq)) {}

// Only the name is normalised; bands and preferences are taken as they are, without clamping
// gains.
MixerScene::MixerScene(MixerSceneInit init)
    : id(std::move(init.id)), name(trimWhitespace(init.name)), outputDeviceUID(std::move(init.outputDeviceUID)),
      systemAlertDeviceUID(std::move(init.systemAlertDeviceUID)), eqEnabled(init.eqEnabled),
      monoOutputEnabled(init.monoOutputEnabled), activePreset(init.activePreset),
      activeCustomPresetID(std::move(init.activeCustomPresetID)), customBands(std::move(init.customBands)),
      safeBoostEnabled(init.safeBoostEnabled), appPreferences(std::move(init.appPreferences)), shortcut(init.shortcut) {
}

bool MixerSettings::hasNonFlatEQ() const {
    // A disabled equaliser or an empty band list gives false; a single band at 0.06 dB makes it
    // true.
    return eqEnabled && std::any_of(customBands.begin(), customBands.end(),
                                    [](const EQBandConfig& b) { return !NeutralityRule::isFlatBand(b.gainDB); });
}

double MixerSettings::maxChannelVolume(const std::string& channelID) const {
    const double limit = maxChannelVolume();
    const auto ceiling = channelCeilings.find(channelID);
    // The ceiling is clamped to 0 up to the limit. With Safe Boost on, a ceiling of 2.0 gives 1.5
    // and 0.8 gives 0.8; a channel with no ceiling gets the limit.
    return ceiling == channelCeilings.end() ? limit : std::clamp(ceiling->second, 0.0, limit);
}

std::string trimWhitespace(std::string_view text) { return std::string(text::trim(text)); }

} // namespace quon
