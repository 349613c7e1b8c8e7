#pragma once

#include "core/hal/AudioHardware.h"
#include "runtime/QuonMutex.h"

#include <vector>

namespace quon {

class DispatchQueue;

// The property listeners of a sound-server backend: which block hears of which object's property,
// on which queue. A backend calls notify() for each change it mirrors; the blocks run on their
// queues, never on the caller's thread.
//
// Thread-safety: every call may come from any thread. The registry's own mutex is held only while
// the list is read or changed, never while a block runs, so a block may add or remove listeners.
class PropertyListenerRegistry {
public:
    OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                 AudioObjectPropertyListenerBlock block) EXCLUDES(mutex_);
    // illegalOperation when no listener with exactly these arguments was added.
    OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                    const AudioObjectPropertyListenerBlock& block) EXCLUDES(mutex_);
    // Queues each block listening to `object` at an address that matches (wildcards match any
    // selector, scope or element).
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) EXCLUDES(mutex_);

private:
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        DispatchQueue* queue;
        AudioObjectPropertyListenerBlock block;
    };

    Mutex mutex_;
    std::vector<Listener> listeners_ GUARDED_BY(mutex_);
};

} // namespace quon
