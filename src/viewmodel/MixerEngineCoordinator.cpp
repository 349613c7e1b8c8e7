/*
 * Batches engine work asked for from any thread. Each public call records only the newest wish in
 * pending_ under lock_, and the first caller that finds no drain scheduled posts one to the serial
 * queue. Each drain pass takes the whole pending record and then, without the lock, applies a
 * reset, the master volume, stops, channel updates and the global equaliser, in that order. Passes
 * repeat until one finds nothing new. Taken stops and resets stay visible through the in-flight
 * fields until each is done.
 */
#include "viewmodel/MixerEngineCoordinator.h"

#include <utility>

namespace quon {

MixerEngineCoordinator::MixerEngineCoordinator(ProcessTapMixerEngine& engine, AudioDeviceManager& deviceManager)
    : engine_(engine), deviceManager_(deviceManager), queue_(std::make_unique<DispatchQueue>(queueLabel)) {}

MixerEngineCoordinator::~MixerEngineCoordinator() {
    {
        MutexLock guard(lock_);
        // Cleared under the lock that drainLoop checks at the start of each pass, so a running
        // drain stops before taking another batch.
        alive_ = false;
    }
    // Joins the queue: drains queued but not started see alive_ cleared and return; a running one
    // stops after its current pass while every member it uses still exists.
    queue_.reset();
}

void MixerEngineCoordinator::setOnDidSync(std::function<void()> callback) {
    MutexLock guard(lock_);
    onDidSync_ = std::move(callback);
}

void MixerEngineCoordinator::setOnError(std::function<void(const BilingualText&)> callback) {
    MutexLock guard(lock_);
    onError_ = std::move(callback);
}

void MixerEngineCoordinator::stopChannelTap(const std::string& channelID) {
    bool startDrain = false;
    {
        MutexLock guard(lock_);
        // Drains apply stops before updates, so an update left queued would rebuild the tap right
        // after its stop.
        pending_.channelUpdates.erase(channelID);
        pending_.channelStops.insert(channelID);
        // Claimed under the same lock as the insertion: a running drain either sees this work in
        // its next pass or has already cleared isDraining, and then this caller posts a new drain.
        startDrain = claimDrainLocked();
    }
    if (startDrain) postDrain();
}

void MixerEngineCoordinator::submitChannelUpdate(const ChannelTapRequest& request, bool keepExistingAtUnity) {
    bool fastPathAllowed = false;
    {
        MutexLock guard(lock_);
        // The in-place path is closed while a reset or a stop of this channel is queued or being
        // carried out, so a change cannot reach the engine ahead of a teardown ordered before it.
        fastPathAllowed = !pending_.resetAll && !pending_.inFlightResetAll &&
                          !pending_.channelStops.contains(request.channelID) &&
                          !pending_.inFlightStops.contains(request.channelID);
    }
    if (fastPathAllowed && engine_.tryFastUpdateChannel(request.engineSettings(), keepExistingAtUnity)) {
        MutexLock guard(lock_);
        pending_.channelUpdates.erase(request.channelID);
        return;
    }
    bool startDrain = false;
    {
        MutexLock guard(lock_);
        pending_.channelStops.erase(request.channelID);
        // Only the newest request per channel is kept: a drag that queues 0.2, 0.4 and 0.6 before
        // a drain hands the engine only 0.6.
        pending_.channelUpdates.insert_or_assign(request.channelID, request);
        startDrain = claimDrainLocked();
    }
    if (startDrain) postDrain();
}

void MixerEngineCoordinator::updateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands, bool mono) {
    bool fastPathAllowed = false;
    {
        MutexLock guard(lock_);
        fastPathAllowed = !pending_.resetAll && !pending_.inFlightResetAll;
    }
    if (fastPathAllowed && engine_.tryFastUpdateGlobalEQ(enabled, bands, mono)) {
        MutexLock guard(lock_);
        pending_.globalEQ.reset();
        return;
    }
    bool startDrain = false;
    {
        MutexLock guard(lock_);
        pending_.globalEQ = GlobalEQRequest{enabled, bands, mono};
        startDrain = claimDrainLocked();
    }
    if (startDrain) postDrain();
}

void MixerEngineCoordinator::updateMasterVolume(float volume) {
    bool startDrain = false;
    {
        MutexLock guard(lock_);
        pending_.masterVolume = volume;
        startDrain = claimDrainLocked();
    }
    if (startDrain) postDrain();
}

