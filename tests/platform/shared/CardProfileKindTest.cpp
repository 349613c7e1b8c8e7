/*
 * Checks how cardProfileKind sorts Bluetooth card profile names into a2dp, headset or other. It
 * covers the dash-separated names of PipeWire's bluez5 and the underscore names of PulseAudio's
 * module-bluez5-device. Wired-card names, look-alike prefixes, upper case and the empty string
 * must all come out as other.
 */
#include "platform/shared/CardProfileKind.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quon {
namespace {

TEST(CardProfileKindTest, NamesOfBothServersAndWiredCards) {
    using Kind = AudioDeviceProfileKind;
    // Each pair is a profile name and the kind it must map to. "a2dp-sink-sbc" against
    // "a2dp-sinkhole", and "headset-head-unit-msbc" against "headset-head-unit2", show that a
    // known stem counts only when the name ends there or goes on after a separator. "A2DP-SINK"
    // shows the match is case-sensitive.
    const std::vector<std::pair<const char*, Kind>> cases = {
        // PipeWire (bluez5).
        {"a2dp-sink", Kind::a2dp},
        {"a2dp-sink-sbc", Kind::a2dp},
        {"a2dp-sink-sbc_xq", Kind::a2dp},
        {"a2dp-sink-aac", Kind::a2dp},
        {"a2dp-sink-ldac", Kind::a2dp},
        {"headset-head-unit", Kind::headset},
        {"headset-head-unit-cvsd", Kind::headset},
        {"headset-head-unit-msbc", Kind::headset},
        {"a2dp-source", Kind::other},
        {"audio-gateway", Kind::other},
        {"bap-sink", Kind::other},
        {"off", Kind::other},
        // PulseAudio (module-bluez5-device).
        {"a2dp_sink", Kind::a2dp},
        {"a2dp_sink_aac", Kind::a2dp},
        {"a2dp_sink_sbc_xq_453", Kind::a2dp},
        {"headset_head_unit", Kind::headset},
        {"handsfree_head_unit", Kind::headset},
        {"a2dp_source", Kind::other},
        {"headset_audio_gateway", Kind::other},
        {"handsfree_audio_gateway", Kind::other},
        // Wired cards, and names that only start like a Bluetooth one.
        {"output:analog-stereo+input:analog-stereo", Kind::other},
        {"pro-audio", Kind::other},
        {"a2dp-sinkhole", Kind::other},
        {"headset-head-unit2", Kind::other},
        {"A2DP-SINK", Kind::other},
        {"", Kind::other},
    };
    // Streaming `name` into the failure message names the profile that failed, since every case
    // runs inside this one test.
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(cardProfileKind(name), kind) << name;
}

} // namespace
} // namespace quon
