#include "core/model/MixerModels.h"

#include <algorithm>
#include <cmath>

namespace quon {

namespace {

struct TransportRow {
    AudioTransportKind kind;
    std::string_view raw;
    std::string_view symbol;
};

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
    return transportRows.back();
}

double clampPan(double pan) { return std::clamp(pan, -1.0, 1.0); }

// Length of the white space or line break that starts at `text[pos]` (0 when there is none).
// Covers the ASCII set and the Unicode space separators and line breaks in UTF-8, which users get
// into names by pasting.
std::size_t whitespaceAt(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (left >= 2 && b0 == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2; // NEL, NBSP
    if (left >= 3) {
        const unsigned char b1 = byte(pos + 1);
        const unsigned char b2 = byte(pos + 2);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3; // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
            return 3; // U+2000…U+200A, U+2028, U+2029, U+202F
        }
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3; // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3; // U+3000
    }
    return 0;
}

// Length of the white space or line break that ends just before `end` (0 when there is none).
std::size_t whitespaceBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespaceAt(text.substr(0, end), end - length) == length) return length;
    }
    return 0;
}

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
    return "pid-" + std::to_string(pids.empty() ? 0 : pids.front());
}

AudioAppChannel::AudioAppChannel(AudioAppChannelInit init)
    : id(init.id ? std::move(*init.id) : channelID(init.bundleID, init.pids)),
      processObjectIDs(std::move(init.processObjectIDs)), pids(std::move(init.pids)),
      bundleID(std::move(init.bundleID)), appName(std::move(init.appName)), isRunningOutput(init.isRunningOutput),
      volume(init.volume), pan(clampPan(init.pan)), outputDeviceUID(std::move(init.outputDeviceUID)),
      eqOverride(std::move(init.eqOverride)), isMuted(init.isMuted), isTapActive(init.isTapActive),
      isMeteringActive(init.isMeteringActive), rmsLevel(init.rmsLevel), inputRMSLevel(init.inputRMSLevel) {}

bool AudioAppChannel::isModified() const {
    return !NeutralityRule::isNeutralPlayback(volume, isMuted, pan) || outputDeviceUID.has_value() ||
           eqOverride.isCustomOverride();
}

AppChannelPreference::AppChannelPreference(double channelVolume, bool muted, double balance,
                                           std::optional<std::string> deviceUID, AppEQOverride eq)
    : volume(channelVolume), isMuted(muted), pan(clampPan(balance)), outputDeviceUID(std::move(deviceUID)),
      eqOverride(std::move(eq)) {}

MixerScene::MixerScene(MixerSceneInit init)
    : id(std::move(init.id)), name(trimWhitespace(init.name)), outputDeviceUID(std::move(init.outputDeviceUID)),
      systemAlertDeviceUID(std::move(init.systemAlertDeviceUID)), eqEnabled(init.eqEnabled),
      monoOutputEnabled(init.monoOutputEnabled), activePreset(init.activePreset),
      activeCustomPresetID(std::move(init.activeCustomPresetID)), customBands(std::move(init.customBands)),
      safeBoostEnabled(init.safeBoostEnabled), appPreferences(std::move(init.appPreferences)) {}

bool MixerSettings::hasNonFlatEQ() const {
    return eqEnabled && std::any_of(customBands.begin(), customBands.end(),
                                    [](const EQBandConfig& b) { return !NeutralityRule::isFlatBand(b.gainDB); });
}

std::string trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = whitespaceAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = whitespaceBefore(text, end);
        if (length == 0 || end - length < begin) break;
        end -= length;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace quon
