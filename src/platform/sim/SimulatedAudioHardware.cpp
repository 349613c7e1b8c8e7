#include "platform/sim/SimulatedAudioHardware.h"

#include "runtime/DispatchQueue.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quon {

namespace {

// Set while an I/O proc runs on this thread. Calls that would wait for that very proc return at
// once instead of deadlocking.
thread_local bool tlInsideIOProc = false;

std::uint32_t sumChannels(const std::vector<std::uint32_t>& streams) {
    std::uint32_t total = 0;
    for (auto c : streams)
        total += c;
    return total;
}

// Adds interleaved stereo into an interleaved buffer of `channels` channels: one channel gets the
// average of both sides, two or more get left and right in the first two.
void addStereo(float* out, std::uint32_t channels, const float* stereo, std::uint32_t frames) {
    if (channels == 0) return;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float* frame = out + static_cast<std::size_t>(i) * channels;
        if (channels == 1) {
            frame[0] += 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
        } else {
            frame[0] += stereo[2 * i];
            frame[1] += stereo[2 * i + 1];
        }
    }
}

} // namespace

double SimulatedRecording::rms(std::uint32_t channel, std::size_t frames) const {
    const std::size_t total = frameCount();
    if (channel >= channels || total == 0) return 0.0;
    const std::size_t count = frames == 0 ? total : std::min(frames, total);
    double sum = 0.0;
    for (std::size_t f = total - count; f < total; ++f) {
        const double x = samples[f * channels + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

struct SimulatedAudioHardware::Aggregate {
    nlohmann::json description;
    std::string subDeviceUID; // empty for a tap-only aggregate
    std::vector<AudioObjectID> tapIDs;
    std::vector<std::uint32_t> subInputStreams;
    std::vector<std::uint32_t> subOutputStreams;
    // Buffer storage for one cycle, sized for maxFramesPerCycle; written under mutex_ while
    // preparing and completing a cycle, and by the procs in between (inFlight set).
    std::vector<float> inputStorage;
    std::vector<float> outputStorage;
    std::vector<AudioBuffer> inputBuffers;
    std::vector<AudioBuffer> outputBuffers;
    std::vector<std::size_t> inputOffsets;  // first float of each input buffer
    std::vector<std::size_t> outputOffsets; // first float of each output buffer
    bool inFlight = false;
    bool destroying = false; // set by the one destroy call that owns the teardown
};

struct SimulatedAudioHardware::Device {
    AudioObjectID id = 0;
    SimulatedDeviceSpec spec;
    std::unique_ptr<Aggregate> aggregate; // set for aggregate devices
    std::uint32_t inChannels = 0;
    std::uint32_t outChannels = 0;
    // Render state of a real output device.
    std::uint64_t position = 0;
    std::vector<float> mix;        // maxFramesPerCycle × outChannels
    std::vector<float> micScratch; // maxFramesPerCycle × 2
    std::vector<float> recording;  // ring of recordCapacity frames × outChannels
    std::size_t recordCapacity = 0;
    std::size_t recordWrite = 0;
    std::size_t recordedFrames = 0;
    bool renderInFlight = false;
    // The procs and aggregates of the cycle in flight. Fixed arrays, because other threads create
    // procs while the cycle runs (a vector reserved by them could move under the render thread).
    std::array<IOProc*, maxIOProcsPerCycle> plannedProcs{};
    std::size_t plannedProcCount = 0;
    std::array<Aggregate*, maxIOProcsPerCycle> plannedAggregates{};
    std::size_t plannedAggregateCount = 0;
    std::chrono::steady_clock::time_point nextDue{};

    [[nodiscard]] bool isAggregate() const { return aggregate != nullptr; }
};

struct SimulatedAudioHardware::Process {
    AudioObjectID id = 0;
    SimulatedProcessSpec spec;
    std::vector<float> scratch; // maxFramesPerCycle × 2
    std::uint64_t renderedStamp = 0;
};

struct SimulatedAudioHardware::Tap {
    AudioObjectID id = 0;
    TapDescription description;
};

struct SimulatedAudioHardware::IOProc {
    AudioDeviceIOProcID id = 0;
    AudioObjectID device = 0;
    Aggregate* target = nullptr; // null once the aggregate is gone
    AudioDeviceIOProc function = nullptr;
    void* clientData = nullptr;
    bool running = false;
    bool inFlight = false;
};

SimulatedAudioHardware::SimulatedAudioHardware() = default;

SimulatedAudioHardware::~SimulatedAudioHardware() { stopClock(); }

// ------------------------------------------------------------------------------------------------
// Faults

void SimulatedAudioHardware::injectFault(SimulatedFault fault) {
    std::lock_guard lock(mutex_);
    faults_.emplace_back(fault, 0);
}

void SimulatedAudioHardware::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<OSStatus> SimulatedAudioHardware::takeFaultLocked(SimulatedCall call, AudioObjectID object,
                                                                AudioObjectPropertySelector selector) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        auto& [fault, seen] = *it;
        if (fault.call != call) continue;
        if (fault.object && *fault.object != object) continue;
        if (fault.selector && *fault.selector != selector) continue;
        ++seen;
        const OSStatus status = fault.status;
        switch (fault.mode) {
        case SimulatedFault::Mode::always:
            return status;
        case SimulatedFault::Mode::once:
            faults_.erase(it);
            return status;
        case SimulatedFault::Mode::onNthCall:
            if (seen == fault.nthCall) {
                faults_.erase(it);
                return status;
            }
            continue;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------------------------------------------
// Properties

bool SimulatedAudioHardware::supportsProcessTaps() const {
    std::lock_guard lock(mutex_);
    return supportsTaps_;
}

void SimulatedAudioHardware::setSupportsProcessTaps(bool supported) {
    std::lock_guard lock(mutex_);
    supportsTaps_ = supported;
}

OSStatus SimulatedAudioHardware::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioPropertyValue& outValue, bool& outSettable) const {
    outSettable = false;
    const auto selector = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::deviceList) {
            std::vector<AudioObjectID> ids;
            for (const auto& [id, device] : devices_)
                ids.push_back(id);
            outValue = std::move(ids);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::processList) {
            std::vector<AudioObjectID> ids;
            for (const auto& [id, process] : processes_)
                ids.push_back(id);
            outValue = std::move(ids);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::defaultOutputDevice || selector == AudioSelector::defaultInputDevice ||
            selector == AudioSelector::defaultSystemOutputDevice) {
            outSettable = true;
            outValue = selector == AudioSelector::defaultOutputDevice  ? defaultOutput_
                       : selector == AudioSelector::defaultInputDevice ? defaultInput_
                                                                       : alertOutput_;
            return AudioStatus::ok;
        }
        return AudioStatus::unknownProperty;
    }

    if (auto it = devices_.find(object); it != devices_.end()) {
        const Device& device = *it->second;
        const bool unreadable =
            std::find(device.spec.unreadableProperties.begin(), device.spec.unreadableProperties.end(), selector) !=
            device.spec.unreadableProperties.end();
        AudioPropertyValue value;
        if (address.scope == AudioScope::global) {
            if (selector == AudioSelector::objectName) {
                value = device.spec.name;
            } else if (selector == AudioSelector::deviceUID) {
                value = device.spec.uid;
            } else if (selector == AudioSelector::transportType) {
                value = device.spec.transport;
            } else if (selector == AudioSelector::nominalSampleRate) {
                double rate = device.spec.sampleRate;
                if (device.isAggregate()) {
                    const Device* clock = clockDeviceLocked(*device.aggregate);
                    rate = clock ? clock->spec.sampleRate : 48000.0;
                }
                value = rate;
            } else {
                return AudioStatus::unknownProperty;
            }
        } else if (address.scope == AudioScope::input || address.scope == AudioScope::output) {
            const bool input = address.scope == AudioScope::input;
            const SimulatedScopeControls& controls = input ? device.spec.inputControls : device.spec.outputControls;
            const SimulatedControl* control = nullptr;
            if (selector == AudioSelector::streamConfiguration) {
                value = AudioStreamConfiguration{input ? device.spec.inputStreams : device.spec.outputStreams};
            } else if (selector == AudioSelector::virtualMainVolume) {
                if (address.element == AudioElement::main) control = &controls.virtualMainVolume;
            } else if (selector == AudioSelector::volumeScalar) {
                if (address.element < 3) control = &controls.volume[address.element];
            } else if (selector == AudioSelector::mute) {
                if (address.element < 3) control = &controls.mute[address.element];
            } else {
                return AudioStatus::unknownProperty;
            }
            if (selector != AudioSelector::streamConfiguration) {
                if (control == nullptr || !control->exists) return AudioStatus::unknownProperty;
                outSettable = control->settable;
                if (selector == AudioSelector::mute) {
                    value = static_cast<std::uint32_t>(control->value != 0.0f ? 1 : 0);
                } else {
                    value = control->value;
                }
            }
        } else {
            return AudioStatus::unknownProperty;
        }
        if (unreadable) return AudioStatus::unspecified;
        outValue = std::move(value);
        return AudioStatus::ok;
    }

    if (auto it = processes_.find(object); it != processes_.end()) {
        const Process& process = *it->second;
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::processPID) {
            outValue = process.spec.pid;
        } else if (selector == AudioSelector::processIsRunningOutput) {
            outValue = static_cast<std::uint32_t>(process.spec.playing ? 1 : 0);
        } else if (selector == AudioSelector::processBundleID) {
            if (!process.spec.bundleIDReadable) return AudioStatus::unspecified;
            outValue = process.spec.bundleID;
        } else {
            return AudioStatus::unknownProperty;
        }
        return AudioStatus::ok;
    }

    if (auto it = taps_.find(object); it != taps_.end()) {
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::tapUID) {
            outValue = it->second->description.uuid;
        } else if (selector == AudioSelector::objectName) {
            outValue = it->second->description.name;
        } else {
            return AudioStatus::unknownProperty;
        }
        return AudioStatus::ok;
    }
    return AudioStatus::badObject;
}

