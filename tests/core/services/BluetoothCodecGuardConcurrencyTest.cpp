// The guard runs its checks on its own queue thread, so every test here runs threads.
#include "core/services/BluetoothCodecGuard.h"

#include "core/hal/AudioHardwareReads.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "runtime/ManualMainLoop.h"
#include "support/TestLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace quon {
namespace {

// The name is built before uid is moved from; after the move uid can no longer be relied on. The
// guard's report carries this name, which is why tests expect strings like "usb-mic device".
SimulatedDeviceSpec deviceSpec(std::string uid, const char* transport, bool input, bool output) {
    SimulatedDeviceSpec spec;
    spec.name = uid + " device";
    spec.uid = std::move(uid);
    // The transport is four characters of text, hence the trailing space in "usb ".
    spec.transport = fourCharCodeFromText(transport);
    if (input) spec.inputStreams = {1};
    if (output) spec.outputStreams = {2};
    spec.recordingSeconds = 0;
    return spec;
}

// Collects the guard's reports and the threads they came from.
struct Reports {
    // The callback runs on the guard's queue thread while the test thread reads, so both go
    // through this mutex.
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;

    std::function<void(const std::string&)> callback() {
        return [this](const std::string& name) {
            std::lock_guard lock(mutex);
            names.push_back(name);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy taken under the lock, so the caller compares a snapshot that later reports
    // cannot change.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return names;
    }
};

class BluetoothCodecGuardConcurrencyTest : public ::testing::Test {
protected:
    AudioObjectID plug(std::string uid, const char* transport, bool input, bool output) {
        return hw.plugDevice(deviceSpec(std::move(uid), transport, input, output));
    }
    // Reads the system's default input; a failed read gives 0, which is no device id in these
    // tests.
    AudioObjectID defaultInput() {
        return hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject,
                                                hal::globalAddress(AudioSelector::defaultInputDevice))
            .value_or(0);
    }
    // Speakers, a USB microphone, a built-in microphone and a Bluetooth headset that is both
    // defaults: the situation the guard exists for.
    void plugStandardWorld() {
        // The headset is the only device with transport "blue". The USB and built-in microphones
        // are the two candidates to replace it as input.
        speakers = plug("speakers", "bltn", false, true);
        usbMic = plug("usb-mic", "usb ", true, false);
        builtInMic = plug("builtin-mic", "bltn", true, false);
        headset = plug("headset", "blue", true, true);
        // Both defaults are set to the headset. The guard acts only when output and input are both
        // Bluetooth.
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    }

