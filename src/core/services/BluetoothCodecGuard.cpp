/*
 * The guard's moving parts run in a fixed path. start registers one listener block for changes of
 * the default input and output on the guard's serial queue, and queues a first check. Each check
 * copies the settings out of the shared State, reads the device list, moves the default input off
 * a Bluetooth headset, and then hands the old microphone's card to restoreStereoProfile. When that
 * card is still recorded from, restoreStereoProfile defers to scheduleCardLook, which runs one
 * more look from the main loop's timer back on the queue. The listener, queued tasks and timer
 * hold State weakly, so destruction turns them into no-ops.
 */
#include "core/services/BluetoothCodecGuard.h"

#include "core/hal/AudioHardwareReads.h"
#include "kit/logging/QuonAppLogger.h"

#include <algorithm>
#include <vector>

namespace quon {

namespace {
const AudioObjectPropertyAddress defaultInputAddress = hal::globalAddress(AudioSelector::defaultInputDevice);
const AudioObjectPropertyAddress defaultOutputAddress = hal::globalAddress(AudioSelector::defaultOutputDevice);
const AudioObjectPropertyAddress profileListAddress = hal::globalAddress(AudioSelector::deviceProfileList);
const AudioObjectPropertyAddress activeProfileAddress = hal::globalAddress(AudioSelector::deviceActiveProfile);
// Unlike the global addresses above, this one is asked of the device itself, in the input scope.
const AudioObjectPropertyAddress recordedElsewhereAddress{AudioSelector::deviceIsRunningElsewhere, AudioScope::input,
                                                          AudioElement::main};
constexpr const char* logCategory = "bluetooth";

// With description "Hi-Fi Playback" and name "a2dp-sink" this gives "Hi-Fi Playback (a2dp-sink)";
// with an empty description it gives only "a2dp-sink".
std::string profileText(const AudioDeviceProfile& profile) {
    return profile.description.empty() ? profile.name : profile.description + " (" + profile.name + ")";
}
} // namespace

BluetoothCodecGuard::BluetoothCodecGuard(AudioHardware& hardware, MainLoop& mainLoop, QuonAppLogger* logger)
    : hardware_(hardware), state_(std::make_shared<State>(
                               hardware, mainLoop, logger != nullptr ? *logger : QuonAppLogger::shared("QuonMixer"))),
      queue_(std::make_shared<DispatchQueue>(queueLabel)) {
    // The queue reaches State only weakly, so the timer in scheduleCardLook cannot keep it alive.
    // It is set here, before start can queue anything.
    state_->queue = queue_;
}

// stop returns early when the guard is not listening, so the cancel below also covers a card look
// that a direct enforceGuardIfNeeded call scheduled without start.
BluetoothCodecGuard::~BluetoothCodecGuard() {
    stop();
    {
        MutexLock lock(state_->mutex);
        state_->pendingCardLook.cancel();
    }
    // Checks still queued find the state gone; the one running (if any) keeps it alive until it ends.
    state_.reset();
    queue_.reset();
}

void BluetoothCodecGuard::start() {
    MutexLock lock(lifecycleMutex_);
    if (isListening_) return;
    std::weak_ptr<State> weak = state_;
    // The notified addresses are ignored: any change of either default runs a full check.
    listenerBlock_ = makeListenerBlock([weak](const std::vector<AudioObjectPropertyAddress>&) {
        if (auto state = weak.lock()) check(*state);
    });
    inputListenerInstalled_ = hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, defaultInputAddress, *queue_,
                                                                 listenerBlock_) == AudioStatus::ok;
    outputListenerInstalled_ = hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, defaultOutputAddress,
                                                                  *queue_, listenerBlock_) == AudioStatus::ok;
    // Each registration is tracked on its own, so stop removes only what succeeded. When both fail
    // the guard is not listening, but the first check below still runs, and a later start retries
    // both.
    isListening_ = inputListenerInstalled_ || outputListenerInstalled_;
    // Correct a situation that already exists without waiting for the next change.
    queue_->async([weak] {
        if (auto state = weak.lock()) check(*state);
    });
}

void BluetoothCodecGuard::stop() {
    MutexLock lock(lifecycleMutex_);
    if (!isListening_ || !listenerBlock_) return;
    if (inputListenerInstalled_)
        hardware_.removePropertyListenerBlock(kAudioObjectSystemObject, defaultInputAddress, *queue_, listenerBlock_);
    if (outputListenerInstalled_)
        hardware_.removePropertyListenerBlock(kAudioObjectSystemObject, defaultOutputAddress, *queue_, listenerBlock_);
    inputListenerInstalled_ = outputListenerInstalled_ = false;
    isListening_ = false;
    listenerBlock_.reset();
    // Lock order here is lifecycleMutex_ then the state mutex.
    MutexLock stateLock(state_->mutex);
    state_->pendingCardLook.cancel();
}

