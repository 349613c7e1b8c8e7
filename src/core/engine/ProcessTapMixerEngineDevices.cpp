// The global equaliser, the master session and following the output devices.
#include "core/engine/ProcessTapMixerEngine.h"

#include "core/hal/AudioHardwareReads.h"

#include <set>

namespace quon {

// Stores the global settings and pushes them into every live processor. Sessions with a custom EQ
// keep their own bands and EQ switch but still follow mono. The return value is judged on the
// stored state, so with an empty `mono` the previously stored mono setting decides whether the
// master is needed.
bool ProcessTapMixerEngine::applyGlobalEQSettingsUnderStateLock(bool enabled, const std::vector<EQBandConfig>& bands,
                                                                std::optional<bool> mono) {
    eqEnabled_ = enabled;
    currentBands_ = bands;
    // An empty optional leaves mono as it was. The app processors and the master below still
    // receive the stored value.
    if (mono) monoEnabled_ = *mono;
    for (auto& [id, session] : appSessions_) {
        auto& processor = session->processor();
        processor.setMonoEnabled(monoEnabled_);
        if (!session->hasCustomEQ()) {
            processor.setEqEnabled(enabled);
            processor.updateBands(bands);
        }
    }
    if (masterEQSession_) {
        auto& processor = masterEQSession_->processor();
        processor.setEqEnabled(enabled);
        processor.setMonoEnabled(monoEnabled_);
        processor.updateBands(bands);
    }
    return isMasterNeeded(eqEnabled_, monoEnabled_, currentBands_);
}

// Applies the settings in place and reports whether the master's presence already fits. Example:
// EQ disabled and mono off while a master runs gives needed false against present true, so it
// returns false and updateGlobalEQ must take the master down.
bool ProcessTapMixerEngine::tryFastUpdateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands,
                                                  std::optional<bool> mono) {
    MutexLock state(stateLock_);
    const bool needed = applyGlobalEQSettingsUnderStateLock(enabled, bands, mono);
    return needed == (masterEQSession_ != nullptr);
}

Result<void, ProcessTapError>
ProcessTapMixerEngine::updateGlobalEQ(bool enabled, const std::vector<EQBandConfig>& bands, std::optional<bool> mono) {
    if (tryFastUpdateGlobalEQ(enabled, bands, mono)) return {};
    // The fast check ran without lifecycleLock_, so the settings are applied again and `needed` is
    // recomputed once it is held, against the sessions as they are now.
    MutexLock lifecycle(lifecycleLock_);
    bool needed = false;
    {
        MutexLock state(stateLock_);
        needed = applyGlobalEQSettingsUnderStateLock(enabled, bands, mono);
    }
    if (needed) {
        Transition transition;
        // Planning and commit both run even when planning fails: a failed build leaves the
        // transition removing the master, and commitLocked carries that out. A planning error is
        // returned in preference to a start error.
        auto master = planMasterLocked(transition, MasterPlan::whenNeeded);
        auto committed = commitLocked(transition);
        if (!master) return master;
        return committed;
    }
    // The master is not needed: it leaves the table under stateLock_ and is torn down after the
    // lock is released, because teardown is a hardware call.
    SessionPtr taken;
    {
        MutexLock state(stateLock_);
        taken = std::move(masterEQSession_);
        masterEQSession_.reset();
    }
    if (taken) taken->tearDown();
    return {};
}

