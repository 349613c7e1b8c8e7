#pragma once

#include "core/hal/AudioHardware.h"
#include "core/hal/VoiceProcessingInput.h"
#include "core/model/BilingualText.h"
#include "kit/system/QuonUserDefaults.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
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
    automatic, // PipeWire when its socket answers, else PulseAudio, else the simulated world
    pipewire,
    pulse,
    simulated,
};

// "auto", "pipewire", "pulse"/"pulseaudio", "sim"/"simulated"; absent for anything else.
std::optional<AudioBackendChoice> parseAudioBackendChoice(std::string_view text);

struct AudioHardwareSelection {
    std::unique_ptr<AudioHardware> hardware;
    AudioBackendChoice backend = AudioBackendChoice::simulated; // never `automatic`
    // For the user: "PipeWire 0.3.65", "PulseAudio 16.1" or "simulated sound system".
    std::string description;
    // Set for the simulated backend, so the caller can install its world; owned by `hardware`.
    SimulatedAudioHardware* simulated = nullptr;
    // For the user, when `automatic` found a sound server it cannot work with (too old, or
    // pipewire-pulse without a PipeWire that answers) and fell back to the simulated world.
    std::optional<BilingualText> notice;
};

// Picks and connects the backend. `automatic` tries PipeWire, then a PulseAudio server, each for at
// most `probeTimeout`, then falls back to the simulated world; a forced `pipewire` or `pulse` fails
// instead, with the reason. The PulseAudio backend refuses pipewire-pulse (its monitor chain adds
// tens of milliseconds and glitches there): a forced `pulse` on such a server uses PipeWire instead.
// A real backend's words go into the engine's user-visible texts (setCurrentAudioPlatformWords).
// `userDefaults` is where the PipeWire backend keeps the alert device chosen for event sounds (a
// PulseAudio server keeps it itself); without it the choice lasts until the mixer quits.
Result<AudioHardwareSelection, std::string>
makeAudioHardware(AudioBackendChoice choice, std::chrono::milliseconds probeTimeout = std::chrono::milliseconds(1000),
                  std::shared_ptr<QuonUserDefaults> userDefaults = nullptr);

// The noise shield's processed microphone for the chosen backend: the echo canceller module of the
// server's PulseAudio service on PipeWire (pipewire-pulse) and of PulseAudio itself, running in the
// server's process either way; the simulated one (paced as given) in the simulated world. On
// PipeWire it first gives back a default input that a shield of a crashed run replaced (on
// PulseAudio the backend's connection already did).
std::unique_ptr<VoiceProcessingInputFactory>
makeVoiceProcessingInputFactory(const AudioHardwareSelection& selection,
                                SimulatedVoiceProcessingInputFactory::Pacing pacing);

} // namespace quon
