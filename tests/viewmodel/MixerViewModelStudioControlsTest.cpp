// Controls of the mixer as a whole, judged by the simulated hardware, the settings on disk, the
// notices and what a browser client collects from the bridge.
#include "viewmodel/ViewModelTestSupport.h"

#include "support/BridgeTestClient.h"
#include "core/bridge/BrowserTabBridgeServer.h"
#include "core/hal/AudioHardwareReads.h"
#include "core/services/BluetoothCodecGuard.h"
#include "core/services/MicNoiseShieldService.h"
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "kit/system/QuonPermissionCenter.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
#include "support/RecordingWorkspace.h"

#include <gtest/gtest.h>

namespace quon {

// Puts browser tabs and a bridge server into the view model, which otherwise get there through
// the browser integration.
struct MixerViewModelStudioTestAccess {
    // Replaces the view model's tab list wholesale; the panic tests set it before toggling and
    // read each tab's mute state back through browserTabs(), which the panic updates.
    static void setBrowserTabs(MixerViewModel& vm, std::vector<BrowserAudioTab> tabs) {
        vm.browserTabs_ = std::move(tabs);
    }
    // PanicMuteTest attaches its already started server here after launch, so the setMute commands
    // the view model queues for tabs can be polled back over HTTP by collectCommands.
    static void setTabBridgeServer(MixerViewModel& vm, std::shared_ptr<BrowserTabBridgeServer> server) {
        vm.tabBridgeServer_ = std::move(server);
    }
};

namespace {

using test::MixerViewModelFixture;

// Every tab built by tab() carries this client id, and collectCommands polls with the same id, so
// all queued tab commands arrive in one poll.
constexpr const char* kChromeClient = "chrome-profile-1";

// Builds a Chrome tab in window 7 whose only varying parts are its id, its title and its audible
// and muted flags; the setMute assertions expect windowId 7 from here.
BrowserAudioTab tab(std::int64_t tabID, bool audible, bool muted) {
    return BrowserAudioTab(kChromeClient, BrowserFamily::chrome, "Chrome", tabID, 7, "Tab " + std::to_string(tabID),
                           "example.org", "https://example.org/", std::nullopt, audible, muted, 1.0, std::nullopt,
                           false, 0.0f);
}

// Describes a microphone with one one-channel input stream and a volume control at the given
// level; a mute control, starting at 0.0, is added only when hardwareMute is set, which decides
// whether mic mute uses the hardware or the volume.
SimulatedDeviceSpec microphone(std::string uid, std::string name, const char* transport, bool hardwareMute,
                               float volume) {
    SimulatedDeviceSpec spec;
    spec.uid = std::move(uid);
    spec.name = std::move(name);
    spec.transport = fourCharCodeFromText(transport);
    spec.inputStreams = {1};
    spec.inputControls.volume[0] = SimulatedControl::present(volume);
    if (hardwareMute) spec.inputControls.mute[0] = SimulatedControl::present(0.0f);
    // Gives the input a voice-like signal, so the noise shield test can see a level above 0.05
    // once buffers are delivered.
    spec.inputSource = SimulatedSoundSource::voice(150.0, 0.3, 0.02, 5);
    spec.recordingSeconds = 0;
    return spec;
}

// Adds three microphones, a Bluetooth codec guard, a noise shield over simulated voice-processing
// inputs, a simulated login item and a recording desktop to the shared mixer fixture; SetUp does
// not build the view model, so a test can save settings first and then call launchStudio.
class StudioControlsTest : public MixerViewModelFixture {
protected:
    void SetUp() override {
        MixerViewModelFixture::SetUp();
        // Both wired microphones have hardware mutes; the 0.6 volume is what the mic mute test
        // expects to stay on the default input, so that test relies on the built-in microphone
        // being the default input at launch.
        builtInMic = hw.plugDevice(microphone("builtin-mic", "Built-in Microphone", "bltn", true, 0.6f));
        usbMic = hw.plugDevice(microphone("usb-mic", "USB Microphone", "usb ", true, 0.7f));
        // The headset also gets a two-channel output stream, so it can be the default output and
        // the default input at once, the case in which the guard moves the input away.
        auto headsetSpec = microphone("bt-headset", "BT Headset", "blue", true, 0.8f);
        headsetSpec.outputStreams = {2};
        headsetSpec.recordingSeconds = 1.0;
        headset = hw.plugDevice(headsetSpec);
    }

    // Builds the view model from the fixture's collaborators plus the guard, shield, login item
    // and a permission center over the recording desktop, then settles so the launch sequence has
    // finished before the test acts.
    MixerViewModel& launchStudio() {
        viewModel = MixerViewModel::create(MixerViewModelCollaborators{
            .deviceManager = devices,
            .processEnumerator = enumerator,
            .mixerEngine = engine,
            .store = store,
            .workspace = workspace,
            .mainLoop = loop,
            .backgroundExecutor = background,
            .language = QuonLanguage::en,
            .bluetoothGuard = guard,
            .micShield = shield,
            .loginItem = loginItem,
            .permissionCenter =
                std::make_shared<QuonPermissionCenter>(std::make_shared<QuonSimulatedPermissionBackend>(), desktop),
        });
        // Each toast is copied as it appears, because toastMessage() only holds the latest one;
        // CommandsWithNothingToDoChangeNothing compares the whole sequence.
        viewModel->setChangeHook([this](MixerProperty p) {
            changes.push_back(p);
            if (p == MixerProperty::toastMessage && viewModel->toastMessage())
                toasts.push_back(*viewModel->toastMessage());
        });
        settleAll();
        return *viewModel;
    }
    MixerViewModel& vm() { return *viewModel; }