bool BluetoothCodecGuard::enforceGuardIfNeeded() {
    bool changed = false;
    State& state = *state_;
    // Running the check on the queue serializes it with listener checks, and the caller waits for
    // its result.
    queue_->sync([&] { changed = check(state); });
    return changed;
}

// Returns false, changing nothing, when disabled, when either default is missing or not Bluetooth,
// when no replacement exists, or when the write is refused.
bool BluetoothCodecGuard::check(State& state) {
    bool enabled = false;
    std::optional<std::string> preferred;
    {
        MutexLock lock(state.mutex);
        enabled = state.isEnabled;
        preferred = state.preferredMicUID;
    }
    if (!enabled) return false;

    const std::vector<AudioDeviceInfo> devices = state.deviceManager.listDevices();
    // The returned pointer points into the local devices vector and is valid only within this
    // check.
    auto firstWhere = [&](auto&& predicate) -> const AudioDeviceInfo* {
        for (const auto& device : devices)
            if (predicate(device)) return &device;
        return nullptr;
    };
    const AudioDeviceInfo* output = firstWhere([](const AudioDeviceInfo& d) { return d.isDefaultOutput; });
    if (output == nullptr || output->transport != AudioTransportKind::bluetooth) return false;
    const AudioDeviceInfo* input = firstWhere([](const AudioDeviceInfo& d) { return d.isDefaultInput; });
    if (input == nullptr || input->transport != AudioTransportKind::bluetooth) return false;

    // Example: a preferred UID that names a Bluetooth microphone, or a device without input, is
    // skipped. The first USB device with input is then taken, else the first built-in one. The
    // loop stops at the first kind that yields a device.
    const AudioDeviceInfo* replacement = nullptr;
    if (preferred) {
        replacement = firstWhere([&](const AudioDeviceInfo& d) {
            return d.hasInput && d.uid == *preferred && d.transport != AudioTransportKind::bluetooth;
        });
    }
    for (const AudioTransportKind fallback : {AudioTransportKind::usb, AudioTransportKind::builtIn}) {
        if (replacement != nullptr) break;
        replacement = firstWhere([&](const AudioDeviceInfo& d) { return d.hasInput && d.transport == fallback; });
    }
    if (replacement == nullptr) return false;

    // A refused write is left alone until the next change notice; retrying at once would only be
    // refused again.
    if (!state.deviceManager.setDefaultInputDevice(replacement->id)) return false;

    // The callback is copied so it runs without the mutex held, even if setOnGuardTriggered
    // replaces it meanwhile.
    std::function<void(const std::string&)> report;
    {
        MutexLock lock(state.mutex);
        report = state.onGuardTriggered;
    }
    if (report) report(replacement->name);
    // input still points at the old default's entry, read before the write. RecorderWait::once
    // allows one deferred look, since streams may still be following the default input away.
    restoreStereoProfile(state, input->id, input->name, RecorderWait::once);
    return true;
}

// Strict > keeps the first of equal priorities. For available A2DP profiles at priorities 10, 30,
// 30, the first 30 wins; unavailable or non-A2DP profiles never count.
const AudioDeviceProfile* BluetoothCodecGuard::bestStereoProfile(const AudioDeviceProfileList& profiles) {
    const AudioDeviceProfile* best = nullptr;
    for (const auto& profile : profiles) {
        if (profile.kind != AudioDeviceProfileKind::a2dp || !profile.available) continue;
        if (best == nullptr || profile.priority > best->priority) best = &profile;
    }
    return best;
}