bool SimulatedAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    if (takeFaultLocked(SimulatedCall::hasProperty, object, address.selector)) return false;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    return status != AudioStatus::unknownProperty && status != AudioStatus::badObject;
}

OSStatus SimulatedAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    bool& outSettable) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::isPropertySettable, object, address.selector)) return *fault;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    if (status == AudioStatus::unknownProperty || status == AudioStatus::badObject) return status;
    outSettable = settable;
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     std::uint32_t& outDataSize) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::getPropertyDataSize, object, address.selector)) return *fault;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    // The size of a property whose data cannot be read is still known to the layer.
    if (status == AudioStatus::unspecified) {
        outDataSize = 8;
        return AudioStatus::ok;
    }
    if (status != AudioStatus::ok) return status;
    outDataSize = audioPropertyValueByteSize(value);
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioPropertyValue& outValue) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::getPropertyData, object, address.selector)) return *fault;
    bool settable = false;
    return readLocked(object, address, outValue, settable);
}

SimulatedControl* SimulatedAudioHardware::controlLocked(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address) {
    auto it = devices_.find(object);
    if (it == devices_.end()) return nullptr;
    if (address.scope != AudioScope::input && address.scope != AudioScope::output) return nullptr;
    auto& controls =
        address.scope == AudioScope::input ? it->second->spec.inputControls : it->second->spec.outputControls;
    if (address.selector == AudioSelector::virtualMainVolume && address.element == AudioElement::main)
        return &controls.virtualMainVolume;
    if (address.selector == AudioSelector::volumeScalar && address.element < 3)
        return &controls.volume[address.element];
    if (address.selector == AudioSelector::mute && address.element < 3) return &controls.mute[address.element];
    return nullptr;
}

