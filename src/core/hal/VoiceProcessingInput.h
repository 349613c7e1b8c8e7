#pragma once

#include "core/hal/AudioHardware.h"
#include "core/model/BilingualText.h"
#include "kit/localization/QuonLanguage.h"
#include "runtime/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quon {

// The format of the input node's output on bus 0.
struct VoiceInputFormat {
    double sampleRate = 0.0;
    std::uint32_t channelCount = 0;

    bool operator==(const VoiceInputFormat&) const = default;
};

// One captured buffer: non-interleaved 32-bit float channels. `channelData` is null when the
// buffer carries no float data. The storage belongs to the input and is valid only during the
// capture callback.
struct VoiceInputBuffer {
    const float* const* channelData = nullptr;
    std::uint32_t channelCount = 0;
    std::uint32_t frameLength = 0;
};

// Why the platform's audio engine could not be prepared or started.
class VoiceInputError {
public:
    VoiceInputError(OSStatus status, BilingualText description)
        : status_(status), description_(std::move(description)) {}

    [[nodiscard]] OSStatus status() const { return status_; }
    [[nodiscard]] const BilingualText& errorDescription() const { return description_; }
    // The text in an interface language, through the kit's text lookup.
    [[nodiscard]] std::string errorDescription(QuonLanguage language) const;

    bool operator==(const VoiceInputError&) const = default;

private:
    OSStatus status_;
    BilingualText description_;
};

// Called once per captured buffer on the input's own capture thread (not a real-time I/O thread:
// it may post work elsewhere, but it should do little else).
using VoiceInputCaptureBlock = std::function<void(const VoiceInputBuffer&)>;

// One audio engine whose input node runs the platform's voice processing (echo cancellation and
// noise suppression on the microphone), as the microphone noise shield uses it. Each instance is
// one engine: created stopped, started at most once for its life, and torn down by destruction
// (which stops it and removes its capture without further callbacks).
//
// Threads: every call comes from the owner's thread. Once removeCapture() or stop() has returned,
// the capture block is not called again.
class VoiceProcessingInput {
public:
    virtual ~VoiceProcessingInput() = default;

    // Turns the input node's voice processing on or off; false when the platform refuses.
    virtual bool setVoiceProcessingEnabled(bool enabled) = 0;
    // The input node's output format on bus 0 (no channels when there is no usable input).
    [[nodiscard]] virtual VoiceInputFormat inputFormat() = 0;
    // Installs the capture on bus 0: `block` receives buffers of `bufferFrames` frames in `format`.
    // False when a capture is already installed (there is one per bus).
    virtual bool installCapture(std::uint32_t bufferFrames, const VoiceInputFormat& format,
                                VoiceInputCaptureBlock block) = 0;
    virtual void removeCapture() = 0;
    virtual Result<void, VoiceInputError> prepare() = 0;
    virtual Result<void, VoiceInputError> start() = 0;
    virtual void stop() = 0;
};

// Makes a new engine for each start of the shield.
class VoiceProcessingInputFactory {
public:
    virtual ~VoiceProcessingInputFactory() = default;
    [[nodiscard]] virtual std::unique_ptr<VoiceProcessingInput> makeInput() = 0;
};

} // namespace quon
