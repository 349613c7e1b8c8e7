// Passive-metering hand-off, level and status queries.
#include "core/dsp/AudioLevelMeterMath.h"
#include "core/engine/ProcessTapMixerEngine.h"

namespace quon {

// Builds the target list before taking any lock, then holds lifecycleLock_ for the whole call so
// that enable, sync and stop calls reach passiveMeter_ in the order they were made. stateLock_ is
// taken inside it and released before the meter is called, so the meter never runs under
// stateLock_.
void ProcessTapMixerEngine::setPassiveMeteringEnabled(bool enabled, const std::vector<AudioAppChannel>& channels) {
    std::vector<MeterTarget> targets;
    targets.reserve(channels.size());
    for (const auto& channel : channels)
        targets.push_back({channel.id, channel.processObjectIDs});
    MutexLock lifecycle(lifecycleLock_);
    {
        MutexLock state(stateLock_);
        passiveMeteringEnabled_ = enabled;
        // The targets are stored even when disabling, so a later syncPassiveMetering or enable
        // starts from the most recent channel list.
        lastKnownMeterTargets_ = std::move(targets);
    }
    if (!enabled)
        passiveMeter_->stop();
    else
        refreshPassiveMeterLocked();
}

// Always records the targets, even while passive metering is off, but touches the meter only when
// it is on.
void ProcessTapMixerEngine::syncPassiveMetering(const std::vector<MeterTarget>& targets) {
    MutexLock lifecycle(lifecycleLock_);
    bool enabled = false;
    {
        MutexLock state(stateLock_);
        lastKnownMeterTargets_ = targets;
        enabled = passiveMeteringEnabled_;
    }
    // enabled is copied out under stateLock_ so refreshPassiveMeterLocked can take that lock again
    // without nesting it.
    if (enabled) refreshPassiveMeterLocked();
}

void ProcessTapMixerEngine::stopPassiveMetering() {
    MutexLock lifecycle(lifecycleLock_);
    {
        MutexLock state(stateLock_);
        passiveMeteringEnabled_ = false;
    }
    passiveMeter_->stop();
}

// Callers already hold lifecycleLock_; this takes only stateLock_. Channels that have a live app
// session are metered by their tap, so they are left out. For example, targets {a, b} with a
// session for a send only {b} to syncTargets.
void ProcessTapMixerEngine::refreshPassiveMeterLocked() {
    std::vector<MeterTarget> targets;
    bool enabled = false;
    {
        MutexLock state(stateLock_);
        // The flag is read again here rather than passed in, so the meter follows the state as it
        // stands under the lock.
        enabled = passiveMeteringEnabled_;
        if (enabled) {
            for (const auto& target : lastKnownMeterTargets_)
                if (appSessions_.count(target.channelID) == 0) targets.push_back(target);
        }
    }
    if (!enabled)
        passiveMeter_->stop();
    else
        passiveMeter_->syncTargets(targets);
}

// --- Queries ----------------------------------------------------------------------------------------

bool ProcessTapMixerEngine::isTapActive(const std::string& channelID) const { return appSession(channelID) != nullptr; }

bool ProcessTapMixerEngine::isMeteringActive(const std::string& channelID) const {
    // True for a tapped channel even when the passive meter is not watching it, and for a
    // passively metered channel that has no tap.
    return isTapActive(channelID) || passiveMeter_->isMetering(channelID);
}

float ProcessTapMixerEngine::rmsLevel(const std::string& channelID) const {
    // A tapped channel reports its session's level. Any other channel gets the passive meter's
    // value.
    if (auto session = appSession(channelID)) return session->metrics().latestRMS;
    return passiveMeter_->rmsLevel(channelID);
}

float ProcessTapMixerEngine::inputRMSLevel(const std::string& channelID) const {
    if (auto session = appSession(channelID)) return session->metrics().latestInputRMS;
    // The passive meter keeps one level per channel, so an untapped channel reports the same value
    // as rmsLevel.
    return passiveMeter_->rmsLevel(channelID);
}

// With a master EQ session, every app session plus the master is combined and channelIDs is
// ignored. Without one, each requested id contributes one level, from its session or else from the
// passive meter. Sessions are copied under stateLock_ and their metrics are read after the lock is
// released.
float ProcessTapMixerEngine::combinedMasterRMS(const std::vector<std::string>& channelIDs) const {
    std::vector<SessionPtr> sessions;
    SessionPtr master;
    {
        MutexLock state(stateLock_);
        master = masterEQSession_;
        if (master) {
            for (const auto& [id, session] : appSessions_)
                sessions.push_back(session);
        } else {
            for (const auto& id : channelIDs) {
                auto found = appSessions_.find(id);
                // A nullptr is kept for an untapped id so that sessions[i] stays aligned with
                // channelIDs[i] in the loop below.
                sessions.push_back(found == appSessions_.end() ? nullptr : found->second);
            }
        }
    }
    std::vector<float> levels;
    // The extra slot is for the master level.
    levels.reserve(sessions.size() + 1);
    if (master) {
        for (const auto& session : sessions)
            levels.push_back(session->metrics().latestRMS);
        levels.push_back(master->metrics().latestRMS);
    } else {
        for (std::size_t i = 0; i < channelIDs.size(); ++i)
            levels.push_back(sessions[i] ? sessions[i]->metrics().latestRMS : passiveMeter_->rmsLevel(channelIDs[i]));
    }
    return AudioLevelMeterMath::combineRMS(levels);
}

bool ProcessTapMixerEngine::isMasterEQTapActive() const { return masterSession() != nullptr; }

float ProcessTapMixerEngine::masterEQRMS() const {
    auto master = masterSession();
    // Without a master session the level is 0.
    return master ? master->metrics().latestRMS : 0.0f;
}

int ProcessTapMixerEngine::activeTapCount() const {
    MutexLock state(stateLock_);
    // The master EQ session counts as one tap on top of the app sessions.
    return static_cast<int>(appSessions_.size()) + (masterEQSession_ ? 1 : 0);
}

bool ProcessTapMixerEngine::hasAnyLiveMeters() const {
    {
        MutexLock state(stateLock_);
        // Taps are checked under the lock. The passive meter is asked only after the lock is
        // released.
        if (!appSessions_.empty() || masterEQSession_) return true;
    }
    return passiveMeter_->isRunning();
}

bool ProcessTapMixerEngine::isPassiveMeteringRunning() const { return passiveMeter_->isRunning(); }

// Copies a session's settings into a plain value, so callers can hold it after the lock is
// released.
TapSessionInfo ProcessTapMixerEngine::infoOf(const ActiveTapSession& session) {
    TapSessionInfo info;
    info.tappedObjectIDs = session.tappedObjectIDs();
    info.preferredOutputDeviceUID = session.preferredOutputDeviceUID();
    info.outputDeviceUID = session.outputDeviceUID();
    info.aggregateDeviceID = session.aggregateDeviceID();
    info.playback = session.processor().playbackParameters();
    info.eqEnabled = session.processor().eqEnabled();
    info.monoEnabled = session.processor().monoEnabled();
    info.customEQ = session.customEQ();
    return info;
}

std::optional<TapSessionInfo> ProcessTapMixerEngine::sessionInfo(const std::string& channelID) const {
    // The lookup and copy happen under stateLock_, so the session cannot leave appSessions_
    // halfway through.
    MutexLock state(stateLock_);
    auto found = appSessions_.find(channelID);
    if (found == appSessions_.end()) return std::nullopt;
    return infoOf(*found->second);
}

std::optional<TapSessionInfo> ProcessTapMixerEngine::masterSessionInfo() const {
    MutexLock state(stateLock_);
    if (!masterEQSession_) return std::nullopt;
    return infoOf(*masterEQSession_);
}

GlobalEQSettings ProcessTapMixerEngine::globalEQSettings() const {
    MutexLock state(stateLock_);
    // The three fields are read under one lock, so the returned settings come from a single state.
    return {eqEnabled_, monoEnabled_, currentBands_};
}

} // namespace quon