OSStatus SimulatedAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 const AudioPropertyValue& value) {
    std::vector<PendingNotice> notices;
    {
        std::lock_guard lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::setPropertyData, object, address.selector)) return *fault;
        if (object == kAudioObjectSystemObject) {
            const auto s = address.selector;
            if (s != AudioSelector::defaultOutputDevice && s != AudioSelector::defaultInputDevice &&
                s != AudioSelector::defaultSystemOutputDevice)
                return AudioStatus::unknownProperty;
            const auto* id = std::get_if<std::uint32_t>(&value);
            if (id == nullptr) return AudioStatus::badPropertySize;
            auto it = devices_.find(*id);
            if (it == devices_.end() || it->second->isAggregate()) return AudioStatus::badDevice;
            const bool wantsInput = s == AudioSelector::defaultInputDevice;
            if ((wantsInput ? it->second->inChannels : it->second->outChannels) == 0) return AudioStatus::badDevice;
            AudioObjectID& slot = s == AudioSelector::defaultOutputDevice ? defaultOutput_
                                  : wantsInput                            ? defaultInput_
                                                                          : alertOutput_;
            if (slot != *id) {
                slot = *id;
                notices.push_back({kAudioObjectSystemObject, {s, AudioScope::global, AudioElement::main}});
            }
        } else {
            SimulatedControl* control = controlLocked(object, address);
            if (control == nullptr) {
                if (devices_.count(object) || processes_.count(object) || taps_.count(object))
                    return AudioStatus::unknownProperty;
                return AudioStatus::badObject;
            }
            if (!control->exists) return AudioStatus::unknownProperty;
            if (!control->settable) return AudioStatus::illegalOperation;
            float newValue = 0.0f;
            if (address.selector == AudioSelector::mute) {
                const auto* flag = std::get_if<std::uint32_t>(&value);
                if (flag == nullptr) return AudioStatus::badPropertySize;
                newValue = *flag != 0 ? 1.0f : 0.0f;
            } else {
                const auto* scalar = std::get_if<float>(&value);
                if (scalar == nullptr) return AudioStatus::badPropertySize;
                // The hardware clamps volume scalars to its range.
                newValue = std::isnan(*scalar) ? 0.0f : std::clamp(*scalar, 0.0f, 1.0f);
            }
            if (control->value != newValue) {
                control->value = newValue;
                notices.push_back({object, address});
            }
        }
    }
    notify(notices);
    return AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// Listeners

OSStatus SimulatedAudioHardware::addPropertyListenerBlock(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          DispatchQueue& queue,
                                                          AudioObjectPropertyListenerBlock block) {
    {
        std::lock_guard lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::addPropertyListener, object, address.selector)) return *fault;
        if (object != kAudioObjectSystemObject && !devices_.count(object) && !processes_.count(object) &&
            !taps_.count(object))
            return AudioStatus::badObject;
    }
    if (!block || !*block) return AudioStatus::illegalOperation;
    std::lock_guard lock(listenerMutex_);
    listeners_.push_back({object, address, &queue, std::move(block)});
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                             const AudioObjectPropertyAddress& address,
                                                             DispatchQueue& queue,
                                                             const AudioObjectPropertyListenerBlock& block) {
    {
        std::lock_guard lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::removePropertyListener, object, address.selector))
            return *fault;
    }
    std::lock_guard lock(listenerMutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.queue == &queue && l.block == block;
    });
    if (it == listeners_.end()) return AudioStatus::illegalOperation;
    listeners_.erase(it);
    return AudioStatus::ok;
}

void SimulatedAudioHardware::notify(const std::vector<PendingNotice>& notices) {
    if (notices.empty()) return;
    std::lock_guard lock(listenerMutex_);
    for (const auto& notice : notices) {
        for (const auto& listener : listeners_) {
            const auto& want = listener.address;
            if (listener.object != notice.object) continue;
            if (want.selector != AudioSelector::wildcard && want.selector != notice.address.selector) continue;
            if (want.scope != AudioScope::wildcard && want.scope != notice.address.scope) continue;
            if (want.element != AudioElement::wildcard && want.element != notice.address.element) continue;
            listener.queue->async([block = listener.block, address = notice.address] { (*block)({address}); });
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Devices and processes

AudioObjectID SimulatedAudioHardware::firstDeviceLocked(bool wantsOutput) const {
    for (const auto& [id, device] : devices_) {
        if (device->isAggregate()) continue;
        if ((wantsOutput ? device->outChannels : device->inChannels) > 0) return id;
    }
    return 0;
}

AudioObjectID SimulatedAudioHardware::plugDevice(SimulatedDeviceSpec spec) {
    const std::uint32_t in = sumChannels(spec.inputStreams);
    const std::uint32_t out = sumChannels(spec.outputStreams);
    if (spec.uid.empty() || spec.bufferFrames == 0 || spec.bufferFrames > maxFramesPerCycle ||
        in > maxChannelsPerDevice || out > maxChannelsPerDevice || !(spec.sampleRate > 0))
        return 0;
    std::vector<PendingNotice> notices;
    AudioObjectID id = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [other, device] : devices_)
            if (device->spec.uid == spec.uid) return 0;
        auto device = std::make_unique<Device>();
        id = nextObjectID_++;
        device->id = id;
        device->inChannels = in;
        device->outChannels = out;
        device->mix.assign(static_cast<std::size_t>(maxFramesPerCycle) * out, 0.0f);
        device->micScratch.assign(static_cast<std::size_t>(maxFramesPerCycle) * 2, 0.0f);
        device->recordCapacity = static_cast<std::size_t>(std::max(0.0, spec.recordingSeconds) * spec.sampleRate);
        device->recording.assign(device->recordCapacity * out, 0.0f);
        device->nextDue = std::chrono::steady_clock::now();
        device->spec = std::move(spec);
        devices_.emplace(id, std::move(device));
        notices.push_back({kAudioObjectSystemObject, {AudioSelector::deviceList}});
        if (out > 0 && defaultOutput_ == 0) {
            defaultOutput_ = id;
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultOutputDevice}});
        }
        if (out > 0 && alertOutput_ == 0) {
            alertOutput_ = id;
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice}});
        }
        if (in > 0 && defaultInput_ == 0) {
            defaultInput_ = id;
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultInputDevice}});
        }
    }
    notify(notices);
    return id;
}

