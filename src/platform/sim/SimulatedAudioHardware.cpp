/*
 * Simulates an audio hardware layer in process: plugged devices (some with card profiles),
 * aggregate devices built from one sub-device and process taps, processes with sound sources, and
 * the I/O procs clients register on aggregates. One mutex_ guards all object state, and listeners
 * sit under a separate listenerMutex_. Changes collect notices while mutex_ is held and deliver
 * them only after it is released. Each render cycle runs on one real output device in order: mix
 * the processes playing to it, fill the inputs of the aggregates it clocks, call their procs
 * without the lock, add the procs' output to the mix, then record. Cycles come from a clock
 * thread, from renderCycles, or from runInterleavedCycle, and injected faults can make chosen
 * calls fail.
 */
#include "platform/sim/SimulatedAudioHardware.h"

#include "core/hal/AggregateDeviceDescription.h"
#include "runtime/DispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <pthread.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quon {

namespace {

// Set while an I/O proc runs on this thread. Calls that would wait for that very proc return at
// once instead of deadlocking.
thread_local bool tlInsideIOProc = false;

// An empty stream list sums to 0, which the rest of the code treats as a device without that
// direction.
std::uint32_t sumChannels(const std::vector<std::uint32_t>& streams) {
    std::uint32_t total = 0;
    for (auto c : streams)
        total += c;
    return total;
}

// Adds interleaved stereo into an interleaved buffer of `channels` channels: one channel gets the
// average of both sides, two or more get left and right in the first two.
void addStereo(float* out, std::uint32_t channels, const float* stereo, std::uint32_t frames) {
    // With zero channels a frame has no samples to add into, so nothing is written.
    if (channels == 0) return;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Frame i starts i × channels floats into the buffer. The source is always two floats per
        // frame.
        float* frame = out + static_cast<std::size_t>(i) * channels;
        if (channels == 1) {
            // Mono takes the average of both sides: a left of 0.4 and a right of 0.2 add 0.3.
            frame[0] += 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
        } else {
            // Channels past the second are left untouched, so a six-channel frame receives stereo
            // in channels 0 and 1 only.
            frame[0] += stereo[2 * i];
            frame[1] += stereo[2 * i + 1];
        }
    }
}

// The streams and rate a card profile gives a device.
struct StreamLayout {
    std::vector<std::uint32_t> inputStreams;
    std::vector<std::uint32_t> outputStreams;
    // This default is what an aggregate reports as its rate when it has no clock device.
    double sampleRate = 48000.0;
};

// Returns the first profile whose name matches exactly, or null. The pointer points into
// `profiles`, so it is valid only while that list is unchanged.
const AudioDeviceProfile* findProfile(const AudioDeviceProfileList& profiles, const std::string& name) {
    auto found = std::find_if(profiles.begin(), profiles.end(),
                              [&](const AudioDeviceProfile& profile) { return profile.name == name; });
    return found == profiles.end() ? nullptr : &*found;
}

// A headset profile gives one mono input and one mono output at 16 kHz, and an a2dp profile gives
// playback-only stereo at 48 kHz. Every `other` profile, "off" included, falls back to the
// device's own plugged layout.
StreamLayout layoutOf(const AudioDeviceProfile& profile, const StreamLayout& plugged) {
    switch (profile.kind) {
    case AudioDeviceProfileKind::headset:
        return {{1}, {1}, 16000.0};
    case AudioDeviceProfileKind::a2dp:
        return {{}, {2}, 48000.0};
    case AudioDeviceProfileKind::other:
        break;
    }
    return plugged;
}

// Sets only the streams and the rate. Buffers sized from them stay stale until layOutDevice runs,
// as it does after each call here.
void applyLayout(SimulatedDeviceSpec& spec, const StreamLayout& layout) {
    spec.inputStreams = layout.inputStreams;
    spec.outputStreams = layout.outputStreams;
    spec.sampleRate = layout.sampleRate;
}

} // namespace

// Starts on the headset profile, so plugDevice lays the device out as one mono input and one mono
// output at 16 kHz rather than with the spec's own streams.
SimulatedDeviceSpec SimulatedDeviceSpec::bluetoothHeadset(std::string uid, std::string name) {
    SimulatedDeviceSpec spec;
    spec.uid = std::move(uid);
    spec.name = std::move(name);
    spec.transport = AudioTransportCode::bluetooth;
    spec.profiles = {
        {"off", "Off", 0, true, AudioDeviceProfileKind::other},
        {"a2dp-sink-sbc", "High Fidelity Playback (A2DP Sink, codec SBC)", 18, true, AudioDeviceProfileKind::a2dp},
        {"a2dp-sink-aac", "High Fidelity Playback (A2DP Sink, codec AAC)", 19, true, AudioDeviceProfileKind::a2dp},
        {"headset-head-unit", "Headset Head Unit (HSP/HFP)", 1, true, AudioDeviceProfileKind::headset},
    };
    spec.activeProfile = "headset-head-unit";
    return spec;
}