    ManualMainLoop loop;
    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, usbMic = 0, builtInMic = 0, headset = 0;
    Reports reports;
};

// Each case builds its own hardware and guard, so no default or listener carries over between
// cases. Precedence, as the rows show, is: a connected non-Bluetooth preferred input, then a USB
// microphone, then a built-in one, whatever the device list order. Transport "blea" counts as
// Bluetooth too.
TEST_F(BluetoothCodecGuardConcurrencyTest, ChoosesTheReplacementMicrophoneOnlyWhenBothDefaultsAreBluetooth) {
    struct Case {
        const char* what;
        // Devices in list order: uid, transport, has input, has output.
        std::vector<std::tuple<const char*, const char*, bool, bool>> devices;
        const char* output;
        const char* input;
        std::optional<std::string> preferred;
        bool enabled;
        const char* expectedInput; // uid of the default input afterwards
    };
    const std::vector<Case> cases = {
        {"headset both ways, USB and built-in microphones: USB wins over built-in",
         {{"builtin-mic", "bltn", true, false}, {"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         std::nullopt,
         true,
         "usb-mic"},
        {"only a built-in microphone besides the headset",
         {{"builtin-mic", "bltn", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         std::nullopt,
         true,
         "builtin-mic"},
        {"the preferred microphone wins over USB",
         {{"usb-mic", "usb ", true, false}, {"builtin-mic", "bltn", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "builtin-mic",
         true,
         "builtin-mic"},
        {"a preferred USB microphone that is connected",
         {{"usb-a", "usb ", true, false}, {"usb-b", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "usb-b",
         true,
         "usb-b"},
        {"the preferred microphone is the headset itself: skipped for USB",
         {{"builtin-mic", "bltn", true, false}, {"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "headset",
         true,
         "usb-mic"},
        {"the preferred microphone is the headset itself and there is no USB one: built-in",
         {{"builtin-mic", "bltn", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "headset",
         true,
         "builtin-mic"},
        {"a preferred microphone that is not connected falls back to USB",
         {{"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "gone-mic",
         true,
         "usb-mic"},
        {"the preferred uid names an output-only device: not a microphone",
         {{"usb-dac", "usb ", false, true}, {"builtin-mic", "bltn", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         "usb-dac",
         true,
         "builtin-mic"},
        {"a second Bluetooth device as the input also triggers",
         {{"builtin-mic", "bltn", true, false}, {"headset", "blue", false, true}, {"bt-mic", "blea", true, false}},
         "headset",
         "bt-mic",
         std::nullopt,
         true,
         "builtin-mic"},
        {"only Bluetooth microphones: nothing changes",
         {{"speakers", "bltn", false, true}, {"headset", "blue", true, true}, {"bt-mic", "blue", true, false}},
         "headset",
         "headset",
         "bt-mic",
         true,
         "headset"},
        {"Bluetooth output with the built-in input: nothing happens",
         {{"builtin-mic", "bltn", true, false}, {"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "builtin-mic",
         std::nullopt,
         true,
         "builtin-mic"},
        {"USB output with a Bluetooth input: nothing happens",
         {{"usb-dac", "usb ", false, true}, {"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "usb-dac",
         "headset",
         std::nullopt,
         true,
         "headset"},
        {"disabled: no change while the headset is both defaults",
         {{"usb-mic", "usb ", true, false}, {"headset", "blue", true, true}},
         "headset",
         "headset",
         std::nullopt,
         false,
         "headset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedAudioHardware world;
        for (const auto& [uid, transport, input, output] : c.devices)
            ASSERT_NE(world.plugDevice(deviceSpec(uid, transport, input, output)), 0u);
        ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultOutputDevice, world.deviceIDForUID(c.output)));
        ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultInputDevice, world.deviceIDForUID(c.input)));
        // A change, and exactly one report naming the chosen device, is expected only when the
        // input should end up elsewhere than where it started.
        const bool expectChange = std::string(c.expectedInput) != c.input;

        Reports seen;
        // The guard works on the case's hardware but shares the fixture's main loop.
        BluetoothCodecGuard guard(world, loop);
        guard.setEnabled(c.enabled);
        guard.setPreferredMicUID(c.preferred);
        guard.setOnGuardTriggered(seen.callback());
        // enforceGuardIfNeeded returns whether it moved the input. The move itself is synchronous,
        // as the read below happens right after.
        EXPECT_EQ(guard.enforceGuardIfNeeded(), expectChange);
        // Reports are delivered on the guard's queue, so the queue must drain before they are
        // read.
        guard.waitForQueue();

        EXPECT_EQ(hal::readProperty<std::uint32_t>(world, kAudioObjectSystemObject,
                                                   hal::globalAddress(AudioSelector::defaultInputDevice)),
                  world.deviceIDForUID(c.expectedInput));
        const std::vector<std::string> expectedReports =
            expectChange ? std::vector<std::string>{std::string(c.expectedInput) + " device"}
                         : std::vector<std::string>{};
        EXPECT_EQ(seen.taken(), expectedReports);
        // Reports come from the guard's queue, never from the caller's thread.
        for (const auto& thread : seen.threads)
            EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// start registers listeners on the default input and output and queues a first check. That check
// moves the input off the headset at once, and each later notice runs the check again.
TEST_F(BluetoothCodecGuardConcurrencyTest, StartCorrectsAnExistingSituationAndFollowsLaterChanges) {
    plugStandardWorld();
    BluetoothCodecGuard guard(hw, loop);
    guard.setOnGuardTriggered(reports.callback());
    EXPECT_FALSE(guard.isListening());
    guard.start();
    EXPECT_TRUE(guard.isListening());
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), usbMic);
    EXPECT_EQ(reports.taken(), std::vector<std::string>{"usb-mic device"});

    // The user picks the headset microphone again: the input listener moves it back.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), usbMic);

    // Output to speakers, headset input: allowed. Then the output moves to the headset: the
    // output listener acts.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, speakers));
    // With speakers as output, only the input is on Bluetooth, so this choice stands.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), headset);
    // The preference set here decides the next check: the built-in microphone now beats USB.
    guard.setPreferredMicUID("builtin-mic");
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), builtInMic);
    EXPECT_EQ(reports.taken(), (std::vector<std::string>{"usb-mic device", "usb-mic device", "builtin-mic device"}));
}

// The headset is not the input at first, so the first checks change nothing. A single stop after
// two starts must leave no listener, or the later headset choice below would be undone.
TEST_F(BluetoothCodecGuardConcurrencyTest, StartAndStopAreIdempotent) {
    plugStandardWorld();
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, builtInMic));
    BluetoothCodecGuard guard(hw, loop);
    guard.setOnGuardTriggered(reports.callback());
    guard.stop(); // idle: nothing to remove
    guard.start();
    guard.start(); // a second registration would survive the single stop below
    guard.stop();
    EXPECT_FALSE(guard.isListening());
    guard.stop();
    guard.waitForQueue(); // the first checks that the starts scheduled

    // With the guard stopped, nobody answers this change.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), headset);
    EXPECT_TRUE(reports.taken().empty());

    // Listening again after a stop works, and its first check corrects the situation.
    guard.start();
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), usbMic);
}

// Disabled, the guard keeps its listeners but changes nothing. Enabling alone runs no check
// either, so the situation stands until the caller runs one.
TEST_F(BluetoothCodecGuardConcurrencyTest, DisablingKeepsTheListenersAndEnablingRunsNoCheck) {
    plugStandardWorld();
    BluetoothCodecGuard guard(hw, loop);
    guard.setOnGuardTriggered(reports.callback());
    guard.setEnabled(false);
    guard.start();
    guard.waitForQueue();
    EXPECT_TRUE(guard.isListening());
    EXPECT_EQ(defaultInput(), headset);

    guard.setEnabled(true);
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), headset); // the owner calls enforceGuardIfNeeded after enabling
    EXPECT_TRUE(guard.enforceGuardIfNeeded());
    EXPECT_EQ(defaultInput(), usbMic);
}

// A refused write makes enforceGuardIfNeeded return false and produces no report. The guard does
// not retry on its own; only the next change notice brings another check.
TEST_F(BluetoothCodecGuardConcurrencyTest, ARefusedWriteIsSilentAndNotRetriedUntilTheNextChange) {
    plugStandardWorld();
    BluetoothCodecGuard guard(hw, loop);
    guard.setOnGuardTriggered(reports.callback());
    // Each fault refuses exactly one write: a retry, within the check or later on the queue, would
    // succeed and be visible.
    auto refuseOneWrite = [&] {
        hw.injectFault(SimulatedFault::make(SimulatedCall::setPropertyData, AudioStatus::illegalOperation)
                           .onObject(kAudioObjectSystemObject)
                           .onSelector(AudioSelector::defaultInputDevice));
    };
    refuseOneWrite();
    EXPECT_FALSE(guard.enforceGuardIfNeeded());
    refuseOneWrite();
    // The second fault is used up by start's first check.
    guard.start(); // its first check meets the second refusal
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), headset);
    EXPECT_TRUE(reports.taken().empty());

    // The next change notice runs a check again, which now succeeds.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, speakers));
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), usbMic);
    EXPECT_EQ(reports.taken(), std::vector<std::string>{"usb-mic device"});
}

// The first guard gets only its input listener refused. It still counts as listening through the
// output listener, which is the only way it notices changes. With every registration refused,
// isListening is false, yet start still queues its first check.
TEST_F(BluetoothCodecGuardConcurrencyTest, ListenerRegistrationFailures) {
    plugStandardWorld();
    {
        // One registration refused: still listening (on the output), and the first check still runs.
        hw.injectFault(SimulatedFault::make(SimulatedCall::addPropertyListener, AudioStatus::unspecified)
                           .onSelector(AudioSelector::defaultInputDevice));
        // Built after the fault is injected, so the fault meets this guard's registrations.
        BluetoothCodecGuard guard(hw, loop);
        guard.start();
        EXPECT_TRUE(guard.isListening());
        guard.waitForQueue();
        EXPECT_EQ(defaultInput(), usbMic);
        // Without the input listener, choosing the headset microphone again goes unanswered…
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
        guard.waitForQueue();
        EXPECT_EQ(defaultInput(), headset);
        // …until the output changes.
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, speakers));
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
        guard.waitForQueue();
        EXPECT_EQ(defaultInput(), usbMic);
    }
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    hw.injectFault(SimulatedFault::make(SimulatedCall::addPropertyListener, AudioStatus::unspecified,
                                        SimulatedFault::Mode::always));
    BluetoothCodecGuard guard(hw, loop);
    guard.start();
    EXPECT_FALSE(guard.isListening());
    guard.waitForQueue();
    EXPECT_EQ(defaultInput(), usbMic); // the first check is scheduled all the same
}

// Guards are built, started and destroyed while another thread keeps flipping the defaults. Half
// of them wait for their queue and half are destroyed with work possibly pending. Afterwards no
// listener may remain: a final Bluetooth situation stays, and no further report arrives.
TEST_F(BluetoothCodecGuardConcurrencyTest, ReleasingTheGuardStopsItWhileNoticesArrive) {
    plugStandardWorld();
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, speakers));
    std::atomic<bool> stopFlipping{false};
    // Another thread keeps changing the defaults while guards come and go.
    std::thread flipper([&] {
        bool toHeadset = true;
        while (!stopFlipping.load()) {
            // Return values are ignored; the flipper only has to keep notices coming.
            hw.setDefaultDevice(AudioSelector::defaultOutputDevice, toHeadset ? headset : speakers);
            hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset);
            toHeadset = !toHeadset;
        }
    });
    for (int i = 0; i < 20; ++i) {
        BluetoothCodecGuard guard(hw, loop);
        guard.setOnGuardTriggered(reports.callback());
        guard.start();
        if (i % 2 == 0) guard.waitForQueue();
    }
    stopFlipping = true;
    flipper.join();
    // Taken after the flipper has stopped, so later changes alone could add to the count.
    const std::size_t reportsSoFar = reports.taken().size();
    // No guard is left listening: a Bluetooth situation now stays as it is.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    EXPECT_EQ(defaultInput(), headset);
    EXPECT_EQ(reports.taken().size(), reportsSoFar);
}

// --- The headset's card profile --------------------------------------------------------------

// A USB microphone and a Bluetooth headset with a card in its headset profile, the headset both
// defaults: moving the input away is what lets the card go back to stereo.
class BluetoothCardProfileTest : public ::testing::Test {
protected:
    // The USB microphone is plugged first and gives the guard somewhere to move the input.
    // recordingSeconds is forced to 0 for the headset, as deviceSpec does for plain devices.
    void plug(SimulatedDeviceSpec headsetSpec) {
        usbMic = world.plugDevice(deviceSpec("usb-mic", "usb ", true, false));
        headsetSpec.recordingSeconds = 0;
        headset = world.plugDevice(std::move(headsetSpec));
        ASSERT_NE(headset, 0u);
        ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
        ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    }
    // Another application records from the headset's microphone.
    AudioObjectID startRecorder() {
        SimulatedProcessSpec spec;
        spec.pid = 400;
        spec.recordingDeviceUID = "headset";
        return world.addProcess(spec);
    }
    // "(none)" stands for a failed read, as for a device without card profiles.
    [[nodiscard]] std::string activeProfile() {
        return hal::readProperty<std::string>(world, headset, hal::globalAddress(AudioSelector::deviceActiveProfile))
            .value_or("(none)");
    }
    [[nodiscard]] AudioObjectID defaultInput() {
        return hal::readProperty<std::uint32_t>(world, kAudioObjectSystemObject,
                                                hal::globalAddress(AudioSelector::defaultInputDevice))
            .value_or(0);
    }
    // Lets the guard's queue and the main loop's timers run, `time` on.
    void pass(std::chrono::milliseconds time) {
        guard.waitForQueue();
        loop.advance(time);
        guard.waitForQueue();
    }