bool SimulatedAudioHardware::unplugDevice(AudioObjectID deviceID) {
    std::vector<PendingNotice> notices;
    {
        std::unique_lock lock(mutex_);
        if (tlInsideIOProc) return false;
        for (;;) {
            auto it = devices_.find(deviceID);
            if (it == devices_.end() || it->second->isAggregate()) return false;
            if (!it->second->renderInFlight) break;
            renderIdle_.wait(lock);
        }
        devices_.erase(deviceID);
        notices.push_back({kAudioObjectSystemObject, {AudioSelector::deviceList}});
        if (defaultOutput_ == deviceID) {
            defaultOutput_ = firstDeviceLocked(true);
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultOutputDevice}});
        }
        if (alertOutput_ == deviceID) {
            alertOutput_ = firstDeviceLocked(true);
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice}});
        }
        if (defaultInput_ == deviceID) {
            defaultInput_ = firstDeviceLocked(false);
            notices.push_back({kAudioObjectSystemObject, {AudioSelector::defaultInputDevice}});
        }
    }
    notify(notices);
    return true;
}

AudioObjectID SimulatedAudioHardware::deviceIDForUID(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, device] : devices_)
        if (device->spec.uid == uid) return id;
    return 0;
}

bool SimulatedAudioHardware::setDefaultDevice(AudioObjectPropertySelector which, AudioObjectID device) {
    return setPropertyData(kAudioObjectSystemObject, {which, AudioScope::global, AudioElement::main},
                           AudioPropertyValue{static_cast<std::uint32_t>(device)}) == AudioStatus::ok;
}

AudioObjectID SimulatedAudioHardware::addProcess(SimulatedProcessSpec spec) {
    AudioObjectID id = 0;
    {
        std::lock_guard lock(mutex_);
        auto process = std::make_unique<Process>();
        id = nextObjectID_++;
        process->id = id;
        process->spec = std::move(spec);
        process->scratch.assign(static_cast<std::size_t>(maxFramesPerCycle) * 2, 0.0f);
        processes_.emplace(id, std::move(process));
    }
    notify({{kAudioObjectSystemObject, {AudioSelector::processList}}});
    return id;
}

bool SimulatedAudioHardware::removeProcess(AudioObjectID process) {
    {
        std::lock_guard lock(mutex_);
        if (processes_.erase(process) == 0) return false;
    }
    notify({{kAudioObjectSystemObject, {AudioSelector::processList}}});
    return true;
}

bool SimulatedAudioHardware::setProcessPlaying(AudioObjectID process, bool playing) {
    {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(process);
        if (it == processes_.end()) return false;
        if (it->second->spec.playing == playing) return true;
        it->second->spec.playing = playing;
    }
    notify({{process, {AudioSelector::processIsRunningOutput}}});
    return true;
}

bool SimulatedAudioHardware::setProcessSource(AudioObjectID process, SimulatedSoundSource source) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(process);
    if (it == processes_.end()) return false;
    it->second->spec.source = std::move(source);
    return true;
}

AudioObjectID SimulatedAudioHardware::processObjectIDForPID(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, process] : processes_)
        if (process->spec.pid == pid) return id;
    return 0;
}

bool SimulatedAudioHardware::isProcessSilencedAtDevice(AudioObjectID process) const {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(process);
    return it != processes_.end() && isSilencedLocked(*it->second);
}

// ------------------------------------------------------------------------------------------------
// Taps and aggregates

bool SimulatedAudioHardware::tapSelectsLocked(const Tap& tap, AudioObjectID process) const {
    const auto& ids = tap.description.processes;
    const bool listed = std::find(ids.begin(), ids.end(), process) != ids.end();
    return tap.description.selection == TapDescription::Selection::processes ? listed : !listed;
}

bool SimulatedAudioHardware::isTapBeingReadLocked(const Tap& tap) const {
    for (const auto& [procID, proc] : procs_) {
        if (!proc->running || proc->target == nullptr) continue;
        const auto& tapIDs = proc->target->tapIDs;
        if (std::find(tapIDs.begin(), tapIDs.end(), tap.id) != tapIDs.end()) return true;
    }
    return false;
}

bool SimulatedAudioHardware::isSilencedLocked(const Process& process) const {
    for (const auto& [id, tap] : taps_) {
        const auto behavior = tap->description.muteBehavior;
        if (behavior == TapMuteBehavior::unmuted || !tapSelectsLocked(*tap, process.id)) continue;
        if (behavior == TapMuteBehavior::muted || isTapBeingReadLocked(*tap)) return true;
    }
    return false;
}