// Root mean square of one channel over the newest `frames` frames, or over all frames when
// `frames` is 0. With 2 channels, 4 frames recorded and frames = 2, it averages the squares of
// samples f × 2 + channel for f = 2 and 3.
double SimulatedRecording::rms(std::uint32_t channel, std::size_t frames) const {
    const std::size_t total = frameCount();
    // An out-of-range channel or an empty recording gives 0 rather than dividing by zero.
    if (channel >= channels || total == 0) return 0.0;
    const std::size_t count = frames == 0 ? total : std::min(frames, total);
    double sum = 0.0;
    for (std::size_t f = total - count; f < total; ++f) {
        const double x = samples[f * channels + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// An aggregate device's own state, owned by its Device. Its buffer layout is fixed at creation,
// and its AudioBuffers point into the storage vectors, so those vectors must not be reassigned
// while the aggregate lives.
struct SimulatedAudioHardware::Aggregate {
    nlohmann::json description;
    std::string subDeviceUID; // empty for a tap-only aggregate
    std::vector<AudioObjectID> tapIDs;
    // A snapshot of the sub-device's streams at creation. planAggregatesLocked skips the aggregate
    // whenever the device's current streams differ from it.
    std::vector<std::uint32_t> subInputStreams;
    std::vector<std::uint32_t> subOutputStreams;
    // Buffer storage for one cycle, sized for maxFramesPerCycle; written under mutex_ while
    // preparing and completing a cycle, and by the procs in between (inFlight set).
    std::vector<float> inputStorage;
    std::vector<float> outputStorage;
    std::vector<AudioBuffer> inputBuffers;
    std::vector<AudioBuffer> outputBuffers;
    // Offsets are counted in floats from the start of the matching storage vector, one per buffer.
    std::vector<std::size_t> inputOffsets;  // first float of each input buffer
    std::vector<std::size_t> outputOffsets; // first float of each output buffer
    // Set from planning until the cycle completes. waitForAggregateIdleLocked blocks destruction
    // until it clears.
    bool inFlight = false;
    bool destroying = false; // set by the one destroy call that owns the teardown
};

// A plugged device or an aggregate. Only a non-aggregate device with output channels ever begins a
// cycle, because an aggregate id is redirected to its clock device.
struct SimulatedAudioHardware::Device {
    AudioObjectID id = 0;
    SimulatedDeviceSpec spec;
    StreamLayout plugged;                 // the device's own streams and rate, for profiles of kind `other`
    std::unique_ptr<Aggregate> aggregate; // set for aggregate devices
    std::uint32_t inChannels = 0;
    std::uint32_t outChannels = 0;
    // Render state of a real output device.
    std::uint64_t position = 0;
    // Sized by layOutDevice. Each cycle clears and uses only its first bufferFrames × outChannels
    // floats.
    std::vector<float> mix;        // maxFramesPerCycle × outChannels
    // Holds the stereo microphone signal for one cycle, shared by every input stream of an
    // aggregate clocked by this device.
    std::vector<float> micScratch; // maxFramesPerCycle × 2
    std::vector<float> recording;  // ring of recordCapacity frames × outChannels
    // Set to recordingSeconds × sampleRate frames: 2 s at 48 kHz gives 96000 frames. A value of 0
    // turns recording off.
    std::size_t recordCapacity = 0;
    // The ring slot where the next frame is written.
    std::size_t recordWrite = 0;
    // Grows by each cycle's frame count up to recordCapacity, and stays there once the ring is
    // full.
    std::size_t recordedFrames = 0;
    // Allows one cycle per device at a time. beginCycleLocked, unplugDevice and
    // switchProfileLocked wait on renderIdle_ while it is set.
    bool renderInFlight = false;
    // The procs and aggregates of the cycle in flight. Fixed arrays, because other threads create
    // procs while the cycle runs (a vector reserved by them could move under the render thread).
    std::array<IOProc*, maxIOProcsPerCycle> plannedProcs{};
    // Valid only between planning and completion; completeCycleLocked resets both counts to 0.
    std::size_t plannedProcCount = 0;
    std::array<Aggregate*, maxIOProcsPerCycle> plannedAggregates{};
    std::size_t plannedAggregateCount = 0;
    // The clock thread renders whichever device has the earliest nextDue, once that time has
    // passed. Each cycle advances it by one period.
    std::chrono::steady_clock::time_point nextDue{};

    [[nodiscard]] bool isAggregate() const { return aggregate != nullptr; }
};

struct SimulatedAudioHardware::Process {
    AudioObjectID id = 0;
    SimulatedProcessSpec spec;
    std::vector<float> scratch; // maxFramesPerCycle × 2
    // Holds the stamp of the cycle that last filled `scratch`. A process heard by the device mix
    // and by several taps therefore renders once per cycle.
    std::uint64_t renderedStamp = 0;
};

struct SimulatedAudioHardware::Tap {
    AudioObjectID id = 0;
    TapDescription description;
};

struct SimulatedAudioHardware::IOProc {
    AudioDeviceIOProcID id = 0;
    AudioObjectID device = 0;
    // Cleared by destroyAggregateDevice. From then on deviceStart fails with badDevice and
    // planning can no longer reach the proc.
    Aggregate* target = nullptr; // null once the aggregate is gone
    AudioDeviceIOProc function = nullptr;
    void* clientData = nullptr;
    // Set by deviceStart and cleared by deviceStop, destroyIOProcID or destruction of the
    // aggregate. Planning considers only running procs.
    bool running = false;
    // Set only while the proc is planned into a cycle. deviceStop and destroyIOProcID wait for it
    // to clear.
    bool inFlight = false;
};

SimulatedAudioHardware::SimulatedAudioHardware() = default;

// The clock thread calls into `this`, so it is joined before any member is destroyed. stopClock
// does nothing further when no thread runs.
SimulatedAudioHardware::~SimulatedAudioHardware() { stopClock(); }

// ------------------------------------------------------------------------------------------------
// Faults

void SimulatedAudioHardware::injectFault(SimulatedFault fault) {
    MutexLock lock(mutex_);
    // The per-fault match counter starts at 0. onNthCall faults compare against it.
    faults_.emplace_back(fault, 0);
}

void SimulatedAudioHardware::clearFaults() {
    MutexLock lock(mutex_);
    faults_.clear();
}

// Checks faults in the order they were injected, and the first that fires decides. An unset object
// or selector matches any. Mode `always` stays in the list, `once` is removed on its first match,
// and `onNthCall` counts every match and fires and is removed on the nth. With nthCall = 3, the
// first two matching calls pass on to later faults or to no fault, and the third returns the
// status. An nthCall of 0 never fires, since the counter is at least 1 when compared.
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
            // Returning right after erasing means the invalidated iterator is never advanced.
            faults_.erase(it);
            return status;
        case SimulatedFault::Mode::onNthCall:
            if (seen == fault.nthCall) {
                faults_.erase(it);
                return status;
            }
            // This continues the outer loop, so a later fault may still fire for this call.
            continue;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------------------------------------------
// Properties

bool SimulatedAudioHardware::supportsProcessTaps() const {
    MutexLock lock(mutex_);
    return supportsTaps_;
}

// Only later createProcessTap calls see the change. Existing taps stay.
void SimulatedAudioHardware::setSupportsProcessTaps(bool supported) {
    MutexLock lock(mutex_);
    supportsTaps_ = supported;
}

// Devices, processes and taps all take their ids from nextObjectID_, so an id is in at most one of
// the maps. outSettable starts false so that every path that does not set it reports not settable.
OSStatus SimulatedAudioHardware::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioPropertyValue& outValue, bool& outSettable) const {
    outSettable = false;
    if (object == kAudioObjectSystemObject) return readSystemPropertyLocked(address, outValue, outSettable);
    if (auto it = devices_.find(object); it != devices_.end())
        return readDevicePropertyLocked(*it->second, address, outValue, outSettable);
    if (auto it = processes_.find(object); it != processes_.end())
        return readProcessPropertyLocked(*it->second, address, outValue);
    if (auto it = taps_.find(object); it != taps_.end()) return readTapPropertyLocked(*it->second, address, outValue);
    return AudioStatus::badObject;
}

OSStatus SimulatedAudioHardware::readSystemPropertyLocked(const AudioObjectPropertyAddress& address,
                                                          AudioPropertyValue& outValue, bool& outSettable) const {
    const auto selector = address.selector;
    // The system object has only global-scope properties.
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
    // The three default-device selectors are the only settable system properties. Each holds a
    // device id, which is 0 when no device qualifies.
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

OSStatus SimulatedAudioHardware::readDevicePropertyLocked(const Device& device,
                                                          const AudioObjectPropertyAddress& address,
                                                          AudioPropertyValue& outValue, bool& outSettable) const {
    // The value is read into a local so that `outValue` stays untouched when the read or the
    // unreadable check fails.
    AudioPropertyValue value;
    OSStatus status = AudioStatus::unknownProperty;
    if (address.scope == AudioScope::global) {
        status = readDeviceGlobalLocked(device, address.selector, value, outSettable);
    } else if (address.scope == AudioScope::input || address.scope == AudioScope::output) {
        status = readDeviceScopeLocked(device, address, value, outSettable);
    }
    if (status != AudioStatus::ok) return status;
    // A property listed as unreadable exists (size, settable) but its data read fails.
    const auto& unreadable = device.spec.unreadableProperties;
    // getPropertyDataSize turns this `unspecified` into a fixed size, and hasProperty and
    // isPropertySettable treat it as present.
    if (std::find(unreadable.begin(), unreadable.end(), address.selector) != unreadable.end())
        return AudioStatus::unspecified;
    outValue = std::move(value);
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::readDeviceGlobalLocked(const Device& device, AudioObjectPropertySelector selector,
                                                        AudioPropertyValue& outValue, bool& outSettable) const {
    // Both profile properties exist only on a device that has profiles. Only the active profile is
    // settable.
    if (selector == AudioSelector::deviceProfileList || selector == AudioSelector::deviceActiveProfile) {
        if (device.spec.profiles.empty()) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::deviceProfileList) {
            outValue = device.spec.profiles;
        } else {
            outSettable = true;
            outValue = device.spec.activeProfile;
        }
    } else if (selector == AudioSelector::objectName) {
        outValue = device.spec.name;
    } else if (selector == AudioSelector::deviceUID) {
        outValue = device.spec.uid;
    } else if (selector == AudioSelector::transportType) {
        outValue = device.spec.transport;
    } else if (selector == AudioSelector::nominalSampleRate) {
        double rate = device.spec.sampleRate;
        // An aggregate reports the rate of the device that clocks it: its sub-device, or the
        // default output for a tap-only aggregate. It reports 48000 when that device is missing.
        if (device.isAggregate()) {
            const Device* clock = clockDeviceLocked(*device.aggregate);
            rate = clock ? clock->spec.sampleRate : 48000.0;
        }
        outValue = rate;
    } else {
        return AudioStatus::unknownProperty;
    }
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::readDeviceScopeLocked(const Device& device, const AudioObjectPropertyAddress& address,
                                                       AudioPropertyValue& outValue, bool& outSettable) const {
    const auto selector = address.selector;
    const bool input = address.scope == AudioScope::input;
    // Present in both scopes even without streams, in which case it is an empty list.
    if (selector == AudioSelector::streamConfiguration) {
        outValue = AudioStreamConfiguration{input ? device.spec.inputStreams : device.spec.outputStreams};
        return AudioStatus::ok;
    }
    if (selector == AudioSelector::deviceIsRunningElsewhere) {
        // Only an input-capable real device has this property. It reads 1 when any process records
        // from the device's uid, whether or not that process plays.
        if (!input || device.isAggregate() || device.inChannels == 0) return AudioStatus::unknownProperty;
        const bool recorded = std::any_of(processes_.begin(), processes_.end(), [&](const auto& entry) {
            return entry.second->spec.recordingDeviceUID == device.spec.uid;
        });
        outValue = static_cast<std::uint32_t>(recorded ? 1 : 0);
        return AudioStatus::ok;
    }
    const SimulatedScopeControls& controls = input ? device.spec.inputControls : device.spec.outputControls;
    const SimulatedControl* control = nullptr;
    if (selector == AudioSelector::virtualMainVolume) {
        if (address.element == AudioElement::main) control = &controls.virtualMainVolume;
    } else if (selector == AudioSelector::volumeScalar) {
        // Volume and mute have three elements, so any element of 3 or more has no control.
        if (address.element < 3) control = &controls.volume[address.element];
    } else if (selector == AudioSelector::mute) {
        if (address.element < 3) control = &controls.mute[address.element];
    } else {
        return AudioStatus::unknownProperty;
    }
    // A control whose `exists` is false reads as no property at all.
    if (control == nullptr || !control->exists) return AudioStatus::unknownProperty;
    outSettable = control->settable;
    if (selector == AudioSelector::mute) {
        // Mute is stored as a float and read back as 0 or 1, so any non-zero value reads 1.
        outValue = static_cast<std::uint32_t>(control->value != 0.0f ? 1 : 0);
    } else {
        outValue = control->value;
    }
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::readProcessPropertyLocked(const Process& process,
                                                           const AudioObjectPropertyAddress& address,
                                                           AudioPropertyValue& outValue) const {
    if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
    const auto selector = address.selector;
    if (selector == AudioSelector::processPID) {
        outValue = process.spec.pid;
    } else if (selector == AudioSelector::processIsRunningOutput) {
        outValue = static_cast<std::uint32_t>(process.spec.playing ? 1 : 0);
    } else if (selector == AudioSelector::processBundleID) {
        // The property exists but its data read fails, much like an unreadable device property.
        if (!process.spec.bundleIDReadable) return AudioStatus::unspecified;
        outValue = process.spec.bundleID;
    } else if (selector == AudioSelector::processStreamVolume) {
        outValue = process.spec.streamVolume;
    } else {
        return AudioStatus::unknownProperty;
    }
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::readTapPropertyLocked(const Tap& tap, const AudioObjectPropertyAddress& address,
                                                       AudioPropertyValue& outValue) const {
    if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
    if (address.selector == AudioSelector::tapUID) {
        outValue = tap.description.uuid;
    } else if (address.selector == AudioSelector::objectName) {
        outValue = tap.description.name;
    } else {
        return AudioStatus::unknownProperty;
    }
    return AudioStatus::ok;
}

// An injected fault makes the property absent. Any status other than unknownProperty or badObject
// counts as present, so an unreadable property is still present.
bool SimulatedAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    MutexLock lock(mutex_);
    if (takeFaultLocked(SimulatedCall::hasProperty, object, address.selector)) return false;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    return status != AudioStatus::unknownProperty && status != AudioStatus::badObject;
}

OSStatus SimulatedAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    bool& outSettable) {
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::isPropertySettable, object, address.selector)) return *fault;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    // Every other status, unspecified included, still reports ok together with the settability
    // that was found.
    if (status == AudioStatus::unknownProperty || status == AudioStatus::badObject) return status;
    outSettable = settable;
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     std::uint32_t& outDataSize) {
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::getPropertyDataSize, object, address.selector)) return *fault;
    AudioPropertyValue value;
    bool settable = false;
    const OSStatus status = readLocked(object, address, value, settable);
    // The size of a property whose data cannot be read is still known to the layer.
    if (status == AudioStatus::unspecified) {
        // The actual type is not known here, so a fixed 8 bytes is reported.
        outDataSize = 8;
        return AudioStatus::ok;
    }
    if (status != AudioStatus::ok) return status;
    // Otherwise the size is that of the value just read.
    outDataSize = audioPropertyValueByteSize(value);
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioPropertyValue& outValue) {
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::getPropertyData, object, address.selector)) return *fault;
    bool settable = false;
    return readLocked(object, address, outValue, settable);
}

