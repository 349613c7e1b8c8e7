/*
 * Derives counts, freshness and a change signature from the mixer's live status and converts the
 * status to and from JSON text. Encoding turns each channel into an object with toJSON and places
 * the list under "channels". Decoding reads the four scalar keys first, then requires "channels"
 * to be a list and decodes each element with decodeMixerAudioAppItem. The signature and the counts
 * look only at channel ids and the playing and muted flags.
 */
#include "kit/suite/QuonMixerLiveStatus.h"

#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteJSON.h"
#include "kit/system/QuonProcessLiveness.h"

#include <algorithm>

namespace quon {

using namespace suitejson;

int QuonMixerLiveStatus::activePlayingCount() const {
    // A playing but muted channel is not counted: with A playing, B playing and muted, and C
    // silent, the result is 1.
    return static_cast<int>(std::count_if(channels.begin(), channels.end(),
                                          [](const auto& item) { return item.isPlayingAudio && !item.isMuted; }));
}

int QuonMixerLiveStatus::mutedCount() const {
    return static_cast<int>(
        std::count_if(channels.begin(), channels.end(), [](const auto& item) { return item.isMuted; }));
}

bool QuonMixerLiveStatus::isFresh(Clock::TimePoint now, double maxAgeSeconds) const {
    return isFresh(now, maxAgeSeconds, quonIsProcessAlive);
}

bool QuonMixerLiveStatus::isFresh(Clock::TimePoint now, double maxAgeSeconds,
                                  const QuonProcessLivenessCheck& isAlive) const {
    return absoluteSecondsBetween(now, timestamp) <= maxAgeSeconds && senderPID > 0 && isAlive(senderPID);
}

std::string QuonMixerLiveStatus::signature() const {
    std::string text;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // The separator goes before every channel but the first: a playing and unmuted, then b
        // silent and muted, give "a:1:0|b:0:1".
        if (i > 0) text += '|';
        text += channels[i].id;
        text += channels[i].isPlayingAudio ? ":1" : ":0";
        text += channels[i].isMuted ? ":1" : ":0";
    }
    return text;
}

Result<std::string, std::string> encodeMixerLiveStatus(const QuonMixerLiveStatus& status) {
    nlohmann::json channels = nlohmann::json::array();
    for (const auto& item : status.channels)
        channels.push_back(toJSON(item));
    return dumpObject(nlohmann::json{{"timestamp", formatSuiteDate(status.timestamp)},
                                     {"senderPID", status.senderPID},
                                     {"masterVolume", status.masterVolume},
                                     {"outputDeviceName", status.outputDeviceName},
                                     {"channels", std::move(channels)}});
}

Result<QuonMixerLiveStatus, std::string> decodeMixerLiveStatus(std::string_view json) {
    auto document = parseObject(json);
    if (!document) return fail(document.error());
    const auto& object = document.value();
    QuonMixerLiveStatus status;
    for (auto error : {readRequired(object, "timestamp", asDate, status.timestamp),
                       readRequired(object, "senderPID", asInt32, status.senderPID),
                       readRequired(object, "masterVolume", asDouble, status.masterVolume),
                       readRequired(object, "outputDeviceName", asString, status.outputDeviceName)}) {
        if (error) return fail(std::move(*error));
    }
    auto channels = required(object, "channels");
    if (!channels) return fail(channels.error());
    if (!channels.value()->is_array()) return fail(std::string("\"channels\": expected a list"));
    for (const auto& element : *channels.value()) {
        auto item = decodeMixerAudioAppItem(element);
        // The first bad element fails the whole status, with the key prefixed, so a missing id
        // inside an element reads as a channels error.
        if (!item) return fail("\"channels\": " + item.error());
        status.channels.push_back(std::move(item).value());
    }
    return status;
}

} // namespace quon
