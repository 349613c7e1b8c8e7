#pragma once

#include "core/hal/AudioHardware.h"
#include "platform/sim/SimulatedSoundSource.h"
#include "runtime/QuonMutex.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quon {

struct AggregateDeviceDescription;

// A volume or mute control of one element of a device: whether it exists, whether it can be
// written, and its value (volume 0…1; mute 0 or 1).
struct SimulatedControl {
    bool exists = false;
    bool settable = true;
    float value = 0.0f;

    static SimulatedControl present(float initial, bool canSet = true) { return {true, canSet, initial}; }
    bool operator==(const SimulatedControl&) const = default;
};

// The controls of one scope (input or output) of a device.
struct SimulatedScopeControls {
    SimulatedControl virtualMainVolume;     // 'vmvc', element 0
    std::array<SimulatedControl, 3> volume; // 'volm', elements 0, 1, 2
    std::array<SimulatedControl, 3> mute;   // 'mute', elements 0, 1, 2

    bool operator==(const SimulatedScopeControls&) const = default;
};

struct SimulatedDeviceSpec {
    std::string uid;
    std::string name;
    std::uint32_t transport = AudioTransportCode::builtIn;
    double sampleRate = 48000.0;
    std::uint32_t bufferFrames = 512; // frames per I/O cycle, 1…SimulatedAudioHardware::maxFramesPerCycle
    // Channels per buffer of each scope ('slay'); empty = the device has no streams in that scope.
    std::vector<std::uint32_t> inputStreams;
    std::vector<std::uint32_t> outputStreams;
    SimulatedScopeControls inputControls;
    SimulatedScopeControls outputControls;
    // What the device's microphone picks up (its input streams carry it).
    SimulatedSoundSource inputSource;
    // Properties of the device whose data reads fail (status "what"): 'lnam', 'uid ', 'nsrt', …
    std::vector<AudioObjectPropertySelector> unreadableProperties;
    // How much of what the device plays is kept for recordedOutput().
    double recordingSeconds = 10.0;
    // The profiles of the device's card ('prf#') and the name of the active one ('prof'), which
    // must be one of them; no profiles = the device has no card profiles (a wired or virtual
    // device). The active profile decides the streams and rate, as on a Bluetooth headset: a
    // headset profile gives a mono 16 kHz microphone and mono output, an A2DP profile stereo
    // output at 48 kHz and no microphone, any other profile the streams and rate the device was
    // plugged in with. deviceSpec() shows the streams, rate and profile of the moment.
    AudioDeviceProfileList profiles = {};
    std::string activeProfile = {};

    bool operator==(const SimulatedDeviceSpec&) const = default;

    // A Bluetooth headset as a sound server shows it: two A2DP profiles (AAC preferred to SBC), a
    // headset profile it starts in, and "off".
    static SimulatedDeviceSpec bluetoothHeadset(std::string uid, std::string name);
};

struct SimulatedProcessSpec {
    std::int32_t pid = 0;
    std::string bundleID; // may be empty
    bool bundleIDReadable = true;
    SimulatedSoundSource source;
    // Whether the process is playing its source right now; 'piro' follows it.
    bool playing = false;
    // The device it plays to; empty = the current default output device.
    std::string outputDeviceUID;
    // The system's alert-sound player: plays to the alert output device instead of the default
    // output (an explicit outputDeviceUID still wins).
    bool playsAlertSounds = false;
    // The input device the process records from; empty = it records nothing. Makes 'orec' of that
    // device 1 (process objects are always other applications).
    std::string recordingDeviceUID = {};
    // The volume the process set on its own stream ('pvol', cubic): scales what it plays.
    float streamVolume = 1.0f;

    bool operator==(const SimulatedProcessSpec&) const = default;
};

// Which hardware call a fault applies to.
enum class SimulatedCall {
    hasProperty,
    isPropertySettable,
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    addPropertyListener,
    removePropertyListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    deviceStart,
    deviceStop,
    destroyIOProcID,
};