// Applies the same element rules as readDeviceScopeLocked. It may return a control that does not
// exist; the caller checks `exists`.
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

// Handles three routes: the system defaults, a device's active profile, and a process's stream
// volume. Anything else is taken as a device control. Only an actual change queues a notice. The
// notices go out after the lock is released, so listener queueing never happens under mutex_.
OSStatus SimulatedAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 const AudioPropertyValue& value) {
    std::vector<PendingNotice> notices;
    {
        MutexLock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::setPropertyData, object, address.selector)) return *fault;
        if (object == kAudioObjectSystemObject) {
            const auto s = address.selector;
            if (s != AudioSelector::defaultOutputDevice && s != AudioSelector::defaultInputDevice &&
                s != AudioSelector::defaultSystemOutputDevice)
                return AudioStatus::unknownProperty;
            // Only a 32-bit id is accepted as the value. Any other alternative fails as
            // badPropertySize.
            const auto* id = std::get_if<std::uint32_t>(&value);
            if (id == nullptr) return AudioStatus::badPropertySize;
            auto it = devices_.find(*id);
            // Aggregates cannot be defaults. The device also needs channels in the direction of
            // the slot, so an input-only device cannot become the default output.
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
        } else if (address.selector == AudioSelector::deviceActiveProfile && address.scope == AudioScope::global) {
            auto it = devices_.find(object);
            // A property that exists on devices, asked of a process or tap, is unknownProperty. An
            // id that matches nothing is badObject.
            if (it == devices_.end())
                return processes_.count(object) || taps_.count(object) ? AudioStatus::unknownProperty
                                                                       : AudioStatus::badObject;
            if (it->second->spec.profiles.empty()) return AudioStatus::unknownProperty;
            const auto* name = std::get_if<std::string>(&value);
            if (name == nullptr) return AudioStatus::badPropertySize;
            // switchProfileLocked may wait on renderIdle_, which releases the lock. The device is
            // looked up again there.
            if (const OSStatus status = switchProfileLocked(lock, object, *name, notices); status != AudioStatus::ok)
                return status;
        } else if (address.selector == AudioSelector::processStreamVolume && address.scope == AudioScope::global &&
                   processes_.count(object)) {
            const auto* scalar = std::get_if<float>(&value);
            if (scalar == nullptr) return AudioStatus::badPropertySize;
            // A sound server takes stream volumes above its 100 % (software gain), up to its limit.
            const float newValue = std::isnan(*scalar) ? 0.0f : std::clamp(*scalar, 0.0f, maxStreamVolume);
            // NaN becomes 0 and -0.2 becomes 0; values above maxStreamVolume are capped at it. A
            // stream volume asked of a non-process falls through to the control route below and
            // fails there.
            float& current = processes_.at(object)->spec.streamVolume;
            if (current != newValue) {
                current = newValue;
                notices.push_back({object, address});
            }
        } else {
            SimulatedControl* control = controlLocked(object, address);
            if (control == nullptr) {
                // Any known object without this control gets unknownProperty. An unknown id gets
                // badObject.
                if (devices_.count(object) || processes_.count(object) || taps_.count(object))
                    return AudioStatus::unknownProperty;
                return AudioStatus::badObject;
            }
            if (!control->exists) return AudioStatus::unknownProperty;
            // A control that exists but is not settable is refused as illegalOperation, unlike one
            // that does not exist.
            if (!control->settable) return AudioStatus::illegalOperation;
            float newValue = 0.0f;
            if (address.selector == AudioSelector::mute) {
                const auto* flag = std::get_if<std::uint32_t>(&value);
                if (flag == nullptr) return AudioStatus::badPropertySize;
                // Any non-zero flag mutes, and it is stored as 1.
                newValue = *flag != 0 ? 1.0f : 0.0f;
            } else {
                const auto* scalar = std::get_if<float>(&value);
                if (scalar == nullptr) return AudioStatus::badPropertySize;
                // The hardware clamps volume scalars to its range.
                newValue = std::isnan(*scalar) ? 0.0f : std::clamp(*scalar, 0.0f, 1.0f);
            }
            // Volume is clamped to 0–1 just above, so setting 1.3 stores 1.0 and notifies only if
            // the old value differed.
            if (control->value != newValue) {
                control->value = newValue;
                notices.push_back({object, address});
            }
        }
    }
    // Called outside the lock, after every return that could leave early.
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
        MutexLock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::addPropertyListener, object, address.selector)) return *fault;
        // The object check uses mutex_ and the list uses listenerMutex_. The two are never held
        // together here. A listener whose object later goes stays registered.
        if (object != kAudioObjectSystemObject && !devices_.count(object) && !processes_.count(object) &&
            !taps_.count(object))
            return AudioStatus::badObject;
    }
    // A null handle and a handle to an empty block are both refused.
    if (!block || !*block) return AudioStatus::illegalOperation;
    MutexLock lock(listenerMutex_);
    listeners_.push_back({object, address, &queue, std::move(block)});
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                             const AudioObjectPropertyAddress& address,
                                                             DispatchQueue& queue,
                                                             const AudioObjectPropertyListenerBlock& block) {
    {
        MutexLock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::removePropertyListener, object, address.selector))
            return *fault;
    }
    // No object check is made, so listeners of objects that are gone can still be removed.
    MutexLock lock(listenerMutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.queue == &queue && l.block == block;
    });
    // Removal needs all four arguments to match, including the exact address, wildcards and all.
    if (it == listeners_.end()) return AudioStatus::illegalOperation;
    listeners_.erase(it);
    return AudioStatus::ok;
}

