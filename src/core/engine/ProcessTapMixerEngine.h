#pragma once

#include "core/engine/ActiveTapSession.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ChannelEQSpec.h"
#include "core/engine/EngineFailure.h"
#include "core/engine/PassiveAudioMeterEngine.h"
#include "core/engine/ProcessTapError.h"
#include "core/hal/AudioHardware.h"
#include "core/model/EQModels.h"
#include "core/model/MixerModels.h"
#include "runtime/DispatchQueue.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon {

// A channel's requested playback settings.
struct ChannelTapSettings {
    std::string channelID;
    std::vector<std::uint32_t> processObjectIDs;
    double volume = 1.0;
    bool isMuted = false;
    double pan = 0.0;
    std::optional<std::string> outputDeviceUID;
    std::optional<ChannelEQSpec> customEQ;
};

// A copy of what a session is doing, for the interface and the tests.
struct TapSessionInfo {
    std::vector<std::uint32_t> tappedObjectIDs;
    std::optional<std::string> preferredOutputDeviceUID;
    std::string outputDeviceUID;
    AudioObjectID aggregateDeviceID = 0;
    BiquadEQProcessor::PlaybackParameters playback;
    bool eqEnabled = false;
    bool monoEnabled = false;
    std::optional<ChannelEQSpec> customEQ;
};

// Owns every tap session: one per application channel that needs processing and one master session
// on a global tap (excluding every tapped process and this process) for the global equaliser and the
// mono fold-down. Follows the default output and the device list, and hands channels without a
// session to the passive meter.
//
// Threads: structural calls (updateChannel, updateGlobalEQ, reconcileHelperProcesses, stop*,
// passive metering) come from the coordinator queue, the refresh task and the listener queue and
// serialise on lifecycleLock_. In-place updates and queries come from the main thread and take only
// stateLock_, so they never wait for a build. Functions whose names end in Locked expect
// lifecycleLock_ held.
class ProcessTapMixerEngine {
public:
    static constexpr const char* listenerQueueLabel = "com.quonlabs.quonmixer.outlistener";
    // The model's neutrality rule (NeutralityRule), under the names the engine has always used.
    static constexpr double unityVolumeTolerance = NeutralityRule::unityVolumeTolerance;
    static constexpr double unityPanTolerance = NeutralityRule::unityPanTolerance;
    static constexpr double masterBandThresholdDB = NeutralityRule::flatBandThresholdDB;

    // `ownPID` identifies this application's process object, which the global tap excludes.
    ProcessTapMixerEngine(AudioHardware& hardware, std::int32_t ownPID);
    ~ProcessTapMixerEngine();
    ProcessTapMixerEngine(const ProcessTapMixerEngine&) = delete;
    ProcessTapMixerEngine& operator=(const ProcessTapMixerEngine&) = delete;

