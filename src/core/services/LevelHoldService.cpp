/*
 * A hold is kept as a value in State.held plus one listener per target, registered on the
 * service's serial queue. Registration happens on the owner's thread and is tracked in listeners_.
 * Every notice, and one task queued by each hold, runs enforce on the queue: it reads the level,
 * writes the held value back when it differs by more than tolerance, and reports the write through
 * onRestored. Listeners and queued tasks reach State only weakly, so after destruction they do
 * nothing.
 */
#include "core/services/LevelHoldService.h"

#include "core/hal/AudioHardwareReads.h"

#include <cmath>
#include <utility>
#include <vector>

namespace quon {

LevelHoldService::LevelHoldService(AudioHardware& hardware)
    : hardware_(hardware), state_(std::make_shared<State>(hardware)),
      queue_(std::make_shared<DispatchQueue>(queueLabel)) {}

LevelHoldService::~LevelHoldService() {
    releaseAll();
    // Notices still queued find the state gone; the one running (if any) keeps it alive until it ends.
    state_.reset();
    queue_.reset();
}

// The value is stored before the listener is registered, so a notice arriving during registration
// already finds it. Holding a target again only updates the value and queues another enforce.
OSStatus LevelHoldService::hold(const Target& target, float value) {
    {
        MutexLock lock(state_->mutex);
        state_->held[target] = value;
    }
    if (!listeners_.contains(target)) {
        std::weak_ptr<State> weak = state_;
        auto block = makeListenerBlock([weak, target](const std::vector<AudioObjectPropertyAddress>&) {
            if (auto state = weak.lock()) enforce(*state, target);
        });
        const OSStatus status = hardware_.addPropertyListenerBlock(target.object, target.address, *queue_, block);
        // Registration happens only for a target without a listener, so the entry erased here is
        // the one just added.
        if (status != AudioStatus::ok) {
            MutexLock lock(state_->mutex);
            state_->held.erase(target);
            return status;
        }
        listeners_.emplace(target, std::move(block));
    }
    // A level that already moved before the listener was in place is put back too.
    std::weak_ptr<State> weak = state_;
    queue_->async([weak, target] {
        if (auto state = weak.lock()) enforce(*state, target);
    });
    return AudioStatus::ok;
}

// Example: a level read as 0.5 is held at 0.5 and 0.5 is returned. A failed read or a failed hold
// returns nothing.
std::optional<float> LevelHoldService::holdCurrent(const Target& target) {
    const auto current = hal::readProperty<float>(hardware_, target.object, target.address);
    if (!current || hold(target, *current) != AudioStatus::ok) return std::nullopt;
    return current;
}

void LevelHoldService::removeListener(const Target& target) {
    const auto found = listeners_.find(target);
    if (found == listeners_.end()) return;
    // Removal passes the same block that was registered for this target.
    hardware_.removePropertyListenerBlock(target.object, target.address, *queue_, found->second);
    listeners_.erase(found);
}

// The hold is erased first, so a notice already on the queue finds nothing held and writes
// nothing.
void LevelHoldService::release(const Target& target) {
    {
        MutexLock lock(state_->mutex);
        state_->held.erase(target);
    }
    removeListener(target);
}

void LevelHoldService::releaseAll() {
    {
        MutexLock lock(state_->mutex);
        state_->held.clear();
    }
    // removeListener erases the entry, so taking begin() each time drains the map.
    while (!listeners_.empty())
        removeListener(listeners_.begin()->first);
}

std::optional<float> LevelHoldService::heldValue(const Target& target) const {
    MutexLock lock(state_->mutex);
    const auto found = state_->held.find(target);
    if (found == state_->held.end()) return std::nullopt;
    return found->second;
}

// Returns a copy, so the caller can read it without the lock.
std::map<LevelHoldService::Target, float> LevelHoldService::holds() const {
    MutexLock lock(state_->mutex);
    return state_->held;
}

void LevelHoldService::setOnRestored(OnRestored callback) {
    MutexLock lock(state_->mutex);
    state_->onRestored = std::move(callback);
}

void LevelHoldService::waitForQueue() {
    queue_->sync([] {});
}

// Example: held 0.75, read 0.752 gives a difference of 0.002, within tolerance, so nothing is
// written. Read 0.70 gives 0.05, so 0.75 is written back and reported. A difference exactly equal
// to tolerance is left alone.
void LevelHoldService::enforce(State& state, const Target& target) {
    float held = 0;
    {
        MutexLock lock(state.mutex);
        const auto found = state.held.find(target);
        if (found == state.held.end()) return;
        held = found->second;
    }
    const auto current = hal::readProperty<float>(state.hardware, target.object, target.address);
    // A level that cannot be read (the stream or device went away) has nothing to put back.
    if (!current || std::abs(*current - held) <= tolerance) return;
    // A refused write is neither retried nor reported; the next notice tries again.
    if (state.hardware.setPropertyData(target.object, target.address, AudioPropertyValue{held}) != AudioStatus::ok)
        return;
    OnRestored callback;
    {
        MutexLock lock(state.mutex);
        // Released meanwhile: the write is harmless (the level it was held at), the notice is not due.
        if (!state.held.contains(target)) return;
        callback = state.onRestored;
    }
    // The callback was copied under the lock and runs without it.
    if (callback) callback(target, held);
}

} // namespace quon
