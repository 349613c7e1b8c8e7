#pragma once

#include "core/hal/VoiceProcessingInput.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedVoiceProcessingInput.h"

#include <memory>
#include <optional>

namespace quon {

// Makes simulated voice-processing engines on a simulated audio system, with faults to inject and
// counters that show what is alive. With stepped pacing (tests) nothing is captured until
// deliverBuffers is called; with real-time pacing (the demo) each started engine captures on its
// own thread. Every member may be called from any thread.
class SimulatedVoiceProcessingInputFactory final : public VoiceProcessingInputFactory {
public:
    using Pacing = SimulatedVoiceInputControl::Pacing;

    explicit SimulatedVoiceProcessingInputFactory(SimulatedAudioHardware& hardware, Pacing pacing = Pacing::stepped);

    [[nodiscard]] std::unique_ptr<VoiceProcessingInput> makeInput() override;

    // Faults.
    void setVoiceProcessingRefused(bool refused);
    void setReportsNoInputChannels(bool noChannels);
    void failNextPrepare(OSStatus status);
    void failNextStart(OSStatus status);

    // Counters.
    [[nodiscard]] std::size_t liveEngineCount() const { return control_->liveEngines.load(); }
    [[nodiscard]] std::size_t liveCaptureCount() const { return control_->liveCaptures.load(); }
    [[nodiscard]] std::size_t runningEngineCount() const { return control_->runningEngines.load(); }

    // Stepped pacing: every running engine with a capture delivers `buffers` buffers, in turn, on
    // the caller's thread. Returns how many buffers were delivered in all.
    std::size_t deliverBuffers(std::uint32_t buffers);

private:
    SimulatedAudioHardware& hardware_;
    std::shared_ptr<SimulatedVoiceInputControl> control_;
};

} // namespace quon