OSStatus SimulatedAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& outTapID) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::createProcessTap, 0, 0)) {
        if (*fault == AudioStatus::ok) outTapID = 0;
        return *fault;
    }
    if (!supportsTaps_) return AudioStatus::unsupportedOperation;
    if (description.uuid.empty()) return AudioStatus::illegalOperation;
    for (const auto& [id, tap] : taps_)
        if (tap->description.uuid == description.uuid) return AudioStatus::illegalOperation;
    auto tap = std::make_unique<Tap>();
    tap->id = nextObjectID_++;
    tap->description = description;
    outTapID = tap->id;
    taps_.emplace(tap->id, std::move(tap));
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::destroyProcessTap, tap, 0)) return *fault;
    // An aggregate that still lists the tap keeps its stream, which then carries silence.
    return taps_.erase(tap) == 0 ? AudioStatus::badObject : AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    std::vector<PendingNotice> notices;
    {
        std::lock_guard lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::createAggregateDevice, 0, 0)) {
            if (*fault == AudioStatus::ok) outDeviceID = 0;
            return *fault;
        }
        // Exactly the keys the mixer uses; anything else is a programming error worth failing on.
        if (!description.is_object()) return AudioStatus::illegalOperation;
        for (const auto& [key, value] : description.items()) {
            if (key != AggregateDeviceKey::name && key != AggregateDeviceKey::uid &&
                key != AggregateDeviceKey::mainSubDevice && key != AggregateDeviceKey::isPrivate &&
                key != AggregateDeviceKey::subDeviceList && key != AggregateDeviceKey::tapList)
                return AudioStatus::illegalOperation;
        }
        const auto name = description.find(AggregateDeviceKey::name);
        const auto uid = description.find(AggregateDeviceKey::uid);
        const auto isPrivate = description.find(AggregateDeviceKey::isPrivate);
        if (name == description.end() || !name->is_string()) return AudioStatus::illegalOperation;
        if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty())
            return AudioStatus::illegalOperation;
        if (isPrivate == description.end() || !isPrivate->is_boolean()) return AudioStatus::illegalOperation;
        // Only private aggregates exist here: a public one would be visible to every application.
        if (!isPrivate->get<bool>()) return AudioStatus::unsupportedOperation;
        for (const auto& [id, device] : devices_)
            if (device->spec.uid == uid->get<std::string>()) return AudioStatus::illegalOperation;

        auto aggregate = std::make_unique<Aggregate>();
        const Device* subDevice = nullptr;
        if (auto subs = description.find(AggregateDeviceKey::subDeviceList); subs != description.end()) {
            if (!subs->is_array()) return AudioStatus::illegalOperation;
            if (subs->size() > 1) return AudioStatus::unsupportedOperation;
            for (const auto& entry : *subs) {
                if (!entry.is_object() || entry.size() != 1) return AudioStatus::illegalOperation;
                auto subUID = entry.find(AggregateDeviceKey::subDeviceUID);
                if (subUID == entry.end() || !subUID->is_string()) return AudioStatus::illegalOperation;
                for (const auto& [id, device] : devices_)
                    if (!device->isAggregate() && device->spec.uid == subUID->get<std::string>())
                        subDevice = device.get();
                if (subDevice == nullptr) return AudioStatus::badDevice;
                aggregate->subDeviceUID = subDevice->spec.uid;
            }
        }
        if (auto main = description.find(AggregateDeviceKey::mainSubDevice); main != description.end()) {
            if (!main->is_string() || main->get<std::string>() != aggregate->subDeviceUID)
                return AudioStatus::illegalOperation;
        }
        if (auto taps = description.find(AggregateDeviceKey::tapList); taps != description.end()) {
            if (!taps->is_array()) return AudioStatus::illegalOperation;
            for (const auto& entry : *taps) {
                if (!entry.is_object()) return AudioStatus::illegalOperation;
                for (const auto& [key, value] : entry.items()) {
                    if (key != AggregateDeviceKey::tapUID && key != AggregateDeviceKey::tapDriftCompensation)
                        return AudioStatus::illegalOperation;
                }
                auto tapUID = entry.find(AggregateDeviceKey::tapUID);
                auto drift = entry.find(AggregateDeviceKey::tapDriftCompensation);
                if (tapUID == entry.end() || !tapUID->is_string()) return AudioStatus::illegalOperation;
                if (drift != entry.end() && !drift->is_boolean()) return AudioStatus::illegalOperation;
                const Tap* found = nullptr;
                for (const auto& [id, tap] : taps_)
                    if (tap->description.uuid == tapUID->get<std::string>()) found = tap.get();
                if (found == nullptr) return AudioStatus::badObject;
                aggregate->tapIDs.push_back(found->id);
            }
        }
        if (subDevice == nullptr && aggregate->tapIDs.empty()) return AudioStatus::illegalOperation;

        std::vector<std::uint32_t> inputStreams;
        if (subDevice != nullptr) {
            aggregate->subInputStreams = subDevice->spec.inputStreams;
            aggregate->subOutputStreams = subDevice->spec.outputStreams;
            inputStreams = aggregate->subInputStreams;
        }
        for (auto tapID : aggregate->tapIDs)
            inputStreams.push_back(taps_.at(tapID)->description.isMono ? 1 : 2);
        const std::vector<std::uint32_t>& outputStreams = aggregate->subOutputStreams;

        auto layout = [](const std::vector<std::uint32_t>& streams, std::vector<float>& storage,
                         std::vector<AudioBuffer>& buffers, std::vector<std::size_t>& offsets) {
            std::size_t offset = 0;
            for (auto channels : streams) {
                offsets.push_back(offset);
                offset += static_cast<std::size_t>(maxFramesPerCycle) * channels;
            }
            storage.assign(std::max<std::size_t>(offset, 1), 0.0f);
            buffers.resize(streams.size());
            for (std::size_t i = 0; i < streams.size(); ++i) {
                buffers[i].numberChannels = streams[i];
                buffers[i].data = storage.data() + offsets[i];
            }
        };
        layout(inputStreams, aggregate->inputStorage, aggregate->inputBuffers, aggregate->inputOffsets);
        layout(outputStreams, aggregate->outputStorage, aggregate->outputBuffers, aggregate->outputOffsets);
        aggregate->description = description;

        auto device = std::make_unique<Device>();
        device->id = nextObjectID_++;
        device->spec.uid = uid->get<std::string>();
        device->spec.name = name->get<std::string>();
        device->spec.transport = AudioTransportCode::aggregate;
        device->spec.inputStreams = inputStreams;
        device->spec.outputStreams = outputStreams;
        device->spec.recordingSeconds = 0;
        device->inChannels = sumChannels(inputStreams);
        device->outChannels = sumChannels(outputStreams);
        device->aggregate = std::move(aggregate);
        outDeviceID = device->id;
        devices_.emplace(device->id, std::move(device));
        notices.push_back({kAudioObjectSystemObject, {AudioSelector::deviceList}});
    }
    notify(notices);
    return AudioStatus::ok;
}

