#pragma once

#include "core/hal/VoiceProcessingInput.h"
#include "runtime/MainLoop.h"
#include "runtime/Result.h"

#include <functional>
#include <memory>
#include <optional>

namespace quon {

// The microphone noise shield: runs an audio engine whose input has the platform's voice
// processing on, and meters the processed input for the interface.
//
// Threads: start, stop, the destructor and the callback setter are called on the main loop. The
// capture runs on the engine's own thread and only computes the level there; delivery to
// onLevelUpdated always hops to the main loop. The main loop must outlive the service.
class MicNoiseShieldService {
public:
    static constexpr std::uint32_t captureBufferFrames = 1024;
    static constexpr float levelScale = 4.5f;

    MicNoiseShieldService(VoiceProcessingInputFactory& factory, MainLoop& mainLoop);
    // Drops the engine without calling stop (no level 0 is reported).
    ~MicNoiseShieldService();
    MicNoiseShieldService(const MicNoiseShieldService&) = delete;
    MicNoiseShieldService& operator=(const MicNoiseShieldService&) = delete;

    // Tears down any previous engine, then starts a new one. Only a failure to prepare or start
    // the engine is an error; a refused voice-processing switch is ignored, and an input without
    // channels leaves the service inactive without an error.
    Result<void, VoiceInputError> start();
    // Stops the engine (if any), and reports level 0 at once when a callback is set.
    void stop();

    [[nodiscard]] bool isActive() const { return isActive_; }
    [[nodiscard]] bool hasEngine() const { return engine_ != nullptr; }
    // Receives the input level, 0…1, on the main loop.
    void setOnLevelUpdated(std::function<void(float)> callback) { onLevelUpdated_ = std::move(callback); }
    [[nodiscard]] const std::function<void(float)>& onLevelUpdated() const { return onLevelUpdated_; }

    // The level of a buffer: min(RMS of the first channel × 4.5, 1); absent when the buffer has no
    // float data or no frames. Allocation-free.
    static std::optional<float> level(const VoiceInputBuffer& buffer);

private:
    // What the posted level deliveries hold weakly; cleared with the service.
    struct Liveness {
        MicNoiseShieldService* service = nullptr;
    };

    VoiceProcessingInputFactory& factory_;
    MainLoop& mainLoop_;
    std::shared_ptr<Liveness> liveness_;
    std::unique_ptr<VoiceProcessingInput> engine_;
    bool isActive_ = false;
    std::function<void(float)> onLevelUpdated_;
};

} // namespace quon
