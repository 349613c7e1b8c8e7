#pragma once

#include "core/model/EQModels.h"

#include <optional>
#include <vector>

namespace quon {

// A channel's own equaliser. A channel without one (absent) follows the global equaliser.
struct ChannelEQSpec {
    bool enabled = false;
    std::vector<EQBandConfig> bands;

    // The channel's equaliser choice resolved against the user's presets; absent when the choice
    // is to follow the global equaliser or names a preset that no longer exists.
    static std::optional<ChannelEQSpec> from(const AppEQOverride& override,
                                             const std::vector<CustomEQPreset>& customPresets) {
        auto resolved = override.resolveBands(customPresets);
        if (!resolved) return std::nullopt;
        return ChannelEQSpec{resolved->enabled, std::move(resolved->bands)};
    }

    bool operator==(const ChannelEQSpec&) const = default;
};

} // namespace quon
