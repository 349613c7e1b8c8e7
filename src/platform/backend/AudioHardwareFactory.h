#pragma once

#include "core/hal/AudioHardware.h"
#include "runtime/Result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

class SimulatedAudioHardware;

// Which sound system the application talks to.
enum class AudioBackendChoice {
    automatic, // PipeWire when its socket answers, else the simulated world
    pipewire,
    simulated,
};

// "auto", "pipewire", "sim"/"simulated"; absent for anything else.
std::optional<AudioBackendChoice> parseAudioBackendChoice(std::string_view text);

struct AudioHardwareSelection {
    std::unique_ptr<AudioHardware> hardware;
    AudioBackendChoice backend = AudioBackendChoice::simulated; // never `automatic`
    // For the user: "PipeWire 0.3.65" or "simulated sound system".
    std::string description;
    // Set for the simulated backend, so the caller can install its world; owned by `hardware`.
    SimulatedAudioHardware* simulated = nullptr;
};

// Picks and connects the backend. `automatic` falls back to the simulated world when PipeWire
// does not answer within `probeTimeout`; a forced `pipewire` fails instead, with the reason.
Result<AudioHardwareSelection, std::string>
makeAudioHardware(AudioBackendChoice choice, std::chrono::milliseconds probeTimeout = std::chrono::milliseconds(1000));

} // namespace quon
