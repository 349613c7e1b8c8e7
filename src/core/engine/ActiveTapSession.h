#pragma once

#include "core/dsp/BiquadEQProcessor.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/ChannelEQSpec.h"
#include "core/engine/ProcessTapError.h"
#include "core/hal/AudioHardware.h"
#include "core/hal/TapDescription.h"
#include "core/model/EQModels.h"
#include "core/model/MixerModels.h"
#include "runtime/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// One running piece of plumbing: a process tap that captures (and silences at the source) some
// processes, a private aggregate device combining that tap with an output device, and an I/O proc on
// the aggregate that runs the captured audio through the session's processor into the output.
//
// Lifecycle: built and started by buildAndStart(), never restarted, torn down once. While the I/O
// proc is registered the session holds a strong reference to itself (retainedContext_) on the
// callback's behalf; teardown drops it last, after the proc has stopped and the aggregate and tap are
// gone, so the callback never sees a released session. Owners must call tearDown() explicitly.
class ActiveTapSession : public std::enable_shared_from_this<ActiveTapSession> {
    struct PrivateToken {};

public:
    // Smoothed levels of the callback's output and input. Guarded by metricsLock_.
    struct Metrics {
        float latestRMS = 0.0f;
        float latestInputRMS = 0.0f;
        std::uint64_t callbackCount = 0;
    };

    static constexpr const char* masterChannelID = "__master_eq__";
    static constexpr const char* aggregateUIDPrefix = "com.quonlabs.quonmixer.agg.";

    // The eleven build steps; on failure everything created so far is gone again. `readGlobalEQ` is
    // called once, after the hardware objects exist, and must not call back into the hardware.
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

    // The channel's own equaliser; read and written only under the engine's state lock.
    std::optional<ChannelEQSpec> customEQ;

    // Takes metricsLock_ (the callback only try-locks it, so readers never stall it for long).
    [[nodiscard]] Metrics metrics() const;
    [[nodiscard]] std::optional<AudioDeviceIOProcID> ioProcID() const;

private:
    void render(const AudioBufferList& input, AudioBufferList& output) noexcept;

    AudioHardware& hardware_;
    const std::string channelID_;
    const std::vector<std::uint32_t> tappedObjectIDs_;
    const bool isGlobalMasterEQ_;
    const std::optional<std::string> preferredOutputDeviceUID_;
    const std::string outputDeviceUID_;
    const AudioObjectID tapID_;
    const AudioObjectID aggregateDeviceID_;
    const int tapInputBufferOffset_;
    const std::unique_ptr<BiquadEQProcessor> processor_;

    // Guards metrics_. The callback try-locks it once per buffer and skips the update when busy.
    mutable std::mutex metricsLock_;
    Metrics metrics_;

    // Guards the three fields below; taken by building and teardown, never by the callback.
    mutable std::mutex teardownLock_;
    std::optional<AudioDeviceIOProcID> ioProcID_;
    std::shared_ptr<ActiveTapSession> retainedContext_;
    bool isTornDown_ = false;
};

} // namespace quon