// Queues notices in order, and within each notice in the order the listeners were added. Each
// block runs later on its own queue with the one address, not under either mutex.
void SimulatedAudioHardware::notify(const std::vector<PendingNotice>& notices) {
    if (notices.empty()) return;
    MutexLock lock(listenerMutex_);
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
    // Returns the first real device, in map order, that has channels in the wanted direction, or 0
    // when none has.
    for (const auto& [id, device] : devices_) {
        if (device->isAggregate()) continue;
        if ((wantsOutput ? device->outChannels : device->inChannels) > 0) return id;
    }
    return 0;
}

// Recomputes channel counts and buffers from the spec. Recording restarts empty, so a profile
// switch discards what the device had recorded.
void SimulatedAudioHardware::layOutDevice(Device& device) {
    const std::uint32_t out = sumChannels(device.spec.outputStreams);
    device.inChannels = sumChannels(device.spec.inputStreams);
    device.outChannels = out;
    device.mix.assign(static_cast<std::size_t>(maxFramesPerCycle) * out, 0.0f);
    // A negative recordingSeconds counts as 0, which means no ring at all.
    device.recordCapacity =
        static_cast<std::size_t>(std::max(0.0, device.spec.recordingSeconds) * device.spec.sampleRate);
    device.recording.assign(device.recordCapacity * out, 0.0f);
    device.recordWrite = 0;
    device.recordedFrames = 0;
}

AudioObjectID SimulatedAudioHardware::plugDevice(SimulatedDeviceSpec spec) {
    // Captured before any profile is applied, so that switching to an `other` profile later
    // restores the device's own layout.
    const StreamLayout plugged{spec.inputStreams, spec.outputStreams, spec.sampleRate};
    if (!spec.profiles.empty()) {
        const AudioDeviceProfile* active = findProfile(spec.profiles, spec.activeProfile);
        // Plugging fails with 0 when the named active profile is not among the profiles.
        if (active == nullptr) return 0;
        applyLayout(spec, layoutOf(*active, plugged));
    }
    const std::uint32_t in = sumChannels(spec.inputStreams);
    const std::uint32_t out = sumChannels(spec.outputStreams);
    // These checks run after the profile's layout, so the limits apply to what the device will
    // actually have. `!(rate > 0)` also rejects NaN.
    if (spec.uid.empty() || spec.bufferFrames == 0 || spec.bufferFrames > maxFramesPerCycle ||
        in > maxChannelsPerDevice || out > maxChannelsPerDevice || !(spec.sampleRate > 0))
        return 0;
    std::vector<PendingNotice> notices;
    AudioObjectID id = 0;
    {
        MutexLock lock(mutex_);
        // Plugging fails with 0 when another device, aggregates included, already has the uid.
        for (const auto& [other, device] : devices_)
            if (device->spec.uid == spec.uid) return 0;
        auto device = std::make_unique<Device>();
        id = nextObjectID_++;
        device->id = id;
        device->plugged = plugged;
        // Sized once for the largest cycle, since a profile switch can change channels but not
        // this stereo scratch.
        device->micScratch.assign(static_cast<std::size_t>(maxFramesPerCycle) * 2, 0.0f);
        // Starts due at once, so a running clock renders the device on its next pass.
        device->nextDue = std::chrono::steady_clock::now();
        device->spec = std::move(spec);
        layOutDevice(*device);
        devices_.emplace(id, std::move(device));
        notices.push_back({kAudioObjectSystemObject, {AudioSelector::deviceList}});
        // The first output-capable device fills any empty output slot and the alert slot, and the
        // first input-capable device fills an empty input slot. Existing defaults stay.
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
        MutexLock lock(mutex_);
        // Waiting for the cycle from inside one of its own procs would never end, so unplugging is
        // refused there.
        if (tlInsideIOProc) return false;
        for (;;) {
            auto it = devices_.find(deviceID);
            // The device is looked up again after each wait, because it may have been unplugged or
            // replaced meanwhile. Aggregates go through destroyAggregateDevice.
            if (it == devices_.end() || it->second->isAggregate()) return false;
            if (!it->second->renderInFlight) break;
            renderIdle_.wait(lock);
        }
        // An aggregate using this device as sub-device stays. Its clock lookup now fails, so it is
        // not rendered until a device with the same uid and stream shape is plugged again.
        devices_.erase(deviceID);
        notices.push_back({kAudioObjectSystemObject, {AudioSelector::deviceList}});
        // The notice is sent even when no other device qualifies and the slot becomes 0.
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

// Changes a real device's profile and its stream layout while no cycle of the device runs. It
// notifies the profile, both stream configurations and, if the rate changed, the rate. Defaults
// left without channels in their direction move on.
OSStatus SimulatedAudioHardware::switchProfileLocked(MutexLock& lock, AudioObjectID id, const std::string& name,
                                                     std::vector<PendingNotice>& notices) {
    // Waiting for the device's cycle from inside one of its procs would never end.
    if (tlInsideIOProc) return AudioStatus::illegalOperation;
    // The device may go while a cycle of it is waited for.
    Device* found = nullptr;
    for (;;) {
        auto it = devices_.find(id);
        // An aggregate id, or a device unplugged during the wait, is badObject.
        if (it == devices_.end() || it->second->isAggregate()) return AudioStatus::badObject;
        found = it->second.get();
        if (!found->renderInFlight) break;
        renderIdle_.wait(lock);
    }
    Device& device = *found;
    if (device.spec.profiles.empty()) return AudioStatus::unknownProperty;
    const AudioDeviceProfile* profile = findProfile(device.spec.profiles, name);
    // A server refuses a profile it does not have or knows cannot work now.
    if (profile == nullptr || !profile->available) return AudioStatus::illegalOperation;
    // Choosing the profile already active is a success with no notices.
    if (device.spec.activeProfile == name) return AudioStatus::ok;
    const StreamLayout layout = layoutOf(*profile, device.plugged);
    const bool rateChanged = layout.sampleRate != device.spec.sampleRate;
    device.spec.activeProfile = name;
    applyLayout(device.spec, layout);
    // Safe here because renderInFlight was seen clear under the same lock hold. This resizes mix
    // and resets the recording.
    layOutDevice(device);
    notices.push_back({id, {AudioSelector::deviceActiveProfile}});
    notices.push_back({id, {AudioSelector::streamConfiguration, AudioScope::input, AudioElement::main}});
    notices.push_back({id, {AudioSelector::streamConfiguration, AudioScope::output, AudioElement::main}});
    // Switching from a 16 kHz headset profile to a 48 kHz a2dp profile changes the rate, so this
    // notice is sent.
    if (rateChanged) notices.push_back({id, {AudioSelector::nominalSampleRate}});
    // Defaults that named a scope the device no longer has move on, as when it is unplugged.
    struct DefaultSlot {
        AudioObjectID* device;
        AudioObjectPropertySelector selector;
        bool isOutput;
    };
    for (const DefaultSlot slot : {DefaultSlot{&defaultOutput_, AudioSelector::defaultOutputDevice, true},
                                   DefaultSlot{&alertOutput_, AudioSelector::defaultSystemOutputDevice, true},
                                   DefaultSlot{&defaultInput_, AudioSelector::defaultInputDevice, false}}) {
        // Only slots that hold this device and whose direction now has no channels move. Moving
        // from headset to a2dp empties the input, so the default input passes to the first other
        // input device, or to 0.
        if (*slot.device != id || (slot.isOutput ? device.outChannels : device.inChannels) > 0) continue;
        *slot.device = firstDeviceLocked(slot.isOutput);
        notices.push_back({kAudioObjectSystemObject, {slot.selector}});
    }
    return AudioStatus::ok;
}

// Searches aggregates too, unlike the sub-device and playback lookups.
AudioObjectID SimulatedAudioHardware::deviceIDForUID(const std::string& uid) const {
    MutexLock lock(mutex_);
    for (const auto& [id, device] : devices_)
        if (device->spec.uid == uid) return id;
    return 0;
}

// Goes through setPropertyData, so it gets the same validation, faults and notices. Any failure
// gives false.
bool SimulatedAudioHardware::setDefaultDevice(AudioObjectPropertySelector which, AudioObjectID device) {
    return setPropertyData(kAudioObjectSystemObject, {which, AudioScope::global, AudioElement::main},
                           AudioPropertyValue{static_cast<std::uint32_t>(device)}) == AudioStatus::ok;
}

// No fields are checked, and duplicate pids are allowed. processObjectIDForPID then finds one of
// them.
AudioObjectID SimulatedAudioHardware::addProcess(SimulatedProcessSpec spec) {
    AudioObjectID id = 0;
    {
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
        // Tap descriptions that list the id keep it, and it simply matches nothing afterwards.
        if (processes_.erase(process) == 0) return false;
    }
    notify({{kAudioObjectSystemObject, {AudioSelector::processList}}});
    return true;
}

bool SimulatedAudioHardware::setProcessPlaying(AudioObjectID process, bool playing) {
    {
        MutexLock lock(mutex_);
        auto it = processes_.find(process);
        if (it == processes_.end()) return false;
        // An unchanged state is still a success, but sends no notice.
        if (it->second->spec.playing == playing) return true;
        it->second->spec.playing = playing;
    }
    notify({{process, {AudioSelector::processIsRunningOutput}}});
    return true;
}

// No notice is sent. The new source is heard from the next cycle that renders the process.
bool SimulatedAudioHardware::setProcessSource(AudioObjectID process, SimulatedSoundSource source) {
    MutexLock lock(mutex_);
    auto it = processes_.find(process);
    if (it == processes_.end()) return false;
    it->second->spec.source = std::move(source);
    return true;
}

// Changes what deviceIsRunningElsewhere reads, without sending a notice.
bool SimulatedAudioHardware::setProcessRecording(AudioObjectID process, std::string deviceUID) {
    MutexLock lock(mutex_);
    auto it = processes_.find(process);
    if (it == processes_.end()) return false;
    it->second->spec.recordingDeviceUID = std::move(deviceUID);
    return true;
}

AudioObjectID SimulatedAudioHardware::processObjectIDForPID(std::int32_t pid) const {
    MutexLock lock(mutex_);
    for (const auto& [id, process] : processes_)
        if (process->spec.pid == pid) return id;
    return 0;
}

// True while a muted tap selects the process, or while a tap that is read selects it, as decided
// by isSilencedLocked. An unknown id gives false.
bool SimulatedAudioHardware::isProcessSilencedAtDevice(AudioObjectID process) const {
    MutexLock lock(mutex_);
    auto it = processes_.find(process);
    return it != processes_.end() && isSilencedLocked(*it->second);
}

// ------------------------------------------------------------------------------------------------
// Taps and aggregates

bool SimulatedAudioHardware::tapSelectsLocked(const Tap& tap, AudioObjectID process) const {
    const auto& ids = tap.description.processes;
    const bool listed = std::find(ids.begin(), ids.end(), process) != ids.end();
    // A `processes` selection includes exactly the listed ids. Any other selection includes every
    // process that is not listed, so listing [7] there selects all but process 7.
    return tap.description.selection == TapDescription::Selection::processes ? listed : !listed;
}

// A tap counts as read only while a running proc targets an aggregate that lists it.
bool SimulatedAudioHardware::isTapBeingReadLocked(const Tap& tap) const {
    for (const auto& [procID, proc] : procs_) {
        if (!proc->running || proc->target == nullptr) continue;
        const auto& tapIDs = proc->target->tapIDs;
        if (std::find(tapIDs.begin(), tapIDs.end(), tap.id) != tapIDs.end()) return true;
    }
    return false;
}

// Muted taps silence the processes they select at all times. A selecting tap of any other
// non-unmuted behaviour silences them only while it is being read. Silenced processes still reach
// the taps, because fillAggregateBuffersLocked does not check this.
bool SimulatedAudioHardware::isSilencedLocked(const Process& process) const {
    for (const auto& [id, tap] : taps_) {
        const auto behavior = tap->description.muteBehavior;
        if (behavior == TapMuteBehavior::unmuted || !tapSelectsLocked(*tap, process.id)) continue;
        if (behavior == TapMuteBehavior::muted || isTapBeingReadLocked(*tap)) return true;
    }
    return false;
}

OSStatus SimulatedAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& outTapID) {
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::createProcessTap, 0, 0)) {
        // An injected ok status makes the call report success with tap id 0, and nothing is
        // created.
        if (*fault == AudioStatus::ok) outTapID = 0;
        return *fault;
    }
    if (!supportsTaps_) return AudioStatus::unsupportedOperation;
    // The uuid must be non-empty and unique among live taps. The process ids in the description
    // are not checked.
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
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    // destroyProcessTap with an id that is not a tap is badObject.
    if (auto fault = takeFaultLocked(SimulatedCall::destroyProcessTap, tap, 0)) return *fault;
    // An aggregate that still lists the tap keeps its stream, which then carries silence.
    return taps_.erase(tap) == 0 ? AudioStatus::badObject : AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const InterleavedCycle interleaved(*this);
    {
        MutexLock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::createAggregateDevice, 0, 0)) {
            if (*fault == AudioStatus::ok) outDeviceID = 0;
            return *fault;
        }
        // An error from parsing is returned as it is.
        auto parsed = AggregateDeviceDescription::parse(description);
        if (!parsed) return parsed.error();
        // The new uid must differ from every device's uid, aggregates included.
        for (const auto& [id, device] : devices_)
            if (device->spec.uid == parsed->uid) return AudioStatus::illegalOperation;
        auto aggregate = std::make_unique<Aggregate>();
        const Device* subDevice = nullptr;
        if (const OSStatus status = resolveAggregateMembersLocked(parsed.value(), *aggregate, subDevice);
            status != AudioStatus::ok)
            return status;
        // The layout needs the resolved sub-device and taps, so it runs after resolution succeeds.
        layOutAggregateBuffersLocked(*aggregate, subDevice);
        // The JSON is kept as given, for aggregateDescription.
        aggregate->description = description;
        outDeviceID = addAggregateDeviceLocked(parsed.value(), std::move(aggregate));
    }
    // Only the device list is notified; the default slots never hold aggregates.
    notify({{kAudioObjectSystemObject, {AudioSelector::deviceList}}});
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::resolveAggregateMembersLocked(const AggregateDeviceDescription& description,
                                                               Aggregate& aggregate,
                                                               const Device*& outSubDevice) const {
    outSubDevice = nullptr;
    for (const auto& subUID : description.subDeviceUIDs) {
        // Only real devices can be sub-devices. subDeviceUID keeps the last match, so an aggregate
        // has at most one sub-device.
        for (const auto& [id, device] : devices_)
            if (!device->isAggregate() && device->spec.uid == subUID) outSubDevice = device.get();
        if (outSubDevice == nullptr) return AudioStatus::badDevice;
        aggregate.subDeviceUID = outSubDevice->spec.uid;
    }
    for (const auto& entry : description.taps) {
        const Tap* found = nullptr;
        for (const auto& [id, tap] : taps_)
            if (tap->description.uuid == entry.uid) found = tap.get();
        // Taps are looked up by uuid, and a uuid with no live tap fails the creation as badObject.
        if (found == nullptr) return AudioStatus::badObject;
        aggregate.tapIDs.push_back(found->id);
    }
    return AudioStatus::ok;
}

