#pragma once

#include "kit/suite/QuonMixerLiveStatus.h"
#include "kit/suite/QuonSuiteApp.h"
#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// A compact tile that an application of the suite shows in its siblings ("LiveTile/<app>.json").
// JSON: the field names are the keys, `app` and `tone` as their raw values, `timestamp` as
// ISO 8601 text; secondaryMetric and progress are omitted when absent, every other key is
// required.
struct QuonLiveActivityTile {
    enum class Tone { neutral, active, success, warning, danger };

    QuonSuiteApp app = QuonSuiteApp::quonMixer;
    Clock::TimePoint timestamp{};
    std::int32_t senderPID = 0;
    std::string titleEN;
    std::string titleTR;
    std::string primaryMetric;
    std::optional<std::string> secondaryMetric;
    std::optional<double> progress;
    std::string symbolName;
    Tone tone = Tone::neutral;
    std::int64_t priority = 0;

    bool operator==(const QuonLiveActivityTile&) const = default;

    // The same rule as the live status: dated within maxAgeSeconds of now either way, and written
    // by a process that still runs.
    [[nodiscard]] bool isFresh(Clock::TimePoint now, double maxAgeSeconds) const;
    [[nodiscard]] bool isFresh(Clock::TimePoint now, double maxAgeSeconds,
                               const QuonProcessLivenessCheck& isAlive) const;
};

std::string_view rawValue(QuonLiveActivityTile::Tone tone);
std::optional<QuonLiveActivityTile::Tone> tileToneFromRaw(std::string_view raw);

Result<std::string, std::string> encodeLiveActivityTile(const QuonLiveActivityTile& tile);
Result<QuonLiveActivityTile, std::string> decodeLiveActivityTile(std::string_view json);

} // namespace quon