void SimulatedAudioHardware::waitForAggregateIdleLocked(std::unique_lock<std::mutex>& lock, Aggregate& aggregate) {
    renderIdle_.wait(lock, [&] { return !aggregate.inFlight; });
}

OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    {
        std::unique_lock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::destroyAggregateDevice, deviceID, 0)) return *fault;
        auto it = devices_.find(deviceID);
        if (it == devices_.end() || !it->second->isAggregate()) return AudioStatus::badDevice;
        if (tlInsideIOProc) return AudioStatus::illegalOperation;
        Aggregate* aggregate = it->second->aggregate.get();
        if (aggregate->destroying) return AudioStatus::badDevice;
        aggregate->destroying = true;
        // Procs still registered on it stop with it but stay registered (and counted) until their
        // owner destroys them, as the layer does with a forgotten proc.
        for (auto& [procID, proc] : procs_) {
            if (proc->target == aggregate) proc->running = false;
        }
        waitForAggregateIdleLocked(lock, *aggregate);
        for (auto& [procID, proc] : procs_) {
            if (proc->target == aggregate) proc->target = nullptr;
        }
        devices_.erase(deviceID);
    }
    notify({{kAudioObjectSystemObject, {AudioSelector::deviceList}}});
    return AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// I/O procs

bool SimulatedAudioHardware::isProcInFlightLocked(AudioDeviceIOProcID procID) const {
    auto it = procs_.find(procID);
    return it != procs_.end() && it->second->inFlight;
}

OSStatus SimulatedAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                                AudioDeviceIOProcID& outProcID) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::createIOProcID, device, 0)) {
        if (*fault == AudioStatus::ok) outProcID = 0;
        return *fault;
    }
    auto it = devices_.find(device);
    if (it == devices_.end()) return AudioStatus::badDevice;
    // Only aggregate devices run client callbacks here; the mixer never registers on a real device.
    if (!it->second->isAggregate()) return AudioStatus::unsupportedOperation;
    if (proc == nullptr) return AudioStatus::illegalOperation;
    auto entry = std::make_unique<IOProc>();
    entry->id = nextProcID_++;
    entry->device = device;
    entry->target = it->second->aggregate.get();
    entry->function = proc;
    entry->clientData = clientData;
    outProcID = entry->id;
    procs_.emplace(entry->id, std::move(entry));
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::deviceStart, device, 0)) return *fault;
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    if (it->second->target == nullptr) return AudioStatus::badDevice;
    it->second->running = true;
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_lock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::deviceStop, device, 0)) return *fault;
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    it->second->running = false;
    // "After stop returns, the callback no longer runs": wait for a cycle that is calling it.
    if (!tlInsideIOProc) renderIdle_.wait(lock, [&] { return !isProcInFlightLocked(procID); });
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_lock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::destroyIOProcID, device, 0)) return *fault;
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    if (tlInsideIOProc) return AudioStatus::illegalOperation;
    it->second->running = false;
    renderIdle_.wait(lock, [&] { return !isProcInFlightLocked(procID); });
    procs_.erase(procID);
    return AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// Rendering

SimulatedAudioHardware::Device* SimulatedAudioHardware::clockDeviceLocked(const Aggregate& aggregate) const {
    if (aggregate.subDeviceUID.empty()) {
        auto it = devices_.find(defaultOutput_);
        return it == devices_.end() ? nullptr : it->second.get();
    }
    for (const auto& [id, device] : devices_)
        if (!device->isAggregate() && device->spec.uid == aggregate.subDeviceUID) return device.get();
    return nullptr;
}

SimulatedAudioHardware::Device* SimulatedAudioHardware::playbackDeviceLocked(const Process& process) const {
    if (!process.spec.outputDeviceUID.empty()) {
        for (const auto& [id, device] : devices_)
            if (!device->isAggregate() && device->spec.uid == process.spec.outputDeviceUID) return device.get();
    }
    auto it = devices_.find(process.spec.playsAlertSounds ? alertOutput_ : defaultOutput_);
    return it == devices_.end() ? nullptr : it->second.get();
}

