/*
 * Runs the passive meter. syncTargets() normalises the requested channels, and when the list
 * differs from the running session's, buildAndStartSessionLocked() creates one mono tap per
 * channel, a private aggregate device over their UIDs and an I/O proc. The proc's callback,
 * meterIOProc(), hands each input buffer list to PassiveMeterSession::meter(), which writes one
 * smoothed RMS per tap into a lock-free atomic array. level() and snapshotRMSByChannel() read that
 * array, and the snapshot seeds the next session so levels carry over a rebuild. The new session
 * is published under stateLock_ first, and the old one is torn down afterwards outside that lock.
 */
#include "core/engine/PassiveAudioMeterEngine.h"

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/dsp/ScopedDenormalGuard.h"
#include "core/engine/ActiveTapSession.h"
#include "core/hal/TapDescription.h"
#include "kit/localization/QuonStringUtilities.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quon {

// --- PassiveMeterSession ------------------------------------------------------------------------

PassiveMeterSession::PassiveMeterSession(PrivateToken, AudioHardware& /*hardware: the objects hold it*/,
                                         std::vector<MeterTarget> requestedTargets,
                                         std::map<std::string, int> channelIndexMap, std::vector<AudioObjectID> tapIDs,
                                         AudioObjectID aggregateDeviceID,
                                         const std::map<std::string, float>& initialRMSByChannel)
    : requestedTargets_(std::move(requestedTargets)), channelIndexMap_(std::move(channelIndexMap)),
      tapIDs_(std::move(tapIDs)), aggregateDeviceID_(aggregateDeviceID), tapCount_(static_cast<int>(tapIDs_.size())),
      rmsBuffer_(std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(std::max(tapCount_, 1)))) {
    // Every slot is zeroed first, at least one even with no taps so the array is never empty; a
    // channel missing from the carried-over levels then starts at silence.
    for (int i = 0; i < std::max(tapCount_, 1); ++i)
        rmsBuffer_[static_cast<std::size_t>(i)].store(0.0f, std::memory_order_relaxed);
    for (const auto& [channel, index] : channelIndexMap_) {
        // An index outside 0..tapCount_-1 is skipped, so a bad map entry can never write past the
        // array.
        if (index < 0 || index >= tapCount_) continue;
        auto found = initialRMSByChannel.find(channel);
        rmsBuffer_[static_cast<std::size_t>(index)].store(found == initialRMSByChannel.end() ? 0.0f : found->second,
                                                          std::memory_order_relaxed);
    }
}

PassiveMeterSession::~PassiveMeterSession() { tearDown(); }

void PassiveMeterSession::tearDown() {
    // The objects are moved out under the lock and released only after it is dropped, because the
    // release may destroy this session and teardownLock_ with it.
    AggregateSessionObjects objects;
    {
        MutexLock lock(teardownLock_);
        // The flag is checked and set under the lock, so a second or concurrent call returns at
        // once and only one caller ever releases the hardware objects.
        if (isTornDown_) return;
        isTornDown_ = true;
        objects = std::move(objects_);
    }
    // Last: may release the session itself.
    objects.release();
}

// Used to carry levels into a rebuilt session. A channel whose tap failed has no index, so it is
// absent from the result.
std::map<std::string, float> PassiveMeterSession::snapshotRMSByChannel() const {
    std::map<std::string, float> levels;
    for (const auto& [channel, index] : channelIndexMap_)
        if (index >= 0 && index < tapCount_)
            levels[channel] = rmsBuffer_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
    return levels;
}

float PassiveMeterSession::level(const std::string& channelID) const {
    auto found = channelIndexMap_.find(channelID);
    // An unknown channel, including one whose tap could not be created, reads as 0 (silence).
    if (found == channelIndexMap_.end() || found->second < 0 || found->second >= tapCount_) return 0.0f;
    return rmsBuffer_[static_cast<std::size_t>(found->second)].load(std::memory_order_relaxed);
}