// A failure to inject. Matching calls are those of `call`, restricted to `object` and `selector`
// when given. A status of 0 on a create call makes it "succeed" without an object (id 0).
// hasProperty answers false when its fault fires.
struct SimulatedFault {
    enum class Mode { once, always, onNthCall };

    SimulatedCall call = SimulatedCall::getPropertyData;
    OSStatus status = AudioStatus::unspecified;
    Mode mode = Mode::once;
    std::uint32_t nthCall = 1; // onNthCall: the n-th matching call (1-based) after injection fails
    std::optional<AudioObjectID> object;
    std::optional<AudioObjectPropertySelector> selector;

    static SimulatedFault make(SimulatedCall failingCall, OSStatus failStatus, Mode failMode = Mode::once,
                               std::uint32_t n = 1) {
        SimulatedFault fault;
        fault.call = failingCall;
        fault.status = failStatus;
        fault.mode = failMode;
        fault.nthCall = n;
        return fault;
    }
    SimulatedFault& onObject(AudioObjectID id) {
        object = id;
        return *this;
    }
    SimulatedFault& onSelector(AudioObjectPropertySelector which) {
        selector = which;
        return *this;
    }
};

// What an output device played: interleaved frames of all its output channels (in stream order),
// the oldest first.
struct SimulatedRecording {
    std::uint32_t channels = 0;
    double sampleRate = 0;
    std::vector<float> samples;

    [[nodiscard]] std::size_t frameCount() const { return channels == 0 ? 0 : samples.size() / channels; }
    // Root mean square of one channel over the last `frames` frames (all when 0).
    [[nodiscard]] double rms(std::uint32_t channel, std::size_t frames = 0) const;
};

// A deterministic audio system that behaves like the hardware layer: devices with streams,
// volume and mute controls; a system object with the device list, the defaults and the process
// list; processes that play sound sources; process taps that capture (and, when asked, silence)
// processes; private aggregate devices that combine an output device with taps; and I/O procs
// called with real buffers, either stepped by a test (renderCycles) or by a clock thread at each
// device's buffer period (startClock). Everything every output device plays is recorded.
//
// Model of one I/O cycle of an output device D (bufferFrames frames at D's rate):
// - every playing process renders its source at D's frame position;
// - D's own mix is the sum of the processes playing to D, less those silenced by a tap (mute
//   behaviour `muted`, or `mutedWhenTapped` while an aggregate that holds the tap has a running
//   I/O proc);
// - each aggregate clocked by D with a running I/O proc gets its input list (the sub-device's
//   input streams, then one stream per tap: two interleaved channels, or one for a mono tap) and
//   its zeroed output list (the sub-device's output streams); its procs run; what they wrote is
//   added to D's mix when D is the aggregate's sub-device;
// - the result is recorded. The hardware volume is not applied to the recording.
// An aggregate is clocked by its main sub-device, else by its first sub-device, else (a tap-only
// aggregate) by the current default output device.
//
// Thread-safety: every member may be called from any thread, except that I/O procs must not call
// back into the hardware. See mutex_ for the locking rules.
class SimulatedAudioHardware final : public AudioHardware {
public:
    static constexpr std::uint32_t maxFramesPerCycle = 4096;
    static constexpr std::uint32_t maxChannelsPerDevice = 16;
    // Aggregates (and procs) one device cycle serves; further ones are not called.
    static constexpr std::size_t maxIOProcsPerCycle = 256;
    // The highest stream volume ('pvol') the simulated server takes, like a server's 150 %.
    static constexpr float maxStreamVolume = 1.5f;

    SimulatedAudioHardware();
    ~SimulatedAudioHardware() override;
    SimulatedAudioHardware(const SimulatedAudioHardware&) = delete;
    SimulatedAudioHardware& operator=(const SimulatedAudioHardware&) = delete;

