#pragma once

#include "core/engine/AggregateSessionObjects.h"
#include "core/engine/EngineFailure.h"
#include "core/hal/AudioHardware.h"
#include "runtime/QuonMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// A channel to meter without touching its sound.
struct MeterTarget {
    std::string channelID;
    std::vector<std::uint32_t> processObjectIDs;

    bool operator==(const MeterTarget&) const = default;
};

class PassiveMeterSession;

// Measures channels that have no tap session of their own: one unmuted mono tap per channel, all of
// them inputs of one private aggregate device without an output, and one I/O proc that keeps a
// smoothed RMS level per tap. The session is rebuilt only when the normalised target list changes;
// levels carry over from the old session to the new one.
//
// Lock order: lifecycleLock_ before stateLock_. The tap engine calls syncTargets() and stop() while
// holding its own lifecycle lock (never its state lock).
class PassiveAudioMeterEngine {
public:
    static constexpr int defaultMaxTargets = 24;
    static constexpr const char* aggregateUIDPrefix = "com.quonlabs.quonmixer.agg.meter.";

    explicit PassiveAudioMeterEngine(AudioHardware& hardware);
    ~PassiveAudioMeterEngine();
    PassiveAudioMeterEngine(const PassiveAudioMeterEngine&) = delete;
    PassiveAudioMeterEngine& operator=(const PassiveAudioMeterEngine&) = delete;

    // Make the running session meter exactly these targets (after normalising, at most 24).
    void syncTargets(const std::vector<MeterTarget>& targets);
    void stop();

    // Replaces where log lines go (tests; the default is the application's runtime log).
    void setLogSink(EngineLogSink sink);

    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] int meteredChannelCount() const;
    [[nodiscard]] bool isMetering(const std::string& channelID) const;
    [[nodiscard]] float rmsLevel(const std::string& channelID) const;
    // The running session, for diagnostics and benchmarks of the metering callback.
    [[nodiscard]] std::shared_ptr<PassiveMeterSession> currentSession() const;

    // Trims channel ids, drops zero process ids and targets left empty, merges targets with the same
    // id, sorts by id, keeps the first maxTargets and sorts each target's process ids.
    static std::vector<MeterTarget> normalizeTargets(const std::vector<MeterTarget>& targets, int maxTargets);

    // The metering aggregate description: exactly name, uid, private and taps.
    static nlohmann::json aggregateDescription(const std::vector<std::string>& tapUIDs);

    // The I/O proc of the metering aggregate; `clientData` is the session. Real-time safe.
    static OSStatus meterIOProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                const AudioTimeStamp* outputTime, void* clientData);

private:
    // The new session, or null with the failing step and status in `failure`.
    std::shared_ptr<PassiveMeterSession>
    buildAndStartSessionLocked(const std::vector<MeterTarget>& requestedTargets,
                               const std::map<std::string, float>& initialRMSByChannel, std::string& failure)
        REQUIRES(lifecycleLock_);

    AudioHardware& hardware_;
    // Serialises syncTargets() and stop(); held across hardware calls.
    Mutex lifecycleLock_ ACQUIRED_BEFORE(stateLock_);
    // Guards session_ and logSink_; never held across a hardware call.
    mutable Mutex stateLock_ ACQUIRED_AFTER(lifecycleLock_);
    std::shared_ptr<PassiveMeterSession> session_ GUARDED_BY(stateLock_);
    EngineLogSink logSink_ GUARDED_BY(stateLock_);
};

// One running metering aggregate. Private to the passive meter (declared here for its I/O proc).
class PassiveMeterSession {
    struct PrivateToken {};

public:
    PassiveMeterSession(PrivateToken, AudioHardware& hardware, std::vector<MeterTarget> requestedTargets,
                        std::map<std::string, int> channelIndexMap, std::vector<AudioObjectID> tapIDs,
                        AudioObjectID aggregateDeviceID, const std::map<std::string, float>& initialRMSByChannel);
    ~PassiveMeterSession();
    PassiveMeterSession(const PassiveMeterSession&) = delete;
    PassiveMeterSession& operator=(const PassiveMeterSession&) = delete;

    // Idempotent: stop and destroy the proc, destroy the aggregate, destroy the taps, drop the
    // callback's reference last.
    void tearDown();

    [[nodiscard]] const std::vector<MeterTarget>& requestedTargets() const { return requestedTargets_; }
    [[nodiscard]] const std::map<std::string, int>& channelIndexMap() const { return channelIndexMap_; }
    [[nodiscard]] const std::vector<AudioObjectID>& tapIDs() const { return tapIDs_; }
    [[nodiscard]] AudioObjectID aggregateDeviceID() const { return aggregateDeviceID_; }
    [[nodiscard]] int tapCount() const { return tapCount_; }
    // Lock-free reads of the published levels.
    [[nodiscard]] std::map<std::string, float> snapshotRMSByChannel() const;
    [[nodiscard]] float level(const std::string& channelID) const;

private:
    friend class PassiveAudioMeterEngine;

    void meter(const AudioBufferList& input) noexcept;

    const std::vector<MeterTarget> requestedTargets_;
    const std::map<std::string, int> channelIndexMap_;
    const std::vector<AudioObjectID> tapIDs_;
    const AudioObjectID aggregateDeviceID_;
    const int tapCount_;

    // One smoothed level per tap (fixed size, at least one entry), written by the metering callback
    // (the only writer) with relaxed stores and read relaxed by the control side. No lock.
    std::unique_ptr<std::atomic<float>[]> rmsBuffer_;

    // Guards the two fields below; taken by building and teardown, never by the callback.
    Mutex teardownLock_;
    AggregateSessionObjects objects_ GUARDED_BY(teardownLock_);
    bool isTornDown_ GUARDED_BY(teardownLock_) = false;
};

} // namespace quon
