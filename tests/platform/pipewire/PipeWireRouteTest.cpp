/*
 * Checks both directions of the Route helper. Route::buildVolumeChange writes a route pod into a
 * caller's spa_pod_builder buffer, and Route::parse reads a pod back into index, device,
 * direction, per-channel volumes and mute. The first test round-trips three mixes of optional
 * volumes and mute, and checks that each change carries the save flag. The second builds a card's
 * route by hand, with extra fields, and checks that a Props object, a route without a device,
 * null, or a builder too small for the change all give nothing.
 */
#include "platform/pipewire/PipeWireRoute.h"

#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/param/route.h>

#include <gtest/gtest.h>

#include <array>

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon::pw {
namespace {

TEST(PipeWireRouteTest, AVolumeChangeReadsBackAsTheRouteItSets) {
    // Each case leaves out volumes, mute, or neither, so the round trip shows that a field not
    // given stays absent instead of turning into a default.
    struct Case {
        const char* what;
        std::optional<std::vector<float>> volumes;
        std::optional<bool> mute;
    };
    const std::vector<Case> cases = {
        {"volumes only", std::vector<float>{0.125f, 0.5f}, std::nullopt},
        {"mute only", std::nullopt, true},
        {"both", std::vector<float>{1.0f, 1.0f, 0.25f, 0.25f, 0.0f, 0.0f}, false},
    };
    for (const auto& c : cases) {
        // The builder is initialised afresh each iteration, so every case writes from the start of
        // its own zeroed 1024 bytes, enough for six floats plus the object headers.
        std::array<std::uint8_t, 1024> storage{};
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage.data(), storage.size());
        // Index 3 and device 7 differ, so a swap of the two fields would show; the volumes go in
        // by pointer and are null when the case has none.
        const spa_pod* pod = Route::buildVolumeChange(builder, 3, 7, c.volumes ? &*c.volumes : nullptr, c.mute);
        ASSERT_NE(pod, nullptr) << c.what;
        const auto route = Route::parse(pod);
        ASSERT_TRUE(route) << c.what;
        EXPECT_EQ(route->index, 3) << c.what;
        EXPECT_EQ(route->device, 7) << c.what;
        // A change without volumes parses to an empty vector, so value_or({}) turns the expected
        // nullopt into the same empty vector.
        EXPECT_EQ(route->volumes, c.volumes.value_or(std::vector<float>{})) << c.what;
        EXPECT_EQ(route->mute, c.mute) << c.what;

        // The session manager keeps the change only when it is marked to be saved.
        bool save = false;
        // A null start property makes spa_pod_find_prop search the object from its first property.
        const spa_pod_prop* prop = spa_pod_find_prop(pod, nullptr, SPA_PARAM_ROUTE_save);
        ASSERT_NE(prop, nullptr) << c.what;
        // spa_pod_get_bool is negative when the prop is not a bool, and save then stays false, so
        // both checks fail.
        EXPECT_GE(spa_pod_get_bool(&prop->value, &save), 0);
        EXPECT_TRUE(save) << c.what;
    }
}

TEST(PipeWireRouteTest, ParsesWhatACardReportsAndRefusesOtherPods) {
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage.data(), storage.size());
    // An input route as a card reports it: name and description besides what we read.
    const float volumes[2] = {0.5f, 0.5f};
    spa_pod_frame routeFrame{};
    spa_pod_frame propsFrame{};
    spa_pod_builder_push_object(&builder, &routeFrame, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route);
    spa_pod_builder_add(&builder, SPA_PARAM_ROUTE_index, SPA_POD_Int(1), SPA_PARAM_ROUTE_direction,
                        SPA_POD_Id(SPA_DIRECTION_INPUT), SPA_PARAM_ROUTE_name, SPA_POD_String("analog-input-mic"),
                        SPA_PARAM_ROUTE_device, SPA_POD_Int(4), 0);
    // spa_pod_builder_prop writes only the key; the next pod written becomes its value, so the
    // Props object pushed next is the route's props.
    spa_pod_builder_prop(&builder, SPA_PARAM_ROUTE_props, 0);
    spa_pod_builder_push_object(&builder, &propsFrame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Route);
    spa_pod_builder_add(&builder, SPA_PROP_mute, SPA_POD_Bool(true), SPA_PROP_channelVolumes,
                        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, volumes), 0);
    // Frames pop innermost first; popping the route frame returns the finished route object with
    // the nested props inside it.
    spa_pod_builder_pop(&builder, &propsFrame);
    const auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &routeFrame));
    const auto route = Route::parse(pod);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->index, 1);
    EXPECT_EQ(route->device, 4);
    // SPA_DIRECTION_INPUT in the route reads back as playback false.
    EXPECT_FALSE(route->playback);
    EXPECT_EQ(route->volumes, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(route->mute, true);

    // A Props object is not a route, and a route without a device serves no node.
    std::array<std::uint8_t, 256> other{};
    // The same 256-byte array is reused by re-initialising the builder, so each pod is parsed
    // before the next init overwrites its bytes.
    spa_pod_builder_init(&builder, other.data(), other.size());
    const auto* props = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(true)));
    EXPECT_FALSE(Route::parse(props));
    spa_pod_builder_init(&builder, other.data(), other.size());
    const auto* noDevice = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route, SPA_PARAM_ROUTE_index, SPA_POD_Int(0)));
    // This route has an index but no SPA_PARAM_ROUTE_device, which is enough for parse to refuse
    // it.
    EXPECT_FALSE(Route::parse(noDevice));
    EXPECT_FALSE(Route::parse(nullptr));

    // A builder too small for the change gives nothing to send.
    std::array<std::uint8_t, 32> tiny{};
    spa_pod_builder_init(&builder, tiny.data(), tiny.size());
    // Eight floats alone take 32 bytes of array body, the whole buffer before any header, so the
    // build cannot fit and returns null.
    const std::vector<float> many(8, 0.5f);
    EXPECT_EQ(Route::buildVolumeChange(builder, 0, 0, &many, true), nullptr);
}

} // namespace
} // namespace quon::pw
