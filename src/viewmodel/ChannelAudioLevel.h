#pragma once

namespace quon {

// One channel's levels as the level bars draw them. Linear values 0…1.
struct ChannelAudioLevel {
    float outputRMS = 0.0f; // after processing
    float inputRMS = 0.0f;  // the captured sound before processing
    bool isMeteringActive = false;

    static constexpr ChannelAudioLevel silent() { return {}; }

    bool operator==(const ChannelAudioLevel&) const = default;
};

} // namespace quon