    // --- Structural (take lifecycleLock_) ---
    Result<void, ProcessTapError> updateChannel(const ChannelTapSettings& request);
    Result<void, ProcessTapError> updateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands,
                                                 std::optional<bool> mono = std::nullopt);
    void reconcileHelperProcesses(const std::vector<AudioAppChannel>& channels,
                                  const std::vector<CustomEQPreset>& customEQPresets,
                                  const std::set<std::string>& skipChannelIDs);
    void stopTap(const std::string& channelID);
    void stopMasterEQTap();
    void stopAllTaps();
    void setPassiveMeteringEnabled(bool enabled, const std::vector<AudioAppChannel>& channels);
    void syncPassiveMetering(const std::vector<MeterTarget>& targets);
    void stopPassiveMetering();

    // --- In place (stateLock_ only; never build) ---
    // True when nothing more is needed; false when a structural update must follow.
    bool tryFastUpdateChannel(const ChannelTapSettings& request, bool keepExistingAtUnity);
    // True when the master session's presence already matches the need.
    bool tryFastUpdateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands,
                               std::optional<bool> mono = std::nullopt);

    // --- Queries ---
    [[nodiscard]] bool isTapActive(const std::string& channelID) const;
    [[nodiscard]] bool isMeteringActive(const std::string& channelID) const;
    [[nodiscard]] float rmsLevel(const std::string& channelID) const;
    [[nodiscard]] float inputRMSLevel(const std::string& channelID) const;
    [[nodiscard]] float combinedMasterRMS(const std::vector<std::string>& channelIDs) const;
    [[nodiscard]] bool isMasterEQTapActive() const;
    [[nodiscard]] float masterEQRMS() const;
    [[nodiscard]] int activeTapCount() const;
    [[nodiscard]] bool hasAnyLiveMeters() const;
    [[nodiscard]] bool isPassiveMeteringRunning() const;
    [[nodiscard]] std::optional<TapSessionInfo> sessionInfo(const std::string& channelID) const;
    [[nodiscard]] std::optional<TapSessionInfo> masterSessionInfo() const;
    [[nodiscard]] GlobalEQSettings globalEQSettings() const;
    [[nodiscard]] const PassiveAudioMeterEngine& passiveMeter() const { return *passiveMeter_; }

    // Called on the listener queue with the new default output's uid, once per change.
    void setOnDefaultOutputDeviceChanged(std::function<void(const std::string&)> callback);
    // Called on the listener queue whenever the sound system's list of processes or of devices
    // changed (after the engine has followed a device change), so that a reader of those lists
    // need not wait for its next poll: an application that starts, or a whole server that comes
    // back after a restart, shows at once.
    void setOnTopologyChanged(std::function<void()> callback);
    // Called once per failure that no caller receives as a result (see EngineFailure), after the
    // engine has released its locks, on the thread that met it (coordinator queue, refresh task or
    // listener queue). The subscriber hops to its own thread before touching its state.
    void setOnEngineError(std::function<void(const EngineFailure&)> callback);
    // Replaces where log lines go (tests; the default is the application's runtime log).
    void setLogSink(EngineLogSink sink);

    // Waits until every listener block queued so far has run (tests and orderly shutdown).
    void waitForListenerQueue();

    // Normalised process object list: zero ids dropped, duplicates removed, ascending.
    static std::vector<std::uint32_t> normalizeProcessIDs(const std::vector<std::uint32_t>& ids);
    static bool isAtUnity(const ChannelTapSettings& request);
    static bool isMasterNeeded(bool eqEnabled, bool monoEnabled, const std::vector<EQBandConfig>& bands);

