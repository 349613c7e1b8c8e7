/*
 * Keeps the listeners in one flat list in the order they were added. add appends to it, remove
 * drops the first exact match, and notify scans the whole list under the mutex and hands each
 * matching block to its queue to run later.
 */
#include "platform/shared/PropertyListenerRegistry.h"

#include "runtime/DispatchQueue.h"

#include <algorithm>

namespace quon {

OSStatus PropertyListenerRegistry::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       DispatchQueue& queue, AudioObjectPropertyListenerBlock block) {
    // A null block is refused. A block added twice becomes two entries, and each entry is
    // notified.
    if (!block) return AudioStatus::illegalOperation;
    MutexLock lock(mutex_);
    listeners_.push_back({object, address, &queue, std::move(block)});
    return AudioStatus::ok;
}

// All four arguments must match, and the address is compared as a whole. A listener added with a
// wildcard is therefore removed only with that same wildcard address, and a block on another queue
// is a separate listener. With duplicates, only the first entry goes.
OSStatus PropertyListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          DispatchQueue& queue, const AudioObjectPropertyListenerBlock& block) {
    MutexLock lock(mutex_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
        return listener.object == object && listener.address == address && listener.queue == &queue &&
               listener.block == block;
    });
    if (found == listeners_.end()) return AudioStatus::illegalOperation;
    listeners_.erase(found);
    return AudioStatus::ok;
}

void PropertyListenerRegistry::notify(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    MutexLock lock(mutex_);
    for (const auto& listener : listeners_) {
        if (listener.object != object) continue;
        const auto& want = listener.address;
        if (want.selector != AudioSelector::wildcard && want.selector != address.selector) continue;
        if (want.scope != AudioScope::wildcard && want.scope != address.scope) continue;
        if (want.element != AudioElement::wildcard && want.element != address.element) continue;
        // Each match gets its own async task holding a copy of the block and the single changed
        // address. The mutex covers only the scan and the queueing, not the block's run.
        listener.queue->async([block = listener.block, address] { (*block)({address}); });
    }
}

} // namespace quon