void BluetoothCodecGuard::restoreStereoProfile(State& state, AudioObjectID device, const std::string& name,
                                               RecorderWait wait) {
    AudioHardware& hardware = state.hardware;
    const auto profiles = hal::readProperty<AudioDeviceProfileList>(hardware, device, profileListAddress);
    const auto activeName = hal::readProperty<std::string>(hardware, device, activeProfileAddress);
    // A device without card profiles has nothing to switch.
    if (!profiles || !activeName) return;
    // The active profile is matched by name; a name missing from the list leaves the card alone.
    const auto active = std::find_if(profiles->begin(), profiles->end(),
                                     [&](const AudioDeviceProfile& profile) { return profile.name == *activeName; });
    // Only a headset profile costs the stereo; A2DP and the rest are the user's or already right.
    if (active == profiles->end() || active->kind != AudioDeviceProfileKind::headset) return;
    const AudioDeviceProfile* best = bestStereoProfile(*profiles);
    if (best == nullptr) {
        state.logger.info("Bluetooth guard left " + name + " in " + profileText(*active) +
                              ": its card has no A2DP profile available",
                          logCategory);
        return;
    }
    // Four outcomes: running elsewhere with once schedules a second look; running elsewhere with
    // never logs and leaves the card; an unreadable value logs "unknown" and leaves the card
    // regardless of wait; zero goes on to switch.
    const auto recorded = hal::readProperty<std::uint32_t>(hardware, device, recordedElsewhereAddress);
    if (recorded && *recorded != 0 && wait == RecorderWait::once) {
        scheduleCardLook(state, device, name);
        return;
    }
    if (!recorded || *recorded != 0) {
        // Switching would take the microphone away from whoever records from it.
        state.logger.info("Bluetooth guard left " + name + " in " + profileText(*active) + ": " +
                              (recorded ? "another application records from it"
                                        : "whether another application records from it is unknown"),
                          logCategory);
        return;
    }
    // The profile is selected by writing its name.
    const OSStatus status = hardware.setPropertyData(device, activeProfileAddress, AudioPropertyValue{best->name});
    if (status != AudioStatus::ok) {
        state.logger.warn("Bluetooth guard could not switch " + name + " from " + profileText(*active) + " to " +
                              profileText(*best) + " (status '" + fourCharCodeText(static_cast<std::uint32_t>(status)) +
                              "'); it stays without stereo playback",
                          logCategory);
        return;
    }
    state.logger.info("Bluetooth guard switched " + name + " from " + profileText(*active) + " to " +
                          profileText(*best) + " for stereo playback",
                      logCategory);
}

// The timer only hops onto the guard's queue, so lookAtCardAgain never overlaps a check. The
// WorkItem is created before the mutex is taken, so the main loop is not called under it.
// Cancelling the old item before assigning keeps at most one look pending.
void BluetoothCodecGuard::scheduleCardLook(State& state, AudioObjectID device, const std::string& name) {
    // The timer holds the state and the queue weakly: a guard destroyed meanwhile leaves it nothing.
    WorkItem look = state.mainLoop.postAfter(
        recorderSettleDelay, [weakState = state.weak_from_this(), weakQueue = state.queue, device, name] {
            auto queue = weakQueue.lock();
            if (!queue) return;
            queue->async([weakState, device, name] {
                if (auto locked = weakState.lock()) lookAtCardAgain(*locked, device, name);
            });
        });
    MutexLock lock(state.mutex);
    state.pendingCardLook.cancel();
    state.pendingCardLook = std::move(look);
}

// Runs after recorderSettleDelay. It passes RecorderWait::never, so a recording still seen now
// counts as another application's, and no further look is scheduled.
void BluetoothCodecGuard::lookAtCardAgain(State& state, AudioObjectID device, const std::string& name) {
    {
        MutexLock lock(state.mutex);
        if (!state.isEnabled) return;
    }
    // Chosen as the input again meanwhile: the check that choice brings decides about it.
    const auto defaultInput =
        hal::readProperty<std::uint32_t>(state.hardware, kAudioObjectSystemObject, defaultInputAddress);
    // The read value is compared as an object ID.
    if (defaultInput && *defaultInput == device) return;
    restoreStereoProfile(state, device, name, RecorderWait::never);
}

bool BluetoothCodecGuard::isListening() const {
    MutexLock lock(lifecycleMutex_);
    return isListening_;
}

bool BluetoothCodecGuard::isEnabled() const {
    MutexLock lock(state_->mutex);
    return state_->isEnabled;
}

void BluetoothCodecGuard::setEnabled(bool enabled) {
    MutexLock lock(state_->mutex);
    state_->isEnabled = enabled;
}

std::optional<std::string> BluetoothCodecGuard::preferredMicUID() const {
    MutexLock lock(state_->mutex);
    return state_->preferredMicUID;
}

// Takes effect from the next check; a check that has already copied the settings uses the old UID.
void BluetoothCodecGuard::setPreferredMicUID(std::optional<std::string> uid) {
    MutexLock lock(state_->mutex);
    state_->preferredMicUID = std::move(uid);
}

void BluetoothCodecGuard::setOnGuardTriggered(std::function<void(const std::string&)> callback) {
    MutexLock lock(state_->mutex);
    state_->onGuardTriggered = std::move(callback);
}

// Returns once everything queued before it has run. A card look still waiting on the main loop's
// timer is not queued yet, so it is not waited for.
void BluetoothCodecGuard::waitForQueue() {
    queue_->sync([] {});
}

} // namespace quon