// Runs on the audio thread and takes no lock. Buffer i belongs to tap i, the same index
// channelIndexMap_ holds. Only min(tapCount_, numberBuffers) buffers are read, so extra or missing
// buffers overrun neither rmsBuffer_ nor the list.
void PassiveMeterSession::meter(const AudioBufferList& input) noexcept {
    if (input.buffers == nullptr) return;
    const std::uint32_t count = std::min(static_cast<std::uint32_t>(tapCount_), input.numberBuffers);
    for (std::uint32_t i = 0; i < count; ++i) {
        const AudioBuffer& buffer = input.buffers[i];
        float level = 0.0f;
        // Samples are read as 32-bit floats (4 bytes each). A buffer with no data or less than one
        // sample measures 0, so its published level decays through the smoothing.
        if (buffer.data != nullptr && buffer.dataByteSize >= 4) {
            const auto* samples = static_cast<const float*>(buffer.data);
            const std::uint32_t n = buffer.dataByteSize / 4;
            double sum = 0.0;
            for (std::uint32_t k = 0; k < n; ++k)
                sum += static_cast<double>(samples[k]) * samples[k];
            // RMS is the square root of the mean square, summed in double and capped at 1.0; for
            // example, samples 0.5, -0.5, 0.5, -0.5 give a sum of 1.0, n = 4 and sqrt(0.25) = 0.5.
            level = static_cast<float>(std::min(std::sqrt(sum / n), 1.0));
        }
        // The callback is the only writer, so a relaxed load followed by a store needs no
        // compare-exchange; a reader may see a value one callback old.
        auto& published = rmsBuffer_[i];
        published.store(AudioLevelMeterMath::smoothEnvelope(published.load(std::memory_order_relaxed), level),
                        std::memory_order_relaxed);
    }
}

// --- PassiveAudioMeterEngine ----------------------------------------------------------------------

PassiveAudioMeterEngine::PassiveAudioMeterEngine(AudioHardware& hardware)
    : hardware_(hardware), logSink_(defaultEngineLogSink()) {}

void PassiveAudioMeterEngine::setLogSink(EngineLogSink sink) {
    // Taken because syncTargets() copies logSink_ under the same lock.
    MutexLock state(stateLock_);
    logSink_ = std::move(sink);
}

PassiveAudioMeterEngine::~PassiveAudioMeterEngine() { stop(); }

std::vector<MeterTarget> PassiveAudioMeterEngine::normalizeTargets(const std::vector<MeterTarget>& targets,
                                                                   int maxTargets) {
    // A cap below 1 yields an empty list.
    if (maxTargets < 1) return {};
    // An ordered map of sets merges duplicate ids and sorts both the channels and their process
    // ids; for example, {" a ", [3, 0]} and {"a", [1, 3]} become {"a", [1, 3]}.
    std::map<std::string, std::set<std::uint32_t>> merged;
    for (const auto& target : targets) {
        std::string id(text::trim(target.channelID));
        if (id.empty()) continue;
        std::set<std::uint32_t> ids;
        for (auto object : target.processObjectIDs)
            if (object != 0) ids.insert(object);
        // A target whose ids were all zero is dropped here, so it never creates an empty entry.
        if (ids.empty()) continue;
        merged[id].insert(ids.begin(), ids.end());
    }
    std::vector<MeterTarget> result;
    for (auto& [id, objects] : merged) {
        // The cap applies after sorting, so the channels kept are the first maxTargets ids in sort
        // order, not the first ones given.
        if (static_cast<int>(result.size()) >= maxTargets) break;
        result.push_back({id, std::vector<std::uint32_t>(objects.begin(), objects.end())});
    }
    return result;
}