// Lays out all of an aggregate's input and output buffers in two contiguous float vectors. Each
// buffer holds maxFramesPerCycle frames of its channels, interleaved.
void SimulatedAudioHardware::layOutAggregateBuffersLocked(Aggregate& aggregate, const Device* subDevice) const {
    std::vector<std::uint32_t> inputStreams;
    if (subDevice != nullptr) {
        aggregate.subInputStreams = subDevice->spec.inputStreams;
        aggregate.subOutputStreams = subDevice->spec.outputStreams;
        inputStreams = aggregate.subInputStreams;
    }
    // The sub-device's input streams first, then one stream per tap.
    for (auto tapID : aggregate.tapIDs)
        inputStreams.push_back(taps_.at(tapID)->description.isMono ? 1 : 2);
    // With a stereo sub input and one mono tap, streams [2, 1] give offsets 0 and 2N for N =
    // maxFramesPerCycle, and storage of 3N floats.
    auto layout = [](const std::vector<std::uint32_t>& streams, std::vector<float>& storage,
                     std::vector<AudioBuffer>& buffers, std::vector<std::size_t>& offsets) {
        std::size_t offset = 0;
        for (auto channels : streams) {
            offsets.push_back(offset);
            offset += static_cast<std::size_t>(maxFramesPerCycle) * channels;
        }
        // At least one float is kept, so `storage.data()` points at real storage even with no
        // streams.
        storage.assign(std::max<std::size_t>(offset, 1), 0.0f);
        buffers.resize(streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            buffers[i].numberChannels = streams[i];
            // These pointers stay valid only because storage is never reassigned after this.
            buffers[i].data = storage.data() + offsets[i];
        }
    };
    layout(inputStreams, aggregate.inputStorage, aggregate.inputBuffers, aggregate.inputOffsets);
    layout(aggregate.subOutputStreams, aggregate.outputStorage, aggregate.outputBuffers, aggregate.outputOffsets);
}

