/*
 * Runs the per-channel tap sessions and the master session. A structural change takes
 * lifecycleLock_, builds sessions with prepare*Locked() and decides on the master with
 * planMasterLocked(). commitLocked() then hands over: new sessions start on standby, the tables
 * are swapped and sessions switched live under stateLock_, and old sessions are torn down
 * afterwards. A parameter-only change skips all of this and is applied in place under stateLock_.
 * Failures met with no caller to return them to are queued by reportFailure() for
 * deliverFailures(), and refreshPassiveMeterLocked() runs after structural changes.
 */
#include "core/engine/ProcessTapMixerEngine.h"

#include <algorithm>
#include <cmath>

namespace quon {

ProcessTapMixerEngine::ProcessTapMixerEngine(AudioHardware& hardware, std::int32_t ownPID)
    : hardware_(hardware), deviceManager_(hardware),
      processEnumerator_(
          hardware, [](std::int32_t) { return std::optional<std::int32_t>{}; }, ownPID),
      passiveMeter_(std::make_unique<PassiveAudioMeterEngine>(hardware)), currentBands_(flatBands()),
      logSink_(defaultEngineLogSink()), liveness_(std::make_shared<ListenerLiveness>()),
      listenerQueue_(std::make_unique<DispatchQueue>(listenerQueueLabel)) {
    // Blocks on the listener queue reach the engine through liveness_; the destructor clears the
    // pointer under liveness_->mutex.
    liveness_->engine = this;
    // Recorded before the listener is installed. With no default output it stays unset.
    if (auto device = tapdevices::currentDefaultOutputDevice(deviceManager_)) lastKnownDefaultOutputUID_ = device->uid;
    installOutputDeviceListener();
}

ProcessTapMixerEngine::~ProcessTapMixerEngine() {
    // The listener goes first, so no new notification is queued while the engine is dismantled.
    removeOutputDeviceListener();
    {
        // A block already queued finds the engine gone; one that is running finishes first.
        MutexLock lock(liveness_->mutex);
        liveness_->engine = nullptr;
    }
    {
        MutexLock lifecycle(lifecycleLock_);
        {
            MutexLock state(stateLock_);
            // Disabled before the meter stops, under both locks.
            passiveMeteringEnabled_ = false;
        }
        passiveMeter_->stop();
    }
    MutexLock lifecycle(lifecycleLock_);
    // Passes false because the passive meter has just been stopped and must not be resynced.
    stopAllTapsLocked(false);
}

// --- Helpers --------------------------------------------------------------------------------------

std::vector<std::uint32_t> ProcessTapMixerEngine::normalizeProcessIDs(const std::vector<std::uint32_t>& ids) {
    // Drops zeros, sorts and removes duplicates, so sets compare equal regardless of order; [5, 0,
    // 3, 5] becomes [3, 5].
    std::vector<std::uint32_t> result;
    result.reserve(ids.size());
    for (auto id : ids)
        if (id != 0) result.push_back(id);
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

bool ProcessTapMixerEngine::isAtUnity(const ChannelTapSettings& request) {
    // A channel at unity needs no session: no custom EQ, no chosen output device, and volume, mute
    // and pan neutral by NeutralityRule.
    return !request.customEQ && !request.outputDeviceUID &&
           NeutralityRule::isNeutralPlayback(request.volume, request.isMuted, request.pan);
}

bool ProcessTapMixerEngine::isMasterNeeded(bool eqEnabled, bool monoEnabled, const std::vector<EQBandConfig>& bands) {
    // Mono always needs the master. EQ needs it only when enabled and at least one band is not
    // flat, so an empty band list needs no master.
    if (monoEnabled) return true;
    if (!eqEnabled) return false;
    return std::any_of(bands.begin(), bands.end(),
                       [](const EQBandConfig& band) { return !NeutralityRule::isFlatBand(band.gainDB); });
}

ProcessTapMixerEngine::SessionPtr ProcessTapMixerEngine::appSession(const std::string& channelID) const {
    // Returns a shared copy, so the caller can use the session after the lock is dropped.
    MutexLock state(stateLock_);
    auto found = appSessions_.find(channelID);
    return found == appSessions_.end() ? nullptr : found->second;
}

ProcessTapMixerEngine::SessionPtr ProcessTapMixerEngine::masterSession() const {
    MutexLock state(stateLock_);
    return masterEQSession_;
}

// --- Failures ---------------------------------------------------------------------------------------

void ProcessTapMixerEngine::log(QuonLogLevel level, std::string_view message) {
    // Copied under stateLock_ and called outside it, as EngineLogSink requires.
    EngineLogSink sink;
    {
        MutexLock state(stateLock_);
        sink = logSink_;
    }
    if (sink) sink(level, message);
}

// Logs at once but only queues the failure; the callback sees it later, from deliverFailures(),
// outside every lock.
void ProcessTapMixerEngine::reportFailure(std::string context, std::string channelID, const ProcessTapError& error) {
    EngineFailure failure{std::move(context), std::move(channelID), error};
    log(QuonLogLevel::warn, describeEngineFailure(failure));
    MutexLock state(stateLock_);
    pendingFailures_.push_back(std::move(failure));
}

void ProcessTapMixerEngine::deliverFailures() {
    std::vector<EngineFailure> failures;
    std::function<void(const EngineFailure&)> callback;
    {
        MutexLock state(stateLock_);
        // The queue is swapped out so that failures reported during the callbacks form a new
        // batch. With no callback set, the failures taken here are dropped.
        failures.swap(pendingFailures_);
        callback = onEngineError_;
    }
    if (!callback) return;
    for (const auto& failure : failures)
        callback(failure);
}

void ProcessTapMixerEngine::setOnEngineError(std::function<void(const EngineFailure&)> callback) {
    MutexLock state(stateLock_);
    onEngineError_ = std::move(callback);
}

void ProcessTapMixerEngine::setLogSink(EngineLogSink sink) {
    // The passive meter gets a copy first, under its own lock, before this engine's stateLock_ is
    // taken.
    passiveMeter_->setLogSink(sink);
    MutexLock state(stateLock_);
    logSink_ = std::move(sink);
}

// --- Building and hand-over -------------------------------------------------------------------------

Result<ProcessTapMixerEngine::SessionPtr, ProcessTapError>
ProcessTapMixerEngine::prepareSessionLocked(TapSessionRequest request) {
    // The provider reads the global EQ, mono flag and bands under stateLock_ whenever the build
    // calls it.
    return ActiveTapSession::build(hardware_, deviceManager_, std::move(request), [this] {
        MutexLock state(stateLock_);
        return GlobalEQSettings{eqEnabled_, monoEnabled_, currentBands_};
    });
}

Result<ProcessTapMixerEngine::SessionPtr, ProcessTapError> ProcessTapMixerEngine::prepareAppSessionLocked(
    const std::string& channelID, const std::vector<std::uint32_t>& ids, double volume, bool isMuted, double pan,
    const std::optional<std::string>& outputDeviceUID, const std::optional<ChannelEQSpec>& customEQ) {
    TapSessionRequest request;
    request.channelID = channelID;
    request.tappedObjectIDs = ids;
    request.isGlobalMasterEQ = false;
    request.tapDescription = TapDescription::stereoMixdownOfProcesses(ids);
    request.tapDescription.name = "QuonMixer App " + channelID;
    request.tapDescription.isPrivate = true;
    // Muted while tapped, unlike the passive meter's unmuted taps.
    request.tapDescription.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    request.volume = volume;
    request.isMuted = isMuted;
    request.pan = pan;
    request.preferredOutputDeviceUID = outputDeviceUID;
    request.customEQ = customEQ;
    return prepareSessionLocked(std::move(request));
}

Result<void, ProcessTapError> ProcessTapMixerEngine::planMasterLocked(Transition& transition, MasterPlan plan) {
    std::vector<std::uint32_t> excluded;
    {
        MutexLock state(stateLock_);
        const bool needed = isMasterNeeded(eqEnabled_, monoEnabled_, currentBands_);
        const bool running = masterEQSession_ != nullptr;
        // No change when the master is not needed, unless the plan is whenNeededOrRunning and one
        // is running. Under whenNeeded, a running master that is no longer needed is left in
        // place.
        if (!needed && !(plan == MasterPlan::whenNeededOrRunning && running)) return {};
        // The exclusions as they will be once the transition is done.
        for (const auto& [id, session] : appSessions_) {
            if (transition.removedApps.count(id) > 0 || transition.incomingApps.count(id) > 0) continue;
            excluded.insert(excluded.end(), session->tappedObjectIDs().begin(), session->tappedObjectIDs().end());
        }
    }
    // Checked before any hardware call, after the table was read.
    if (!hardware_.supportsProcessTaps()) return fail(ProcessTapError::unsupportedOS());
    for (const auto& [id, session] : transition.incomingApps)
        excluded.insert(excluded.end(), session->tappedObjectIDs().begin(), session->tappedObjectIDs().end());
    if (auto self = processEnumerator_.selfProcessObjectID()) excluded.push_back(*self);
    // Normalised so it compares equal with the master's own tappedObjectIDs.
    excluded = normalizeProcessIDs(excluded);
    const auto defaultOutput = tapdevices::currentDefaultOutputDevice(deviceManager_);
    {
        MutexLock state(stateLock_);
        // Keeps the master when its exclusions match and it plays on the current default output;
        // with no default output a new master is built.
        if (masterEQSession_ && masterEQSession_->tappedObjectIDs() == excluded && defaultOutput &&
            masterEQSession_->outputDeviceUID() == defaultOutput->uid)
            return {};
    }

    TapSessionRequest request;
    request.channelID = ActiveTapSession::masterChannelID;
    request.tappedObjectIDs = excluded;
    request.isGlobalMasterEQ = true;
    request.tapDescription = TapDescription::stereoGlobalTapButExcludeProcesses(excluded);
    request.tapDescription.name = "QuonMixer Master EQ";
    request.tapDescription.isPrivate = true;
    request.tapDescription.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    auto built = prepareSessionLocked(std::move(request));
    // Set even when the build fails, so the commit removes the old master and leaves none running.
    transition.replacesMaster = true;
    if (!built) {
        transition.incomingMaster = nullptr;
        return fail(built.error());
    }
    transition.incomingMaster = std::move(built).value();
    return {};
}

Result<void, ProcessTapError> ProcessTapMixerEngine::commitLocked(Transition& transition) {
    std::optional<ProcessTapError> firstError;
    // 0. A replacement continues at its predecessor's level (a new channel session ramps from the
    // unprocessed level instead, which is what was heard before it).
    std::vector<SessionPtr> replacements;
    {
        MutexLock state(stateLock_);
        for (auto& [id, session] : transition.incomingApps)
            if (appSessions_.count(id) > 0) replacements.push_back(session);
    }
    // Primed before any session starts.
    for (auto& session : replacements)
        session->primeGainRamp();
    // 1. Every replacement reads its tap (so its processes stay silenced) but plays nothing yet.
    for (auto it = transition.incomingApps.begin(); it != transition.incomingApps.end();) {
        // A replacement that fails to start is torn down and its channel moved to removedApps, so
        // step 2 also removes the old session; only the first error is kept.
        if (auto started = it->second->start(TapSessionStart::standby); !started) {
            if (!firstError) firstError = started.error();
            it->second->tearDown();
            transition.removedApps.insert(it->first);
            it = transition.incomingApps.erase(it);
        } else {
            ++it;
        }
    }
    if (transition.incomingMaster) {
        // A failed master leaves replacesMaster set, so the old master is removed and nothing
        // takes its place.
        if (auto started = transition.incomingMaster->start(TapSessionStart::standby); !started) {
            if (!firstError) firstError = started.error();
            transition.incomingMaster->tearDown();
            transition.incomingMaster = nullptr;
        }
    }

    // 2. The swap: tables, then silence out and sound in, with no hardware call in between.
    std::vector<SessionPtr> outgoing;
    {
        MutexLock state(stateLock_);
        for (const auto& id : transition.removedApps) {
            auto found = appSessions_.find(id);
            if (found == appSessions_.end()) continue;
            outgoing.push_back(std::move(found->second));
            appSessions_.erase(found);
        }
        for (auto& [id, session] : transition.incomingApps) {
            // operator[] creates the slot for a new channel; a session already in the slot goes to
            // outgoing.
            auto& slot = appSessions_[id];
            if (slot) outgoing.push_back(std::move(slot));
            slot = session;
        }
        if (transition.replacesMaster) {
            if (masterEQSession_) outgoing.push_back(std::move(masterEQSession_));
            masterEQSession_ = transition.incomingMaster;
        }
        // Old sessions go standby before new ones go live, all in one hold of stateLock_.
        for (auto& session : outgoing)
            session->goStandby();
        for (auto& [id, session] : transition.incomingApps)
            session->goLive();
        if (transition.incomingMaster) transition.incomingMaster->goLive();
    }

    // 3. The old objects go outside the state lock.
    for (auto& session : outgoing)
        session->tearDown();
    // Every step ran even after an error; the first start error is what the caller sees.
    if (firstError) return fail(*firstError);
    return {};
}

void ProcessTapMixerEngine::applyInPlaceUnderStateLock(ActiveTapSession& session, const ChannelTapSettings& request,
                                                       const std::vector<std::uint32_t>&) {
    auto& processor = session.processor();
    // Pan is clamped to [-1, 1], so 1.4 becomes 1.0.
    processor.setPlaybackParameters(request.volume, request.isMuted, std::clamp(request.pan, -1.0, 1.0));
    // EQ is pushed only when the channel's custom EQ changed. Clearing it returns the processor to
    // the global eqEnabled_ and currentBands_, which is why stateLock_ must be held.
    if (request.customEQ != session.customEQ()) {
        session.setCustomEQ(request.customEQ);
        if (request.customEQ) {
            processor.setEqEnabled(request.customEQ->enabled);
            processor.updateBands(request.customEQ->bands);
        } else {
            processor.setEqEnabled(eqEnabled_);
            processor.updateBands(currentBands_);
        }
    }
}

// --- Channels -------------------------------------------------------------------------------------

bool ProcessTapMixerEngine::tryFastUpdateChannel(const ChannelTapSettings& request, bool keepExistingAtUnity) {
    const auto ids = normalizeProcessIDs(request.processObjectIDs);
    // A channel with no processes is reported as handled, with nothing done.
    if (ids.empty()) return true;
    const bool atUnity = isAtUnity(request);
    MutexLock state(stateLock_);
    auto found = appSessions_.find(request.channelID);
    // Without a session the update counts as handled only at unity, where no session is needed.
    if (found == appSessions_.end()) return atUnity;
    auto& session = *found->second;
    // Different processes, a different output device, or unity without keepExistingAtUnity all
    // need a structural change.
    if (session.tappedObjectIDs() != ids || session.preferredOutputDeviceUID() != request.outputDeviceUID ||
        (atUnity && !keepExistingAtUnity))
        return false;
    applyInPlaceUnderStateLock(session, request, ids);
    return true;
}

Result<void, ProcessTapError> ProcessTapMixerEngine::updateChannel(const ChannelTapSettings& request) {
    const auto ids = normalizeProcessIDs(request.processObjectIDs);
    if (ids.empty()) return {};
    const bool atUnity = isAtUnity(request);
    {
        MutexLock state(stateLock_);
        auto found = appSessions_.find(request.channelID);
        if (found != appSessions_.end()) {
            auto& session = *found->second;
            if (!atUnity && session.tappedObjectIDs() == ids &&
                session.preferredOutputDeviceUID() == request.outputDeviceUID) {
                applyInPlaceUnderStateLock(session, request, ids);
                return {};
            }
        } else if (atUnity) {
            return {};
        }
    }

    // Declared before the lifecycle lock, so as a local it is destroyed after that lock is
    // released.
    FailureDelivery delivery(*this);
    MutexLock lifecycle(lifecycleLock_);
    const bool supported = hardware_.supportsProcessTaps();
    bool exists = false;
    {
        // Rechecked under lifecycleLock_, because another call may have changed the table since
        // the fast path.
        MutexLock state(stateLock_);
        auto found = appSessions_.find(request.channelID);
        exists = found != appSessions_.end();
        if (exists && !atUnity && found->second->tappedObjectIDs() == ids &&
            found->second->preferredOutputDeviceUID() == request.outputDeviceUID) {
            applyInPlaceUnderStateLock(*found->second, request, ids);
            return {};
        }
        // Missing tap support matters only when a session is needed.
        if (!atUnity && !supported) return fail(ProcessTapError::unsupportedOS());
    }
    // Removed meanwhile by another structural call, so there is nothing left to do.
    if (!exists && atUnity) return {}; // removed meanwhile by another structural call

    Transition transition;
    if (atUnity) {
        transition.removedApps.insert(request.channelID);
    } else {
        auto built = prepareAppSessionLocked(request.channelID, ids, request.volume, request.isMuted, request.pan,
                                             request.outputDeviceUID, request.customEQ);
        // The old session, built for other settings, is removed, and the build error is returned.
        if (!built) {
            // The old session (built for other settings) goes; the caller reports the error.
            transition.removedApps.insert(request.channelID);
            (void)commitLocked(transition);
            refreshPassiveMeterLocked();
            return fail(built.error());
        }
        transition.incomingApps[request.channelID] = std::move(built).value();
    }
    auto master = planMasterLocked(transition, MasterPlan::whenNeeded);
    auto committed = commitLocked(transition);
    refreshPassiveMeterLocked();
    // A failed commit would hide the master's own error, so that error is reported here; otherwise
    // the master result, success or error, is returned.
    if (!committed) {
        if (!master)
            reportFailure("master session check after a channel change", ActiveTapSession::masterChannelID,
                          master.error());
        return committed;
    }
    return master;
}

void ProcessTapMixerEngine::reconcileHelperProcesses(const std::vector<AudioAppChannel>& channels,
                                                     const std::vector<CustomEQPreset>& customEQPresets,
                                                     const std::set<std::string>& skipChannelIDs) {
    FailureDelivery delivery(*this);
    MutexLock lifecycle(lifecycleLock_);
    for (const auto& channel : channels) {
        // Skipped channels are left exactly as they are.
        if (skipChannelIDs.count(channel.id) > 0) continue;
        const auto ids = normalizeProcessIDs(channel.processObjectIDs);
        if (ids.empty()) continue;
        // Checked per channel; without support every channel is skipped.
        if (!hardware_.supportsProcessTaps()) continue;
        const auto customEQ = ChannelEQSpec::from(channel.eqOverride, customEQPresets);
        SessionPtr existing = appSession(channel.id);
        // Starts as a failure; every path that reaches the check below assigns a build result
        // first.
        Result<SessionPtr, ProcessTapError> built = fail(ProcessTapError::unsupportedOS());
        if (existing) {
            // Same processes and output device: nothing to rebuild.
            if (existing->tappedObjectIDs() == ids && existing->preferredOutputDeviceUID() == channel.outputDeviceUID)
                continue;
            // A rebuild keeps the session's live playback parameters rather than the channel's
            // stored values.
            const auto playback = existing->processor().playbackParameters();
            built = prepareAppSessionLocked(channel.id, ids, playback.gain, playback.isMuted, playback.pan,
                                            channel.outputDeviceUID, customEQ);
        } else {
            // A channel with no session that is unmodified stays untapped.
            if (!channel.isModified()) continue;
            built = prepareAppSessionLocked(channel.id, ids, channel.volume, channel.isMuted, channel.pan,
                                            channel.outputDeviceUID, customEQ);
        }
        Transition transition;
        if (built) {
            transition.incomingApps[channel.id] = std::move(built).value();
        } else {
            reportFailure(existing ? "rebuild for a changed process set" : "session build for a modified channel",
                          channel.id, built.error());
            // A failed rebuild removes the old session, built for the old process set; a failed
            // first build leaves nothing to remove.
            if (existing) transition.removedApps.insert(channel.id);
        }
        // Each channel is committed in its own transition, with the master checked every time.
        auto master = planMasterLocked(transition, MasterPlan::whenNeeded);
        if (!master)
            reportFailure("master session check after a channel change", ActiveTapSession::masterChannelID,
                          master.error());
        if (auto committed = commitLocked(transition); !committed)
            reportFailure("session start after a process set change", channel.id, committed.error());
        refreshPassiveMeterLocked();
    }
}

void ProcessTapMixerEngine::stopTap(const std::string& channelID) {
    FailureDelivery delivery(*this);
    MutexLock lifecycle(lifecycleLock_);
    Transition transition;
    // Removing a channel with no session changes no table, but the master is still planned.
    transition.removedApps.insert(channelID);
    auto master = planMasterLocked(transition, MasterPlan::whenNeeded);
    if (!master)
        reportFailure("master session check after a channel stopped", ActiveTapSession::masterChannelID,
                      master.error());
    if (auto committed = commitLocked(transition); !committed)
        reportFailure("master session start after a channel stopped", ActiveTapSession::masterChannelID,
                      committed.error());
    refreshPassiveMeterLocked();
}

void ProcessTapMixerEngine::stopMasterEQTap() {
    // Only the master is torn down; app sessions and the passive meter are left untouched, and a
    // later planMasterLocked() may build it again.
    MutexLock lifecycle(lifecycleLock_);
    SessionPtr taken;
    {
        MutexLock state(stateLock_);
        taken = std::move(masterEQSession_);
        masterEQSession_.reset();
    }
    if (taken) taken->tearDown();
}

void ProcessTapMixerEngine::stopAllTaps() {
    MutexLock lifecycle(lifecycleLock_);
    stopAllTapsLocked(true);
}

void ProcessTapMixerEngine::stopAllTapsLocked(bool resyncPassiveMeter) {
    std::vector<SessionPtr> taken;
    SessionPtr master;
    {
        MutexLock state(stateLock_);
        for (auto& [id, session] : appSessions_)
            taken.push_back(std::move(session));
        appSessions_.clear();
        master = std::move(masterEQSession_);
        masterEQSession_.reset();
        // The bands are reset to flat and mono is turned off, so isMasterNeeded() stays false
        // until new settings arrive; eqEnabled_ is left unchanged.
        currentBands_ = flatBands();
        monoEnabled_ = false;
    }
    for (auto& session : taken)
        session->tearDown();
    if (master) master->tearDown();
    // Resynced only when asked to; the destructor passes false.
    if (resyncPassiveMeter) refreshPassiveMeterLocked();
}

} // namespace quon