private:
    using SessionPtr = std::shared_ptr<ActiveTapSession>;
    struct ListenerLiveness {
        // Held while a listener block runs and while the destructor clears `engine`.
        Mutex mutex;
        ProcessTapMixerEngine* engine GUARDED_BY(mutex) = nullptr;
    };

    // A structural change applied as one hand-over: every replacement is built and started in
    // standby first; then, in one step under stateLock_, the tables change, every outgoing session
    // goes silent and every incoming one goes live; the outgoing ones are torn down afterwards,
    // outside stateLock_. So a rebuild never lets an application play unprocessed, nor twice.
    struct Transition {
        std::map<std::string, SessionPtr> incomingApps; // built, not started
        std::set<std::string> removedApps;              // leave without a successor
        bool replacesMaster = false;
        SessionPtr incomingMaster; // null with replacesMaster: the master goes
    };
    enum class MasterPlan { whenNeeded, whenNeededOrRunning };
    // Delivers the failures collected during a structural call once the call has released its locks
    // (declared before the lifecycle lock guard, so it runs after that guard is gone).
    class FailureDelivery {
    public:
        explicit FailureDelivery(ProcessTapMixerEngine& engine) : engine_(engine) {}
        ~FailureDelivery() { engine_.deliverFailures(); }
        FailureDelivery(const FailureDelivery&) = delete;
        FailureDelivery& operator=(const FailureDelivery&) = delete;

    private:
        ProcessTapMixerEngine& engine_;
    };

    // Builds (does not start) with the engine's global settings; stateLock_ is taken only to read them.
    Result<SessionPtr, ProcessTapError> prepareSessionLocked(TapSessionRequest request) REQUIRES(lifecycleLock_);
    Result<SessionPtr, ProcessTapError>
    prepareAppSessionLocked(const std::string& channelID, const std::vector<std::uint32_t>& ids, double volume,
                            bool isMuted, double pan, const std::optional<std::string>& outputDeviceUID,
                            const std::optional<ChannelEQSpec>& customEQ) REQUIRES(lifecycleLock_);
    // Adds a replacement master to `transition` when the master should run and the running one does
    // not fit the exclusions the transition leads to or the default output. On a failed build the
    // transition removes the master and the error is returned.
    Result<void, ProcessTapError> planMasterLocked(Transition& transition, MasterPlan plan) REQUIRES(lifecycleLock_);
    // Starts, swaps and releases as described at Transition. A replacement that fails to start is
    // torn down and its slot emptied; the first such error is returned.
    Result<void, ProcessTapError> commitLocked(Transition& transition) REQUIRES(lifecycleLock_);
    // Caller holds stateLock_.
    void applyInPlaceUnderStateLock(ActiveTapSession& session, const ChannelTapSettings& request,
                                    const std::vector<std::uint32_t>& ids) REQUIRES(stateLock_);
    // Caller holds stateLock_. Returns whether the master is needed.
    bool applyGlobalEQSettingsUnderStateLock(bool enabled, const std::vector<EQBandConfig>& bands,
                                             std::optional<bool> mono) REQUIRES(stateLock_);
    void stopAllTapsLocked(bool resyncPassiveMeter) REQUIRES(lifecycleLock_);
    void refreshPassiveMeterLocked() REQUIRES(lifecycleLock_);
    void rebuildAllSessionsForNewOutputDeviceLocked() REQUIRES(lifecycleLock_);
    void installOutputDeviceListener();
    void removeOutputDeviceListener();
    void handleDefaultOutputChanged();
    void handleDeviceListChanged();
    void handleProcessListChanged();
    // Logs the failure at once and queues it for the error callback (delivered by FailureDelivery).
    void reportFailure(std::string context, std::string channelID, const ProcessTapError& error) EXCLUDES(stateLock_);
    void deliverFailures() EXCLUDES(stateLock_);
    void log(QuonLogLevel level, std::string_view message) EXCLUDES(stateLock_);
    [[nodiscard]] SessionPtr appSession(const std::string& channelID) const;
    [[nodiscard]] SessionPtr masterSession() const;
    static TapSessionInfo infoOf(const ActiveTapSession& session);

    AudioHardware& hardware_;
    AudioDeviceManager deviceManager_;
    AudioProcessEnumerator processEnumerator_;
    std::unique_ptr<PassiveAudioMeterEngine> passiveMeter_;

    // Serialises every build, rebuild and teardown (and the passive meter's structural calls). Held
    // across hardware calls, so the main thread's in-place updates and queries never take it.
    // Always taken before stateLock_.
    Mutex lifecycleLock_ ACQUIRED_BEFORE(stateLock_);
    // Guards every field below up to the listener blocks. Never held across a hardware call, a build,
    // a teardown, a passive-meter call or a session's metrics lock; inside it only a processor's
    // control lock may be taken. Sessions are taken out of the tables under it and torn down after.
    mutable Mutex stateLock_ ACQUIRED_AFTER(lifecycleLock_);
    std::map<std::string, SessionPtr> appSessions_ GUARDED_BY(stateLock_);
    SessionPtr masterEQSession_ GUARDED_BY(stateLock_);
    std::vector<EQBandConfig> currentBands_ GUARDED_BY(stateLock_);
    bool eqEnabled_ GUARDED_BY(stateLock_) = true;
    bool monoEnabled_ GUARDED_BY(stateLock_) = false;
    bool passiveMeteringEnabled_ GUARDED_BY(stateLock_) = false;
    std::vector<MeterTarget> lastKnownMeterTargets_ GUARDED_BY(stateLock_);
    std::optional<std::string> lastKnownDefaultOutputUID_ GUARDED_BY(stateLock_);
    std::function<void(const std::string&)> onDefaultOutputDeviceChanged_ GUARDED_BY(stateLock_);
    std::function<void()> onTopologyChanged_ GUARDED_BY(stateLock_);
    std::function<void(const EngineFailure&)> onEngineError_ GUARDED_BY(stateLock_);
    EngineLogSink logSink_ GUARDED_BY(stateLock_);
    std::vector<EngineFailure> pendingFailures_ GUARDED_BY(stateLock_);

    // The listener blocks hold the engine weakly through this token; the destructor clears it (and
    // waits for a running block) before anything else goes away.
    std::shared_ptr<ListenerLiveness> liveness_;
    // Written at construction and destruction only (no concurrent access).
    AudioObjectPropertyListenerBlock defaultOutListener_;
    AudioObjectPropertyListenerBlock devicesListListener_;
    AudioObjectPropertyListenerBlock processListListener_;
    // Runs the listener blocks; declared last so it is destroyed (and joined) first.
    std::unique_ptr<DispatchQueue> listenerQueue_;
};

} // namespace quon
