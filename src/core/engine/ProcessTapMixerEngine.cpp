#include "core/engine/ProcessTapMixerEngine.h"

#include <algorithm>
#include <cmath>

namespace quon {

ProcessTapMixerEngine::ProcessTapMixerEngine(AudioHardware& hardware, std::int32_t ownPID)
    : hardware_(hardware), deviceManager_(hardware),
      processEnumerator_(
          hardware, [](std::int32_t) { return std::optional<std::int32_t>{}; }, ownPID),
      passiveMeter_(std::make_unique<PassiveAudioMeterEngine>(hardware)), currentBands_(flatBands()),
      liveness_(std::make_shared<ListenerLiveness>()),
      listenerQueue_(std::make_unique<DispatchQueue>(listenerQueueLabel)) {
    liveness_->engine = this;
    if (auto device = tapdevices::currentDefaultOutputDevice(deviceManager_)) lastKnownDefaultOutputUID_ = device->uid;
    installOutputDeviceListener();
}

ProcessTapMixerEngine::~ProcessTapMixerEngine() {
    removeOutputDeviceListener();
    {
        // A block already queued finds the engine gone; one that is running finishes first.
        std::lock_guard lock(liveness_->mutex);
        liveness_->engine = nullptr;
    }
    {
        std::lock_guard lifecycle(lifecycleLock_);
        {
            std::lock_guard state(stateLock_);
            passiveMeteringEnabled_ = false;
        }
        passiveMeter_->stop();
    }
    std::lock_guard lifecycle(lifecycleLock_);
    stopAllTapsLocked(false);
}

// --- Helpers --------------------------------------------------------------------------------------

std::vector<std::uint32_t> ProcessTapMixerEngine::normalizeProcessIDs(const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint32_t> result;
    result.reserve(ids.size());
    for (auto id : ids)
        if (id != 0) result.push_back(id);
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

bool ProcessTapMixerEngine::isAtUnity(const ChannelTapSettings& request) {
    return !request.customEQ && !request.outputDeviceUID && !request.isMuted &&
           std::abs(request.pan) <= unityPanTolerance && std::abs(request.volume - 1.0) <= unityVolumeTolerance;
}

bool ProcessTapMixerEngine::isMasterNeeded(bool eqEnabled, bool monoEnabled, const std::vector<EQBandConfig>& bands) {
    if (monoEnabled) return true;
    if (!eqEnabled) return false;
    return std::any_of(bands.begin(), bands.end(),
                       [](const EQBandConfig& band) { return std::abs(band.gainDB) > masterBandThresholdDB; });
}

ProcessTapMixerEngine::SessionPtr ProcessTapMixerEngine::appSession(const std::string& channelID) const {
    std::lock_guard state(stateLock_);
    auto found = appSessions_.find(channelID);
    return found == appSessions_.end() ? nullptr : found->second;
}

ProcessTapMixerEngine::SessionPtr ProcessTapMixerEngine::masterSession() const {
    std::lock_guard state(stateLock_);
    return masterEQSession_;
}

Result<ProcessTapMixerEngine::SessionPtr, ProcessTapError>
ProcessTapMixerEngine::buildSession(TapSessionRequest request) {
    return ActiveTapSession::buildAndStart(hardware_, deviceManager_, std::move(request), [this] {
        std::lock_guard state(stateLock_);
        return GlobalEQSettings{eqEnabled_, monoEnabled_, currentBands_};
    });
}

Result<ProcessTapMixerEngine::SessionPtr, ProcessTapError> ProcessTapMixerEngine::buildAppSessionLocked(
    const std::string& channelID, const std::vector<std::uint32_t>& ids, double volume, bool isMuted, double pan,
    const std::optional<std::string>& outputDeviceUID, const std::optional<ChannelEQSpec>& customEQ) {
    TapSessionRequest request;
    request.channelID = channelID;
    request.tappedObjectIDs = ids;
    request.isGlobalMasterEQ = false;
    request.tapDescription = TapDescription::stereoMixdownOfProcesses(ids);
    request.tapDescription.name = "QuonMixer App " + channelID;
    request.tapDescription.isPrivate = true;
    request.tapDescription.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    request.volume = volume;
    request.isMuted = isMuted;
    request.pan = pan;
    request.preferredOutputDeviceUID = outputDeviceUID;
    request.customEQ = customEQ;
    return buildSession(std::move(request));
}

void ProcessTapMixerEngine::storeAppSessionLocked(const std::string& channelID, SessionPtr session) {
    SessionPtr displaced;
    {
        std::lock_guard state(stateLock_);
        auto& slot = appSessions_[channelID];
        displaced = std::move(slot);
        slot = std::move(session);
    }
    if (displaced) displaced->tearDown();
}

void ProcessTapMixerEngine::applyInPlaceUnderStateLock(ActiveTapSession& session, const ChannelTapSettings& request,
                                                       const std::vector<std::uint32_t>&) {
    auto& processor = session.processor();
    processor.setPlaybackParameters(request.volume, request.isMuted, std::clamp(request.pan, -1.0, 1.0));
    if (request.customEQ != session.customEQ) {
        session.customEQ = request.customEQ;
        if (request.customEQ) {
            processor.setEqEnabled(request.customEQ->enabled);
            processor.updateBands(request.customEQ->bands);
        } else {
            processor.setEqEnabled(eqEnabled_);
            processor.updateBands(currentBands_);
        }
    }
}

Result<void, ProcessTapError> ProcessTapMixerEngine::masterCheckLocked() {
    bool needed = false;
    {
        std::lock_guard state(stateLock_);
        needed = isMasterNeeded(eqEnabled_, monoEnabled_, currentBands_);
    }
    if (!needed) return {};
    return ensureMasterEQTapSynchronizedLocked();
}

// --- Channels -------------------------------------------------------------------------------------

bool ProcessTapMixerEngine::tryFastUpdateChannel(const ChannelTapSettings& request, bool keepExistingAtUnity) {
    const auto ids = normalizeProcessIDs(request.processObjectIDs);
    if (ids.empty()) return true;
    const bool atUnity = isAtUnity(request);
    std::lock_guard state(stateLock_);
    auto found = appSessions_.find(request.channelID);
    if (found == appSessions_.end()) return atUnity;
    auto& session = *found->second;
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
        std::lock_guard state(stateLock_);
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

    std::lock_guard lifecycle(lifecycleLock_);
    const bool supported = hardware_.supportsProcessTaps();
    SessionPtr existing;
    {
        std::lock_guard state(stateLock_);
        auto found = appSessions_.find(request.channelID);
        if (found != appSessions_.end()) existing = found->second;
        if (existing && !atUnity && existing->tappedObjectIDs() == ids &&
            existing->preferredOutputDeviceUID() == request.outputDeviceUID) {
            applyInPlaceUnderStateLock(*existing, request, ids);
            return {};
        }
        if (!atUnity && !supported) return fail(ProcessTapError::unsupportedOS());
        if (existing) appSessions_.erase(found);
    }
    if (existing && atUnity) {
        existing->tearDown();
        refreshPassiveMeterLocked();
        return masterCheckLocked();
    }
    if (!existing && atUnity) return {}; // removed meanwhile by another structural call
    if (existing) existing->tearDown();
    auto built = buildAppSessionLocked(request.channelID, ids, request.volume, request.isMuted, request.pan,
                                       request.outputDeviceUID, request.customEQ);
    if (!built) {
        refreshPassiveMeterLocked();
        return fail(built.error());
    }
    storeAppSessionLocked(request.channelID, std::move(built).value());
    refreshPassiveMeterLocked();
    return masterCheckLocked();
}

void ProcessTapMixerEngine::reconcileHelperProcesses(const std::vector<AudioAppChannel>& channels,
                                                     const std::vector<CustomEQPreset>& customEQPresets,
                                                     const std::set<std::string>& skipChannelIDs) {
    std::lock_guard lifecycle(lifecycleLock_);
    for (const auto& channel : channels) {
        if (skipChannelIDs.count(channel.id) > 0) continue;
        const auto ids = normalizeProcessIDs(channel.processObjectIDs);
        if (ids.empty()) continue;
        const auto customEQ = ChannelEQSpec::from(channel.eqOverride, customEQPresets);
        SessionPtr existing = appSession(channel.id);
        if (existing) {
            if (existing->tappedObjectIDs() == ids && existing->preferredOutputDeviceUID() == channel.outputDeviceUID)
                continue;
            if (!hardware_.supportsProcessTaps()) continue;
            const auto playback = existing->processor().playbackParameters();
            {
                std::lock_guard state(stateLock_);
                auto found = appSessions_.find(channel.id);
                if (found != appSessions_.end() && found->second == existing) appSessions_.erase(found);
            }
            existing->tearDown();
            auto built = buildAppSessionLocked(channel.id, ids, playback.gain, playback.isMuted, playback.pan,
                                               channel.outputDeviceUID, customEQ);
            if (built) storeAppSessionLocked(channel.id, std::move(built).value());
            refreshPassiveMeterLocked();
            (void)masterCheckLocked();
            continue;
        }
        const bool needsProcessing = channel.isMuted || std::abs(channel.volume - 1.0) > unityVolumeTolerance ||
                                     std::abs(channel.pan) > unityPanTolerance || channel.outputDeviceUID.has_value() ||
                                     channel.eqOverride.isCustomOverride();
        if (!needsProcessing || !hardware_.supportsProcessTaps()) continue;
        auto built = buildAppSessionLocked(channel.id, ids, channel.volume, channel.isMuted, channel.pan,
                                           channel.outputDeviceUID, customEQ);
        if (built) storeAppSessionLocked(channel.id, std::move(built).value());
        refreshPassiveMeterLocked();
        (void)masterCheckLocked();
    }
}

void ProcessTapMixerEngine::stopTap(const std::string& channelID) {
    std::lock_guard lifecycle(lifecycleLock_);
    SessionPtr taken;
    {
        std::lock_guard state(stateLock_);
        auto found = appSessions_.find(channelID);
        if (found != appSessions_.end()) {
            taken = std::move(found->second);
            appSessions_.erase(found);
        }
    }
    if (taken) taken->tearDown();
    refreshPassiveMeterLocked();
    (void)syncMasterEQIfActiveLocked();
}

void ProcessTapMixerEngine::stopMasterEQTap() {
    std::lock_guard lifecycle(lifecycleLock_);
    SessionPtr taken;
    {
        std::lock_guard state(stateLock_);
        taken = std::move(masterEQSession_);
        masterEQSession_.reset();
    }
    if (taken) taken->tearDown();
}

void ProcessTapMixerEngine::stopAllTaps() {
    std::lock_guard lifecycle(lifecycleLock_);
    stopAllTapsLocked(true);
}

void ProcessTapMixerEngine::stopAllTapsLocked(bool resyncPassiveMeter) {
    std::vector<SessionPtr> taken;
    SessionPtr master;
    {
        std::lock_guard state(stateLock_);
        for (auto& [id, session] : appSessions_)
            taken.push_back(std::move(session));
        appSessions_.clear();
        master = std::move(masterEQSession_);
        masterEQSession_.reset();
        currentBands_ = flatBands();
        monoEnabled_ = false;
    }
    for (auto& session : taken)
        session->tearDown();
    if (master) master->tearDown();
    if (resyncPassiveMeter) refreshPassiveMeterLocked();
}

} // namespace quon
