#pragma once

#include "core/engine/ChannelEQSpec.h"
#include "core/engine/ProcessTapMixerEngine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// The complete wanted state of one channel's tap, as the view model hands it to the coordinator.
// A newer request for the same channel replaces an older one, so it always carries every field.
struct ChannelTapRequest {
    std::string channelID;
    std::vector<std::uint32_t> processObjectIDs;
    double volume = 1.0; // linear gain, 1.0 = unity
    bool isMuted = false;
    double pan = 0.0;                           // -1 (left) … +1 (right)
    std::optional<std::string> outputDeviceUID; // absent = the default output
    std::optional<ChannelEQSpec> customEQ;      // absent = follow the global equaliser

    // The same values in the engine's vocabulary.
    [[nodiscard]] ChannelTapSettings engineSettings() const {
        return ChannelTapSettings{channelID, processObjectIDs, volume, isMuted, pan, outputDeviceUID, customEQ};
    }

    bool operator==(const ChannelTapRequest&) const = default;
};

} // namespace quon
