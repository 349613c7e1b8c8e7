/*
 * Runs one simulated capture engine through the VoiceProcessingInput sequence. prepare binds the
 * current default input device's sound source and rate. installCapture sizes the buffers and one
 * suppressor per channel. start marks the engine running and, under real-time pacing, starts a
 * thread that calls deliverOneBuffer once per buffer period. Each delivery renders the source from
 * a running frame position, applies the device's input volume and mute, splits stereo into the
 * capture's channels, optionally suppresses noise and calls the block. Faults and counters live in
 * the shared control object, whose mutex is the outer one whenever both are held.
 */
#include "platform/sim/SimulatedVoiceProcessingInput.h"

#include "core/engine/AudioDeviceManager.h"
#include "core/hal/AudioHardwareReads.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace quon {

namespace {

VoiceInputError noMicrophoneError() {
    return {AudioStatus::badDevice, {"No microphone is available.", "Kullanılabilir mikrofon yok."}};
}

// The injected status becomes both the error's code and part of its message text.
VoiceInputError engineError(OSStatus status) {
    const std::string code = std::to_string(status);
    return {
        status,
        {"The audio engine could not start (status " + code + ").", "Ses motoru başlatılamadı (durum " + code + ")."}};
}

} // namespace

SimulatedVoiceProcessingInput::SimulatedVoiceProcessingInput(SimulatedAudioHardware& hardware,
                                                             std::shared_ptr<SimulatedVoiceInputControl> control)
    : hardware_(hardware), control_(std::move(control)) {
    // Registering under the control mutex lets the next stepping pass visit this engine, and the
    // live count rises with it.
    MutexLock lock(control_->mutex);
    control_->engines.push_back(this);
    control_->liveEngines.fetch_add(1);
}

SimulatedVoiceProcessingInput::~SimulatedVoiceProcessingInput() {
    {
        // Waits for a stepping pass that is visiting this engine.
        MutexLock lock(control_->mutex);
        // Unregistering comes first, under the mutex a stepping pass holds, so no later pass can
        // reach this engine while stop joins its thread and removeCapture drops the block and its
        // count.
        auto& engines = control_->engines;
        engines.erase(std::remove(engines.begin(), engines.end(), this), engines.end());
    }
    stop();
    removeCapture();
    control_->liveEngines.fetch_sub(1);
}

bool SimulatedVoiceProcessingInput::setVoiceProcessingEnabled(bool enabled) {
    {
        MutexLock lock(control_->mutex);
        // A refusal injected through the factory leaves the current setting as it was and reports
        // false.
        if (control_->refuseVoiceProcessing) return false;
    }
    MutexLock lock(mutex_);
    voiceProcessing_ = enabled;
    return true;
}

bool SimulatedVoiceProcessingInput::isVoiceProcessingEnabled() const {
    MutexLock lock(mutex_);
    return voiceProcessing_;
}

// The rate is the default input's nominal rate at call time, or 48 kHz when unreadable. The
// channel count is zero with no default input or when the factory says to report none, which makes
// installCapture refuse.
VoiceInputFormat SimulatedVoiceProcessingInput::inputFormat() {
    AudioDeviceManager devices(hardware_);
    const AudioObjectID device = devices.defaultDeviceID(AudioSelector::defaultInputDevice);
    VoiceInputFormat format;
    format.sampleRate =
        hal::readProperty<double>(hardware_, device, hal::globalAddress(AudioSelector::nominalSampleRate))
            .value_or(48000.0);
    bool noChannels = false;
    {
        MutexLock lock(control_->mutex);
        noChannels = control_->reportNoInputChannels;
    }
    format.channelCount = device == 0 || noChannels ? 0 : devices.streamChannelCount(device, AudioScope::input);
    return format;
}

bool SimulatedVoiceProcessingInput::installCapture(std::uint32_t bufferFrames, const VoiceInputFormat& format,
                                                   VoiceInputCaptureBlock block) {
    MutexLock lock(mutex_);
    // Only one capture at a time. A second install, an empty block, zero frames or zero channels
    // is refused with nothing changed.
    if (capture_ || !block || bufferFrames == 0 || format.channelCount == 0) return false;
    capture_ = std::move(block);
    bufferFrames_ = bufferFrames;
    channels_ = format.channelCount;
    // Every buffer is sized here so a delivery never allocates. Example: 256 frames and 2 channels
    // give 512 floats each in stereo_ and planar_, with channel 1 starting at planar_[256].
    stereo_.assign(static_cast<std::size_t>(bufferFrames) * 2, 0.0f);
    planar_.assign(static_cast<std::size_t>(bufferFrames) * channels_, 0.0f);
    channelData_.resize(channels_);
    for (std::uint32_t c = 0; c < channels_; ++c)
        channelData_[c] = planar_.data() + static_cast<std::size_t>(c) * bufferFrames;
    // These suppressors are built at the rate known so far; prepare rebuilds them at the device's
    // rate.
    suppressors_.assign(channels_, SimulatedNoiseSuppressor(sampleRate_));
    control_->liveCaptures.fetch_add(1);
    return true;
}

void SimulatedVoiceProcessingInput::removeCapture() {
    MutexLock lock(mutex_);
    if (!capture_) return;
    capture_ = nullptr;
    control_->liveCaptures.fetch_sub(1);
}