    // Also lets the guard's queue finish its checks, whose reports hop to the main loop.
    void settleAll() {
        // A fixed three rounds rather than looping until idle: each round drains the guard's queue
        // before settling the loop, so work passing between the queue and the loop up to three
        // times has finished.
        for (int round = 0; round < 3; ++round) {
            guard->waitForQueue();
            settle();
        }
    }
    // Rescans hardware and processes, for instance after a process stops playing, so the channel
    // list and hasAnyUnmutedAudio see the new playing state.
    void refresh() {
        vm().refreshHardwareAndProcesses();
        settleAll();
    }
    // Searches the view model's device list, not the hardware, so flags such as isDefaultInput
    // change only after a refresh; a missing uid records a failure and returns an empty info
    // instead of aborting the test.
    [[nodiscard]] AudioDeviceInfo device(const std::string& uid) const {
        for (const auto& d : viewModel->devices())
            if (d.uid == uid) return d;
        ADD_FAILURE() << "no device " << uid;
        return {};
    }
    // Reads the default device straight from the simulated hardware, independent of the view
    // model's cached list; a failed read yields 0.
    AudioObjectID systemDefault(AudioObjectPropertySelector selector) {
        return hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject, hal::globalAddress(selector)).value_or(0);
    }
    // Clears both records so the next command can be checked for producing no notice and no
    // property change at all.
    void forgetNotices() {
        changes.clear();
        toasts.clear();
    }

    AudioObjectID builtInMic = 0, usbMic = 0, headset = 0;
    // Shares the hardware and loop with the view model; tests inspect its enabled and listening
    // state and its preferred microphone directly.
    std::shared_ptr<BluetoothCodecGuard> guard = std::make_shared<BluetoothCodecGuard>(hw, loop);
    // The factory behind the shield; tests use it to fail the next start, deliver buffers and
    // count live engines.
    SimulatedVoiceProcessingInputFactory voiceInputs{hw};
    std::shared_ptr<MicNoiseShieldService> shield = std::make_shared<MicNoiseShieldService>(voiceInputs, loop);
    std::shared_ptr<QuonSimulatedLaunchAtLogin> loginItem = std::make_shared<QuonSimulatedLaunchAtLogin>();
    // Records every request to open something on the desktop, including those the permission
    // center makes.
    std::shared_ptr<test::RecordingWorkspace> desktop = std::make_shared<test::RecordingWorkspace>();
    std::vector<std::string> toasts;
};

// --- Panic mute and bulk mute --------------------------------------------------------------------

class PanicMuteTest : public StudioControlsTest {
protected:
    void SetUp() override {
        StudioControlsTest::SetUp();
        // Port 0 lets the server pick a free port, read back through activePort(); the server is
        // attached to the view model only after launch.
        ASSERT_TRUE(server->start(0));
        launchStudio();
        MixerViewModelStudioTestAccess::setTabBridgeServer(vm(), server);
    }
    // The commands the tab's browser collects with its next poll.
    nlohmann::json collectCommands() {
        // waitMs=0 makes the poll answer at once with whatever is queued; a non-200 answer is
        // reported and a reply without a commands key yields an empty array.
        const auto answer =
            testing::httpExchange(server->activePort(), testing::getRequest(std::string("/api/v1/commands?clientId=") +
                                                                            kChromeClient + "&waitMs=0"));
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return answer.json.value("commands", nlohmann::json::array());
    }
    [[nodiscard]] const BrowserAudioTab& tabNamed(std::int64_t tabID) const {
        for (const auto& t : viewModel->browserTabs())
            if (t.tabID == tabID) return t;
        ADD_FAILURE() << "no tab " << tabID;
        static const BrowserAudioTab none = tab(0, false, false);
        return none;
    }

