#pragma once

#include "core/engine/AudioDeviceManager.h"
#include "core/hal/AudioHardware.h"
#include "runtime/DispatchQueue.h"
#include "runtime/MainLoop.h"
#include "runtime/QuonMutex.h"
#include "runtime/WorkItem.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quon {

class QuonAppLogger;

// Keeps Bluetooth headphones in high-quality stereo: while the default output and the default
// input are both Bluetooth devices, it moves the default input to another microphone (the
// preferred one, else the first USB one, else the first built-in one), so the headset stops being
// used as a microphone.
//
// On Linux a headset plays in stereo again only once its card leaves the headset profile (HSP/HFP)
// for an A2DP one, which the sound server does not do by itself. So after moving the input away,
// the guard also switches the card of the microphone it moved away from to its best A2DP profile
// (bestStereoProfile), when that card is in a headset profile and no other application records
// from the microphone: switching would take the microphone away from them. Right after the move
// the server is still moving the streams that followed the default input, so a recording seen then
// is looked at once more, recorderSettleDelay later on the main loop's clock. A card without
// profiles, without an available A2DP profile or already on one is left alone; a switch the
// hardware refuses is logged as a warning.
//
// Threads: start, stop and the setters are called from the owner's thread (the main loop).
// Listener notices, the first check after start and the later look at a card run on the guard's
// own serial queue, and a direct call of enforceGuardIfNeeded runs there too (it waits for it), so
// checks never overlap. onGuardTriggered is called on that queue; its receiver moves to its own
// thread itself.
//
// Lifetime: the hardware and the main loop must outlive the guard. The listener and the main
// loop's timer hold the guard's state and queue weakly; destroying the guard stops it, makes
// checks still queued do nothing, and joins the queue.
class BluetoothCodecGuard {
public:
    static constexpr const char* queueLabel = "com.quonlabs.quonmixer.btguard";
    // How long the sound server gets to move the streams that followed the default input before
    // a recording from the old microphone counts as another application's.
    static constexpr std::chrono::milliseconds recorderSettleDelay{2000};

    // Without a logger the guard logs to the application's shared one.
    BluetoothCodecGuard(AudioHardware& hardware, MainLoop& mainLoop, QuonAppLogger* logger = nullptr);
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

    // The profile a Bluetooth card is switched to for stereo playback: the available A2DP profile
    // with the highest priority (the first of equal ones); null when the card has none.
    static const AudioDeviceProfile* bestStereoProfile(const AudioDeviceProfileList& profiles);

private:
    // What a check needs; shared with the listener block and the main loop's timer, which hold it
    // weakly.
    struct State : std::enable_shared_from_this<State> {
        State(AudioHardware& hw, MainLoop& loop, QuonAppLogger& log)
            : hardware(hw), deviceManager(hw), mainLoop(loop), logger(log) {}
        AudioHardware& hardware;
        AudioDeviceManager deviceManager;
        MainLoop& mainLoop;
        QuonAppLogger& logger;
        // Set once by the constructor, before any check can run.
        std::weak_ptr<DispatchQueue> queue;
        // Guards the fields below. Taken by the setters (owner's thread) and by checks (guard
        // queue) only to copy or swap them; never held while calling the hardware, the main loop
        // or the callback.
        mutable Mutex mutex;
        bool isEnabled GUARDED_BY(mutex) = true;
        std::optional<std::string> preferredMicUID GUARDED_BY(mutex);
        std::function<void(const std::string&)> onGuardTriggered GUARDED_BY(mutex);
        // The second look at a card whose microphone was still recorded from; at most one.
        WorkItem pendingCardLook GUARDED_BY(mutex);
    };

    // Whether a recording from the microphone may still be a stream the server is moving away.
    enum class RecorderWait { once, never };

    // All run on the guard's queue.
    static bool check(State& state);
    static void restoreStereoProfile(State& state, AudioObjectID device, const std::string& name, RecorderWait wait);
    static void lookAtCardAgain(State& state, AudioObjectID device, const std::string& name);
    static void scheduleCardLook(State& state, AudioObjectID device, const std::string& name);

    AudioHardware& hardware_;
    std::shared_ptr<State> state_;
    // Guards isListening_, listenerBlock_ and which registrations succeeded. Taken by start, stop
    // and isListening on any thread; held across the (non-blocking) listener registrations.
    mutable Mutex lifecycleMutex_;
    bool isListening_ GUARDED_BY(lifecycleMutex_) = false;
    AudioObjectPropertyListenerBlock listenerBlock_ GUARDED_BY(lifecycleMutex_);
    bool inputListenerInstalled_ GUARDED_BY(lifecycleMutex_) = false;
    bool outputListenerInstalled_ GUARDED_BY(lifecycleMutex_) = false;
    // Released first (declared last): joining it runs what is queued while state_ is gone. Only the
    // main loop's timer shares it, for the moment it takes to queue a look at a card.
    std::shared_ptr<DispatchQueue> queue_;
};

} // namespace quon