    // --- AudioHardware -------------------------------------------------------------------------
    [[nodiscard]] bool supportsProcessTaps() const override;
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& outSettable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& outDataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             AudioPropertyValue& outValue) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const AudioPropertyValue& value) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue& queue, AudioObjectPropertyListenerBlock block) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         DispatchQueue& queue, const AudioObjectPropertyListenerBlock& block) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;

    // --- The world -----------------------------------------------------------------------------
    // Stands in for the platform version check (true by default).
    void setSupportsProcessTaps(bool supported);

    // Plugs a device in; its id, or 0 when the description is invalid (empty or duplicate uid, bad buffer
    // size, too many channels). Notifies 'dev#'. A first output (input) device becomes the default
    // output and alert output (default input).
    AudioObjectID plugDevice(SimulatedDeviceSpec spec);
    // Unplugs a device (not an aggregate). Notifies 'dev#'; a default that pointed at it moves to
    // the first remaining suitable device (or 0) and notifies its own address.
    bool unplugDevice(AudioObjectID device);
    [[nodiscard]] AudioObjectID deviceIDForUID(const std::string& uid) const;
    // Convenience for the three system defaults; same checks and notices as setPropertyData.
    bool setDefaultDevice(AudioObjectPropertySelector which, AudioObjectID device);

    // Adds a process object and returns its id; notifies 'prs#'. Any pid is accepted (the hardware
    // layer also lists objects whose pid is not usable).
    AudioObjectID addProcess(SimulatedProcessSpec spec);
    bool removeProcess(AudioObjectID process);
    // Starts or stops playing; notifies 'piro' on the process object when it changes.
    bool setProcessPlaying(AudioObjectID process, bool playing);
    bool setProcessSource(AudioObjectID process, SimulatedSoundSource source);
    // Starts recording from an input device (by uid), or stops with an empty uid.
    bool setProcessRecording(AudioObjectID process, std::string deviceUID);
    [[nodiscard]] AudioObjectID processObjectIDForPID(std::int32_t pid) const;
    // True when a tap currently keeps the process out of its device's mix.
    [[nodiscard]] bool isProcessSilencedAtDevice(AudioObjectID process) const;

    // --- Rendering -----------------------------------------------------------------------------
    // Runs `cycles` I/O cycles of `device` on the caller's thread: an output device, or an
    // aggregate (whose clock device is then rendered). False when the device cannot render (no
    // output streams, unknown, or the clock thread is running).
    bool renderCycles(AudioObjectID device, std::uint32_t cycles);
    // Starts the clock thread: every output device renders a cycle every bufferFrames/sampleRate
    // seconds. Flush-to-zero and denormals-are-zero are set on that thread.
    void startClock();
    // Stops and joins the clock thread. Must not be called from an I/O proc.
    void stopClock();
    [[nodiscard]] bool isClockRunning() const;

    // Interleaving for tests of multi-step changes: after every call that creates, starts, stops or
    // destroys a tap, an aggregate or an I/O proc, one I/O cycle of `device` runs on the caller's
    // thread (as renderCycles would), so the recording holds what a listener hears between any two
    // steps. 0 turns it off. Ignored while the clock thread runs.
    void setCycleAfterEachObjectCall(AudioObjectID device);

    [[nodiscard]] SimulatedRecording recordedOutput(AudioObjectID device) const;
    void clearRecordedOutput();

    // --- Faults and counters -------------------------------------------------------------------
    void injectFault(SimulatedFault fault);
    void clearFaults();

    [[nodiscard]] std::size_t liveTapCount() const;
    [[nodiscard]] std::size_t liveAggregateDeviceCount() const;
    [[nodiscard]] std::size_t liveIOProcCount() const;
    [[nodiscard]] std::size_t runningIOProcCount() const;
    // The description an aggregate was created from (absent for other ids).
    [[nodiscard]] std::optional<nlohmann::json> aggregateDescription(AudioObjectID device) const;
    [[nodiscard]] std::vector<AudioObjectID> aggregateDeviceIDs() const;
    [[nodiscard]] std::optional<TapDescription> tapDescription(AudioObjectID tap) const;
    // The description a real device was plugged in with (absent for aggregates and other ids).
    [[nodiscard]] std::optional<SimulatedDeviceSpec> deviceSpec(AudioObjectID device) const;