void MixerEngineCoordinator::resetAllTaps(std::function<void()> completion) {
    bool startDrain = false;
    {
        MutexLock guard(lock_);
        // Queued per-channel and equaliser work is dropped because the reset supersedes it; the
        // queued master volume is kept, since it goes to the device manager rather than to a tap.
        pending_.channelUpdates.clear();
        pending_.channelStops.clear();
        pending_.globalEQ.reset();
        pending_.resetAll = true;
        startDrain = claimDrainLocked();
    }
    if (startDrain) {
        postDrain(std::move(completion));
        return;
    }
    // The drain in progress performs the reset; the queue is serial, so this runs after it.
    if (completion) queue_->async(std::move(completion));
}

std::set<std::string> MixerEngineCoordinator::pendingChannelIDs() const {
    MutexLock guard(lock_);
    std::set<std::string> ids = pending_.channelStops;
    ids.insert(pending_.inFlightStops.begin(), pending_.inFlightStops.end());
    for (const auto& [id, request] : pending_.channelUpdates)
        ids.insert(id);
    return ids;
}

void MixerEngineCoordinator::cancelPendingWork() {
    // The in-flight fields and isDraining are left alone: a running drain finishes its batch, then
    // finds nothing pending and clears isDraining itself.
    MutexLock guard(lock_);
    pending_.channelUpdates.clear();
    pending_.channelStops.clear();
    pending_.globalEQ.reset();
    pending_.masterVolume.reset();
    pending_.resetAll = false;
}

void MixerEngineCoordinator::waitUntilIdle() {
    queue_->sync([] {});
}

bool MixerEngineCoordinator::claimDrainLocked() {
    if (pending_.isDraining) return false;
    pending_.isDraining = true;
    return true;
}

void MixerEngineCoordinator::postDrain(std::function<void()> afterDrain) {
    queue_->async([this, afterDrain = std::move(afterDrain)] {
        {
            // The block holds a raw this; the destructor clears alive_ before joining the queue,
            // so a block that starts late returns here without touching the engine.
            MutexLock aliveGuard(lock_);
            if (!alive_) return;
        }
        drainLoop();
        if (afterDrain) afterDrain();
    });
}

void MixerEngineCoordinator::drainLoop() {
    bool didWork = false;
    for (;;) {
        bool resetAll = false;
        std::optional<float> masterVolume;
        std::set<std::string> stops;
        std::map<std::string, ChannelTapRequest> updates;
        std::optional<GlobalEQRequest> globalEQ;
        std::function<void(const BilingualText&)> onError;
        {
            MutexLock guard(lock_);
            PendingWork& p = pending_;
            // The exit test and the clearing of isDraining happen in one lock hold, the lock
            // claimDrainLocked also takes, so work added after this point starts a new drain.
            if (!alive_ ||
                (!p.resetAll && !p.masterVolume && p.channelStops.empty() && p.channelUpdates.empty() && !p.globalEQ)) {
                p.isDraining = false;
                break;
            }
            // The batch is swapped out whole so callers can queue new work while the engine calls
            // below run without the lock.
            resetAll = std::exchange(p.resetAll, false);
            masterVolume = std::exchange(p.masterVolume, std::nullopt);
            stops = std::exchange(p.channelStops, {});
            updates = std::exchange(p.channelUpdates, {});
            globalEQ = std::exchange(p.globalEQ, std::nullopt);
            p.inFlightResetAll = resetAll;
            p.inFlightStops = stops;
            onError = onError_;
        }

        // The reset runs first, so updates taken in the same batch build fresh taps after the
        // teardown instead of being torn down by it.
        if (resetAll) {
            engine_.stopAllTaps();
            didWork = true;
            MutexLock guard(lock_);
            pending_.inFlightResetAll = false;
        }
        if (masterVolume) deviceManager_.setMasterOutputVolume(*masterVolume);
        for (const std::string& id : stops) {
            engine_.stopTap(id);
            didWork = true;
            MutexLock guard(lock_);
            pending_.inFlightStops.erase(id);
        }
        for (const auto& [id, request] : updates) {
            auto result = engine_.updateChannel(request.engineSettings());
            if (result) {
                didWork = true;
            } else if (onError) {
                onError(result.error().errorDescription());
            }
        }
        if (globalEQ) {
            auto result = engine_.updateGlobalEQ(globalEQ->enabled, globalEQ->bands, globalEQ->mono);
            if (result) {
                didWork = true;
            } else if (onError) {
                onError(result.error().errorDescription());
            }
        }
    }
    // No notification when the drains only set the master volume or every engine update failed.
    if (!didWork) return;
    std::function<void()> onDidSync;
    {
        MutexLock guard(lock_);
        onDidSync = onDidSync_;
    }
    if (onDidSync) onDidSync();
}

} // namespace quon