AudioObjectID SimulatedAudioHardware::addAggregateDeviceLocked(const AggregateDeviceDescription& description,
                                                               std::unique_ptr<Aggregate> aggregate) {
    auto device = std::make_unique<Device>();
    device->id = nextObjectID_++;
    device->spec.uid = description.uid;
    device->spec.name = description.name;
    device->spec.transport = AudioTransportCode::aggregate;
    // The aggregate's input streams are its buffer layout: the sub-device inputs, then the taps.
    for (const auto& buffer : aggregate->inputBuffers)
        device->spec.inputStreams.push_back(buffer.numberChannels);
    device->spec.outputStreams = aggregate->subOutputStreams;
    // No recording ring and no mix are set up. An aggregate never renders its own cycle; its clock
    // device does.
    device->spec.recordingSeconds = 0;
    device->inChannels = sumChannels(device->spec.inputStreams);
    device->outChannels = sumChannels(device->spec.outputStreams);
    device->aggregate = std::move(aggregate);
    const AudioObjectID id = device->id;
    devices_.emplace(id, std::move(device));
    return id;
}

void SimulatedAudioHardware::waitForAggregateIdleLocked(MutexLock& lock, Aggregate& aggregate) {
    // Releases the lock while waiting. completeCycleLocked clears inFlight and renderOneCycle then
    // wakes all waiters.
    renderIdle_.wait(lock, [&]() REQUIRES(mutex_) { return !aggregate.inFlight; });
}

OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    const InterleavedCycle interleaved(*this);
    {
        MutexLock lock(mutex_);
        if (auto fault = takeFaultLocked(SimulatedCall::destroyAggregateDevice, deviceID, 0)) return *fault;
        auto it = devices_.find(deviceID);
        if (it == devices_.end() || !it->second->isAggregate()) return AudioStatus::badDevice;
        // Waiting for a cycle from inside one of its procs would never end, so destruction is
        // refused there.
        if (tlInsideIOProc) return AudioStatus::illegalOperation;
        Aggregate* aggregate = it->second->aggregate.get();
        // The wait below releases the lock, so a second destroy call arriving meanwhile gets
        // badDevice instead of tearing down twice.
        if (aggregate->destroying) return AudioStatus::badDevice;
        aggregate->destroying = true;
        // Procs still registered on it stop with it but stay registered (and counted) until their
        // owner destroys them, as the layer does with a forgotten proc.
        for (auto& [procID, proc] : procs_) {
            // Stopping first keeps planning from picking the aggregate again, since planning needs
            // a running proc.
            if (proc->target == aggregate) proc->running = false;
        }
        waitForAggregateIdleLocked(lock, *aggregate);
        for (auto& [procID, proc] : procs_) {
            // Targets are cleared only after the wait, because a proc in flight still reads its
            // target's buffers.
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
    // A proc that is already erased counts as not in flight, so the waits end.
    auto it = procs_.find(procID);
    return it != procs_.end() && it->second->inFlight;
}

OSStatus SimulatedAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                                AudioDeviceIOProcID& outProcID) {
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::createIOProcID, device, 0)) {
        if (*fault == AudioStatus::ok) outProcID = 0;
        return *fault;
    }
    auto it = devices_.find(device);
    // The device must exist and be an aggregate; a real device is unsupportedOperation.
    if (it == devices_.end()) return AudioStatus::badDevice;
    // Only aggregate devices run client callbacks here; the mixer never registers on a real device.
    if (!it->second->isAggregate()) return AudioStatus::unsupportedOperation;
    if (proc == nullptr) return AudioStatus::illegalOperation;
    auto entry = std::make_unique<IOProc>();
    // Proc ids come from their own counter, separate from object ids.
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
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::deviceStart, device, 0)) return *fault;
    auto it = procs_.find(procID);
    // The proc must belong to the device it is started on. A proc whose aggregate is gone is
    // badDevice.
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    if (it->second->target == nullptr) return AudioStatus::badDevice;
    // Takes effect at the next planning. A cycle already planned does not call the proc.
    it->second->running = true;
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::deviceStop, device, 0)) return *fault;
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    // From inside a proc the wait is skipped, because it would wait on the calling cycle itself.
    it->second->running = false;
    // "After stop returns, the callback no longer runs": wait for a cycle that is calling it.
    if (!tlInsideIOProc) renderIdle_.wait(lock, [&]() REQUIRES(mutex_) { return !isProcInFlightLocked(procID); });
    return AudioStatus::ok;
}

OSStatus SimulatedAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    const InterleavedCycle interleaved(*this);
    MutexLock lock(mutex_);
    if (auto fault = takeFaultLocked(SimulatedCall::destroyIOProcID, device, 0)) return *fault;
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return AudioStatus::badObject;
    // Erasing a proc that the render thread holds would leave a dangling pointer, so destruction
    // is refused from inside a proc and otherwise waits below.
    if (tlInsideIOProc) return AudioStatus::illegalOperation;
    it->second->running = false;
    renderIdle_.wait(lock, [&]() REQUIRES(mutex_) { return !isProcInFlightLocked(procID); });
    // Erased only after the wait, so no planned pointer refers to it afterwards.
    procs_.erase(procID);
    return AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// Rendering

SimulatedAudioHardware::Device* SimulatedAudioHardware::clockDeviceLocked(const Aggregate& aggregate) const {
    // A tap-only aggregate follows the current default output, so changing the default moves it to
    // another device's cycles.
    if (aggregate.subDeviceUID.empty()) {
        auto it = devices_.find(defaultOutput_);
        return it == devices_.end() ? nullptr : it->second.get();
    }
    // A sub-device is found by uid, so a device unplugged and plugged again under a new id clocks
    // the aggregate again.
    for (const auto& [id, device] : devices_)
        if (!device->isAggregate() && device->spec.uid == aggregate.subDeviceUID) return device.get();
    return nullptr;
}

SimulatedAudioHardware::Device* SimulatedAudioHardware::playbackDeviceLocked(const Process& process) const {
    // The process plays to the device named by outputDeviceUID while such a real device exists.
    // Otherwise it plays to the alert or default output.
    if (!process.spec.outputDeviceUID.empty()) {
        for (const auto& [id, device] : devices_)
            if (!device->isAggregate() && device->spec.uid == process.spec.outputDeviceUID) return device.get();
    }
    auto it = devices_.find(process.spec.playsAlertSounds ? alertOutput_ : defaultOutput_);
    return it == devices_.end() ? nullptr : it->second.get();
}

// One I/O cycle of an output device, in named steps: begin (claim the device), mix what plays to it
// directly, plan the aggregates it clocks (fill their inputs), run their procs without the lock,
// complete (add what the procs wrote), record.
bool SimulatedAudioHardware::renderOneCycle(AudioObjectID deviceID) {
    // Returns false when the device is gone, has no clock device, or has no output channels.
    MutexLock lock(mutex_);
    auto cycle = beginCycleLocked(lock, deviceID);
    if (!cycle) return false;
    mixOwnProcessesLocked(*cycle);
    planAggregatesLocked(*cycle);
    // The buffers the procs use belong to aggregates marked inFlight, which stop, destroy and
    // re-planning all respect.
    lock.unlock();

    // Client callbacks run without the hardware's lock, so the engine may call into the hardware
    // from other threads meanwhile; stop and destroy wait for the flags set while planning.
    runPlannedProcs(*cycle);

    lock.lock();
    completeCycleLocked(*cycle);
    recordCycleLocked(*cycle);
    // Cleared after completion, together with the wake-up, so that waiters see a finished cycle.
    cycle->device->renderInFlight = false;
    renderIdle_.notify_all();
    return true;
}

std::optional<SimulatedAudioHardware::Cycle> SimulatedAudioHardware::beginCycleLocked(MutexLock& lock,
                                                                                      AudioObjectID deviceID) {
    Device* device = nullptr;
    for (;;) {
        auto it = devices_.find(deviceID);
        if (it == devices_.end()) return std::nullopt;
        device = it->second.get();
        if (device->isAggregate()) {
            // An aggregate id renders its clock device's cycle, which also serves every other
            // aggregate that device clocks.
            device = clockDeviceLocked(*device->aggregate);
            if (device == nullptr) return std::nullopt;
        }
        if (device->outChannels == 0) return std::nullopt;
        // Another cycle on the same device is waited out. The device is then looked up again,
        // because it may have changed meanwhile.
        if (!device->renderInFlight) break;
        renderIdle_.wait(lock);
    }
    device->renderInFlight = true;
    // The cycle copies frames, channels, rate and position. The stamp is unique across all devices
    // and cycles.
    return Cycle{
        device,       device->spec.bufferFrames, device->outChannels, device->spec.sampleRate, device->position,
        ++cycleStamp_};
}

