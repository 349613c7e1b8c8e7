/*
 * Builds, starts, renders and tears down one tap session. build() resolves an output device,
 * creates a process tap, then a private aggregate that joins the device and the tap, then the
 * processor and an I/O proc whose client data is the session. Each hardware object is adopted into
 * a local AggregateSessionObjects as soon as it exists, so an early return releases everything
 * made before it. Only at the end do those objects move into the session, under its teardown lock.
 * Each cycle, the real-time callback forwards to render(). render() finds the tap's buffer by the
 * offset counted at build time and writes silence in standby. Otherwise it runs the audio through
 * the processor and publishes smoothed levels. tearDown() moves the objects out under the lock and
 * releases them outside it.
 */
#include "core/engine/ActiveTapSession.h"

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/dsp/ScopedDenormalGuard.h"
#include "core/hal/AudioHardwareReads.h"

#include <algorithm>
#include <cstring>

namespace quon {

namespace tapdevices {

// Single pass: a device marked default is returned at once, and otherwise the first output device
// seen is kept as the fallback; input-only devices are skipped in both cases. Example: [A
// input-only, B output, C output and default] gives C; without the default flag on C it gives B.
std::optional<AudioDeviceInfo> currentDefaultOutputDevice(const std::vector<AudioDeviceInfo>& deviceList) {
    const AudioDeviceInfo* first = nullptr;
    for (const auto& device : deviceList) {
        if (!device.hasOutput) continue;
        if (device.isDefaultOutput) return device;
        if (first == nullptr) first = &device;
    }
    if (first != nullptr) return *first;
    return std::nullopt;
}

std::optional<AudioDeviceInfo> currentDefaultOutputDevice(const AudioDeviceManager& devices) {
    return currentDefaultOutputDevice(devices.listDevices());
}

// The list is read once and reused for the fallback. A preferred uid that matches no output device
// falls back silently to the default output instead of failing.
std::optional<AudioDeviceInfo> resolveOutputDevice(const AudioDeviceManager& devices,
                                                   const std::optional<std::string>& preferredUID) {
    const auto list = devices.listDevices();
    if (preferredUID) {
        for (const auto& device : list)
            if (device.hasOutput && device.uid == *preferredUID) return device;
    }
    return currentDefaultOutputDevice(list);
}

std::optional<std::string> readTapUID(AudioHardware& hardware, AudioObjectID tapID) {
    return hal::readProperty<std::string>(hardware, tapID, hal::globalAddress(AudioSelector::tapUID));
}

// Counts buffers, not channels: a layout with per-buffer channel counts {2, 0, 1} gives 2.
int inputBufferCount(AudioHardware& hardware, AudioObjectID device) {
    const AudioObjectPropertyAddress address{AudioSelector::streamConfiguration, AudioScope::input, AudioElement::main};
    auto layout = hal::readProperty<AudioStreamConfiguration>(hardware, device, address);
    if (!layout) return 0;
    return static_cast<int>(std::count_if(layout->bufferChannelCounts.begin(), layout->bufferChannelCounts.end(),
                                          [](std::uint32_t channels) { return channels > 0; }));
}

} // namespace tapdevices

// The uid gets a new UUID on every call, so two aggregates built for the same channel ID, such as
// a replacement and the session it replaces, get different uids while sharing the same name.
nlohmann::json ActiveTapSession::aggregateDescription(const std::string& channelID, const std::string& outputDeviceUID,
                                                      const std::string& tapUID) {
    return nlohmann::json{
        {AggregateDeviceKey::name, "QuonMixer-" + channelID},
        {AggregateDeviceKey::uid, std::string(aggregateUIDPrefix) + makeUUIDString()},
        {AggregateDeviceKey::mainSubDevice, outputDeviceUID},
        {AggregateDeviceKey::isPrivate, true},
        {AggregateDeviceKey::subDeviceList,
         nlohmann::json::array({{{AggregateDeviceKey::subDeviceUID, outputDeviceUID}}})},
        {AggregateDeviceKey::tapList, nlohmann::json::array({{{AggregateDeviceKey::tapUID, tapUID},
                                                              {AggregateDeviceKey::tapDriftCompensation, true}}})},
    };
}

Result<std::shared_ptr<ActiveTapSession>, ProcessTapError>
ActiveTapSession::build(AudioHardware& hardware, const AudioDeviceManager& devices, TapSessionRequest request,
                        const std::function<GlobalEQSettings()>& readGlobalEQ) {
    // Every object created below is released by `objects` when a later step fails.
    AggregateSessionObjects objects(hardware);

    // 1. The output device.
    auto device = tapdevices::resolveOutputDevice(devices, request.preferredOutputDeviceUID);
    if (!device) return fail(ProcessTapError::noOutputDevice());

    // 2. The tap.
    AudioObjectID tapID = 0;
    const OSStatus tapStatus = hardware.createProcessTap(request.tapDescription, tapID);
    if (tapStatus != AudioStatus::ok) return fail(ProcessTapError::tapCreationFailed(tapStatus));
    // The call can report success and still leave tapID at 0; that is treated as a failure with
    // status 0.
    if (tapID == 0) return fail(ProcessTapError::tapCreationFailed(0));
    objects.adoptTap(tapID);

    // 3-4. Its uid and where its buffer sits in the aggregate's input list.
    const std::string tapUID = tapdevices::readTapUID(hardware, tapID).value_or(request.tapDescription.uuid);
    // When the uid cannot be read, the description's uuid stands in. The offset is read from the
    // output device itself, before the aggregate exists, because the aggregate lists the device's
    // input buffers ahead of the tap's.
    const int tapOffset = tapdevices::inputBufferCount(hardware, device->id);

    // 5. The aggregate.
    AudioObjectID aggregateID = 0;
    const OSStatus aggregateStatus =
        hardware.createAggregateDevice(aggregateDescription(request.channelID, device->uid, tapUID), aggregateID);
    if (aggregateStatus != AudioStatus::ok || aggregateID == 0)
        return fail(ProcessTapError::aggregateCreationFailed(aggregateStatus));
    objects.adoptAggregate(aggregateID);

    // 6. The processor, from the global settings or the channel's own equaliser.
    GlobalEQSettings global = readGlobalEQ();
    // readGlobalEQ runs only here, after the tap and aggregate exist. A custom EQ replaces both
    // the enabled flag and the bands, but mono always comes from the global settings. `bands`
    // points into `global` or `request`, and both stay alive until the processor has copied what
    // it needs.
    bool eqEnabled = global.eqEnabled;
    const std::vector<EQBandConfig>* bands = &global.bands;
    if (request.customEQ) {
        eqEnabled = request.customEQ->enabled;
        bands = &request.customEQ->bands;
    }
    auto processor = std::make_unique<BiquadEQProcessor>(device->sampleRate, *bands);
    processor->setEqEnabled(eqEnabled);
    processor->setMonoEnabled(global.monoEnabled);
    // Only pan is clamped (1.5 becomes 1.0, -3 becomes -1.0); volume and mute pass through
    // unchanged.
    processor->setPlaybackParameters(request.volume, request.isMuted, std::clamp(request.pan, -1.0, 1.0));

    // 7. The session.
    auto session = std::make_shared<ActiveTapSession>(PrivateToken{}, hardware, std::move(request), device->uid, tapID,
                                                      aggregateID, tapOffset, std::move(processor));

    // 8. The callback, with a reference of its own to the session.
    AudioDeviceIOProcID procID = 0;
    // The callback receives a raw pointer. The shared_ptr handed to adoptIOProc below keeps the
    // session alive while the proc is registered. If this call fails, the session is destroyed on
    // return; its destructor's tearDown finds empty objects_, while the local `objects` releases
    // the aggregate and the tap.
    const OSStatus procStatus = hardware.createIOProcID(aggregateID, &realTimeRenderCallback, session.get(), procID);
    if (procStatus != AudioStatus::ok || procID == 0) return fail(ProcessTapError::ioStartFailed(procStatus));
    objects.adoptIOProc(procID, session);

    // 9. From here on the session owns the objects.
    {
        // objects_ is guarded by teardownLock_. After this move the session holds a reference to
        // itself through objects_, so it outlives every outside owner until tearDown() releases
        // that reference.
        MutexLock lock(session->teardownLock_);
        session->objects_ = std::move(objects);
    }
    return session;
}

Result<std::shared_ptr<ActiveTapSession>, ProcessTapError>
ActiveTapSession::buildAndStart(AudioHardware& hardware, const AudioDeviceManager& devices, TapSessionRequest request,
                                const std::function<GlobalEQSettings()>& readGlobalEQ) {
    auto built = build(hardware, devices, std::move(request), readGlobalEQ);
    // A build failure is returned unchanged; nothing was started.
    if (!built) return built;
    auto session = std::move(built).value();
    // 10-11.
    if (auto started = session->start(TapSessionStart::live); !started) {
        // tearDown releases the proc, aggregate, tap and the self-reference, so the session dies
        // when the local `session` goes out of scope.
        session->tearDown();
        return fail(started.error());
    }
    return session;
}

// objects_ starts empty with no hardware pointer, so a session destroyed before build hands its
// objects over releases nothing.
ActiveTapSession::ActiveTapSession(PrivateToken, AudioHardware& /*hardware: the objects hold it*/,
                                   TapSessionRequest request, std::string outputDeviceUID, AudioObjectID tapID,
                                   AudioObjectID aggregateDeviceID, int tapInputBufferOffset,
                                   std::unique_ptr<BiquadEQProcessor> processor)
    : channelID_(std::move(request.channelID)), tappedObjectIDs_(std::move(request.tappedObjectIDs)),
      isGlobalMasterEQ_(request.isGlobalMasterEQ),
      preferredOutputDeviceUID_(std::move(request.preferredOutputDeviceUID)),
      outputDeviceUID_(std::move(outputDeviceUID)), tapID_(tapID), aggregateDeviceID_(aggregateDeviceID),
      tapInputBufferOffset_(tapInputBufferOffset), processor_(std::move(processor)),
      customEQ_(std::move(request.customEQ)) {}

std::optional<ChannelEQSpec> ActiveTapSession::customEQ() const {
    // Returns a copy taken under the lock, so the caller keeps a whole value even if setCustomEQ
    // runs concurrently.
    MutexLock lock(customEQLock_);
    return customEQ_;
}

bool ActiveTapSession::hasCustomEQ() const {
    MutexLock lock(customEQLock_);
    return customEQ_.has_value();
}

void ActiveTapSession::setCustomEQ(std::optional<ChannelEQSpec> spec) {
    MutexLock lock(customEQLock_);
    customEQ_ = std::move(spec);
}

ActiveTapSession::~ActiveTapSession() { tearDown(); }

Result<void, ProcessTapError> ActiveTapSession::start(TapSessionStart mode) {
    // Holding teardownLock_ across objects_.start() makes a concurrent tearDown wait until the
    // start call returns. Once the session is torn down, start reports notRunning without touching
    // the hardware.
    MutexLock lock(teardownLock_);
    if (isTornDown_) return fail(ProcessTapError::ioStartFailed(AudioStatus::notRunning));
    // Set before the proc can run, so its first cycle already knows what to do.
    live_.store(mode == TapSessionStart::live, std::memory_order_release);
    const OSStatus status = objects_.start();
    if (status != AudioStatus::ok) return fail(ProcessTapError::ioStartFailed(status));
    return {};
}

void ActiveTapSession::primeGainRamp() {
    // Silence in, silence out: only the smoothed gain moves (to its target within one ramp).
    std::vector<float> left(BiquadEQProcessor::kGainRampFrames, 0.0f);
    std::vector<float> right(BiquadEQProcessor::kGainRampFrames, 0.0f);
    processor_->processStereo(left.data(), right.data(), BiquadEQProcessor::kGainRampFrames);
}

void ActiveTapSession::tearDown() {
    // The objects are moved out under the lock but released after it is unlocked. release() may
    // drop the last reference and destroy the session, including teardownLock_ itself. A second
    // call, and the destructor's call that this release may trigger, both see isTornDown_ and
    // return.
    AggregateSessionObjects objects;
    {
        MutexLock lock(teardownLock_);
        if (isTornDown_) return;
        isTornDown_ = true;
        objects = std::move(objects_);
    }
    // Last: this may release the session itself, so nothing touches a member after it.
    objects.release();
}

bool ActiveTapSession::isTornDown() const {
    MutexLock lock(teardownLock_);
    return isTornDown_;
}

std::optional<AudioDeviceIOProcID> ActiveTapSession::ioProcID() const {
    MutexLock lock(teardownLock_);
    // Absent before build hands the objects over and after teardown.
    return objects_.ioProc();
}

ActiveTapSession::Metrics ActiveTapSession::metrics() const {
    // Three independent relaxed loads, with no lock.
    return {latestRMS_.load(std::memory_order_relaxed), latestInputRMS_.load(std::memory_order_relaxed),
            callbackCount_.load(std::memory_order_relaxed)};
}

OSStatus ActiveTapSession::realTimeRenderCallback(AudioObjectID, const AudioTimeStamp*,
                                                  const AudioBufferList* inputData, const AudioTimeStamp*,
                                                  AudioBufferList* outputData, const AudioTimeStamp*,
                                                  void* clientData) {
    // Returns 0 even when a pointer is null, so nothing is written in that cycle. The denormal
    // guard below covers the whole of render().
    if (clientData == nullptr || inputData == nullptr || outputData == nullptr) return 0;
    ScopedDenormalGuard denormals;
    static_cast<ActiveTapSession*>(clientData)->render(*inputData, *outputData);
    return 0;
}

void ActiveTapSession::render(const AudioBufferList& input, AudioBufferList& output) noexcept {
    if (input.numberBuffers == 0 || output.numberBuffers == 0 || input.buffers == nullptr || output.buffers == nullptr)
        return;

    // Clamps the build-time offset into [0, numberBuffers-1]. Example: offset 2 with 2 input
    // buffers gives 1; a negative offset gives 0.
    const std::uint32_t tapIndex = std::min<std::uint32_t>(
        input.numberBuffers - 1, static_cast<std::uint32_t>(std::max(tapInputBufferOffset_, 0)));
    // Standby zeroes every output buffer over its full byte size and skips metering.
    if (!live_.load(std::memory_order_acquire)) {
        // Standby: the tap is read (its processes stay silenced at the device) but nothing plays.
        for (std::uint32_t b = 0; b < output.numberBuffers; ++b) {
            if (output.buffers[b].data != nullptr)
                std::memset(output.buffers[b].data, 0, output.buffers[b].dataByteSize);
        }
        return;
    }
    const AudioBuffer& tap = input.buffers[tapIndex];
    AudioBuffer& out0 = output.buffers[0];
    // A null buffer or zero channels leaves the output untouched and skips metering for this
    // cycle.
    if (tap.data == nullptr || tap.numberChannels == 0 || out0.data == nullptr || out0.numberChannels == 0) return;
    const auto* tapSamples = static_cast<const float*>(tap.data);

    float outputRMS = 0.0f;
    if (output.numberBuffers == 1) {
        // Interleaved output.
        const std::uint32_t frames =
            std::min(out0.dataByteSize / (4 * out0.numberChannels), tap.dataByteSize / (4 * tap.numberChannels));
        if (frames == 0) return;
        outputRMS = processor_->processInterleavedStereo(
            tapSamples, static_cast<int>(tap.numberChannels), static_cast<float*>(out0.data),
            static_cast<int>(out0.numberChannels), static_cast<int>(frames));
    } else {
        // One channel per output buffer.
        auto* left = static_cast<float*>(out0.data);
        // With two or more output buffers, the first two are left and right. Right may be null,
        // and then only left is filled.
        AudioBuffer& out1 = output.buffers[1];
        auto* right = static_cast<float*>(out1.data);
        std::uint32_t frames = out0.dataByteSize / 4;
        if (right != nullptr) frames = std::min(frames, out1.dataByteSize / 4);
        if (frames == 0) return;

        // Mono tap buffer: left copies it, and right takes the next input buffer when there is
        // one, otherwise the same tap samples. The next buffer's size limits frames only when
        // right is written.
        if (tap.numberChannels == 1) {
            if (tap.dataByteSize < 4) return;
            frames = std::min(frames, tap.dataByteSize / 4);
            const AudioBuffer* next = nullptr;
            if (tapIndex + 1 < input.numberBuffers && input.buffers[tapIndex + 1].data != nullptr)
                next = &input.buffers[tapIndex + 1];
            if (right != nullptr && next != nullptr) frames = std::min(frames, next->dataByteSize / 4);
            std::memcpy(left, tapSamples, frames * sizeof(float));
            if (right != nullptr) std::memcpy(right, next != nullptr ? next->data : tap.data, frames * sizeof(float));
        } else {
            // Interleaved tap with two or more channels: left takes channel 0 and right takes
            // channel 1; any further channels are dropped.
            const std::uint32_t channels = tap.numberChannels;
            if (tap.dataByteSize < 4 * channels) return;
            frames = std::min(frames, tap.dataByteSize / (4 * channels));
            for (std::uint32_t i = 0; i < frames; ++i) {
                left[i] = tapSamples[i * channels];
                if (right != nullptr) right[i] = tapSamples[i * channels + 1];
            }
        }
        // Processes the output buffers in place after the copy above.
        outputRMS = processor_->processStereo(left, right, static_cast<int>(frames));
    }

    // Read after the processing call that just ran.
    const float inputRMS = processor_->latestInputRMS();
    // The callback is the only writer, so load-modify-store needs no read-modify-write atomics.
    callbackCount_.store(callbackCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Each published level blends the previously published value with this cycle's RMS.
    latestRMS_.store(AudioLevelMeterMath::smoothEnvelope(latestRMS_.load(std::memory_order_relaxed), outputRMS),
                     std::memory_order_relaxed);
    latestInputRMS_.store(
        AudioLevelMeterMath::smoothEnvelope(latestInputRMS_.load(std::memory_order_relaxed), inputRMS),
        std::memory_order_relaxed);

    // Output buffers beyond the first two are zeroed; early returns above skip this step.
    if (output.numberBuffers >= 2) {
        for (std::uint32_t b = 2; b < output.numberBuffers; ++b) {
            if (output.buffers[b].data != nullptr)
                std::memset(output.buffers[b].data, 0, output.buffers[b].dataByteSize);
        }
    }
}

} // namespace quon
