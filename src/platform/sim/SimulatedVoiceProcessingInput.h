#pragma once

#include "core/hal/VoiceProcessingInput.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedNoiseSuppressor.h"
#include "platform/sim/SimulatedSoundSource.h"
#include "runtime/QuonMutex.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quon {

class SimulatedVoiceProcessingInput;

// What the factory and its engines share: injected faults, live counters and the list of live
// engines that stepping visits.
struct SimulatedVoiceInputControl {
    enum class Pacing { stepped, realTime };

    explicit SimulatedVoiceInputControl(Pacing p) : pacing(p) {}

    const Pacing pacing;
    // Guards the fields up to `engines`. Taken by the factory's setters and stepping and by engines
    // as they are made, prepared, started and destroyed. Stepping holds it while an engine
    // delivers, so it is taken before an engine's own mutex, never inside it.
    Mutex mutex;
    bool refuseVoiceProcessing GUARDED_BY(mutex) = false;
    bool reportNoInputChannels GUARDED_BY(mutex) = false;
    std::optional<OSStatus> prepareFailure GUARDED_BY(mutex); // fails the next prepare
    std::optional<OSStatus> startFailure GUARDED_BY(mutex);   // fails the next start
    std::vector<SimulatedVoiceProcessingInput*> engines GUARDED_BY(mutex);

    std::atomic<std::size_t> liveEngines{0};
    std::atomic<std::size_t> liveCaptures{0};
    std::atomic<std::size_t> runningEngines{0};
};

// One simulated audio engine with voice processing on its input: it captures the microphone that
// is the system's default input when it is prepared (its sound source, at the device's rate and
// channel count, scaled by the device's current input volume and silenced by its input mute), runs
// each channel through SimulatedNoiseSuppressor while voice processing is on, and hands buffers of
// the capture's size to the capture block.
//
// Buffers are delivered either by the factory's deliverBuffers (stepped: on the caller's thread)
// or by the engine's own capture thread at the pace of the device's clock (real time).
//
// Threads: the VoiceProcessingInput calls come from the owner's thread. mutex_ guards the whole
// capture state and is held while the capture block runs, so removeCapture and stop wait for a
// delivery in flight.
class SimulatedVoiceProcessingInput final : public VoiceProcessingInput {
public:
    SimulatedVoiceProcessingInput(SimulatedAudioHardware& hardware,
                                  std::shared_ptr<SimulatedVoiceInputControl> control);
    ~SimulatedVoiceProcessingInput() override;
    SimulatedVoiceProcessingInput(const SimulatedVoiceProcessingInput&) = delete;
    SimulatedVoiceProcessingInput& operator=(const SimulatedVoiceProcessingInput&) = delete;

    bool setVoiceProcessingEnabled(bool enabled) override;
    [[nodiscard]] VoiceInputFormat inputFormat() override;
    bool installCapture(std::uint32_t bufferFrames, const VoiceInputFormat& format,
                        VoiceInputCaptureBlock block) override;
    void removeCapture() override;
    Result<void, VoiceInputError> prepare() override;
    Result<void, VoiceInputError> start() override;
    void stop() override;

    // Renders and delivers one buffer when running with a capture; false otherwise.
    bool deliverOneBuffer();
    [[nodiscard]] bool isVoiceProcessingEnabled() const;

private:
    void captureThreadMain(double bufferSeconds);

    SimulatedAudioHardware& hardware_;
    std::shared_ptr<SimulatedVoiceInputControl> control_;

    mutable Mutex mutex_;
    bool voiceProcessing_ GUARDED_BY(mutex_) = false;
    bool prepared_ GUARDED_BY(mutex_) = false;
    bool running_ GUARDED_BY(mutex_) = false;
    AudioObjectID device_ GUARDED_BY(mutex_) = 0;
    SimulatedSoundSource source_ GUARDED_BY(mutex_);
    double sampleRate_ GUARDED_BY(mutex_) = 48000.0;
    std::uint64_t position_ GUARDED_BY(mutex_) = 0;
    VoiceInputCaptureBlock capture_ GUARDED_BY(mutex_);
    std::uint32_t bufferFrames_ GUARDED_BY(mutex_) = 0;
    std::uint32_t channels_ GUARDED_BY(mutex_) = 0;
    std::vector<float> stereo_ GUARDED_BY(mutex_);             // bufferFrames × 2
    std::vector<float> planar_ GUARDED_BY(mutex_);             // channels × bufferFrames
    std::vector<const float*> channelData_ GUARDED_BY(mutex_); // into planar_
    std::vector<SimulatedNoiseSuppressor> suppressors_ GUARDED_BY(mutex_);

    // The real-time capture thread. thread_ is started and taken only from the owner's thread.
    Mutex threadMutex_;
    ConditionVariable threadWake_;
    bool stopping_ GUARDED_BY(threadMutex_) = false;
    std::thread thread_ GUARDED_BY(threadMutex_);
};

} // namespace quon