    std::shared_ptr<BrowserTabBridgeServer> server = std::make_shared<BrowserTabBridgeServer>();
};

// Panic counts only audible, unmuted sources: App A and tab 1 give 2, while the already muted App
// B and tab 2 and the silent tab 3 are skipped; the unmute then restores only what the panic
// itself muted and is still muted.
TEST_F(PanicMuteTest, MutesAudibleChannelsAndTabsThenRestoresOnlyWhatItMuted) {
    // Before the panic the user muted App B (silent anyway) and tab 2; tab 3 is not audible.
    vm().toggleChannelMute(channel(idB));
    MixerViewModelStudioTestAccess::setBrowserTabs(vm(),
                                                   {tab(1, true, false), tab(2, true, true), tab(3, false, false)});
    settleAll();
    ASSERT_TRUE(vm().hasAnyUnmutedAudio());

    vm().togglePanicMuteAll();
    EXPECT_EQ(vm().toastMessage(), "Muted 2 active source(s)");
    EXPECT_TRUE(channel(idA).isMuted);
    EXPECT_TRUE(tabNamed(1).isMuted);
    EXPECT_FALSE(tabNamed(3).isMuted);
    EXPECT_FALSE(vm().hasAnyUnmutedAudio());
    settleAll();
    EXPECT_LT(rmsAt(speakers), 1e-4) << "App A is silent at the device";
    const auto muteCommands = collectCommands();
    // Only tab 1 gets a command, because tab 2 was already muted and tab 3 is silent; the command
    // names its tab and window, carries no volume and has its own id.
    ASSERT_EQ(muteCommands.size(), 1u) << muteCommands.dump();
    EXPECT_EQ(muteCommands[0]["kind"], "setMute");
    EXPECT_EQ(muteCommands[0]["tabId"], 1);
    EXPECT_EQ(muteCommands[0]["windowId"], 7);
    EXPECT_EQ(muteCommands[0]["muted"], true);
    EXPECT_FALSE(muteCommands[0].contains("volume"));
    // 36 characters is the length of a hyphenated UUID string.
    EXPECT_EQ(muteCommands[0]["id"].get<std::string>().size(), 36u) << "a UUID";

    // The user unmutes App A by hand, and it then stops playing; tab 1 stays muted.
    vm().toggleChannelMute(channel(idA));
    hw.setProcessPlaying(appA, false);
    refresh();
    ASSERT_FALSE(vm().hasAnyUnmutedAudio());

    // With nothing audible and unmuted the toggle unmutes; of A and tab 1, A was already unmuted
    // by hand, so only tab 1 is restored, giving 1.
    vm().togglePanicMuteAll();
    EXPECT_EQ(vm().toastMessage(), "Unmuted 1 source(s)");
    EXPECT_FALSE(tabNamed(1).isMuted);
    EXPECT_TRUE(tabNamed(2).isMuted) << "muted by the user, not by the panic";
    EXPECT_TRUE(channel(idB).isMuted) << "muted by the user, not by the panic";
    EXPECT_FALSE(channel(idA).isMuted);
    const auto unmuteCommands = collectCommands();
    ASSERT_EQ(unmuteCommands.size(), 1u) << unmuteCommands.dump();
    EXPECT_EQ(unmuteCommands[0]["tabId"], 1);
    EXPECT_EQ(unmuteCommands[0]["muted"], false);
    // Each queued command gets a fresh id, so the unmute never reuses the mute's.
    EXPECT_NE(unmuteCommands[0]["id"], muteCommands[0]["id"]);
}

// The panic mutes only A (B was muted by hand); once A is unmuted by hand, nothing the panic
// remembered is still muted, so the unmute falls back to all muted channels, here B alone, giving
// 1.
TEST_F(PanicMuteTest, UnmuteFallsBackToEverythingMutedWhenNothingItMutedIsStillMuted) {
    vm().toggleChannelMute(channel(idB));
    vm().togglePanicMuteAll();
    ASSERT_EQ(vm().toastMessage(), "Muted 1 active source(s)");
    vm().toggleChannelMute(channel(idA)); // by hand
    hw.setProcessPlaying(appA, false);
    refresh();

    vm().togglePanicMuteAll();
    EXPECT_EQ(vm().toastMessage(), "Unmuted 1 source(s)");
    EXPECT_FALSE(channel(idB).isMuted);
    settleAll();
    // B at neutral settings needs no processing, so its tap is removed once unmuted.
    EXPECT_FALSE(engine->isTapActive(idB)) << "an unmuted neutral channel loses its tap";
}

// With A stopped and B silent, nothing is audible: the panic may only show its notice, and the
// only property changes allowed are the two toast properties.
TEST_F(PanicMuteTest, CommandsWithNothingToDoChangeNothing) {
    hw.setProcessPlaying(appA, false);
    refresh();
    forgetNotices();

    // Nothing plays and nothing is muted: the panic only says so.
    vm().togglePanicMuteAll();
    EXPECT_EQ(toasts, std::vector<std::string>{"No active audio to mute"});
    EXPECT_FALSE(vm().toastIsError());
    for (MixerProperty p : changes)
        EXPECT_TRUE(p == MixerProperty::toastMessage || p == MixerProperty::toastIsError) << toString(p);

    // The bulk commands without a target do nothing at all, not even a notice.
    forgetNotices();
    // Both bulk commands find no target, so they leave the saved preferences and the hardware's
    // taps untouched and raise no notice.
    vm().muteAllActiveAudioApps();
    vm().unmuteAllAudioApps();
    settleAll();
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(vm().settings().appPreferences.empty());
    EXPECT_EQ(hw.liveTapCount(), 0u);
}

// With A soloed, B is muted by the solo; mute-all then counts only A as newly muted, ends the solo
// without undoing B's mute, and leaves tab 1 and the bridge alone.
TEST_F(PanicMuteTest, MuteAllAndUnmuteAllLeaveTabsAndThePanicMemoryAlone) {
    hw.setProcessPlaying(appB, true);
    refresh();
    MixerViewModelStudioTestAccess::setBrowserTabs(vm(), {tab(1, true, false)});
    vm().toggleSolo(channel(idA)); // B is muted by the solo

    vm().muteAllActiveAudioApps();
    EXPECT_EQ(vm().toastMessage(), "Muted 1 active audio app(s)");
    EXPECT_FALSE(vm().soloChannelID()) << "the solo ends without restoring";
    EXPECT_TRUE(channel(idA).isMuted);
    EXPECT_TRUE(channel(idB).isMuted);
    EXPECT_FALSE(tabNamed(1).isMuted);
    settleAll();
    EXPECT_LT(rmsAt(speakers), 1e-4);
    // No bridge command was queued, because the bulk commands apply to applications only.
    EXPECT_TRUE(collectCommands().empty());

    vm().unmuteAllAudioApps();
    // Both A and B were muted, so both count.
    EXPECT_EQ(vm().toastMessage(), "Unmuted 2 app(s)");
    settleAll();
    EXPECT_FALSE(channel(idA).isMuted);
    EXPECT_FALSE(channel(idB).isMuted);
    EXPECT_GT(rmsAt(speakers), 0.9 * unprocessed) << "both play again";
    // The preferences are kept as they are, neutral or not.
    EXPECT_FALSE(vm().settings().appPreferences.at(idA).isMuted);
    EXPECT_FALSE(vm().settings().appPreferences.at(idB).isMuted);

    // Nothing was remembered by the bulk commands: a panic mutes what plays now.
    vm().togglePanicMuteAll();
    // A, B and tab 1 are all audible and unmuted, hence 3; had mute-all stored a panic memory,
    // this toggle would have tried to restore instead.
    EXPECT_EQ(vm().toastMessage(), "Muted 3 active source(s)");
}

// --- Safe Boost ----------------------------------------------------------------------------------

TEST_F(StudioControlsTest, SafeBoostOffPullsEverythingAboveUnityBack) {
    // A remembered preference of an application that is not running.
    MixerSettings saved;
    // Boost on plus a 1.5 preference for an application with no channel, so turning the boost off
    // must also cap preferences that have no running channel.
    saved.safeBoostEnabled = true;
    saved.appPreferences["org.example.gone"] = AppChannelPreference(1.5, false, 0.0);
    store->save(saved);
    launchStudio();
    vm().setChannelVolume(channel(idA), 1.4);
    vm().setChannelVolume(channel(idB), 1.3);
    vm().setChannelPan(channel(idB), 0.5);
    settleAll();
    // B is silent, so the speaker level is A's 1.4 gain: 20·log10(1.4) ≈ 2.9 dB.
    ASSERT_NEAR(levelDB(speakers), 20 * std::log10(1.4), 0.2);
    // Each boosted channel needs its own tap.
    ASSERT_EQ(hw.liveTapCount(), 2u);

    // Every volume above 1.0, live or saved, is cut to 1.0 while pans stay as they were.
    vm().setSafeBoostEnabled(false);
    EXPECT_EQ(vm().toastMessage(), "Safe Boost off (standard 100% limit)");
    EXPECT_DOUBLE_EQ(vm().maxChannelVolume(), 1.0);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.0);
    EXPECT_DOUBLE_EQ(channel(idB).volume, 1.0);
    for (const auto& [id, preference] : vm().settings().appPreferences)
        EXPECT_DOUBLE_EQ(preference.volume, 1.0) << id;
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idB).pan, 0.5);
    settleAll();
    // A is otherwise neutral: its tap goes and it plays unprocessed; B keeps its balance.
    EXPECT_FALSE(engine->isTapActive(idA));
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    EXPECT_TRUE(engine->isTapActive(idB));
    EXPECT_EQ(hw.liveTapCount(), 1u);
    // One second lets the debounced save reach the store.
    advance(1.0);
    EXPECT_FALSE(store->load().safeBoostEnabled);

    // Switching on again changes no volume.
    vm().setSafeBoostEnabled(true);
    EXPECT_EQ(vm().toastMessage(), "Safe Boost enabled (MAX 150% · speaker guard active)");
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.0);
    forgetNotices();
    // Enabling when already enabled raises no property change.
    vm().setSafeBoostEnabled(true);
    EXPECT_TRUE(changes.empty());
}