    ManualMainLoop loop;
    SimulatedAudioHardware world;
    test::TestLogger log;
    // Declared after loop, world and log, so those are constructed before the guard that takes
    // references to them and destroyed after it.
    BluetoothCodecGuard guard{world, loop, log.get()};
    AudioObjectID usbMic = 0, headset = 0;
};

// After moving the input, the guard switches the headset's card to the available A2DP profile with
// the highest priority, taken from the priority field rather than list order. It does this only
// when no other process records from the headset. A profile of another kind that the card is
// already in is left alone.
TEST_F(BluetoothCardProfileTest, SwitchesTheCardToItsBestA2DPProfileOnlyWhenNobodyElseRecords) {
    using Kind = AudioDeviceProfileKind;
    const auto withProfiles = [](AudioDeviceProfileList profiles, std::string active) {
        auto spec = SimulatedDeviceSpec::bluetoothHeadset("headset", "BT Headset");
        // What a profile of another kind gives it: a microphone and stereo output.
        spec.inputStreams = {1};
        spec.outputStreams = {2};
        spec.profiles = std::move(profiles);
        spec.activeProfile = std::move(active);
        return spec;
    };
    // The fields are name, description, priority, availability and kind. AAC's 19 beats SBC's 18.
    const AudioDeviceProfile off{"off", "Off", 0, true, Kind::other};
    const AudioDeviceProfile hfp{"headset-head-unit", "Headset Head Unit (HSP/HFP)", 1, true, Kind::headset};
    const AudioDeviceProfile sbc{"a2dp-sink-sbc", "High Fidelity Playback (A2DP Sink, codec SBC)", 18, true,
                                 Kind::a2dp};
    const AudioDeviceProfile aac{"a2dp-sink-aac", "High Fidelity Playback (A2DP Sink, codec AAC)", 19, true,
                                 Kind::a2dp};
    auto unavailable = [](AudioDeviceProfile profile) {
        profile.available = false;
        return profile;
    };
    struct Case {
        const char* what;
        SimulatedDeviceSpec headset;
        bool otherRecorder;
        bool refuseTheSwitch;
        const char* expectedProfile;
        bool expectWarning;
    };
    auto noProfiles = deviceSpec("headset", "blue", true, true);
    const std::vector<Case> cases = {
        {"nobody else records: the available A2DP profile of highest priority",
         withProfiles({off, sbc, aac, hfp}, hfp.name), false, false, "a2dp-sink-aac", false},
        {"the list order does not matter, only the priority", withProfiles({aac, hfp, sbc, off}, hfp.name), false,
         false, "a2dp-sink-aac", false},
        {"an unavailable A2DP profile is passed over for the next",
         withProfiles({sbc, unavailable(aac), hfp}, hfp.name), false, false, "a2dp-sink-sbc", false},
        {"another application records from the microphone: left as it is", withProfiles({off, sbc, aac, hfp}, hfp.name),
         true, false, "headset-head-unit", false},
        {"no A2DP profile available: left as it is, no error",
         withProfiles({off, unavailable(sbc), unavailable(aac), hfp}, hfp.name), false, false, "headset-head-unit",
         false},
        {"no A2DP profile at all (a headset-only card)", withProfiles({off, hfp}, hfp.name), false, false,
         "headset-head-unit", false},
        {"a card in another profile with a microphone is the user's choice",
         withProfiles({sbc, aac, {"duplex", "Duplex", 5, true, Kind::other}}, "duplex"), false, false, "duplex", false},
        {"the switch is refused: a warning, the input still moved", withProfiles({off, sbc, aac, hfp}, hfp.name), false,
         true, "headset-head-unit", true},
        {"a Bluetooth device without card profiles: only the input moves", noProfiles, false, false, "(none)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualMainLoop caseLoop;
        SimulatedAudioHardware hw;
        test::TestLogger caseLog;
        const auto mic = hw.plugDevice(deviceSpec("usb-mic", "usb ", true, false));
        auto spec = c.headset;
        spec.recordingSeconds = 0;
        const auto bt = hw.plugDevice(spec);
        ASSERT_NE(bt, 0u);
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, bt));
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, bt));
        if (c.otherRecorder) {
            SimulatedProcessSpec recorder;
            recorder.pid = 400;
            recorder.recordingDeviceUID = "headset";
            hw.addProcess(recorder);
        }
        // Every case that must not switch refuses the switch too, so an attempt shows as a warning.
        const bool expectSwitch = !spec.profiles.empty() && c.expectedProfile != spec.activeProfile;
        // In cases where no switch should happen, profile writes are refused as well, so any
        // attempted switch would log a warning and fail the empty-warnings check.
        if (c.refuseTheSwitch || !expectSwitch)
            hw.injectFault(SimulatedFault::make(SimulatedCall::setPropertyData, AudioStatus::illegalOperation,
                                                SimulatedFault::Mode::always)
                               .onObject(bt)
                               .onSelector(AudioSelector::deviceActiveProfile));

        BluetoothCodecGuard caseGuard(hw, caseLoop, caseLog.get());
        // True in every case, because the input always moves from the headset to the USB
        // microphone, even when the profile does not change.
        EXPECT_TRUE(caseGuard.enforceGuardIfNeeded());
        caseGuard.waitForQueue();
        // Twice the settle delay, so any delayed second look at the recorders has already run.
        caseLoop.advance(BluetoothCodecGuard::recorderSettleDelay * 2);
        caseGuard.waitForQueue();

        EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject,
                                                   hal::globalAddress(AudioSelector::defaultInputDevice)),
                  mic);
        EXPECT_EQ(hal::readProperty<std::string>(hw, bt, hal::globalAddress(AudioSelector::deviceActiveProfile))
                      .value_or("(none)"),
                  c.expectedProfile);
        const auto warnings = caseLog.warnings();
        if (c.expectWarning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(
                warnings[0],
                "Bluetooth guard could not switch BT Headset from Headset Head Unit (HSP/HFP) (headset-head-unit) "
                "to High Fidelity Playback (A2DP Sink, codec AAC) (a2dp-sink-aac) (status 'nope'); it stays "
                "without stereo playback");
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        }
        // After the switch the simulated card has only its output stream.
        if (expectSwitch) {
            // The card now plays in stereo and has no microphone any more.
            const auto now = hw.deviceSpec(bt);
            EXPECT_EQ(now->outputStreams, std::vector<std::uint32_t>{2});
            EXPECT_TRUE(now->inputStreams.empty());
        }
    }
}

