#include "platform/backend/AudioHardwareFactory.h"

#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/sim/SimulatedAudioHardware.h"

namespace quon {

std::optional<AudioBackendChoice> parseAudioBackendChoice(std::string_view text) {
    if (text == "auto") return AudioBackendChoice::automatic;
    if (text == "pipewire") return AudioBackendChoice::pipewire;
    if (text == "sim" || text == "simulated") return AudioBackendChoice::simulated;
    return std::nullopt;
}

Result<AudioHardwareSelection, std::string> makeAudioHardware(AudioBackendChoice choice,
                                                              std::chrono::milliseconds probeTimeout) {
    std::string pipewireError;
    if (choice != AudioBackendChoice::simulated) {
        PipeWireAudioHardware::Options options;
        options.timeout = probeTimeout;
        if (auto hardware = PipeWireAudioHardware::connect(options, &pipewireError)) {
            AudioHardwareSelection selection;
            selection.description = "PipeWire " + hardware->serverVersion();
            selection.backend = AudioBackendChoice::pipewire;
            selection.hardware = std::move(hardware);
            return selection;
        }
        if (choice == AudioBackendChoice::pipewire) return fail("PipeWire: " + pipewireError);
    }
    auto simulated = std::make_unique<SimulatedAudioHardware>();
    AudioHardwareSelection selection;
    selection.backend = AudioBackendChoice::simulated;
    selection.description = "simulated sound system";
    selection.simulated = simulated.get();
    selection.hardware = std::move(simulated);
    return selection;
}

} // namespace quon
