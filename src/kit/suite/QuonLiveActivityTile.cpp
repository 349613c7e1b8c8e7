/*
 * Maps tile tones to and from their raw strings and converts a live activity tile to and from JSON
 * text. Encoding builds an object with every required key, adds secondaryMetric and progress only
 * when they are set, and serializes it through dumpObject. Decoding parses an object and fills a
 * default tile key by key with the suitejson readers, using local converters for app and tone.
 * isFresh combines the tile's age with a check that the sending process still runs, by default
 * quonIsProcessAlive.
 */
#include "kit/suite/QuonLiveActivityTile.h"

#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteJSON.h"
#include "kit/system/QuonProcessLiveness.h"

#include <array>
#include <utility>

namespace quon {

using namespace suitejson;

namespace {
using Tone = QuonLiveActivityTile::Tone;
// One table serves both directions, so rawValue and tileToneFromRaw read the same pairs; a linear
// scan of five entries is the lookup.
constexpr std::array<std::pair<Tone, std::string_view>, 5> kTones{{
    {Tone::neutral, "neutral"},
    {Tone::active, "active"},
    {Tone::success, "success"},
    {Tone::warning, "warning"},
    {Tone::danger, "danger"},
}};

// A non-string and an unknown spelling both give the same error naming the key; matching is exact,
// so "Active" fails.
Decoded<Tone> asTone(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) {
        if (auto tone = tileToneFromRaw(value.get_ref<const std::string&>())) return *tone;
    }
    return fail("\"" + std::string(key) + "\": expected one of neutral, active, success, warning, danger");
}

Decoded<QuonSuiteApp> asApp(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) {
        if (auto app = suiteAppFromRaw(value.get_ref<const std::string&>())) return *app;
    }
    return fail("\"" + std::string(key) + "\": expected the name of an application of the suite");
}
} // namespace

std::string_view rawValue(QuonLiveActivityTile::Tone tone) {
    for (const auto& [candidate, raw] : kTones) {
        if (candidate == tone) return raw;
    }
    // Reached only for a value outside the table.
    return "neutral";
}

std::optional<QuonLiveActivityTile::Tone> tileToneFromRaw(std::string_view raw) {
    for (const auto& [tone, candidate] : kTones) {
        if (candidate == raw) return tone;
    }
    return std::nullopt;
}

bool QuonLiveActivityTile::isFresh(Clock::TimePoint now, double maxAgeSeconds) const {
    return isFresh(now, maxAgeSeconds, quonIsProcessAlive);
}

bool QuonLiveActivityTile::isFresh(Clock::TimePoint now, double maxAgeSeconds,
                                   const QuonProcessLivenessCheck& isAlive) const {
    // The age is taken either way, so with maxAgeSeconds 5 a tile dated 10 s in the future fails
    // just as one 10 s old does; a pid of 0 or below fails before the liveness check is called.
    return absoluteSecondsBetween(now, timestamp) <= maxAgeSeconds && senderPID > 0 && isAlive(senderPID);
}

Result<std::string, std::string> encodeLiveActivityTile(const QuonLiveActivityTile& tile) {
    nlohmann::json object{{"app", rawValue(tile.app)},     {"timestamp", formatSuiteDate(tile.timestamp)},
                          {"senderPID", tile.senderPID},   {"titleEN", tile.titleEN},
                          {"titleTR", tile.titleTR},       {"primaryMetric", tile.primaryMetric},
                          {"symbolName", tile.symbolName}, {"tone", rawValue(tile.tone)},
                          {"priority", tile.priority}};
    if (tile.secondaryMetric) object["secondaryMetric"] = *tile.secondaryMetric;
    if (tile.progress) object["progress"] = *tile.progress;
    return dumpObject(object);
}

Result<QuonLiveActivityTile, std::string> decodeLiveActivityTile(std::string_view json) {
    auto document = parseObject(json);
    if (!document) return fail(document.error());
    const auto& object = document.value();
    QuonLiveActivityTile tile;
    // The initializer list is built before the loop starts, so every reader runs first; the loop
    // then returns the first error in listing order, so a document missing both app and tone
    // reports app.
    for (auto error :
         {readRequired(object, "app", asApp, tile.app), readRequired(object, "timestamp", asDate, tile.timestamp),
          readRequired(object, "senderPID", asInt32, tile.senderPID),
          readRequired(object, "titleEN", asString, tile.titleEN),
          readRequired(object, "titleTR", asString, tile.titleTR),
          readRequired(object, "primaryMetric", asString, tile.primaryMetric),
          readOptional(object, "secondaryMetric", asString, tile.secondaryMetric),
          readOptional(object, "progress", asDouble, tile.progress),
          readRequired(object, "symbolName", asString, tile.symbolName),
          readRequired(object, "tone", asTone, tile.tone), readRequired(object, "priority", asInt64, tile.priority)}) {
        if (error) return fail(std::move(*error));
    }
    return tile;
}

} // namespace quon
