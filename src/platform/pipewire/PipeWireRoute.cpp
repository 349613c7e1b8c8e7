/*
 * Reads a card's active route from a SPA_PARAM_Route pod and builds the Route pod that changes a
 * route's volume or mute. parse walks the object's properties once and descends into the nested
 * Props object for per-channel volumes and mute. buildVolumeChange writes a Route object holding a
 * nested Props object into the caller's builder, and returns null if the builder ran out of room.
 */
#include "platform/pipewire/PipeWireRoute.h"

#include <spa/param/audio/raw.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/iter.h>
#include <spa/utils/defs.h>

#if defined(__clang__)
// PipeWire's public SPA macros (pod builders and parsers) expand to GNU statement expressions,
// which clang's -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon::pw {

std::optional<Route> Route::parse(const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamRoute)) return std::nullopt;
    Route route;
    bool hasIndex = false;
    bool hasDevice = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PARAM_ROUTE_index) {
            // If a key appears twice, the later value wins for both the field and its found flag.
            hasIndex = spa_pod_get_int(&prop->value, &route.index) >= 0;
        } else if (prop->key == SPA_PARAM_ROUTE_device) {
            hasDevice = spa_pod_get_int(&prop->value, &route.device) >= 0;
        } else if (prop->key == SPA_PARAM_ROUTE_direction) {
            std::uint32_t direction = SPA_DIRECTION_OUTPUT;
            // The field keeps its default of true when the id cannot be read; an input route sets
            // it to false.
            if (spa_pod_get_id(&prop->value, &direction) >= 0) route.playback = direction == SPA_DIRECTION_OUTPUT;
        } else if (prop->key == SPA_PARAM_ROUTE_props && spa_pod_is_object_type(&prop->value, SPA_TYPE_OBJECT_Props)) {
            const auto* props = reinterpret_cast<const spa_pod_object*>(&prop->value);
            const spa_pod_prop* inner = nullptr;
            SPA_POD_OBJECT_FOREACH(props, inner) {
                if (inner->key == SPA_PROP_channelVolumes) {
                    float volumes[SPA_AUDIO_MAX_CHANNELS];
                    // At most SPA_AUDIO_MAX_CHANNELS floats are copied. For a stereo route
                    // reporting [0.5, 0.5], count is 2. A value that is not a Float array copies
                    // nothing and leaves volumes empty.
                    const std::uint32_t count =
                        spa_pod_copy_array(&inner->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
                    route.volumes.assign(volumes, volumes + count);
                } else if (inner->key == SPA_PROP_mute) {
                    bool muted = false;
                    // Mute stays nullopt unless a bool was actually read.
                    if (spa_pod_get_bool(&inner->value, &muted) >= 0) route.mute = muted;
                }
            }
        }
    }
    // A route is only usable if both its index and device are known, since buildVolumeChange must
    // name both.
    if (!hasIndex || !hasDevice) return std::nullopt;
    return route;
}

spa_pod* Route::buildVolumeChange(spa_pod_builder& builder, std::int32_t index, std::int32_t device,
                                  const std::vector<float>* volumes, std::optional<bool> mute) {
    spa_pod_frame routeFrame{};
    spa_pod_frame propsFrame{};
    // Frames nest: the Props frame opened below must be popped before the Route frame.
    spa_pod_builder_push_object(&builder, &routeFrame, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
    spa_pod_builder_prop(&builder, SPA_PARAM_ROUTE_index, 0);
    spa_pod_builder_int(&builder, index);
    spa_pod_builder_prop(&builder, SPA_PARAM_ROUTE_device, 0);
    spa_pod_builder_int(&builder, device);
    spa_pod_builder_prop(&builder, SPA_PARAM_ROUTE_props, 0);
    spa_pod_builder_push_object(&builder, &propsFrame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    // A null volumes pointer or an empty mute leaves that key out. With neither, the Props object
    // is sent empty.
    if (volumes != nullptr) {
        spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
        spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, static_cast<std::uint32_t>(volumes->size()),
                              volumes->data());
    }
    if (mute) {
        spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
        spa_pod_builder_bool(&builder, *mute);
    }
    // Props must close here so that save is written as a property of the Route object rather than
    // of Props.
    spa_pod_builder_pop(&builder, &propsFrame);
    spa_pod_builder_prop(&builder, SPA_PARAM_ROUTE_save, 0);
    spa_pod_builder_bool(&builder, true);
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &routeFrame));
    // The builder reports running out of room by its state; a truncated pod must not be sent.
    if (builder.state.offset > builder.size) return nullptr;
    return pod;
}

} // namespace quon::pw
