#include "platform/backend/AudioHardwareFactory.h"

#include "core/hal/AudioPlatformWords.h"
#include "kit/system/QuonPaths.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseVoiceProcessingInput.h"
#include "platform/sim/SimulatedAudioHardware.h"

#include <unistd.h>

namespace quon {

std::optional<AudioBackendChoice> parseAudioBackendChoice(std::string_view text) {
    if (text == "auto") return AudioBackendChoice::automatic;
    if (text == "pipewire") return AudioBackendChoice::pipewire;
    if (text == "pulse" || text == "pulseaudio") return AudioBackendChoice::pulse;
    if (text == "sim" || text == "simulated") return AudioBackendChoice::simulated;
    return std::nullopt;
}

namespace {

// A backend's guard program: the one of this build when it is there (a build folder), else the one
// installed under this program's own prefix (QuonPaths::installPrefix); empty when neither is.
std::string guardProgram(const char* built, const char* installedUnderPrefix) {
    if (::access(built, X_OK) == 0) return built;
    if (const auto prefix = QuonPaths::installPrefix()) {
        const std::string installed = (*prefix / installedUnderPrefix).string();
        if (::access(installed.c_str(), X_OK) == 0) return installed;
    }
    return {};
}

std::optional<AudioHardwareSelection>
connectPipeWire(std::chrono::milliseconds timeout, std::shared_ptr<QuonUserDefaults> userDefaults, std::string& error) {
    PipeWireAudioHardware::Options options;
    options.timeout = timeout;
    options.latencyGuardProgram = guardProgram(QUON_PIPEWIRE_GUARD_BUILT, QUON_PIPEWIRE_GUARD_INSTALLED);
    options.userDefaults = std::move(userDefaults);
    auto hardware = PipeWireAudioHardware::connect(options, &error);
    if (!hardware) return std::nullopt;
    AudioHardwareSelection selection;
    selection.description = "PipeWire " + hardware->serverVersion();
    selection.backend = AudioBackendChoice::pipewire;
    selection.hardware = std::move(hardware);
    setCurrentAudioPlatformWords(soundServerPlatformWords("PipeWire"));
    return selection;
}

} // namespace

Result<AudioHardwareSelection, std::string> makeAudioHardware(AudioBackendChoice choice,
                                                              std::chrono::milliseconds probeTimeout,
                                                              std::shared_ptr<QuonUserDefaults> userDefaults) {
    std::string pipewireError;
    bool refusedServer = false; // a server answered that the backends cannot work with
    if (choice == AudioBackendChoice::automatic || choice == AudioBackendChoice::pipewire) {
        if (auto selection = connectPipeWire(probeTimeout, userDefaults, pipewireError)) return std::move(*selection);
        if (choice == AudioBackendChoice::pipewire) return fail("PipeWire: " + pipewireError);
    }
    if (choice == AudioBackendChoice::automatic || choice == AudioBackendChoice::pulse) {
        PulseAudioHardware::Options options;
        options.timeout = probeTimeout;
        options.crashGuardProgram = guardProgram(QUON_PULSE_GUARD_BUILT, QUON_PULSE_GUARD_INSTALLED);
        std::string pulseError;
        bool isPipeWire = false;
        bool isOld = false;
        if (auto hardware = PulseAudioHardware::connect(options, &pulseError, &isPipeWire, &isOld)) {
            AudioHardwareSelection selection;
            selection.description = hardware->serverDescription();
            selection.backend = AudioBackendChoice::pulse;
            selection.hardware = std::move(hardware);
            setCurrentAudioPlatformWords(soundServerPlatformWords("PulseAudio"));
            return selection;
        }
        refusedServer = isPipeWire || isOld;
        if (isPipeWire && choice == AudioBackendChoice::pulse) {
            if (auto selection = connectPipeWire(probeTimeout, userDefaults, pipewireError))
                return std::move(*selection);
            return fail("PulseAudio: " + pulseError + "; PipeWire: " + pipewireError);
        }
        if (choice == AudioBackendChoice::pulse) return fail("PulseAudio: " + pulseError);
    }
    auto simulated = std::make_unique<SimulatedAudioHardware>();
    AudioHardwareSelection selection;
    selection.backend = AudioBackendChoice::simulated;
    selection.description = "simulated sound system";
    if (refusedServer) selection.notice = soundServerPlatformWords("PulseAudio").unsupported;
    selection.simulated = simulated.get();
    selection.hardware = std::move(simulated);
    return selection;
}

std::unique_ptr<VoiceProcessingInputFactory>
makeVoiceProcessingInputFactory(const AudioHardwareSelection& selection,
                                SimulatedVoiceProcessingInputFactory::Pacing pacing) {
    switch (selection.backend) {
    // On PipeWire too the echo canceller is loaded through its PulseAudio service (pipewire-pulse),
    // so it runs in the server's process. Loaded into our own graph client instead, PipeWire
    // 0.3.65's canceller now and then crashed its data thread on a stream it had not yet made or
    // had already destroyed, which took the mixer down with it.
    case AudioBackendChoice::pipewire: {
        // The PulseAudio backend cleans up after a crashed run's shield when it connects; on
        // PipeWire that is done here, at start, through pipewire-pulse.
        auto factory = std::make_unique<PulseVoiceProcessingInputFactory>();
        factory->cleanLeftovers(std::chrono::milliseconds(1000));
        return factory;
    }
    case AudioBackendChoice::pulse:
        return std::make_unique<PulseVoiceProcessingInputFactory>();
    case AudioBackendChoice::automatic:
    case AudioBackendChoice::simulated:
        break;
    }
    if (selection.simulated == nullptr) return nullptr;
    return std::make_unique<SimulatedVoiceProcessingInputFactory>(*selection.simulated, pacing);
}

} // namespace quon
