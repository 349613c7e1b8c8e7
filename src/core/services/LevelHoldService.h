#pragma once

#include "core/hal/AudioHardware.h"
#include "runtime/DispatchQueue.h"
#include "runtime/QuonMutex.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace quon {

// Holds chosen levels on the sound server where they were put: an application's own stream volume
// while its channel is locked, the microphone's input level against other programs' automatic gain
// control. When anything else changes a held level, the change notice is answered on the service's
// own queue by writing the held value back at once, without a trip through the main loop, so the
// level is back within the server's notification delay (a few milliseconds).
//
// Threads: hold, release and the setter are called from the owner's thread. Notices are handled on
// the service's serial queue; onRestored is called there and its receiver moves to its own thread
// itself. `mutex_` guards the table of holds; it is never held across a hardware call or the
// callback.
//
// Lifetime: the hardware must outlive the service. Destroying it removes every listener and joins
// the queue; a notice still queued finds the state gone and does nothing.
class LevelHoldService {
public:
    static constexpr const char* queueLabel = "com.quonlabs.quonmixer.levelhold";
    // Differences smaller than this are the server's rounding, not a change to undo.
    static constexpr float tolerance = 0.004f;

    // One held level: a Float32 property of one object.
    struct Target {
        AudioObjectID object = kAudioObjectUnknown;
        AudioObjectPropertyAddress address;
        bool operator==(const Target&) const = default;
        bool operator<(const Target& other) const {
            return std::tie(object, address.selector, address.scope, address.element) <
                   std::tie(other.object, other.address.selector, other.address.scope, other.address.element);
        }
    };
    // Told which level was put back, and to what.
    using OnRestored = std::function<void(const Target& target, float heldValue)>;

    explicit LevelHoldService(AudioHardware& hardware);
    ~LevelHoldService();
    LevelHoldService(const LevelHoldService&) = delete;
    LevelHoldService& operator=(const LevelHoldService&) = delete;

    // Holds `target` at `value`, writing it now when the level differs. Replaces an earlier hold of
    // the same target. Fails with the hardware's status when the level cannot be listened to.
    OSStatus hold(const Target& target, float value);
    // Holds `target` at the level it has now; absent (and nothing held) when it cannot be read.
    std::optional<float> holdCurrent(const Target& target);
    void release(const Target& target);
    void releaseAll();
    [[nodiscard]] std::optional<float> heldValue(const Target& target) const;
    [[nodiscard]] std::map<Target, float> holds() const;
    void setOnRestored(OnRestored callback);

    // Waits until every notice queued so far has been handled (tests and orderly shutdown).
    void waitForQueue();

private:
    struct State {
        explicit State(AudioHardware& hw) : hardware(hw) {}
        AudioHardware& hardware;
        mutable Mutex mutex;
        std::map<Target, float> held GUARDED_BY(mutex);
        OnRestored onRestored GUARDED_BY(mutex);
    };
    // Reads the level and writes the held value back when they differ; on the queue.
    static void enforce(State& state, const Target& target);
    void removeListener(const Target& target);

    AudioHardware& hardware_;
    std::shared_ptr<State> state_;
    std::shared_ptr<DispatchQueue> queue_;
    // One listener block for every target: it looks up the target the notice is about.
    std::map<Target, AudioObjectPropertyListenerBlock> listeners_; // owner's thread only
};

} // namespace quon