bool SimulatedAudioHardware::renderOneCycle(AudioObjectID deviceID) {
    std::unique_lock lock(mutex_);
    Device* device = nullptr;
    for (;;) {
        auto it = devices_.find(deviceID);
        if (it == devices_.end()) return false;
        device = it->second.get();
        if (device->isAggregate()) {
            device = clockDeviceLocked(*device->aggregate);
            if (device == nullptr) return false;
        }
        if (device->outChannels == 0) return false;
        if (!device->renderInFlight) break;
        renderIdle_.wait(lock);
    }
    device->renderInFlight = true;
    const std::uint32_t frames = device->spec.bufferFrames;
    const std::uint32_t outChannels = device->outChannels;
    const double rate = device->spec.sampleRate;
    const std::uint64_t position = device->position;
    const std::uint64_t stamp = ++cycleStamp_;

    auto processSignal = [&](Process& process) -> const float* {
        if (process.renderedStamp != stamp) {
            process.spec.source.render(position, rate, process.scratch.data(), frames);
            process.renderedStamp = stamp;
        }
        return process.scratch.data();
    };

    // The device's own mix: every process playing to it that no tap keeps away.
    std::fill_n(device->mix.begin(), static_cast<std::size_t>(frames) * outChannels, 0.0f);
    for (auto& [id, process] : processes_) {
        if (!process->spec.playing || playbackDeviceLocked(*process) != device || isSilencedLocked(*process)) continue;
        addStereo(device->mix.data(), outChannels, processSignal(*process), frames);
    }

    // Aggregates clocked by this device: fill their inputs and plan their procs.
    device->plannedProcCount = 0;
    device->plannedAggregateCount = 0;
    for (auto& [id, entry] : devices_) {
        if (!entry->isAggregate()) continue;
        Aggregate& aggregate = *entry->aggregate;
        if (aggregate.inFlight || clockDeviceLocked(aggregate) != device) continue;
        if (device->plannedAggregateCount == maxIOProcsPerCycle) break; // beyond the layer's capacity
        bool anyRunning = false;
        for (const auto& [procID, proc] : procs_)
            anyRunning = anyRunning || (proc->target == &aggregate && proc->running);
        if (!anyRunning) continue;
        const Device* sub = aggregate.subDeviceUID.empty() ? nullptr : device;
        if (sub != nullptr && (sub->spec.inputStreams != aggregate.subInputStreams ||
                               sub->spec.outputStreams != aggregate.subOutputStreams))
            continue; // the device under that uid changed shape; the layout no longer fits
        std::size_t buffer = 0;
        if (sub != nullptr && !aggregate.subInputStreams.empty()) {
            sub->spec.inputSource.render(position, rate, device->micScratch.data(), frames);
            for (; buffer < aggregate.subInputStreams.size(); ++buffer) {
                AudioBuffer& b = aggregate.inputBuffers[buffer];
                auto* data = static_cast<float*>(b.data);
                std::fill_n(data, static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
                addStereo(data, b.numberChannels, device->micScratch.data(), frames);
                b.dataByteSize = frames * b.numberChannels * 4;
            }
        }
        for (std::size_t t = 0; t < aggregate.tapIDs.size(); ++t, ++buffer) {
            AudioBuffer& b = aggregate.inputBuffers[buffer];
            auto* data = static_cast<float*>(b.data);
            std::fill_n(data, static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
            b.dataByteSize = frames * b.numberChannels * 4;
            auto tapIt = taps_.find(aggregate.tapIDs[t]);
            if (tapIt == taps_.end()) continue;
            for (auto& [pid, process] : processes_) {
                if (!process->spec.playing || !tapSelectsLocked(*tapIt->second, process->id)) continue;
                addStereo(data, b.numberChannels, processSignal(*process), frames);
            }
        }
        for (auto& b : aggregate.outputBuffers) {
            std::fill_n(static_cast<float*>(b.data), static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
            b.dataByteSize = frames * b.numberChannels * 4;
        }
        aggregate.inFlight = true;
        device->plannedAggregates[device->plannedAggregateCount++] = &aggregate;
        for (auto& [procID, proc] : procs_) {
            if (proc->target == &aggregate && proc->running && device->plannedProcCount < maxIOProcsPerCycle) {
                proc->inFlight = true;
                device->plannedProcs[device->plannedProcCount++] = proc.get();
            }
        }
    }
    lock.unlock();

    // Client callbacks run without the hardware's lock, so the engine may call into the hardware
    // from other threads meanwhile; stop and destroy wait for the flags set above.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const AudioTimeStamp timeStamp{static_cast<double>(position), now};
    for (std::size_t i = 0; i < device->plannedProcCount; ++i) {
        IOProc* proc = device->plannedProcs[i];
        Aggregate& aggregate = *proc->target;
        const AudioBufferList input{static_cast<std::uint32_t>(aggregate.inputBuffers.size()),
                                    aggregate.inputBuffers.data()};
        AudioBufferList output{static_cast<std::uint32_t>(aggregate.outputBuffers.size()),
                               aggregate.outputBuffers.data()};
        tlInsideIOProc = true;
        proc->function(proc->device, &timeStamp, &input, &timeStamp, &output, &timeStamp, proc->clientData);
        tlInsideIOProc = false;
    }

    lock.lock();
    for (std::size_t a = 0; a < device->plannedAggregateCount; ++a) {
        Aggregate* aggregate = device->plannedAggregates[a];
        if (!aggregate->subDeviceUID.empty()) {
            std::uint32_t channelBase = 0;
            for (std::size_t b = 0; b < aggregate->outputBuffers.size(); ++b) {
                const AudioBuffer& buffer = aggregate->outputBuffers[b];
                const auto* data = aggregate->outputStorage.data() + aggregate->outputOffsets[b];
                for (std::uint32_t f = 0; f < frames; ++f) {
                    for (std::uint32_t c = 0; c < buffer.numberChannels && channelBase + c < outChannels; ++c) {
                        device->mix[static_cast<std::size_t>(f) * outChannels + channelBase + c] +=
                            data[static_cast<std::size_t>(f) * buffer.numberChannels + c];
                    }
                }
                channelBase += buffer.numberChannels;
            }
        }
        aggregate->inFlight = false;
    }
    for (std::size_t i = 0; i < device->plannedProcCount; ++i)
        device->plannedProcs[i]->inFlight = false;
    device->plannedProcCount = 0;
    device->plannedAggregateCount = 0;

    if (device->recordCapacity > 0) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            std::copy_n(device->mix.begin() + static_cast<std::ptrdiff_t>(f) * outChannels, outChannels,
                        device->recording.begin() + static_cast<std::ptrdiff_t>(device->recordWrite * outChannels));
            device->recordWrite = (device->recordWrite + 1) % device->recordCapacity;
        }
        device->recordedFrames = std::min(device->recordCapacity, device->recordedFrames + frames);
    }
    device->position += frames;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / rate));
    device->nextDue += period;
    const auto wallNow = std::chrono::steady_clock::now();
    if (device->nextDue + 4 * period < wallNow) device->nextDue = wallNow; // fell behind: do not spiral
    device->renderInFlight = false;
    renderIdle_.notify_all();
    return true;
}