// --- Devices -------------------------------------------------------------------------------------

TEST_F(StudioControlsTest, InputChoiceBecomesTheGuardsFallbackUnlessItIsBluetooth) {
    // A non-Bluetooth input choice changes the system default and also becomes the preferred
    // high-quality microphone in settings, on disk at once and in the guard; a Bluetooth choice
    // only changes the default.
    launchStudio();
    vm().selectInputDevice(device("usb-mic"));
    EXPECT_EQ(vm().toastMessage(), "Input: USB Microphone");
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), usbMic);
    EXPECT_EQ(vm().settings().preferredHighQualityMicUID, "usb-mic");
    EXPECT_EQ(store->load().preferredHighQualityMicUID, "usb-mic") << "saved at once";
    EXPECT_EQ(guard->preferredMicUID(), "usb-mic");
    settleAll();
    // The device list updates its isDefaultInput flag only after settling.
    EXPECT_TRUE(device("usb-mic").isDefaultInput);

    vm().selectInputDevice(device("bt-headset"));
    EXPECT_EQ(vm().toastMessage(), "Input: BT Headset");
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), headset);
    // The headset is the default input now, yet the preferred microphone is still the USB one.
    EXPECT_EQ(vm().settings().preferredHighQualityMicUID, "usb-mic");
    EXPECT_EQ(guard->preferredMicUID(), "usb-mic");

    // usb here is the fixture's output device, distinct from usb-mic.
    vm().selectSystemAlertDevice(device("usb"));
    EXPECT_EQ(vm().toastMessage(), "System Alerts → Device usb");
    EXPECT_EQ(systemDefault(AudioSelector::defaultSystemOutputDevice), usb);
    settleAll();
    EXPECT_EQ(vm().currentSystemAlertDevice()->uid, "usb");

    // Choosing the headset as output with its microphone in use: the guard moves the input to the
    // preferred microphone and says so.
    vm().selectOutputDevice(device("bt-headset"));
    // The guard's check and the report it posts to the loop both need to run before the reroute
    // and its notice are visible.
    settleAll();
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), usbMic);
    EXPECT_EQ(vm().toastMessage(), "Bluetooth Guard kept high-quality stereo by routing mic to USB Microphone");
    EXPECT_TRUE(device("usb-mic").isDefaultInput) << "the report refreshes the device list";
}

