#pragma once

#include "core/engine/AudioDeviceManager.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/model/BilingualText.h"
#include "core/model/EQModels.h"
#include "runtime/DispatchQueue.h"
#include "runtime/QuonMutex.h"
#include "viewmodel/ChannelTapRequest.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon {

// Sits between the view model (main thread) and the tap engine. Callers post the state they want;
// the coordinator keeps only the latest wish per channel in one pending-work record and a serial
// queue hands it to the engine in batches, so a dragged slider costs a handful of engine calls, each
// with the latest value. Changes that a running session can take in place (gain, pan, mute,
// equaliser) skip the queue and are applied on the caller's thread at once.
//
// Threads: every public member may be called from any thread (in practice the main thread). Drains
// run on the serial queue "com.quonlabs.quonmixer.engine-coordinator"; onDidSync and onError are
// called there, never while the coordinator's lock is held. The engine and the device manager must
// outlive the coordinator. Destruction drops drains that have not started and waits for a running
// one; it must not happen on the coordinator's own queue.
class MixerEngineCoordinator {
public:
    static constexpr const char* queueLabel = "com.quonlabs.quonmixer.engine-coordinator";

    struct GlobalEQRequest {
        bool enabled = false;
        std::vector<EQBandConfig> bands;
        bool mono = false;
        bool operator==(const GlobalEQRequest&) const = default;
    };

    MixerEngineCoordinator(ProcessTapMixerEngine& engine, AudioDeviceManager& deviceManager);
    ~MixerEngineCoordinator();
    MixerEngineCoordinator(const MixerEngineCoordinator&) = delete;
    MixerEngineCoordinator& operator=(const MixerEngineCoordinator&) = delete;

    // Called on the coordinator queue once after a drain that changed something (a reset, a stop, a
    // successful channel or global-equaliser update); a drain that only set the master volume does
    // not count.
    void setOnDidSync(std::function<void()> callback);
    // Called on the coordinator queue once per failed engine update, with the error's text as an
    // English / Turkish pair (the receiver picks the interface language).
    void setOnError(std::function<void(const BilingualText&)> callback);

    // Removes the channel's tap: drops a queued update for it and queues the stop.
    void stopChannelTap(const std::string& channelID);
    // Applies the request in place when the channel's running session can take it (and no reset or
    // stop of the channel is pending); otherwise queues it, replacing an older request for the
    // channel and cancelling a queued stop.
    void submitChannelUpdate(const ChannelTapRequest& request, bool keepExistingAtUnity);
    // The same for the global equaliser and mono (the master session).
    void updateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands, bool mono);
    // Queues the default output device's volume (the newest value wins).
    void updateMasterVolume(float volume);
    // Drops queued per-channel work and the queued global equaliser and tears every tap down in the
    // next drain. `completion` (optional) runs on the coordinator queue after that drain.
    void resetAllTaps(std::function<void()> completion = {});
    // Channels the refresh must leave alone: queued stops, stops in progress and queued updates.
    [[nodiscard]] std::set<std::string> pendingChannelIDs() const;
    // Forgets every queued wish (teardown). Work already taken by a running drain still finishes.
    void cancelPendingWork();

    // Waits until the work queued on the coordinator queue so far (drains included) has run. For
    // orderly shutdown and for tests that must observe the engine after a drain.
    void waitUntilIdle();
    // The serial queue the drains run on.
    [[nodiscard]] DispatchQueue& queue() { return *queue_; }

private:
    // Everything not yet handed to the engine. Only touched with lock_ held.
    struct PendingWork {
        std::map<std::string, ChannelTapRequest> channelUpdates;
        std::set<std::string> channelStops;
        std::set<std::string> inFlightStops;
        std::optional<GlobalEQRequest> globalEQ;
        std::optional<float> masterVolume;
        bool resetAll = false;
        bool inFlightResetAll = false;
        bool isDraining = false;
    };

    // Marks a drain as scheduled; false when one already is (it will see the new work).
    bool claimDrainLocked() REQUIRES(lock_);
    // Queues a drain (after claimDrainLocked returned true), without the lock.
    void postDrain(std::function<void()> afterDrain = {}) EXCLUDES(lock_);
    void drainLoop();

    ProcessTapMixerEngine& engine_;
    AudioDeviceManager& deviceManager_;

    // Guards pending_, alive_ and the two callbacks. Taken by every public member (any thread) and
    // by the drain on the coordinator queue; held for a few map and set operations only, never while
    // calling the engine, the device manager or a callback.
    mutable Mutex lock_;
    PendingWork pending_ GUARDED_BY(lock_);
    bool alive_ GUARDED_BY(lock_) = true; // cleared first by the destructor: drains that start later do nothing
    std::function<void()> onDidSync_ GUARDED_BY(lock_);
    std::function<void(const BilingualText&)> onError_ GUARDED_BY(lock_);

    // Declared last: destroyed (joined) before the members the drains use.
    std::unique_ptr<DispatchQueue> queue_;
};

} // namespace quon
