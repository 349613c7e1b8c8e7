/*
 * Creates engines that all share one control object, sets that object's injected faults under its
 * mutex, and steps delivery across every registered engine.
 */
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"

namespace quon {

SimulatedVoiceProcessingInputFactory::SimulatedVoiceProcessingInputFactory(SimulatedAudioHardware& hardware,
                                                                           Pacing pacing)
    : hardware_(hardware), control_(std::make_shared<SimulatedVoiceInputControl>(pacing)) {}

std::unique_ptr<VoiceProcessingInput> SimulatedVoiceProcessingInputFactory::makeInput() {
    return std::make_unique<SimulatedVoiceProcessingInput>(hardware_, control_);
}

void SimulatedVoiceProcessingInputFactory::setVoiceProcessingRefused(bool refused) {
    MutexLock lock(control_->mutex);
    control_->refuseVoiceProcessing = refused;
}

void SimulatedVoiceProcessingInputFactory::setReportsNoInputChannels(bool noChannels) {
    MutexLock lock(control_->mutex);
    control_->reportNoInputChannels = noChannels;
}

void SimulatedVoiceProcessingInputFactory::failNextPrepare(OSStatus status) {
    MutexLock lock(control_->mutex);
    control_->prepareFailure = status;
}

void SimulatedVoiceProcessingInputFactory::failNextStart(OSStatus status) {
    MutexLock lock(control_->mutex);
    control_->startFailure = status;
}

std::size_t SimulatedVoiceProcessingInputFactory::deliverBuffers(std::uint32_t buffers) {
    MutexLock lock(control_->mutex);
    std::size_t delivered = 0;
    // Each pass visits every registered engine once, so engines interleave buffer by buffer; an
    // engine that is not running or has no capture adds nothing. Example: two capturing engines
    // and buffers = 3 give 6. Holding the control mutex throughout stops a destructor from
    // unregistering an engine in mid-pass.
    for (std::uint32_t i = 0; i < buffers; ++i) {
        for (auto* engine : control_->engines)
            delivered += engine->deliverOneBuffer() ? 1 : 0;
    }
    return delivered;
}

} // namespace quon