// For each selector the hardware refuses the write to the system object; the command must then
// leave toasts, property changes, settings and the system default as they were, and faults are
// cleared so the next case starts clean.
TEST_F(StudioControlsTest, ADeviceChangeTheHardwareRefusesChangesNothing) {
    launchStudio();
    struct Case {
        const char* what;
        AudioObjectPropertySelector selector;
        std::function<void()> select;
    };
    const std::vector<Case> cases = {
        {"output", AudioSelector::defaultOutputDevice, [&] { vm().selectOutputDevice(device("usb")); }},
        {"input", AudioSelector::defaultInputDevice, [&] { vm().selectInputDevice(device("usb-mic")); }},
        {"alerts", AudioSelector::defaultSystemOutputDevice, [&] { vm().selectSystemAlertDevice(device("usb")); }},
    };
    for (const auto& c : cases) {
        const MixerSettings before = vm().settings();
        const AudioObjectID defaultBefore = systemDefault(c.selector);
        hw.injectFault(SimulatedFault::make(SimulatedCall::setPropertyData, AudioStatus::unspecified)
                           .onObject(kAudioObjectSystemObject)
                           .onSelector(c.selector));
        forgetNotices();
        c.select();
        settleAll();
        EXPECT_TRUE(toasts.empty()) << c.what;
        EXPECT_TRUE(changes.empty()) << c.what;
        EXPECT_EQ(vm().settings(), before) << c.what;
        EXPECT_EQ(systemDefault(c.selector), defaultBefore) << c.what;
        hw.clearFaults();
    }
    // The refused input choice in the second case saved no preferred microphone.
    EXPECT_FALSE(store->load().preferredHighQualityMicUID);
}

// --- Microphone ----------------------------------------------------------------------------------

TEST_F(StudioControlsTest, MicMuteUsesTheHardwareMuteOrElseTheVolume) {
    // The built-in microphone has a hardware mute, so muting flips that control and leaves its 0.6
    // volume as it is.
    launchStudio();
    // With a hardware mute: the volume is left alone.
    vm().toggleMicMute();
    EXPECT_EQ(vm().toastMessage(), "Microphone muted (all apps)");
    EXPECT_TRUE(vm().isMicMuted());
    EXPECT_TRUE(devices->isDefaultInputMuted());
    EXPECT_FLOAT_EQ(devices->defaultInputVolume(), 0.6f);
    vm().toggleMicMute();
    EXPECT_EQ(vm().toastMessage(), "Microphone live");
    EXPECT_FALSE(devices->isDefaultInputMuted());

    // Without one the volume goes to 0 and comes back; a level too low to be worth remembering
    // (≤ 5 %) is replaced by the last remembered one, and nothing comes back below 25 %.
    struct Step {
        float volume; // of a fresh microphone without hardware mute
        double restored;
    };
    int n = 0;
    // Trace: 0.6 is remembered and returns; 0.03 is at most 5 %, so the last remembered 0.6
    // returns; 0.1 is remembered but lies below the 25 % floor, so 0.25 returns.
    for (const Step step : {Step{0.6f, 0.6}, Step{0.03f, 0.6}, Step{0.1f, 0.25}}) {
        SCOPED_TRACE(step.volume);
        // A fresh uid per step keeps each plugged microphone distinct; none has a hardware mute,
        // so muting goes through the volume.
        const auto mic = hw.plugDevice(microphone("plain-" + std::to_string(n++), "Plain", "usb ", false, step.volume));
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, mic));
        advance(1.0); // past the window in which the last edit wins over the hardware
        refresh();
        ASSERT_NEAR(vm().micInputVolume(), step.volume, 1e-6);
        ASSERT_FALSE(vm().isMicMuted());

        vm().toggleMicMute();
        EXPECT_TRUE(vm().isMicMuted());
        EXPECT_DOUBLE_EQ(vm().micInputVolume(), 0.0);
        EXPECT_FLOAT_EQ(devices->defaultInputVolume(), 0.0f);
        vm().toggleMicMute();
        EXPECT_FALSE(vm().isMicMuted());
        EXPECT_NEAR(vm().micInputVolume(), step.restored, 1e-6);
        EXPECT_NEAR(devices->defaultInputVolume(), step.restored, 1e-6);
    }
}

