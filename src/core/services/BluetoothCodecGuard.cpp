#include "core/services/BluetoothCodecGuard.h"

#include "core/hal/AudioHardwareReads.h"

#include <vector>

namespace quon {

namespace {
const AudioObjectPropertyAddress defaultInputAddress = hal::globalAddress(AudioSelector::defaultInputDevice);
const AudioObjectPropertyAddress defaultOutputAddress = hal::globalAddress(AudioSelector::defaultOutputDevice);
} // namespace

BluetoothCodecGuard::BluetoothCodecGuard(AudioHardware& hardware)
    : hardware_(hardware), state_(std::make_shared<State>(hardware)),
      queue_(std::make_unique<DispatchQueue>(queueLabel)) {}

BluetoothCodecGuard::~BluetoothCodecGuard() {
    stop();
    // Checks still queued find the state gone; the one running (if any) keeps it alive until it ends.
    state_.reset();
    queue_.reset();
}

void BluetoothCodecGuard::start() {
    MutexLock lock(lifecycleMutex_);
    if (isListening_) return;
    std::weak_ptr<State> weak = state_;
    listenerBlock_ = makeListenerBlock([weak](const std::vector<AudioObjectPropertyAddress>&) {
        if (auto state = weak.lock()) check(*state);
    });
    inputListenerInstalled_ = hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, defaultInputAddress, *queue_,
                                                                 listenerBlock_) == AudioStatus::ok;
    outputListenerInstalled_ = hardware_.addPropertyListenerBlock(kAudioObjectSystemObject, defaultOutputAddress,
                                                                  *queue_, listenerBlock_) == AudioStatus::ok;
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
}

bool BluetoothCodecGuard::enforceGuardIfNeeded() {
    bool changed = false;
    State& state = *state_;
    queue_->sync([&] { changed = check(state); });
    return changed;
}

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
    auto firstWhere = [&](auto&& predicate) -> const AudioDeviceInfo* {
        for (const auto& device : devices)
            if (predicate(device)) return &device;
        return nullptr;
    };
    const AudioDeviceInfo* output = firstWhere([](const AudioDeviceInfo& d) { return d.isDefaultOutput; });
    if (output == nullptr || output->transport != AudioTransportKind::bluetooth) return false;
    const AudioDeviceInfo* input = firstWhere([](const AudioDeviceInfo& d) { return d.isDefaultInput; });
    if (input == nullptr || input->transport != AudioTransportKind::bluetooth) return false;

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

    std::function<void(const std::string&)> report;
    {
        MutexLock lock(state.mutex);
        report = state.onGuardTriggered;
    }
    if (report) report(replacement->name);
    return true;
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

void BluetoothCodecGuard::setPreferredMicUID(std::optional<std::string> uid) {
    MutexLock lock(state_->mutex);
    state_->preferredMicUID = std::move(uid);
}

void BluetoothCodecGuard::setOnGuardTriggered(std::function<void(const std::string&)> callback) {
    MutexLock lock(state_->mutex);
    state_->onGuardTriggered = std::move(callback);
}

void BluetoothCodecGuard::waitForQueue() {
    queue_->sync([] {});
}

} // namespace quon