const float* SimulatedAudioHardware::processSignalLocked(Process& process, const Cycle& cycle) {
    // Rendered once per cycle, however many mixes and taps use it.
    if (process.renderedStamp != cycle.stamp) {
        // Renders interleaved stereo into scratch, frames × 2 floats.
        process.spec.source.render(cycle.position, cycle.rate, process.scratch.data(), cycle.frames);
        const float volume = process.spec.streamVolume;
        if (volume != 1.0f) {
            // Gain is volume cubed: 0.5 gives 0.125 and 2 gives 8. A volume of exactly 1 skips the
            // loop.
            const float gain = volume * volume * volume;
            for (std::size_t i = 0; i < static_cast<std::size_t>(cycle.frames) * 2; ++i)
                process.scratch[i] *= gain;
        }
        process.renderedStamp = cycle.stamp;
    }
    return process.scratch.data();
}

void SimulatedAudioHardware::mixOwnProcessesLocked(const Cycle& cycle) {
    // Every process playing to the device that no tap keeps away.
    Device& device = *cycle.device;
    // Only the frames of this cycle are cleared; the rest of the mix buffer is not used.
    std::fill_n(device.mix.begin(), static_cast<std::size_t>(cycle.frames) * cycle.outChannels, 0.0f);
    for (auto& [id, process] : processes_) {
        // Only processes that are playing, routed to this device and not silenced by a tap are
        // mixed.
        if (!process->spec.playing || playbackDeviceLocked(*process) != &device || isSilencedLocked(*process)) continue;
        addStereo(device.mix.data(), cycle.outChannels, processSignalLocked(*process, cycle), cycle.frames);
    }
}

void SimulatedAudioHardware::planAggregatesLocked(const Cycle& cycle) {
    Device& device = *cycle.device;
    // Both counts are reset before planning, so a failed plan leaves nothing from an earlier
    // cycle.
    device.plannedProcCount = 0;
    device.plannedAggregateCount = 0;
    for (auto& [id, entry] : devices_) {
        if (!entry->isAggregate()) continue;
        Aggregate& aggregate = *entry->aggregate;
        // An aggregate already in flight belongs to a cycle of another device that is still
        // running, and is left to that cycle.
        if (aggregate.inFlight || clockDeviceLocked(aggregate) != &device) continue;
        if (device.plannedAggregateCount == maxIOProcsPerCycle) break; // beyond the layer's capacity
        // An aggregate with no running proc is neither filled nor marked.
        bool anyRunning = false;
        for (const auto& [procID, proc] : procs_)
            anyRunning = anyRunning || (proc->target == &aggregate && proc->running);
        if (!anyRunning) continue;
        // A sub-device aggregate's clock is this device, so the sub-device is this device.
        const Device* sub = aggregate.subDeviceUID.empty() ? nullptr : &device;
        if (sub != nullptr && (sub->spec.inputStreams != aggregate.subInputStreams ||
                               sub->spec.outputStreams != aggregate.subOutputStreams))
            continue; // the device under that uid changed shape; the layout no longer fits
        // Inputs are filled under the lock, before the procs run without it.
        fillAggregateBuffersLocked(aggregate, sub, cycle);
        aggregate.inFlight = true;
        device.plannedAggregates[device.plannedAggregateCount++] = &aggregate;
        for (auto& [procID, proc] : procs_) {
            // Only procs running now are flagged. A proc started later waits for the next cycle,
            // and the cap can leave a planned aggregate's later procs out of this cycle.
            if (proc->target == &aggregate && proc->running && device.plannedProcCount < maxIOProcsPerCycle) {
                proc->inFlight = true;
                device.plannedProcs[device.plannedProcCount++] = proc.get();
            }
        }
    }
}