// Snapshots every session under stateLock_, then builds outside it. Each app session whose target
// device differs from its current one is moved, and a running master is re-planned, all in one
// Transition.
void ProcessTapMixerEngine::rebuildAllSessionsForNewOutputDeviceLocked() {
    struct Snapshot {
        std::string channelID;
        std::vector<std::uint32_t> ids;
        BiquadEQProcessor::PlaybackParameters playback;
        std::optional<std::string> preferredUID;
        std::string outputUID;
        std::optional<ChannelEQSpec> customEQ;
    };
    std::vector<Snapshot> snapshots;
    bool hadMaster = false;
    {
        MutexLock state(stateLock_);
        for (const auto& [id, session] : appSessions_) {
            snapshots.push_back({id, session->tappedObjectIDs(), session->processor().playbackParameters(),
                                 session->preferredOutputDeviceUID(), session->outputDeviceUID(), session->customEQ()});
        }
        hadMaster = masterEQSession_ != nullptr;
    }
    if (snapshots.empty() && !hadMaster) return;

    const auto devices = deviceManager_.listDevices();
    std::set<std::string> outputUIDs;
    for (const auto& device : devices)
        if (device.hasOutput) outputUIDs.insert(device.uid);
    std::optional<std::string> fallback;
    if (auto device = tapdevices::currentDefaultOutputDevice(devices)) fallback = device->uid;

    // Every moved session and the master change hands together.
    Transition transition;
    const bool supported = hardware_.supportsProcessTaps();
    for (auto& snapshot : snapshots) {
        // The target is the preferred device while it is still listed with an output, else the
        // current default. Example: preferred "usb" is unplugged, the default is "speakers", and
        // the session runs on "usb": the target is "speakers", so the session is rebuilt.
        std::optional<std::string> target = fallback;
        if (snapshot.preferredUID && outputUIDs.count(*snapshot.preferredUID) > 0) target = snapshot.preferredUID;
        // Only a session already on its target is skipped. With no target at all (no default,
        // preferred device gone) it is still rebuilt.
        if (target && *target == snapshot.outputUID) continue;
        // Without process tap support no replacement can be built, so the session leaves with no
        // successor.
        if (!supported) {
            transition.removedApps.insert(snapshot.channelID);
            continue;
        }
        // The preferred uid is passed rather than the target, so the choice survives the move, and
        // a later rebuild returns the session to that device once it is listed again.
        auto built =
            prepareAppSessionLocked(snapshot.channelID, snapshot.ids, snapshot.playback.gain, snapshot.playback.isMuted,
                                    snapshot.playback.pan, snapshot.preferredUID, snapshot.customEQ);
        if (built) {
            transition.incomingApps[snapshot.channelID] = std::move(built).value();
        } else {
            // The old session is still removed at the commit, so the channel ends up without a
            // session instead of keeping one on a stale device.
            reportFailure("rebuild after an output device change", snapshot.channelID, built.error());
            transition.removedApps.insert(snapshot.channelID);
        }
    }
    // The master is re-planned only when one was running, so that its exclusions follow the app
    // sessions this transition leads to and the new default output.
    if (hadMaster) {
        if (auto master = planMasterLocked(transition, MasterPlan::whenNeededOrRunning); !master)
            reportFailure("master session rebuild after an output device change", ActiveTapSession::masterChannelID,
                          master.error());
    }
    if (auto committed = commitLocked(transition); !committed)
        reportFailure("session start after an output device change", "", committed.error());
    // Channels may have gained or lost a session, so the passive meter is resynchronised after the
    // commit.
    refreshPassiveMeterLocked();
}

// --- Listeners ------------------------------------------------------------------------------------

void ProcessTapMixerEngine::installOutputDeviceListener() {
    // The blocks capture only a weak token. `run` holds the liveness mutex while the handler runs,
    // so the destructor's clearing of `engine` waits for a running block. Blocks that arrive
    // afterwards find a null engine or an expired token and do nothing.
    std::weak_ptr<ListenerLiveness> weak = liveness_;
    auto run = [weak](void (ProcessTapMixerEngine::*handler)()) {
        auto liveness = weak.lock();
        if (!liveness) return;
        MutexLock lock(liveness->mutex);
        if (liveness->engine != nullptr) (liveness->engine->*handler)();
    };
    defaultOutListener_ = makeListenerBlock([run](const std::vector<AudioObjectPropertyAddress>&) {
        run(&ProcessTapMixerEngine::handleDefaultOutputChanged);
    });
    devicesListListener_ = makeListenerBlock([run](const std::vector<AudioObjectPropertyAddress>&) {
        run(&ProcessTapMixerEngine::handleDeviceListChanged);
    });
    processListListener_ = makeListenerBlock([run](const std::vector<AudioObjectPropertyAddress>&) {
        run(&ProcessTapMixerEngine::handleProcessListChanged);
    });
    // A failed registration resets the block, so removeOutputDeviceListener skips it. The engine
    // then simply receives no notices for that property.
    if (hardware_.addPropertyListenerBlock(kAudioObjectSystemObject,
                                           hal::globalAddress(AudioSelector::defaultOutputDevice), *listenerQueue_,
                                           defaultOutListener_) != AudioStatus::ok)
        defaultOutListener_.reset();
    if (hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, hal::globalAddress(AudioSelector::deviceList),
                                           *listenerQueue_, devicesListListener_) != AudioStatus::ok)
        devicesListListener_.reset();
    if (hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, hal::globalAddress(AudioSelector::processList),
                                           *listenerQueue_, processListListener_) != AudioStatus::ok)
        processListListener_.reset();
}