private:
    struct Device;
    struct Process;
    struct Tap;
    struct Aggregate;
    struct IOProc;
    struct PendingNotice {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        DispatchQueue* queue;
        AudioObjectPropertyListenerBlock block;
    };

    // Helpers whose names end in Locked expect mutex_ held.
    std::optional<OSStatus> takeFaultLocked(SimulatedCall call, AudioObjectID object,
                                            AudioObjectPropertySelector selector) REQUIRES(mutex_);
    // Property reads, by kind of object. Each returns the status and fills the value on success.
    OSStatus readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioPropertyValue& outValue,
                        bool& outSettable) const REQUIRES(mutex_);
    OSStatus readSystemPropertyLocked(const AudioObjectPropertyAddress& address, AudioPropertyValue& outValue,
                                      bool& outSettable) const REQUIRES(mutex_);
    OSStatus readDevicePropertyLocked(const Device& device, const AudioObjectPropertyAddress& address,
                                      AudioPropertyValue& outValue, bool& outSettable) const REQUIRES(mutex_);
    OSStatus readDeviceGlobalLocked(const Device& device, AudioObjectPropertySelector selector,
                                    AudioPropertyValue& outValue, bool& outSettable) const REQUIRES(mutex_);
    OSStatus readDeviceScopeLocked(const Device& device, const AudioObjectPropertyAddress& address,
                                   AudioPropertyValue& outValue, bool& outSettable) const REQUIRES(mutex_);
    OSStatus readProcessPropertyLocked(const Process& process, const AudioObjectPropertyAddress& address,
                                       AudioPropertyValue& outValue) const REQUIRES(mutex_);
    OSStatus readTapPropertyLocked(const Tap& tap, const AudioObjectPropertyAddress& address,
                                   AudioPropertyValue& outValue) const REQUIRES(mutex_);
    SimulatedControl* controlLocked(AudioObjectID object, const AudioObjectPropertyAddress& address) REQUIRES(mutex_);
    // Switches a device's card to the named profile: its streams, rate and the defaults that
    // pointed at a scope it loses change with it. Waits for a cycle of the device in flight.
    OSStatus switchProfileLocked(MutexLock& lock, AudioObjectID device, const std::string& name,
                                 std::vector<PendingNotice>& notices) REQUIRES(mutex_);
    // Sizes the device's channel counts, mix and recording to its spec's streams and rate (mutex_
    // held, no cycle of the device in flight).
    static void layOutDevice(Device& device);
    void notify(const std::vector<PendingNotice>& notices);
    bool isTapBeingReadLocked(const Tap& tap) const REQUIRES(mutex_);
    bool tapSelectsLocked(const Tap& tap, AudioObjectID process) const REQUIRES(mutex_);
    bool isSilencedLocked(const Process& process) const REQUIRES(mutex_);
    // Aggregate creation, after the description's shape is checked: find the sub-device and taps it
    // names, lay out its buffers, register it.
    OSStatus resolveAggregateMembersLocked(const AggregateDeviceDescription& description, Aggregate& aggregate,
                                           const Device*& outSubDevice) const REQUIRES(mutex_);
    void layOutAggregateBuffersLocked(Aggregate& aggregate, const Device* subDevice) const REQUIRES(mutex_);
    AudioObjectID addAggregateDeviceLocked(const AggregateDeviceDescription& description,
                                           std::unique_ptr<Aggregate> aggregate) REQUIRES(mutex_);
    Device* clockDeviceLocked(const Aggregate& aggregate) const REQUIRES(mutex_);
    Device* playbackDeviceLocked(const Process& process) const REQUIRES(mutex_);
    AudioObjectID firstDeviceLocked(bool wantsOutput) const REQUIRES(mutex_);
    bool isProcInFlightLocked(AudioDeviceIOProcID proc) const REQUIRES(mutex_);
    void waitForAggregateIdleLocked(MutexLock& lock, Aggregate& aggregate) REQUIRES(mutex_);
    // One I/O cycle of one output device and its steps (see renderOneCycle).
    struct Cycle {
        Device* device;
        std::uint32_t frames;
        std::uint32_t outChannels;
        double rate;
        std::uint64_t position;
        std::uint64_t stamp;
    };
    bool renderOneCycle(AudioObjectID device);
    std::optional<Cycle> beginCycleLocked(MutexLock& lock, AudioObjectID device) REQUIRES(mutex_);
    const float* processSignalLocked(Process& process, const Cycle& cycle) REQUIRES(mutex_);
    void mixOwnProcessesLocked(const Cycle& cycle) REQUIRES(mutex_);
    void planAggregatesLocked(const Cycle& cycle) REQUIRES(mutex_);
    void fillAggregateBuffersLocked(Aggregate& aggregate, const Device* sub, const Cycle& cycle) REQUIRES(mutex_);
    void runPlannedProcs(const Cycle& cycle);
    void completeCycleLocked(const Cycle& cycle) REQUIRES(mutex_);
    void recordCycleLocked(const Cycle& cycle) REQUIRES(mutex_);
    // Runs the interleaved cycle (setCycleAfterEachObjectCall) when one is asked for; called with no
    // lock held, at the end of each object call.
    void runInterleavedCycle();
    class InterleavedCycle {
    public:
        explicit InterleavedCycle(SimulatedAudioHardware& hardware) : hardware_(hardware) {}
        ~InterleavedCycle() { hardware_.runInterleavedCycle(); }
        InterleavedCycle(const InterleavedCycle&) = delete;
        InterleavedCycle& operator=(const InterleavedCycle&) = delete;

    private:
        SimulatedAudioHardware& hardware_;
    };
    void clockThreadMain();

    // Guards every table below, the defaults, the faults and each object's buffers outside an
    // I/O proc call. Taken by every public call (never across a client's I/O proc and never while
    // a listener block runs) and by the render path for the preparation and completion of a
    // cycle. Waiters for an in-flight cycle wait on renderIdle_ with it.
    mutable Mutex mutex_ ACQUIRED_AFTER(clockMutex_);
    ConditionVariable renderIdle_;
    bool supportsTaps_ GUARDED_BY(mutex_) = true;
    AudioObjectID nextObjectID_ GUARDED_BY(mutex_) = 2; // 1 is the system object
    AudioDeviceIOProcID nextProcID_ GUARDED_BY(mutex_) = 1;
    std::map<AudioObjectID, std::unique_ptr<Device>> devices_ GUARDED_BY(mutex_); // real devices and aggregates
    std::map<AudioObjectID, std::unique_ptr<Process>> processes_ GUARDED_BY(mutex_);
    std::map<AudioObjectID, std::unique_ptr<Tap>> taps_ GUARDED_BY(mutex_);
    std::map<AudioDeviceIOProcID, std::unique_ptr<IOProc>> procs_ GUARDED_BY(mutex_);
    AudioObjectID defaultOutput_ GUARDED_BY(mutex_) = 0;
    AudioObjectID defaultInput_ GUARDED_BY(mutex_) = 0;
    AudioObjectID alertOutput_ GUARDED_BY(mutex_) = 0;
    std::vector<std::pair<SimulatedFault, std::uint32_t>> faults_ GUARDED_BY(mutex_); // with matching calls seen
    std::uint64_t cycleStamp_ GUARDED_BY(mutex_) = 0;
    AudioObjectID interleavedDevice_ GUARDED_BY(mutex_) = 0;

    // Guards listeners_. Held while a notice is handed to a queue (so that after removal returns
    // the block is never submitted again); never held while a block runs. Taken after mutex_ is
    // released, never together with it.
    Mutex listenerMutex_;
    std::vector<Listener> listeners_ GUARDED_BY(listenerMutex_);

    // The clock thread; guarded by clockMutex_ (taken before mutex_, never inside it).
    mutable Mutex clockMutex_;
    ConditionVariable clockWake_;
    bool clockStopping_ GUARDED_BY(clockMutex_) = false;
    std::thread clockThread_ GUARDED_BY(clockMutex_);
};

} // namespace quon
