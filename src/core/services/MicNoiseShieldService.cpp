/*
 * A voice-processing input from the factory is turned into a stream of microphone levels delivered
 * on the main loop. start builds a fresh engine and asks for voice processing. It installs a
 * capture tap that reduces each buffer to a level and posts it, then prepares and starts the
 * engine, keeping it only when both succeed. Posted deliveries reach the service through a weakly
 * held Liveness back-pointer, so those arriving after destruction are dropped.
 */
#include "core/services/MicNoiseShieldService.h"

#include <algorithm>
#include <cmath>

namespace quon {

MicNoiseShieldService::MicNoiseShieldService(VoiceProcessingInputFactory& factory, MainLoop& mainLoop)
    : factory_(factory), mainLoop_(mainLoop), liveness_(std::make_shared<Liveness>()) {
    liveness_->service = this;
}

MicNoiseShieldService::~MicNoiseShieldService() {
    // Deliveries already posted find the service gone; destroying the engine ends its capture.
    liveness_.reset();
    engine_.reset();
}

// Only the first channel is measured. Example: samples 0.1 and -0.1 give an RMS of 0.1, which is
// multiplied by levelScale and capped at 1. Empty or missing data yields nothing, and no delivery
// is posted.
std::optional<float> MicNoiseShieldService::level(const VoiceInputBuffer& buffer) {
    if (buffer.channelData == nullptr || buffer.channelCount == 0 || buffer.channelData[0] == nullptr ||
        buffer.frameLength == 0)
        return std::nullopt;
    const float* samples = buffer.channelData[0];
    double sum = 0.0;
    for (std::uint32_t i = 0; i < buffer.frameLength; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / static_cast<double>(buffer.frameLength));
    return static_cast<float>(std::min(rms * levelScale, 1.0));
}

Result<void, VoiceInputError> MicNoiseShieldService::start() {
    // Stopping first reports level 0 and drops any earlier engine before the new one is built.
    stop();
    std::unique_ptr<VoiceProcessingInput> engine = factory_.makeInput();
    // Without voice processing the shield still meters the microphone; the switch is best effort.
    (void)engine->setVoiceProcessingEnabled(true);
    const VoiceInputFormat format = engine->inputFormat();
    // With no input channels, success is returned, but the engine is discarded and the service
    // stays inactive.
    if (format.channelCount == 0) return {};

    std::weak_ptr<Liveness> weak = liveness_;
    MainLoop* mainLoop = &mainLoop_;
    engine->installCapture(captureBufferFrames, format, [weak, mainLoop](const VoiceInputBuffer& buffer) {
        const std::optional<float> value = level(buffer);
        if (!value) return;
        mainLoop->post([weak, level = *value] {
            auto alive = weak.lock();
            // onLevelUpdated_ is read when the delivery runs on the main loop, not when the buffer
            // was captured.
            if (alive && alive->service->onLevelUpdated_) alive->service->onLevelUpdated_(level);
        });
    });
    // On failure the local engine is destroyed on return and the service stays inactive.
    if (auto prepared = engine->prepare(); !prepared) return prepared;
    if (auto started = engine->start(); !started) return started;
    engine_ = std::move(engine);
    isActive_ = true;
    return {};
}

// The capture is removed before the engine stops. Level 0 is reported even when nothing was
// running.
void MicNoiseShieldService::stop() {
    if (engine_) {
        engine_->removeCapture();
        engine_->stop();
    }
    engine_.reset();
    isActive_ = false;
    if (onLevelUpdated_) onLevelUpdated_(0.0f);
}

} // namespace quon