void SimulatedAudioHardware::fillAggregateBuffersLocked(Aggregate& aggregate, const Device* sub, const Cycle& cycle) {
    const std::uint32_t frames = cycle.frames;
    std::size_t buffer = 0;
    // The sub-device's microphone, then one stream per tap with what the tap captures.
    if (sub != nullptr && !aggregate.subInputStreams.empty()) {
        // The sub-device's microphone renders once as stereo. Every sub input stream then gets the
        // same signal in its first two channels, or the average of both in a mono stream.
        sub->spec.inputSource.render(cycle.position, cycle.rate, cycle.device->micScratch.data(), frames);
        for (; buffer < aggregate.subInputStreams.size(); ++buffer) {
            AudioBuffer& b = aggregate.inputBuffers[buffer];
            auto* data = static_cast<float*>(b.data);
            std::fill_n(data, static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
            addStereo(data, b.numberChannels, cycle.device->micScratch.data(), frames);
            // Byte sizes count 4-byte floats: 256 frames of stereo give 2048 bytes.
            b.dataByteSize = frames * b.numberChannels * 4;
        }
    }
    // Tap streams follow the sub inputs, so `buffer` continues counting from where they left off.
    for (std::size_t t = 0; t < aggregate.tapIDs.size(); ++t, ++buffer) {
        AudioBuffer& b = aggregate.inputBuffers[buffer];
        auto* data = static_cast<float*>(b.data);
        std::fill_n(data, static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
        b.dataByteSize = frames * b.numberChannels * 4;
        auto tapIt = taps_.find(aggregate.tapIDs[t]);
        // A destroyed tap leaves a silent stream of the same shape.
        if (tapIt == taps_.end()) continue;
        for (auto& [pid, process] : processes_) {
            // A tap hears every playing process it selects, whatever device that process plays to
            // and whether or not it is silenced there.
            if (!process->spec.playing || !tapSelectsLocked(*tapIt->second, process->id)) continue;
            addStereo(data, b.numberChannels, processSignalLocked(*process, cycle), frames);
        }
    }
    // Outputs are zeroed first, so a proc that writes nothing adds silence.
    for (auto& b : aggregate.outputBuffers) {
        std::fill_n(static_cast<float*>(b.data), static_cast<std::size_t>(frames) * b.numberChannels, 0.0f);
        b.dataByteSize = frames * b.numberChannels * 4;
    }
}

void SimulatedAudioHardware::runPlannedProcs(const Cycle& cycle) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // One timestamp serves as the now, input and output time of every proc. It carries the cycle's
    // position and the steady-clock time in nanoseconds.
    const AudioTimeStamp timeStamp{static_cast<double>(cycle.position), now};
    Device& device = *cycle.device;
    // Runs without mutex_. proc and its target cannot go meanwhile, because stop, destroy and
    // aggregate destruction wait for the inFlight flags set in planning.
    for (std::size_t i = 0; i < device.plannedProcCount; ++i) {
        IOProc* proc = device.plannedProcs[i];
        Aggregate& aggregate = *proc->target;
        const AudioBufferList input{static_cast<std::uint32_t>(aggregate.inputBuffers.size()),
                                    aggregate.inputBuffers.data()};
        AudioBufferList output{static_cast<std::uint32_t>(aggregate.outputBuffers.size()),
                               aggregate.outputBuffers.data()};
        // Set around each call, so that a call made from within the proc refuses or skips any wait
        // on this cycle.
        tlInsideIOProc = true;
        proc->function(proc->device, &timeStamp, &input, &timeStamp, &output, &timeStamp, proc->clientData);
        tlInsideIOProc = false;
    }
}

void SimulatedAudioHardware::completeCycleLocked(const Cycle& cycle) {
    // What the procs wrote joins the device's mix when the device is the aggregate's sub-device.
    Device& device = *cycle.device;
    // Only aggregates with a sub-device add their output to the mix. Output written by a tap-only
    // aggregate is dropped.
    for (std::size_t a = 0; a < device.plannedAggregateCount; ++a) {
        Aggregate* aggregate = device.plannedAggregates[a];
        if (!aggregate->subDeviceUID.empty()) {
            std::uint32_t channelBase = 0;
            for (std::size_t b = 0; b < aggregate->outputBuffers.size(); ++b) {
                const AudioBuffer& buffer = aggregate->outputBuffers[b];
                const auto* data = aggregate->outputStorage.data() + aggregate->outputOffsets[b];
                for (std::uint32_t f = 0; f < cycle.frames; ++f) {
                    // Output buffers lie end to end across the device's channels, and channels
                    // past the device's count are dropped. Outputs [1, 1] on a stereo device go to
                    // channels 0 and 1.
                    for (std::uint32_t c = 0; c < buffer.numberChannels && channelBase + c < cycle.outChannels; ++c) {
                        device.mix[static_cast<std::size_t>(f) * cycle.outChannels + channelBase + c] +=
                            data[static_cast<std::size_t>(f) * buffer.numberChannels + c];
                    }
                }
                channelBase += buffer.numberChannels;
            }
        }
        // Cleared here under the lock. renderOneCycle then wakes the waiters.
        aggregate->inFlight = false;
    }
    for (std::size_t i = 0; i < device.plannedProcCount; ++i)
        device.plannedProcs[i]->inFlight = false;
    device.plannedProcCount = 0;
    device.plannedAggregateCount = 0;
}

void SimulatedAudioHardware::recordCycleLocked(const Cycle& cycle) {
    Device& device = *cycle.device;
    if (device.recordCapacity > 0) {
        for (std::uint32_t f = 0; f < cycle.frames; ++f) {
            std::copy_n(device.mix.begin() + static_cast<std::ptrdiff_t>(f) * cycle.outChannels, cycle.outChannels,
                        device.recording.begin() + static_cast<std::ptrdiff_t>(device.recordWrite * cycle.outChannels));
            // Wraps around the ring: with capacity 96000, writing 16 frames from slot 95990 ends
            // at slot 6.
            device.recordWrite = (device.recordWrite + 1) % device.recordCapacity;
        }
        device.recordedFrames = std::min(device.recordCapacity, device.recordedFrames + cycle.frames);
    }
    // Position advances even without recording, and feeds the sources and timestamps of the next
    // cycle.
    device.position += cycle.frames;
    // One period is frames ÷ rate: 512 frames at 48 kHz is about 10.7 ms.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(cycle.frames) / cycle.rate));
    device.nextDue += period;
    const auto wallNow = std::chrono::steady_clock::now();
    // When the device is more than four periods behind, its due time jumps to now instead of
    // rendering a burst of cycles to catch up.
    if (device.nextDue + 4 * period < wallNow) device.nextDue = wallNow; // fell behind: do not spiral
}

void SimulatedAudioHardware::setCycleAfterEachObjectCall(AudioObjectID device) {
    MutexLock lock(mutex_);
    // An id of 0 turns interleaved cycles off.
    interleavedDevice_ = device;
}

void SimulatedAudioHardware::runInterleavedCycle() {
    // Inside a proc a cycle would wait on itself, so nothing is rendered there.
    if (tlInsideIOProc) return;
    AudioObjectID device = 0;
    {
        MutexLock lock(mutex_);
        device = interleavedDevice_;
    }
    // Nothing renders here while the clock thread runs, so two drivers never compete.
    if (device == 0 || isClockRunning()) return;
    renderOneCycle(device);
}

bool SimulatedAudioHardware::renderCycles(AudioObjectID device, std::uint32_t cycles) {
    // Manual rendering is refused while the clock runs. It stops at the first cycle that cannot
    // render.
    if (isClockRunning()) return false;
    for (std::uint32_t i = 0; i < cycles; ++i) {
        if (!renderOneCycle(device)) return false;
    }
    return true;
}

void SimulatedAudioHardware::startClock() {
    MutexLock clock(clockMutex_);
    // Does nothing when a clock thread is already running. Lock order is clockMutex_, then mutex_.
    if (clockThread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Every device becomes due now, so the time spent stopped does not cause a burst of
        // catch-up cycles.
        for (auto& [id, device] : devices_)
            device->nextDue = now;
    }
    clockStopping_ = false;
    clockThread_ = std::thread([this] { clockThreadMain(); });
}

void SimulatedAudioHardware::stopClock() {
    std::thread thread;
    {
        MutexLock clock(clockMutex_);
        clockStopping_ = true;
        // The thread is moved out under the lock and joined without it, because the thread itself
        // takes clockMutex_ on every pass.
        thread = std::move(clockThread_);
    }
    // Wakes a thread that is sleeping until its next due time, so that it sees clockStopping_ at
    // once.
    clockWake_.notify_all();
    if (thread.joinable()) thread.join();
}

bool SimulatedAudioHardware::isClockRunning() const {
    MutexLock clock(clockMutex_);
    return clockThread_.joinable();
}

void SimulatedAudioHardware::clockThreadMain() {
    // Named so that a profile or a per-thread CPU figure can tell the simulated sound system apart
    // from the application it stands beside (on a real system this work is the sound server's).
    pthread_setname_np(pthread_self(), "quon-sim-clock");
#if defined(__SSE__) || defined(__x86_64__)
    // Flush-to-zero and denormals-are-zero, as on every real-time audio thread: filter states that
    // decay in silence would otherwise turn subnormal and cost a hundredfold.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    // Each pass picks the real output device with the earliest due time and renders it when due.
    // Otherwise it sleeps until that time, but never more than 20 ms, so that newly plugged
    // devices are seen.
    for (;;) {
        {
            MutexLock clock(clockMutex_);
            // Stopping is checked before each pass, so at most one cycle finishes after stopClock
            // asks.
            if (clockStopping_) return;
        }
        AudioObjectID due = 0;
        auto earliest = std::chrono::steady_clock::time_point::max();
        {
            MutexLock lock(mutex_);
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
            // Loops again without sleeping, so several devices that are due all render before any
            // wait.
            renderOneCycle(due);
            continue;
        }
        MutexLock clock(clockMutex_);
        const auto wakeAt = std::min(earliest, now + std::chrono::milliseconds(20));
        // The wait ends early when stopClock sets clockStopping_ and notifies.
        clockWake_.wait_until(clock, wakeAt, [this]() REQUIRES(clockMutex_) { return clockStopping_; });
    }
}

// Returns the recorded frames oldest first, interleaved at the device's channel count.
SimulatedRecording SimulatedAudioHardware::recordedOutput(AudioObjectID deviceID) const {
    MutexLock lock(mutex_);
    SimulatedRecording recording;
    auto it = devices_.find(deviceID);
    // An unknown id gives an empty recording with 0 channels.
    if (it == devices_.end()) return recording;
    const Device& device = *it->second;
    recording.channels = device.outChannels;
    recording.sampleRate = device.spec.sampleRate;
    // A device without a ring reports its channels and rate, but no samples.
    if (device.recordCapacity == 0) return recording;
    recording.samples.reserve(device.recordedFrames * device.outChannels);
    // This finds the oldest frame: with capacity 8, write slot 3 and 8 frames recorded, reading
    // starts at slot 3 and runs 3…7, then 0…2.
    const std::size_t start =
        (device.recordWrite + device.recordCapacity - device.recordedFrames) % device.recordCapacity;
    for (std::size_t i = 0; i < device.recordedFrames; ++i) {
        const std::size_t frame = (start + i) % device.recordCapacity;
        for (std::uint32_t c = 0; c < device.outChannels; ++c)
            recording.samples.push_back(device.recording[frame * device.outChannels + c]);
    }
    return recording;
}

// Resets only the counters. Old samples stay in the rings but can no longer be read.
void SimulatedAudioHardware::clearRecordedOutput() {
    MutexLock lock(mutex_);
    for (auto& [id, device] : devices_) {
        device->recordWrite = 0;
        device->recordedFrames = 0;
    }
}

// ------------------------------------------------------------------------------------------------
// Counters and introspection

std::size_t SimulatedAudioHardware::liveTapCount() const {
    // Counts live taps, including those that aggregates still list.
    MutexLock lock(mutex_);
    return taps_.size();
}

// Counts aggregates until their destruction erases them, including one whose teardown is waiting.
std::size_t SimulatedAudioHardware::liveAggregateDeviceCount() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(devices_.begin(), devices_.end(), [](const auto& entry) { return entry.second->isAggregate(); }));
}

// Includes stopped procs and procs whose aggregate is gone, until destroyIOProcID erases them.
std::size_t SimulatedAudioHardware::liveIOProcCount() const {
    MutexLock lock(mutex_);
    return procs_.size();
}

std::size_t SimulatedAudioHardware::runningIOProcCount() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
}

// The description exactly as passed to createAggregateDevice.
std::optional<nlohmann::json> SimulatedAudioHardware::aggregateDescription(AudioObjectID device) const {
    MutexLock lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || !it->second->isAggregate()) return std::nullopt;
    return it->second->aggregate->description;
}

std::vector<AudioObjectID> SimulatedAudioHardware::aggregateDeviceIDs() const {
    MutexLock lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices_)
        if (device->isAggregate()) ids.push_back(id);
    return ids;
}

// A copy that reflects the active profile's layout, not the spec as it was plugged.
std::optional<SimulatedDeviceSpec> SimulatedAudioHardware::deviceSpec(AudioObjectID device) const {
    MutexLock lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second->isAggregate()) return std::nullopt;
    return it->second->spec;
}

std::optional<TapDescription> SimulatedAudioHardware::tapDescription(AudioObjectID tap) const {
    MutexLock lock(mutex_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return std::nullopt;
    return it->second->description;
}

} // namespace quon