// Trace from live: 0.004 mutes; 0.01 is not above 2 % so it stays muted; 0.5 unmutes; 0.015 from
// live is not at the floor so it stays live; -1 is clamped to 0 and mutes.
TEST_F(StudioControlsTest, InputVolumeCouplesTheMute) {
    launchStudio();
    struct Step {
        double volume;
        bool mutedAfter;
    };
    // From live: a level at the floor mutes; a low one above it does not unmute; above 2 % unmutes.
    for (const Step step :
         {Step{0.004, true}, Step{0.01, true}, Step{0.5, false}, Step{0.015, false}, Step{-1, true}}) {
        vm().setMicInputVolume(step.volume);
        EXPECT_EQ(vm().isMicMuted(), step.mutedAfter) << step.volume;
        EXPECT_EQ(devices->isDefaultInputMuted(), step.mutedAfter) << step.volume;
        // The hardware always receives the clamped volume, never a negative one.
        EXPECT_FLOAT_EQ(devices->defaultInputVolume(), static_cast<float>(std::max(step.volume, 0.0)));
    }
    EXPECT_FALSE(vm().toastMessage()) << "no notice";
}

// --- Master volume -------------------------------------------------------------------------------

TEST_F(StudioControlsTest, AMasterStepBelowATenthOfAPercentDoesNothing) {
    launchStudio();
    const double before = vm().masterVolume();
    forgetNotices();
    vm().stepMasterVolume(0.0005);
    settleAll();
    EXPECT_TRUE(changes.empty());
    EXPECT_FLOAT_EQ(devices->masterOutputVolume(), 0.6f);

    vm().stepMasterVolume(0.05);
    EXPECT_DOUBLE_EQ(vm().masterVolume(), before + 0.05);
    settleAll();
    EXPECT_NEAR(devices->masterOutputVolume(), 0.65, 1e-6);
    vm().stepMasterVolume(2.0);
    EXPECT_DOUBLE_EQ(vm().masterVolume(), 1.0);
}

// --- Switches ------------------------------------------------------------------------------------

TEST_F(StudioControlsTest, TheBluetoothGuardFollowsItsSwitchAndPreferredMicrophone) {
    // Saved off, with the headset as both defaults: the launch leaves it alone.
    MixerSettings saved;
    // The guard is saved off with the built-in microphone as fallback, and the headset is both
    // default output and default input before launch.
    saved.bluetoothCodecGuardEnabled = false;
    saved.preferredHighQualityMicUID = "builtin-mic";
    store->save(saved);
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    launchStudio();
    // The guard listens even while disabled, which lets enabling it check at once.
    EXPECT_TRUE(guard->isListening());
    EXPECT_FALSE(guard->isEnabled());
    EXPECT_EQ(guard->preferredMicUID(), "builtin-mic");
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), headset);

    vm().setPreferredMicUID(std::string("usb-mic"));
    EXPECT_EQ(store->load().preferredHighQualityMicUID, "usb-mic");
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), headset) << "no check while off";

    // Switching on checks at once.
    vm().setBluetoothGuardEnabled(true);
    // The switch is saved without waiting for the debounce, and the check reroutes the input to
    // the new preferred microphone before any settling.
    EXPECT_TRUE(store->load().bluetoothCodecGuardEnabled);
    EXPECT_EQ(systemDefault(AudioSelector::defaultInputDevice), usbMic);
    settleAll();
    EXPECT_EQ(vm().toastMessage(), "Bluetooth Guard kept high-quality stereo by routing mic to USB Microphone");

    vm().tearDown();
    // Teardown stops the guard listening.
    EXPECT_FALSE(guard->isListening());
}