Result<void, VoiceInputError> SimulatedVoiceProcessingInput::prepare() {
    {
        MutexLock lock(control_->mutex);
        // std::exchange consumes the injected failure, so only the next prepare fails and a retry
        // goes on.
        if (auto status = std::exchange(control_->prepareFailure, std::nullopt)) return fail(engineError(*status));
    }
    const AudioObjectID device = AudioDeviceManager(hardware_).defaultDeviceID(AudioSelector::defaultInputDevice);
    const std::optional<SimulatedDeviceSpec> spec = device == 0 ? std::nullopt : hardware_.deviceSpec(device);
    // A default device with no input streams counts as having no microphone.
    if (!spec || spec->inputStreams.empty()) return fail(noMicrophoneError());
    MutexLock lock(mutex_);
    device_ = device;
    source_ = spec->inputSource;
    sampleRate_ = spec->sampleRate;
    // At least one suppressor is kept even before a capture sets the channel count. Rebuilding
    // also clears any noise floor learned earlier.
    suppressors_.assign(std::max<std::uint32_t>(channels_, 1), SimulatedNoiseSuppressor(sampleRate_));
    prepared_ = true;
    return {};
}

Result<void, VoiceInputError> SimulatedVoiceProcessingInput::start() {
    {
        MutexLock lock(control_->mutex);
        // The injected failure is checked before the running test, so it fails even a start on an
        // engine that is already running.
        if (auto status = std::exchange(control_->startFailure, std::nullopt)) return fail(engineError(*status));
    }
    bool prepared = false;
    {
        MutexLock lock(mutex_);
        // Starting again while running succeeds without a second thread or a second count.
        if (running_) return {};
        prepared = prepared_;
    }
    if (!prepared) {
        // An unprepared engine prepares itself here, and a prepare failure is returned as it is.
        if (auto result = prepare(); !result) return result;
    }
    double bufferSeconds = 0.0;
    {
        MutexLock lock(mutex_);
        running_ = true;
        // The period is one buffer's duration, e.g. 480 frames at 48000 Hz is 10 ms. Before any
        // capture bufferFrames_ is 0, and the max makes the period one frame.
        bufferSeconds = static_cast<double>(std::max<std::uint32_t>(bufferFrames_, 1)) / sampleRate_;
    }
    control_->runningEngines.fetch_add(1);
    // Under stepped pacing no thread starts, and buffers arrive only through the factory's
    // deliverBuffers.
    if (control_->pacing == SimulatedVoiceInputControl::Pacing::realTime) {
        MutexLock lock(threadMutex_);
        stopping_ = false;
        thread_ = std::thread([this, bufferSeconds] { captureThreadMain(bufferSeconds); });
    }
    return {};
}

void SimulatedVoiceProcessingInput::stop() {
    {
        MutexLock lock(mutex_);
        if (!running_) return;
        // Once running_ is cleared, any later deliverOneBuffer returns false, even before the
        // thread has gone.
        running_ = false;
    }
    control_->runningEngines.fetch_sub(1);
    std::thread thread;
    {
        MutexLock lock(threadMutex_);
        stopping_ = true;
        // The thread is taken out under threadMutex_ and joined after that lock is released,
        // because the thread takes threadMutex_ to wait.
        thread = std::move(thread_);
    }
    threadWake_.notify_all();
    if (thread.joinable()) thread.join();
}

void SimulatedVoiceProcessingInput::captureThreadMain(double bufferSeconds) {
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bufferSeconds));
    auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            MutexLock lock(threadMutex_);
            while (!stopping_) {
                // A wakeup without stopping_ loops back to wait again, so only the deadline or a
                // stop ends the wait.
                if (threadWake_.wait_until(lock, due) == std::cv_status::timeout) break;
            }
            if (stopping_) return;
        }
        deliverOneBuffer();
        // Deadlines advance by whole periods from the first one, so a late delivery is made up by
        // the next instead of shifting the schedule.
        due += period;
        const auto now = std::chrono::steady_clock::now();
        // Example: with a 10 ms period, once the deadline lags more than 40 ms behind now, the
        // schedule restarts from now instead of firing a burst of catch-up buffers.
        if (due + 4 * period < now) due = now; // fell behind: do not spiral
    }
}

bool SimulatedVoiceProcessingInput::deliverOneBuffer() {
    MutexLock lock(mutex_);
    // The lock is held for the whole delivery, block call included, so removeCapture and stop wait
    // for a delivery in flight.
    if (!running_ || !capture_) return false;
    const std::uint32_t frames = bufferFrames_;
    source_.render(position_, sampleRate_, stereo_.data(), frames);
    // The position advances by whole buffers, so successive deliveries continue the source with no
    // gap or repeat.
    position_ += frames;

    // The device's input controls apply to what the microphone delivers.
    AudioDeviceManager devices(hardware_);
    float gain = devices.readVolume(device_, AudioScope::input).value_or(1.0f);
    // Mute overrides volume. An unreadable volume counts as 1, and an unreadable mute as unmuted.
    if (devices.readMute(device_, AudioScope::input).value_or(false)) gain = 0.0f;

    for (std::uint32_t c = 0; c < channels_; ++c) {
        float* out = planar_.data() + static_cast<std::size_t>(c) * frames;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float left = stereo_[2 * f];
            const float right = stereo_[2 * f + 1];
            // With two or more channels, channel 0 takes left, channel 1 takes right, and any
            // further channel takes their average. A mono capture takes the average too, e.g. left
            // 0.4 and right 0.2 give 0.3 before gain.
            const float sample = channels_ >= 2 && c == 0   ? left
                                 : channels_ >= 2 && c == 1 ? right
                                                            : 0.5f * (left + right);
            out[f] = gain * sample;
        }
        // The suppressor runs after volume and mute, and it keeps its state from one buffer to the
        // next.
        if (voiceProcessing_ && c < suppressors_.size()) suppressors_[c].process(out, frames);
    }
    const VoiceInputBuffer buffer{channelData_.data(), channels_, frames};
    capture_(buffer);
    return true;
}

} // namespace quon
