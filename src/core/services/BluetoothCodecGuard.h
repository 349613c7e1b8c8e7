#pragma once

#include "core/engine/AudioDeviceManager.h"
#include "core/hal/AudioHardware.h"
#include "runtime/DispatchQueue.h"
#include "runtime/QuonMutex.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quon {

// Keeps Bluetooth headphones in high-quality stereo: while the default output and the default
// input are both Bluetooth devices, it moves the default input to another microphone (the
// preferred one, else the first USB one, else the first built-in one), so the headset stops being
// used as a microphone.
//
// Threads: start, stop and the setters are called from the owner's thread (the main loop).
// Listener notices and the first check after start run on the guard's own serial queue, and a
// direct call of enforceGuardIfNeeded runs there too (it waits for it), so checks never overlap.
// onGuardTriggered is called on that queue; its receiver moves to its own thread itself.
//
// Lifetime: the hardware must outlive the guard. The listener holds the guard's state weakly;
// destroying the guard stops it, makes checks still queued do nothing, and joins the queue.
class BluetoothCodecGuard {
public:
    static constexpr const char* queueLabel = "com.quonlabs.quonmixer.btguard";

    explicit BluetoothCodecGuard(AudioHardware& hardware);
    ~BluetoothCodecGuard();
    BluetoothCodecGuard(const BluetoothCodecGuard&) = delete;
    BluetoothCodecGuard& operator=(const BluetoothCodecGuard&) = delete;

    // Installs the listeners on the default input and output and schedules one check. Does
    // nothing while listening.
    void start();
    // Removes the listeners that start installed. Does nothing while idle.
    void stop();
    // Runs one check; true when it changed the default input.
    bool enforceGuardIfNeeded();

    [[nodiscard]] bool isListening() const;
    // Disabling leaves the listeners installed; checks just do nothing. Enabling runs no check.
    [[nodiscard]] bool isEnabled() const;
    void setEnabled(bool enabled);
    [[nodiscard]] std::optional<std::string> preferredMicUID() const;
    void setPreferredMicUID(std::optional<std::string> uid);
    // Told the name of the microphone the guard selected, on the guard's queue.
    void setOnGuardTriggered(std::function<void(const std::string&)> callback);

    // Waits until every check queued so far has run (tests and orderly shutdown).
    void waitForQueue();

private:
    // What a check needs; shared with the listener block, which holds it weakly.
    struct State {
        explicit State(AudioHardware& hw) : deviceManager(hw) {}
        AudioDeviceManager deviceManager;
        // Guards the three fields below. Taken by the setters (owner's thread) and by checks (guard
        // queue) only to copy them; never held while calling the hardware or the callback.
        mutable Mutex mutex;
        bool isEnabled GUARDED_BY(mutex) = true;
        std::optional<std::string> preferredMicUID GUARDED_BY(mutex);
        std::function<void(const std::string&)> onGuardTriggered GUARDED_BY(mutex);
    };

    // Runs on the guard's queue.
    static bool check(State& state);

    AudioHardware& hardware_;
    std::shared_ptr<State> state_;
    // Guards isListening_, listenerBlock_ and which registrations succeeded. Taken by start, stop
    // and isListening on any thread; held across the (non-blocking) listener registrations.
    mutable Mutex lifecycleMutex_;
    bool isListening_ GUARDED_BY(lifecycleMutex_) = false;
    AudioObjectPropertyListenerBlock listenerBlock_ GUARDED_BY(lifecycleMutex_);
    bool inputListenerInstalled_ GUARDED_BY(lifecycleMutex_) = false;
    bool outputListenerInstalled_ GUARDED_BY(lifecycleMutex_) = false;
    // Destroyed first (declared last): joining it runs what is queued while state_ is gone.
    std::unique_ptr<DispatchQueue> queue_;
};

} // namespace quon