// Each case makes a debounced channel-volume edit, then a switch that saves at once; after the
// debounce both must be on disk, so the immediate save neither dropped the pending volume nor got
// reverted by the later save.
TEST_F(StudioControlsTest, ASwitchSavedAtOnceIsNotUndoneByAnOlderDebouncedSave) {
    launchStudio();
    struct Case {
        const char* what;
        std::function<void()> flip;
        std::function<bool(const MixerSettings&)> flipped;
    };
    const std::vector<Case> cases = {
        {"guard", [&] { vm().setBluetoothGuardEnabled(false); },
         [](const MixerSettings& s) { return !s.bluetoothCodecGuardEnabled; }},
        {"preferred mic", [&] { vm().setPreferredMicUID(std::string("usb-mic")); },
         [](const MixerSettings& s) { return s.preferredHighQualityMicUID == "usb-mic"; }},
        {"input", [&] { vm().selectInputDevice(device("builtin-mic")); },
         [](const MixerSettings& s) { return s.preferredHighQualityMicUID == "builtin-mic"; }},
        {"shield", [&] { vm().setMicNoiseShieldEnabled(true); },
         [](const MixerSettings& s) { return s.micNoiseShieldEnabled; }},
        {"shortcuts", [&] { vm().setGlobalShortcutsEnabled(false); },
         [](const MixerSettings& s) { return !s.globalShortcutsEnabled; }},
        {"profiles", [&] { vm().setAutoSwitchDeviceProfile(false); },
         [](const MixerSettings& s) { return !s.autoSwitchDeviceProfile; }},
    };
    double volume = 0.5;
    for (const auto& c : cases) {
        vm().setChannelVolume(channel(idA), volume); // saved after the debounce delay
        c.flip();                                    // saved at once
        advance(1.0);
        const MixerSettings onDisk = store->load();
        EXPECT_TRUE(c.flipped(onDisk)) << c.what;
        ASSERT_TRUE(onDisk.appPreferences.contains(idA)) << c.what;
        EXPECT_DOUBLE_EQ(onDisk.appPreferences.at(idA).volume, volume) << c.what;
        // A different volume per case (0.5, 0.45, …) ensures each check sees its own edit and not
        // a leftover.
        volume -= 0.05;
    }
}

TEST_F(StudioControlsTest, NoiseShieldReportsStartFailuresAndFeedsTheInputLevel) {
    launchStudio();
    // The failure's status code is expected back verbatim in the error notice.
    voiceInputs.failNextStart(-10851);
    vm().setMicNoiseShieldEnabled(true);
    EXPECT_EQ(vm().toastMessage(), "The audio engine could not start (status -10851).");
    EXPECT_TRUE(vm().toastIsError());
    // A failed start leaves the switch off in memory and on disk and the shield inactive.
    EXPECT_FALSE(vm().settings().micNoiseShieldEnabled);
    EXPECT_FALSE(store->load().micNoiseShieldEnabled);
    EXPECT_FALSE(shield->isActive());

    vm().setMicNoiseShieldEnabled(true);
    EXPECT_EQ(vm().toastMessage(), "Offline Voice Isolation active");
    EXPECT_FALSE(vm().toastIsError());
    EXPECT_TRUE(store->load().micNoiseShieldEnabled);
    ASSERT_TRUE(shield->isActive());
    voiceInputs.deliverBuffers(4);
    settleAll();
    // Delivered buffers from the shielded input drive micInputLevel.
    EXPECT_GT(vm().micInputLevel(), 0.05f) << "the shielded microphone's level reaches the view model";

    vm().setMicNoiseShieldEnabled(false);
    EXPECT_FALSE(shield->isActive());
    // Turning the shield off resets the level to 0 and leaves no live engine.
    EXPECT_EQ(vm().micInputLevel(), 0.0f);
    EXPECT_FALSE(store->load().micNoiseShieldEnabled);
    EXPECT_EQ(voiceInputs.liveEngineCount(), 0u);
}

TEST_F(StudioControlsTest, AShieldLeftOnStartsAtLaunchAndStopsAtTeardown) {
    MixerSettings saved;
    saved.micNoiseShieldEnabled = true;
    store->save(saved);
    launchStudio();
    EXPECT_TRUE(shield->isActive());
    vm().tearDown();
    EXPECT_FALSE(shield->isActive());
    EXPECT_EQ(voiceInputs.liveEngineCount(), 0u);
}

// Enabling shortcuts that are already on raises no change and does not call the callback, so the
// callback sees only false then true; a failing login item leaves the reported state at what the
// desktop holds.
TEST_F(StudioControlsTest, ShortcutsLoginItemAndPermissionPage) {
    launchStudio();
    std::vector<bool> registered;
    vm().onGlobalShortcutsChanged = [&](bool on) { registered.push_back(on); };
    forgetNotices();
    vm().setGlobalShortcutsEnabled(true); // already on
    EXPECT_TRUE(changes.empty());
    vm().setGlobalShortcutsEnabled(false);
    EXPECT_EQ(vm().toastMessage(), "Global shortcuts disabled");
    EXPECT_FALSE(store->load().globalShortcutsEnabled);
    vm().setGlobalShortcutsEnabled(true);
    EXPECT_EQ(vm().toastMessage(), "Global shortcuts enabled (Ctrl+Alt+Super+M · Ctrl+Alt+Super+0 · Ctrl+Alt+Super+K)");
    EXPECT_EQ(registered, (std::vector<bool>{false, true}));

    vm().setLaunchAtLogin(true);
    EXPECT_TRUE(vm().launchAtLogin());
    loginItem->setFailing(true);
    vm().setLaunchAtLogin(false);
    EXPECT_TRUE(vm().launchAtLogin()) << "the state the desktop really holds";

    vm().openSystemAudioPermission();
    ASSERT_EQ(desktop->requests().size(), 1u);
    // The permission page is opened as one url: request through the recording desktop.
    EXPECT_EQ(desktop->requests()[0], "url:" + std::string(settingsURL(QuonSystemPermissionKind::systemAudio)));
}

