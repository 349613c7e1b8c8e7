#pragma once

#include "core/dsp/BiquadEQProcessor.h"
#include "core/engine/AggregateSessionObjects.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/ChannelEQSpec.h"
#include "core/engine/ProcessTapError.h"
#include "core/hal/AudioHardware.h"
#include "core/hal/TapDescription.h"
#include "core/model/EQModels.h"
#include "core/model/MixerModels.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// The global equaliser settings a new session starts from (read by the engine under its state lock).
struct GlobalEQSettings {
    bool eqEnabled = true;
    bool monoEnabled = false;
    std::vector<EQBandConfig> bands;
};

// Everything a session is built from.
struct TapSessionRequest {
    std::string channelID;
    // Application session: the tapped process objects (normalised). Master: the excluded ones.
    std::vector<std::uint32_t> tappedObjectIDs;
    bool isGlobalMasterEQ = false;
    TapDescription tapDescription;
    double volume = 1.0;
    bool isMuted = false;
    double pan = 0.0;
    // Absent: the default output.
    std::optional<std::string> preferredOutputDeviceUID;
    std::optional<ChannelEQSpec> customEQ;
};

// The small device queries that building a session needs.
namespace tapdevices {
// The output device with the preferred uid when given and present, else the default output.
std::optional<AudioDeviceInfo> resolveOutputDevice(const AudioDeviceManager& devices,
                                                   const std::optional<std::string>& preferredUID);
// The first output device marked default, else the first output device, else absent.
std::optional<AudioDeviceInfo> currentDefaultOutputDevice(const AudioDeviceManager& devices);
std::optional<AudioDeviceInfo> currentDefaultOutputDevice(const std::vector<AudioDeviceInfo>& deviceList);
// The tap's uid ('tuid'); absent on failure.
std::optional<std::string> readTapUID(AudioHardware& hardware, AudioObjectID tapID);
// Number of input buffers with at least one channel; 0 on any failure. An aggregate lists its
// sub-device's input streams before the tap's, so this is the index of the tap's buffer.
int inputBufferCount(AudioHardware& hardware, AudioObjectID device);
} // namespace tapdevices

// How a started session treats its output until told otherwise.
enum class TapSessionStart {
    // Plays the processed audio at once.
    live,
    // Reads its tap (so the tapped processes stay silenced at the device) but writes silence, until
    // goLive(). A replacement starts like this while the session it replaces still plays, so that at
    // no moment the application is heard unprocessed.
    standby,
};

// One running piece of plumbing: a process tap that captures (and silences at the source) some
// processes, a private aggregate device combining that tap with an output device, and an I/O proc on
// the aggregate that runs the captured audio through the session's processor into the output.
//
// Lifecycle: build() creates every hardware object without starting the proc; start() starts it
// (once); tearDown() releases everything once, in the fixed order (AggregateSessionObjects). While
// the I/O proc is registered the session holds a strong reference to itself on the callback's
// behalf; teardown drops it last, after the proc has stopped and the aggregate and tap are gone, so
// the callback never sees a released session. Owners must call tearDown() explicitly.
class ActiveTapSession : public std::enable_shared_from_this<ActiveTapSession> {
    struct PrivateToken {};

public:
    // Smoothed levels of the callback's output and input (a snapshot of the published values).
    struct Metrics {
        float latestRMS = 0.0f;
        float latestInputRMS = 0.0f;
        std::uint64_t callbackCount = 0;
    };

    static constexpr const char* masterChannelID = "__master_eq__";
    static constexpr const char* aggregateUIDPrefix = "com.quonlabs.quonmixer.agg.";

    // The build steps up to a registered but stopped I/O proc; on failure everything created so far
    // is gone again. `readGlobalEQ` is called once, after the hardware objects exist, and must not
    // call back into the hardware.
    static Result<std::shared_ptr<ActiveTapSession>, ProcessTapError>
    build(AudioHardware& hardware, const AudioDeviceManager& devices, TapSessionRequest request,
          const std::function<GlobalEQSettings()>& readGlobalEQ);
    // build() and start(live); on a failed start the session is torn down.
    static Result<std::shared_ptr<ActiveTapSession>, ProcessTapError>
    buildAndStart(AudioHardware& hardware, const AudioDeviceManager& devices, TapSessionRequest request,
                  const std::function<GlobalEQSettings()>& readGlobalEQ);

    // The aggregate description: exactly name, uid, master, private, subdevices and taps.
    static nlohmann::json aggregateDescription(const std::string& channelID, const std::string& outputDeviceUID,
                                               const std::string& tapUID);

