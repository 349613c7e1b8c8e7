#pragma once

#include "kit/suite/QuonMixerAudioAppItem.h"
#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// Answers whether a process id belongs to a running process (QuonSuiteTelemetryBus::isPIDAlive in
// production; tests may pass their own).
using QuonProcessLivenessCheck = std::function<bool(std::int32_t pid)>;

// The mixer's live status as the suite's siblings read it ("quonmixer-live.json").
// JSON: the field names are the keys, every key required, `timestamp` as ISO 8601 text.
struct QuonMixerLiveStatus {
    Clock::TimePoint timestamp{}; // when it was written
    std::int32_t senderPID = 0;   // the mixer's process id
    double masterVolume = 0.0;    // volume of the default output, 0…1
    std::string outputDeviceName; // name of the default output device
    std::vector<QuonMixerAudioAppItem> channels;

    bool operator==(const QuonMixerLiveStatus&) const = default;

    // Channels that are playing and not muted.
    [[nodiscard]] int activePlayingCount() const;
    // Muted channels, playing or not.
    [[nodiscard]] int mutedCount() const;

    // True when |now - timestamp| <= maxAgeSeconds (a record dated in the future is as suspect as
    // an old one), senderPID > 0 and the sender is still running.
    [[nodiscard]] bool isFresh(Clock::TimePoint now, double maxAgeSeconds) const;
    [[nodiscard]] bool isFresh(Clock::TimePoint now, double maxAgeSeconds,
                               const QuonProcessLivenessCheck& isAlive) const;

    // What decides whether the suite is woken: per channel, in order, id + ":" + playing (1/0) +
    // ":" + muted (1/0), joined with "|". Empty without channels. Volumes, levels, the master
    // volume and the device name are not part of it.
    [[nodiscard]] std::string signature() const;
};

// Compact JSON text with sorted keys; fails only when a number is not finite.
Result<std::string, std::string> encodeMixerLiveStatus(const QuonMixerLiveStatus& status);
// Strict: a missing key, a wrong type, a pid outside 32 bits or a date that is not ISO 8601 is an
// error naming the key. Never throws.
Result<QuonMixerLiveStatus, std::string> decodeMixerLiveStatus(std::string_view json);

} // namespace quon
