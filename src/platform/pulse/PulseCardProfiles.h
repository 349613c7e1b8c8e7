#pragma once

// Private to the PulseAudio backend: cards with their profiles, and the record streams (source
// outputs) that tell whether another application records from a source. A Bluetooth headset's
// card switches between A2DP (stereo playback) and the headset profile (a microphone, mono
// playback); the server does not switch it back by itself.

#include "core/hal/AudioHardware.h"

#include <pulse/introspect.h>

#include <cstdint>
#include <string>

namespace quon::pulse {

struct Card {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    // In the server's order; priority and availability as the server reports them (an
    // availability of 0 is "cannot work now").
    AudioDeviceProfileList profiles;
    std::string activeProfile; // empty when the server names none
};

// The card as the server describes it, its profiles classified by name.
Card cardFrom(const pa_card_info& info);

struct SourceOutput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
    // One of this process's streams: it carries our owner key or our process id.
    bool ours = false;
};

SourceOutput sourceOutputFrom(const pa_source_output_info& info, std::int32_t ownPID);

} // namespace quon::pulse
