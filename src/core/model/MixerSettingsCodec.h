#pragma once

#include "core/model/MixerModels.h"
#include "runtime/Result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quon {

// Why a document did not decode: where (a dotted path of keys and indices, empty for the document
// itself) and what was wrong.
struct DecodingError {
    std::string codingPath;
    std::string debugDescription;

    // "<path>: <description>", or only the description for the document itself.
    [[nodiscard]] std::string message() const;
    bool operator==(const DecodingError&) const = default;
};

// Why a value could not be encoded (a number that JSON cannot hold: NaN or infinity).
struct EncodingError {
    std::string codingPath;
    std::string debugDescription;

    [[nodiscard]] std::string message() const;
    bool operator==(const EncodingError&) const = default;
};

// The settings document. Keys are the record field names; absent optionals have no key; every
// object's members are sorted by key. Encoding fails only for non-finite numbers, which JSON
// cannot represent (writing them as null would make the document undecodable).
Result<nlohmann::json, EncodingError> mixerSettingsToJSON(const MixerSettings& settings);
// The whole document as UTF-8 text; pretty = indented with one member per line.
Result<std::string, EncodingError> encodeMixerSettings(const MixerSettings& settings, bool pretty = true);

// Decoding is tolerant only where stored documents of older versions need it: at the top level a
// missing (or null) key takes the default of MixerSettings, and inside an AppChannelPreference a
// missing key takes the neutral value. A present value of the wrong type, an unknown enum string,
// or a nested record missing a required key fails the whole document. Nothing is clamped or trimmed
// except the pan of a channel preference. Never throws.
Result<MixerSettings, DecodingError> mixerSettingsFromJSON(const nlohmann::json& document);
Result<MixerSettings, DecodingError> decodeMixerSettings(std::string_view text);

// A device record with its ten field names as keys (not part of the settings document; all ten keys
// are required when decoding).
Result<nlohmann::json, EncodingError> audioDeviceInfoToJSON(const AudioDeviceInfo& device);
Result<AudioDeviceInfo, DecodingError> decodeAudioDeviceInfo(const nlohmann::json& value);

} // namespace quon