// Each tap is listed with drift compensation on. The uid is the fixed prefix plus a fresh UUID, so
// every build gets a new aggregate uid.
nlohmann::json PassiveAudioMeterEngine::aggregateDescription(const std::vector<std::string>& tapUIDs) {
    auto taps = nlohmann::json::array();
    for (const auto& uid : tapUIDs)
        taps.push_back({{AggregateDeviceKey::tapUID, uid}, {AggregateDeviceKey::tapDriftCompensation, true}});
    return nlohmann::json{
        {AggregateDeviceKey::name, "QuonMixer-LiveMeter"},
        {AggregateDeviceKey::uid, std::string(aggregateUIDPrefix) + makeUUIDString()},
        {AggregateDeviceKey::isPrivate, true},
        {AggregateDeviceKey::tapList, std::move(taps)},
    };
}

void PassiveAudioMeterEngine::syncTargets(const std::vector<MeterTarget>& targets) {
    // Without process-tap support the call does nothing at all, and any running session is left as
    // it is.
    if (!hardware_.supportsProcessTaps()) return;
    auto normalized = normalizeTargets(targets, defaultMaxTargets);
    // Held for the whole call, hardware calls included, so two syncTargets() or stop() calls can
    // never build or tear down sessions at the same time.
    MutexLock lifecycle(lifecycleLock_);
    std::shared_ptr<PassiveMeterSession> old;
    // An empty list unpublishes the session under stateLock_, then tears it down outside that
    // lock, which is never held across hardware calls.
    if (normalized.empty()) {
        {
            MutexLock state(stateLock_);
            old = std::move(session_);
            session_.reset();
        }
        if (old) old->tearDown();
        return;
    }
    {
        MutexLock state(stateLock_);
        old = session_;
    }
    // Compared with the normalised list, so input that differs only in order, spacing or
    // duplicates does not rebuild.
    if (old && old->requestedTargets() == normalized) return;
    const auto levels = old ? old->snapshotRMSByChannel() : std::map<std::string, float>{};
    std::string failure;
    // Built while the old session still runs. On total failure fresh is null, and metering stops
    // once the old session is torn down.
    auto fresh = buildAndStartSessionLocked(normalized, levels, failure);
    EngineLogSink sink;
    {
        MutexLock state(stateLock_);
        session_ = std::move(fresh);
        // failure holds only the last failing step. A session with some channels missing is still
        // published, and the sink is copied here so it can be called after the lock is released.
        if (!failure.empty()) sink = logSink_;
    }
    // Meters are a fallback value (silence); the failure is only logged.
    if (sink)
        sink(QuonLogLevel::warn,
             "metering of " + std::to_string(normalized.size()) + " channels incomplete: " + failure);
    // The old taps keep running until the new ones exist, so meters carry on.
    if (old) old->tearDown();
}

void PassiveAudioMeterEngine::stop() {
    // Same order as an empty target list: unpublish under stateLock_, then tear down outside it.
    MutexLock lifecycle(lifecycleLock_);
    std::shared_ptr<PassiveMeterSession> old;
    {
        MutexLock state(stateLock_);
        old = std::move(session_);
        session_.reset();
    }
    if (old) old->tearDown();
}