TEST_F(StudioControlsTest, NoticesFollowTheLanguage) {
    // The language setting is shared beyond the view model, so the test saves it and restores it
    // at the end.
    auto& shared = *QuonLanguageSettings::shared();
    const QuonLanguage original = shared.current();
    launchStudio();
    vm().setLanguage(QuonLanguage::tr);
    EXPECT_EQ(vm().language(), QuonLanguage::tr);
    EXPECT_EQ(shared.current(), QuonLanguage::tr);

    vm().togglePanicMuteAll();
    // A plays, so the panic mutes one source, announced in Turkish.
    EXPECT_EQ(vm().toastMessage(), "1 aktif ses kaynağı susturuldu");
    vm().setGlobalShortcutsEnabled(false);
    vm().setGlobalShortcutsEnabled(true);
    EXPECT_EQ(vm().toastMessage(), "Global kısayollar aktif (Ctrl+Alt+Super+M · Ctrl+Alt+Super+0 · Ctrl+Alt+Super+K)");
    vm().selectSystemAlertDevice(device("usb"));
    EXPECT_EQ(vm().toastMessage(), "Sistem Uyarı Sesi → Device usb");

    vm().toggleLanguage();
    EXPECT_EQ(vm().language(), QuonLanguage::en);
    vm().togglePanicMuteAll();
    // Back in English, the same panic memory restores A.
    EXPECT_EQ(vm().toastMessage(), "Unmuted 1 source(s)");
    forgetNotices();
    vm().setLanguage(QuonLanguage::en);
    // Setting the current language again raises no change.
    EXPECT_TRUE(changes.empty());
    shared.setCurrent(original);
}

// --- Full reset ----------------------------------------------------------------------------------

TEST_F(StudioControlsTest, FullResetLeavesEveryApplicationUnprocessedAndKeepsTheSwitches) {
    MixerSettings saved;
    saved.safeBoostEnabled = true;
    saved.eqEnabled = true;
    store->save(saved);
    launchStudio();
    hw.setProcessPlaying(appB, true);
    refresh();
    vm().setChannelVolume(channel(idA), 0.5);
    vm().setChannelOutputDevice(channel(idB), std::string("usb"));
    vm().toggleBalanceExpanded(idA);
    vm().applyEQPreset(EQPreset::bassBoost, true);
    vm().setMonoOutputEnabled(true);
    vm().toggleSolo(channel(idA));
    settleAll();
    ASSERT_GE(hw.liveTapCount(), 3u) << "two applications and the master";

    // The notice comes only once the engine has torn every session down.
    std::optional<std::size_t> tapsWhenAnnounced;
    // Replaces the change hook to capture the live tap count at the moment the reset notice
    // appears.
    vm().setChangeHook([&](MixerProperty p) {
        if (p == MixerProperty::toastMessage && vm().toastMessage() &&
            *vm().toastMessage() == "All per-app taps, routing & EQ reset to raw system audio")
            tapsWhenAnnounced = hw.liveTapCount();
    });
    vm().setChannelVolume(channel(idA), 0.4); // a debounced save still pending
    vm().resetAllAudioBypass();
    // The notice is not shown synchronously, only after the engine's teardown has settled.
    EXPECT_FALSE(tapsWhenAnnounced);
    for (const auto& c : vm().channels()) {
        EXPECT_DOUBLE_EQ(c.volume, 1.0);
        EXPECT_FALSE(c.isMuted);
        EXPECT_FALSE(c.outputDeviceUID);
        EXPECT_FALSE(c.isTapActive);
    }
    EXPECT_FALSE(vm().soloChannelID());
    EXPECT_TRUE(vm().expandedBalanceChannelIDs().empty());

    settleAll();
    // When announced, no tap was left live.
    ASSERT_EQ(tapsWhenAnnounced, 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(vm().activeTapCount(), 0);
    EXPECT_FALSE(vm().isMasterEQActive());
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(appA));
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(appB));
    EXPECT_GT(rmsAt(speakers), 0.0);
    // B had been routed to usb; after the reset it follows the default output, so usb is silent.
    EXPECT_LT(rmsAt(usb), 1e-6) << "B plays on the default output again";

    advance(1.0);
    const MixerSettings onDisk = store->load();
    EXPECT_TRUE(onDisk.appPreferences.empty()) << "the older debounced save did not land";
    EXPECT_EQ(onDisk.activePreset, EQPreset::flat);
    EXPECT_EQ(onDisk.customBands, flatBands());
    EXPECT_FALSE(onDisk.monoOutputEnabled);
    // The EQ and Safe Boost switches survive the reset even though bands, preset and mono are
    // reset.
    EXPECT_TRUE(onDisk.eqEnabled);
    EXPECT_TRUE(onDisk.safeBoostEnabled);
    ASSERT_TRUE(onDisk.deviceProfiles.contains("speakers"));
    // The speakers' device profile is flattened too, not just the global bands.
    EXPECT_EQ(onDisk.deviceProfiles.at("speakers").customBands, flatBands());
    EXPECT_FALSE(onDisk.deviceProfiles.at("speakers").monoOutputEnabled);
    EXPECT_EQ(onDisk, vm().settings());
}

} // namespace
} // namespace quon
