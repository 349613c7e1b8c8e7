#pragma once

#include "runtime/Result.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quon {

// One application channel of the mixer as the suite's siblings see it. Identified by `id`.
// JSON: the field names are the keys; every key is required when decoding.
struct QuonMixerAudioAppItem {
    std::string id;       // the channel id
    std::string bundleID; // the application's bundle identifier
    std::string appName;  // display name
    bool isPlayingAudio = false;
    bool isMuted = false;
    double volume = 1.0;  // 1.0 = unity
    float rmsLevel = 0.0; // current level, 0…1

    bool operator==(const QuonMixerAudioAppItem&) const = default;
};

nlohmann::json toJSON(const QuonMixerAudioAppItem& item);
Result<QuonMixerAudioAppItem, std::string> decodeMixerAudioAppItem(const nlohmann::json& value);

} // namespace quon