bool SimulatedAudioHardware::renderCycles(AudioObjectID device, std::uint32_t cycles) {
    if (isClockRunning()) return false;
    for (std::uint32_t i = 0; i < cycles; ++i) {
        if (!renderOneCycle(device)) return false;
    }
    return true;
}

void SimulatedAudioHardware::startClock() {
    std::lock_guard clock(clockMutex_);
    if (clockThread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, device] : devices_)
            device->nextDue = now;
    }
    clockStopping_ = false;
    clockThread_ = std::thread([this] { clockThreadMain(); });
}

void SimulatedAudioHardware::stopClock() {
    std::thread thread;
    {
        std::lock_guard clock(clockMutex_);
        clockStopping_ = true;
        thread = std::move(clockThread_);
    }
    clockWake_.notify_all();
    if (thread.joinable()) thread.join();
}

bool SimulatedAudioHardware::isClockRunning() const {
    std::lock_guard clock(clockMutex_);
    return clockThread_.joinable();
}

void SimulatedAudioHardware::clockThreadMain() {
#if defined(__SSE__) || defined(__x86_64__)
    // Flush-to-zero and denormals-are-zero, as on every real-time audio thread: filter states that
    // decay in silence would otherwise turn subnormal and cost a hundredfold.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    for (;;) {
        {
            std::lock_guard clock(clockMutex_);
            if (clockStopping_) return;
        }
        AudioObjectID due = 0;
        auto earliest = std::chrono::steady_clock::time_point::max();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, device] : devices_) {
                if (device->isAggregate() || device->outChannels == 0) continue;
                if (device->nextDue < earliest) {
                    earliest = device->nextDue;
                    due = id;
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (due != 0 && earliest <= now) {
            renderOneCycle(due);
            continue;
        }
        std::unique_lock clock(clockMutex_);
        const auto wakeAt = std::min(earliest, now + std::chrono::milliseconds(20));
        clockWake_.wait_until(clock, wakeAt, [this] { return clockStopping_; });
    }
}

SimulatedRecording SimulatedAudioHardware::recordedOutput(AudioObjectID deviceID) const {
    std::lock_guard lock(mutex_);
    SimulatedRecording recording;
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) return recording;
    const Device& device = *it->second;
    recording.channels = device.outChannels;
    recording.sampleRate = device.spec.sampleRate;
    if (device.recordCapacity == 0) return recording;
    recording.samples.reserve(device.recordedFrames * device.outChannels);
    const std::size_t start =
        (device.recordWrite + device.recordCapacity - device.recordedFrames) % device.recordCapacity;
    for (std::size_t i = 0; i < device.recordedFrames; ++i) {
        const std::size_t frame = (start + i) % device.recordCapacity;
        for (std::uint32_t c = 0; c < device.outChannels; ++c)
            recording.samples.push_back(device.recording[frame * device.outChannels + c]);
    }
    return recording;
}

void SimulatedAudioHardware::clearRecordedOutput() {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        device->recordWrite = 0;
        device->recordedFrames = 0;
    }
}

// ------------------------------------------------------------------------------------------------
// Counters and introspection

std::size_t SimulatedAudioHardware::liveTapCount() const {
    std::lock_guard lock(mutex_);
    return taps_.size();
}

std::size_t SimulatedAudioHardware::liveAggregateDeviceCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(devices_.begin(), devices_.end(), [](const auto& entry) { return entry.second->isAggregate(); }));
}

std::size_t SimulatedAudioHardware::liveIOProcCount() const {
    std::lock_guard lock(mutex_);
    return procs_.size();
}

std::size_t SimulatedAudioHardware::runningIOProcCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
}

std::optional<nlohmann::json> SimulatedAudioHardware::aggregateDescription(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || !it->second->isAggregate()) return std::nullopt;
    return it->second->aggregate->description;
}

std::vector<AudioObjectID> SimulatedAudioHardware::aggregateDeviceIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices_)
        if (device->isAggregate()) ids.push_back(id);
    return ids;
}

std::optional<SimulatedDeviceSpec> SimulatedAudioHardware::deviceSpec(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second->isAggregate()) return std::nullopt;
    return it->second->spec;
}

std::optional<TapDescription> SimulatedAudioHardware::tapDescription(AudioObjectID tap) const {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return std::nullopt;
    return it->second->description;
}

} // namespace quon
