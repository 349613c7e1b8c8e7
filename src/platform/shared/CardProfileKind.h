#pragma once

#include "core/hal/AudioHardware.h"

#include <string_view>

namespace quon {

// What a card profile does, from the name the sound server gives it. Bluetooth profiles are named
// alike on both servers, with dashes on PipeWire ("a2dp-sink-aac", "headset-head-unit-msbc") and
// underscores on PulseAudio ("a2dp_sink_aac", "handsfree_head_unit"):
// - A2DP playback ("a2dp-sink", with or without a codec after it) is `a2dp`;
// - the head-unit side of HSP/HFP ("headset-head-unit…", "handsfree_head_unit…") is `headset`;
// - everything else is `other`: "off", the audio-gateway and A2DP-source sides (the device is a
//   phone sending us sound), LE Audio ("bap-…"), and every profile of a wired card.
AudioDeviceProfileKind cardProfileKind(std::string_view name);

} // namespace quon
