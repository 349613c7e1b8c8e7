/*
 * Converts one mixer channel item to a JSON object and back; decoding requires an object holding
 * all seven keys and stops at the first failing key.
 */
#include "kit/suite/QuonMixerAudioAppItem.h"

#include "kit/suite/QuonSuiteJSON.h"

namespace quon {

using namespace suitejson;

nlohmann::json toJSON(const QuonMixerAudioAppItem& item) {
    return nlohmann::json{{"id", item.id},
                          {"bundleID", item.bundleID},
                          {"appName", item.appName},
                          {"isPlayingAudio", item.isPlayingAudio},
                          {"isMuted", item.isMuted},
                          {"volume", item.volume},
                          {"rmsLevel", item.rmsLevel}};
}

Result<QuonMixerAudioAppItem, std::string> decodeMixerAudioAppItem(const nlohmann::json& value) {
    // Items arrive as elements of an already parsed list, so the object check is made here.
    if (!value.is_object()) return fail(std::string("a channel item is not a JSON object"));
    QuonMixerAudioAppItem item;
    for (auto error :
         {readRequired(value, "id", asString, item.id), readRequired(value, "bundleID", asString, item.bundleID),
          readRequired(value, "appName", asString, item.appName),
          readRequired(value, "isPlayingAudio", asBool, item.isPlayingAudio),
          readRequired(value, "isMuted", asBool, item.isMuted), readRequired(value, "volume", asDouble, item.volume),
          readRequired(value, "rmsLevel", asFloat, item.rmsLevel)}) {
        // All readers have already run; the first error in key order is returned, so a missing id
        // is reported even when volume is also wrong.
        if (error) return fail(std::move(*error));
    }
    return item;
}

} // namespace quon