    ActiveTapSession(PrivateToken, AudioHardware& hardware, TapSessionRequest request, std::string outputDeviceUID,
                     AudioObjectID tapID, AudioObjectID aggregateDeviceID, int tapInputBufferOffset,
                     std::unique_ptr<BiquadEQProcessor> processor);
    ~ActiveTapSession();
    ActiveTapSession(const ActiveTapSession&) = delete;
    ActiveTapSession& operator=(const ActiveTapSession&) = delete;

    // Starts the I/O proc (control thread). On failure the session stays built and the caller tears
    // it down.
    Result<void, ProcessTapError> start(TapSessionStart mode);
    // Control side, before start(): lets the processor's gain ramp reach its target at once, so a
    // replacement starts at the level its predecessor played instead of ramping down from unity.
    void primeGainRamp();
    // Switch between playing and silence; a single atomic store each, so a hand-over between two
    // sessions happens between two consecutive stores, without any hardware call in between.
    void goLive() { live_.store(true, std::memory_order_release); }
    void goStandby() { live_.store(false, std::memory_order_release); }
    [[nodiscard]] bool isLive() const { return live_.load(std::memory_order_acquire); }

    // Idempotent, any thread: stop and destroy the proc, destroy the aggregate, destroy the tap, drop
    // the callback's reference — in that order.
    void tearDown();
    [[nodiscard]] bool isTornDown() const;

    // The I/O proc registered for every session; `clientData` is the session. Real-time safe.
    static OSStatus realTimeRenderCallback(AudioObjectID device, const AudioTimeStamp* now,
                                           const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                           AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                           void* clientData);

    // Fixed at construction.
    [[nodiscard]] const std::string& channelID() const { return channelID_; }
    [[nodiscard]] const std::vector<std::uint32_t>& tappedObjectIDs() const { return tappedObjectIDs_; }
    [[nodiscard]] bool isGlobalMasterEQ() const { return isGlobalMasterEQ_; }
    [[nodiscard]] const std::optional<std::string>& preferredOutputDeviceUID() const {
        return preferredOutputDeviceUID_;
    }
    [[nodiscard]] const std::string& outputDeviceUID() const { return outputDeviceUID_; }
    [[nodiscard]] AudioObjectID tapID() const { return tapID_; }
    [[nodiscard]] AudioObjectID aggregateDeviceID() const { return aggregateDeviceID_; }
    [[nodiscard]] int tapInputBufferOffset() const { return tapInputBufferOffset_; }
    [[nodiscard]] BiquadEQProcessor& processor() const { return *processor_; }

    // The channel's own equaliser (none: it follows the global one). Control side only; the engine
    // changes it under its state lock, and the session's own leaf lock makes every access checked.
    [[nodiscard]] std::optional<ChannelEQSpec> customEQ() const EXCLUDES(customEQLock_);
    [[nodiscard]] bool hasCustomEQ() const EXCLUDES(customEQLock_);
    void setCustomEQ(std::optional<ChannelEQSpec> spec) EXCLUDES(customEQLock_);

    // Lock-free: each value is published on its own, so a snapshot may mix two neighbouring cycles.
    [[nodiscard]] Metrics metrics() const;
    [[nodiscard]] std::optional<AudioDeviceIOProcID> ioProcID() const;

private:
    void render(const AudioBufferList& input, AudioBufferList& output) noexcept;

    const std::string channelID_;
    const std::vector<std::uint32_t> tappedObjectIDs_;
    const bool isGlobalMasterEQ_;
    const std::optional<std::string> preferredOutputDeviceUID_;
    const std::string outputDeviceUID_;
    const AudioObjectID tapID_;
    const AudioObjectID aggregateDeviceID_;
    const int tapInputBufferOffset_;
    const std::unique_ptr<BiquadEQProcessor> processor_;

    // Published by the callback (the only writer) with relaxed stores once per buffer; readers load
    // them relaxed. No lock, so the real-time side never waits and never enters the kernel here.
    std::atomic<float> latestRMS_{0.0f};
    std::atomic<float> latestInputRMS_{0.0f};
    std::atomic<std::uint64_t> callbackCount_{0};

    // Whether the callback plays (true) or writes silence (standby). Written by the control side.
    std::atomic<bool> live_{false};

    mutable Mutex customEQLock_;
    std::optional<ChannelEQSpec> customEQ_ GUARDED_BY(customEQLock_);

    // Guards the two fields below; taken by building, starting and teardown, never by the callback.
    mutable Mutex teardownLock_;
    AggregateSessionObjects objects_ GUARDED_BY(teardownLock_);
    bool isTornDown_ GUARDED_BY(teardownLock_) = false;
};

} // namespace quon