std::shared_ptr<PassiveMeterSession>
PassiveAudioMeterEngine::buildAndStartSessionLocked(const std::vector<MeterTarget>& requestedTargets,
                                                    const std::map<std::string, float>& initialRMSByChannel,
                                                    std::string& failure) {
    // Every object created below is released by `objects` when a later step fails.
    AggregateSessionObjects objects(hardware_);
    // Maps each channel to its position in tapIDs, which is also the buffer index meter() reads.
    std::map<std::string, int> indexMap;
    std::vector<AudioObjectID> tapIDs;
    std::vector<std::string> tapUIDs;
    for (const auto& target : requestedTargets) {
        auto description = TapDescription::monoMixdownOfProcesses(target.processObjectIDs);
        description.name = "QuonMixer Meter " + target.channelID;
        description.isPrivate = true;
        // Unmuted, so the tapped processes keep sounding as before while the tap only listens.
        description.muteBehavior = TapMuteBehavior::unmuted;
        AudioObjectID tap = 0;
        if (const OSStatus status = hardware_.createProcessTap(description, tap);
            status != AudioStatus::ok || tap == 0) {
            // The other channels are still metered; this one stays silent.
            failure = "tap for \"" + target.channelID + "\" failed (status " + std::to_string(status) + ")";
            // A failed tap leaves no gap: the next channel takes the next index.
            continue;
        }
        objects.adoptTap(tap);
        // When the created tap's UID cannot be read, the UID from the description is used in the
        // aggregate's tap list.
        tapUIDs.push_back(tapdevices::readTapUID(hardware_, tap).value_or(description.uuid));
        indexMap[target.channelID] = static_cast<int>(tapIDs.size());
        tapIDs.push_back(tap);
    }
    // With no tap at all there is nothing to aggregate; failure already holds the last tap error.
    if (tapIDs.empty()) return nullptr;

    AudioObjectID aggregate = 0;
    if (const OSStatus status = hardware_.createAggregateDevice(aggregateDescription(tapUIDs), aggregate);
        status != AudioStatus::ok || aggregate == 0) {
        failure = "aggregate device creation failed (status " + std::to_string(status) + ")";
        return nullptr;
    }
    objects.adoptAggregate(aggregate);

    // The session must exist before the I/O proc, because its raw pointer is the proc's client
    // data.
    auto session =
        std::make_shared<PassiveMeterSession>(PassiveMeterSession::PrivateToken{}, hardware_, requestedTargets,
                                              std::move(indexMap), std::move(tapIDs), aggregate, initialRMSByChannel);
    AudioDeviceIOProcID proc = 0;
    if (const OSStatus status = hardware_.createIOProcID(aggregate, &meterIOProc, session.get(), proc);
        status != AudioStatus::ok || proc == 0) {
        failure = "I/O proc creation failed (status " + std::to_string(status) + ")";
        return nullptr;
    }
    // From here objects also holds a reference to the session, keeping the pointer given to the
    // proc valid until that reference is released.
    objects.adoptIOProc(proc, session);
    if (const OSStatus status = objects.start(); status != AudioStatus::ok) {
        failure = "I/O start failed (status " + std::to_string(status) + ")";
        // Returning null destroys objects, which releases everything adopted so far, the session
        // reference included.
        return nullptr;
    }
    {
        // Everything is handed to the session only after the start succeeded; the lock matches the
        // field's guard, and from now on tearDown() releases these objects.
        MutexLock lock(session->teardownLock_);
        session->objects_ = std::move(objects);
    }
    return session;
}

OSStatus PassiveAudioMeterEngine::meterIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inputData,
                                              const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                              void* clientData) {
    // Missing data or a missing session is ignored, and the callback still returns 0.
    if (clientData == nullptr || inputData == nullptr) return 0;
    ScopedDenormalGuard denormals;
    // clientData is the session pointer registered in buildAndStartSessionLocked().
    static_cast<PassiveMeterSession*>(clientData)->meter(*inputData);
    return 0;
}

bool PassiveAudioMeterEngine::isRunning() const {
    MutexLock state(stateLock_);
    return session_ != nullptr;
}

int PassiveAudioMeterEngine::meteredChannelCount() const {
    MutexLock state(stateLock_);
    // Counts channels whose tap was created, which can be fewer than the targets requested.
    return session_ ? static_cast<int>(session_->channelIndexMap().size()) : 0;
}

bool PassiveAudioMeterEngine::isMetering(const std::string& channelID) const {
    MutexLock state(stateLock_);
    return session_ && session_->channelIndexMap().count(channelID) > 0;
}

std::shared_ptr<PassiveMeterSession> PassiveAudioMeterEngine::currentSession() const {
    MutexLock state(stateLock_);
    return session_;
}

float PassiveAudioMeterEngine::rmsLevel(const std::string& channelID) const {
    // The pointer is copied under stateLock_ and read outside it. The copy keeps the session
    // object alive even if syncTargets() replaces and tears it down meanwhile.
    std::shared_ptr<PassiveMeterSession> session;
    {
        MutexLock state(stateLock_);
        session = session_;
    }
    return session ? session->level(channelID) : 0.0f;
}

} // namespace quon