void ProcessTapMixerEngine::removeOutputDeviceListener() {
    if (defaultOutListener_) {
        hardware_.removePropertyListenerBlock(kAudioObjectSystemObject,
                                              hal::globalAddress(AudioSelector::defaultOutputDevice), *listenerQueue_,
                                              defaultOutListener_);
        defaultOutListener_.reset();
    }
    if (devicesListListener_) {
        hardware_.removePropertyListenerBlock(kAudioObjectSystemObject, hal::globalAddress(AudioSelector::deviceList),
                                              *listenerQueue_, devicesListListener_);
        devicesListListener_.reset();
    }
    if (processListListener_) {
        hardware_.removePropertyListenerBlock(kAudioObjectSystemObject, hal::globalAddress(AudioSelector::processList),
                                              *listenerQueue_, processListListener_);
        processListListener_.reset();
    }
}

void ProcessTapMixerEngine::handleDefaultOutputChanged() {
    {
        // The inner scope lets the lifecycle guard release first and FailureDelivery deliver
        // afterwards. Only then is the default read, and the callback fires only when its uid
        // differs from the last one seen, so repeated notices for the same device call it once.
        FailureDelivery delivery(*this);
        MutexLock lifecycle(lifecycleLock_);
        rebuildAllSessionsForNewOutputDeviceLocked();
    }
    const auto device = tapdevices::currentDefaultOutputDevice(deviceManager_);
    if (!device) return;
    std::function<void(const std::string&)> callback;
    {
        MutexLock state(stateLock_);
        if (lastKnownDefaultOutputUID_ == device->uid) return;
        lastKnownDefaultOutputUID_ = device->uid;
        // The callback is copied under stateLock_ and invoked after release, so a subscriber may
        // call the engine's setters without deadlocking.
        callback = onDefaultOutputDeviceChanged_;
    }
    if (callback) callback(device->uid);
}

void ProcessTapMixerEngine::handleDeviceListChanged() {
    {
        FailureDelivery delivery(*this);
        MutexLock lifecycle(lifecycleLock_);
        // A removed device may have carried a session, so sessions are re-targeted before the
        // topology callback announces the change.
        rebuildAllSessionsForNewOutputDeviceLocked();
    }
    handleProcessListChanged();
}

void ProcessTapMixerEngine::handleProcessListChanged() {
    std::function<void()> callback;
    {
        MutexLock state(stateLock_);
        callback = onTopologyChanged_;
    }
    if (callback) callback();
}

void ProcessTapMixerEngine::setOnTopologyChanged(std::function<void()> callback) {
    MutexLock state(stateLock_);
    onTopologyChanged_ = std::move(callback);
}

void ProcessTapMixerEngine::setOnDefaultOutputDeviceChanged(std::function<void(const std::string&)> callback) {
    MutexLock state(stateLock_);
    onDefaultOutputDeviceChanged_ = std::move(callback);
}

void ProcessTapMixerEngine::waitForListenerQueue() {
    // The isCurrent check matters because a sync issued from a block already running on this queue
    // would wait on itself forever.
    if (!listenerQueue_->isCurrent()) listenerQueue_->sync([] {});
}

} // namespace quon