// With settle delay D, the first look sees a recorder on the headset and schedules one more look D
// later. The recorder leaves at D/2. At D minus 1 ms the card is still in the headset profile; at
// D the look finds nobody recording and switches to AAC. No timer is left afterwards.
TEST_F(BluetoothCardProfileTest, ARecordingRightAfterTheMoveIsLookedAtOnceMoreAfterTheSettleDelay) {
    plug(SimulatedDeviceSpec::bluetoothHeadset("headset", "BT Headset"));
    const auto settle = BluetoothCodecGuard::recorderSettleDelay;

    // A stream that followed the default input leaves the headset while the server moves it.
    const auto follower = startRecorder();
    EXPECT_TRUE(guard.enforceGuardIfNeeded());
    pass(settle / 2);
    EXPECT_EQ(activeProfile(), "headset-head-unit");
    ASSERT_TRUE(world.setProcessRecording(follower, ""));
    pass(settle / 2 - std::chrono::milliseconds(1));
    EXPECT_EQ(activeProfile(), "headset-head-unit");
    pass(std::chrono::milliseconds(1));
    EXPECT_EQ(activeProfile(), "a2dp-sink-aac");
    EXPECT_EQ(defaultInput(), usbMic);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// A second look that still finds a recorder leaves the card and schedules nothing more. Even after
// the recording stops and ten delays pass, the profile stays as it is.
TEST_F(BluetoothCardProfileTest, TheSecondLookLeavesACardThatIsStillRecordedOrChosenAgain) {
    plug(SimulatedDeviceSpec::bluetoothHeadset("headset", "BT Headset"));
    const auto settle = BluetoothCodecGuard::recorderSettleDelay;

    // Still recorded at the second look: left alone, and not looked at a third time.
    const auto caller = startRecorder();
    EXPECT_TRUE(guard.enforceGuardIfNeeded());
    pass(settle);
    EXPECT_EQ(activeProfile(), "headset-head-unit");
    EXPECT_EQ(loop.pendingCount(), 0u);
    ASSERT_TRUE(world.setProcessRecording(caller, ""));
    pass(settle * 10);
    EXPECT_EQ(activeProfile(), "headset-head-unit");

    // The headset's microphone chosen again before the second look: the look leaves it to the
    // checks that choice brings.
    ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    ASSERT_TRUE(world.setProcessRecording(caller, "headset"));
    EXPECT_TRUE(guard.enforceGuardIfNeeded());
    ASSERT_TRUE(world.setProcessRecording(caller, ""));
    ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    pass(settle);
    EXPECT_EQ(activeProfile(), "headset-head-unit");

    // Disabled, stopped or destroyed before the second look: nothing happens.
    for (const char* how : {"disabled", "stopped", "destroyed"}) {
        SCOPED_TRACE(how);
        auto spare = std::make_unique<BluetoothCodecGuard>(world, loop, log.get());
        ASSERT_TRUE(world.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
        ASSERT_TRUE(world.setProcessRecording(caller, "headset"));
        spare->start();
        spare->waitForQueue();
        EXPECT_EQ(defaultInput(), usbMic);
        ASSERT_TRUE(world.setProcessRecording(caller, ""));
        if (std::string(how) == "disabled") spare->setEnabled(false);
        if (std::string(how) == "stopped") spare->stop();
        if (std::string(how) == "destroyed") spare.reset();
        loop.advance(settle);
        // spare is null after reset, so only a living guard's queue is waited on.
        if (spare) spare->waitForQueue();
        EXPECT_EQ(activeProfile(), "headset-head-unit");
    }
    // No warning is logged across the whole test, including the spare guards.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{});
}

} // namespace
} // namespace quon
