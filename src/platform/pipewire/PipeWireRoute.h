#pragma once

// Private to the PipeWire backend: a sound card's active route (port) and the param that changes its
// volume. On a real card the volume the user hears lives in the route of the card's device, not in
// the node's own props (those are a software volume on top).

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quon::pw {

struct Route {
    std::int32_t index = -1;
    // The card device the route serves: a node's "card.profile.device".
    std::int32_t device = -1;
    bool playback = true;
    std::vector<float> volumes; // linear, per channel; empty when the route reports none
    std::optional<bool> mute;

    // Reads an active route as the device reports it (a SPA_PARAM_Route object); nullopt for any
    // other pod or a route without an index or device.
    static std::optional<Route> parse(const spa_pod* param);

    // The SPA_PARAM_Route object that sets the volumes and/or mute of route `index` on card device
    // `device`, marked to be saved (the session manager keeps it as the user's choice), as
    // pipewire-pulse sends it when a desktop slider moves. Null when `builder` is too small.
    static spa_pod* buildVolumeChange(spa_pod_builder& builder, std::int32_t index, std::int32_t device,
                                      const std::vector<float>* volumes, std::optional<bool> mute);
};

} // namespace quon::pw
