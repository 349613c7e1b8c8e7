// Launch, the refresh cycle, the notice and save services, icons and lifetime of the view model.
#include "viewmodel/ViewModelTestSupport.h"

#include "viewmodel/AudioLevelMeterStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quon {
namespace {

using test::MixerViewModelFixture;

// Fixture test class; settingsFileText reads the whole state file at store->stateURL() as one
// string, so a test can compare the raw file text before and after a save window and see whether
// anything was written in between.
class MixerViewModelTest : public MixerViewModelFixture {
protected:
    std::string settingsFileText() const {
        std::ifstream file(store->stateURL());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

// Each tab has a fixed raw string, and parsing a raw value gives back the same tab; parsing is
// case sensitive, so "Mixer" fails, and an unknown name gives nullopt rather than a fallback tab.
TEST(MixerTabTest, RawValuesRoundTripAndUnknownStringsYieldNoTab) {
    ASSERT_EQ(allMixerTabs.size(), 3u);
    EXPECT_EQ(rawValue(allMixerTabs[0]), "mixer");
    EXPECT_EQ(rawValue(allMixerTabs[1]), "equalizer");
    EXPECT_EQ(rawValue(allMixerTabs[2]), "bluetoothMic");
    for (MixerTab tab : allMixerTabs)
        EXPECT_EQ(parseMixerTab(rawValue(tab)), tab);
    EXPECT_EQ(parseMixerTab("settings"), std::nullopt);
    EXPECT_EQ(parseMixerTab("Mixer"), std::nullopt);
}

// launch() returns only after settling, so the initial refresh has fully published: the default
// device "speakers" is both the current output device and the system alert device, and each of the
// two started applications has a channel.
TEST_F(MixerViewModelTest, LaunchPublishesDevicesChannelsAndHardwareValues) {
    auto& vm = launch();
    EXPECT_TRUE(vm.hasCompletedInitialRefresh());
    EXPECT_FALSE(vm.isRefreshing());
    ASSERT_EQ(vm.outputDevices().size(), 2u);
    ASSERT_TRUE(vm.currentOutputDevice());
    EXPECT_EQ(vm.currentOutputDevice()->uid, "speakers");
    EXPECT_EQ(vm.currentSystemAlertDevice()->uid, "speakers");
    ASSERT_EQ(vm.channels().size(), 2u);
    EXPECT_EQ(channel(idA).appName, "App A");
    EXPECT_TRUE(channel(idA).isRunningOutput);
    EXPECT_TRUE(vm.hasActiveUnmutedChannels());
    EXPECT_FALSE(vm.hasMutedChannels());
    // Neutral channels are not tapped.
    EXPECT_EQ(hw.liveTapCount(), 0u);
    // The view model's own tap count agrees with the hardware's live taps.
    EXPECT_EQ(vm.activeTapCount(), 0);
}

// With both devices unplugged, the device list is empty and both current-device optionals are
// empty; no substitute device is chosen.
TEST_F(MixerViewModelTest, NoOutputDeviceMeansNoCurrentOrAlertDevice) {
    hw.unplugDevice(speakers);
    hw.unplugDevice(usb);
    auto& vm = launch();
    EXPECT_TRUE(vm.devices().empty());
    EXPECT_FALSE(vm.currentOutputDevice());
    EXPECT_FALSE(vm.currentSystemAlertDevice());
}

// The first call leaves isRefreshing true until its background part has run and its completion has
// been handled on the main loop; a second call made meanwhile leaves exactly one pending
// background task.
TEST_F(MixerViewModelTest, ARefreshInFlightDropsTheSecondRequestAndLaterEditsWin) {
    auto& vm = launch();
    vm.refreshHardwareAndProcesses();
    ASSERT_TRUE(vm.isRefreshing());
    vm.refreshHardwareAndProcesses(); // dropped, not queued
    EXPECT_EQ(background.pendingCount(), 1u);

    // The background part runs with the preferences captured at its start; an edit made meanwhile
    // must survive the publication.
    ASSERT_TRUE(background.runNext());
    // This edit lands after the background read but before its result is published; settle() runs
    // the completion, which must keep 0.4 rather than restore the captured value.
    vm.setChannelVolume(channel(idA), 0.4);
    settle();
    EXPECT_FALSE(vm.isRefreshing());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.4);
    EXPECT_EQ(background.pendingCount(), 0u);
}

// The hardware is changed to 0.9 behind the view model's back; a refresh 0.5 s after the edit
// keeps 0.2, while one 1.0 s after it takes the hardware value, so the protection window ends
// between those times.
TEST_F(MixerViewModelTest, MasterVolumeEditWinsForPointEightSeconds) {
    auto& vm = launch();
    vm.setMasterVolume(0.2);
    settle();
    // Another program changes the hardware volume after our edit reached it.
    devices->setMasterOutputVolume(0.9f);

    loop.advance(secondsDuration(0.5));
    vm.refreshHardwareAndProcesses();
    settle();
    EXPECT_DOUBLE_EQ(vm.masterVolume(), 0.2) << "an edit younger than 0.8 s stands";

    loop.advance(secondsDuration(0.5));
    vm.refreshHardwareAndProcesses();
    settle();
    // NEAR rather than DOUBLE_EQ because the hardware holds a float: 0.9f read back as a double
    // differs from 0.9 by about 2.4e-8.
    EXPECT_NEAR(vm.masterVolume(), 0.9, 1e-6) << "an edit 1 s old is replaced by the hardware value";
}

// The playing flag changes only in the simulated hardware, so the channel shows it only once the
// periodic timer refreshes: still false 2.4 s after launch, true at 2.5 s.
TEST_F(MixerViewModelTest, TheRefreshTimerRunsEveryTwoAndAHalfSeconds) {
    auto& vm = launch();
    hw.setProcessPlaying(appB, true);
    EXPECT_FALSE(channel(idB).isRunningOutput);
    advance(2.4);
    EXPECT_FALSE(channel(idB).isRunningOutput);
    advance(0.1);
    EXPECT_TRUE(channel(idB).isRunningOutput);
    EXPECT_FALSE(vm.isRefreshing());
}

// An application that starts or ends, or a device that comes or goes (a sound server back after a
// restart brings all of them at once), shows after the short prompt delay, not at the next tick;
// the changes of one moment make one refresh.
TEST_F(MixerViewModelTest, AProcessOrDeviceChangeRefreshesPromptlyAndOnce) {
    // refreshes counts devices notifications and serves as the count of published refreshes.
    launch();
    const auto hasChannel = [&](const std::string& id) {
        return std::ranges::any_of(viewModel->channels(), [&](const auto& c) { return c.id == id; });
    };
    const auto refreshes = [&] { return std::ranges::count(changes, MixerProperty::devices); };

    // App C is listed as running with its bundle id so its process can become a named channel.
    workspace->setRunningApplications(
        {{pidA, "App A", idA, true}, {pidB, "App B", idB, true}, {300, "App C", "com.example.app300", true}});
    auto c = test::player(300, 700.0, test::kMinus6dBFSPeak);
    c.bundleID = "com.example.app300";
    const auto before = refreshes();
    // Three changes in the same instant: a new process, App A going silent and a third device
    // being plugged in; settle() does not move time, so none of them is visible yet.
    const AudioObjectID appC = hw.addProcess(c);
    hw.setProcessPlaying(appA, false);
    hw.plugDevice(test::outputDevice("hdmi"));
    settle();
    EXPECT_FALSE(hasChannel("com.example.app300"));
    // Absent at 0.1 s and present at 0.2 s: the prompt delay falls between the two, far below the
    // 2.5 s tick.
    advance(0.1);
    EXPECT_FALSE(hasChannel("com.example.app300"));
    advance(0.1);
    EXPECT_TRUE(hasChannel("com.example.app300"));
    EXPECT_EQ(viewModel->outputDevices().size(), 3u);
    // All three changes were folded into a single refresh.
    EXPECT_EQ(refreshes() - before, 1);

    // Removing the process is shown by the same prompt path within 0.2 s.
    ASSERT_TRUE(hw.removeProcess(appC));
    settle();
    advance(0.2);
    EXPECT_FALSE(hasChannel("com.example.app300"));
}

// Every read of the system object's process list now fails; the refresh must still finish, publish
// the devices it did read and leave the channel list empty.
TEST_F(MixerViewModelTest, AHardwareFailureDuringRefreshPublishesWhatWasReadAndKeepsRunning) {
    auto& vm = launch();
    ASSERT_EQ(vm.channels().size(), 2u);
    hw.injectFault(
        SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified, SimulatedFault::Mode::always)
            .onObject(kAudioObjectSystemObject)
            .onSelector(AudioSelector::processList));
    vm.refreshHardwareAndProcesses();
    settle();
    EXPECT_TRUE(vm.channels().empty());
    EXPECT_EQ(vm.devices().size(), 2u) << "devices that could be read are still published";
    EXPECT_FALSE(vm.isRefreshing());

    // With the fault cleared, the next timer tick restores both channels, which shows that the
    // timer kept running after the failed refresh.
    hw.clearFaults();
    advance(2.5);
    EXPECT_EQ(vm.channels().size(), 2u);
}

// Each notice schedules its own clear 2.5 s after it is shown, and that task clears the notice
// only if the message shown is still the one it was scheduled for.
TEST_F(MixerViewModelTest, ToastsClearOnlyTheirOwnMessage) {
    auto& vm = launch();
    vm.showToast("A", false);
    advance(1.0);
    vm.showToast("B", true);
    EXPECT_TRUE(vm.toastIsError());
    advance(1.7); // 2.7 s after A: A's task ran and must leave B alone
    EXPECT_EQ(vm.toastMessage(), "B");
    advance(0.8); // 2.5 s after B
    EXPECT_EQ(vm.toastMessage(), "B");
    // B disappears between 2.5 and 2.6 s after it was shown.
    advance(0.1);
    EXPECT_EQ(vm.toastMessage(), std::nullopt);
    EXPECT_TRUE(vm.toastIsError()) << "the error flag is not reset when the notice goes away";

    // The same message twice: the first task clears it.
    vm.showToast("same", false);
    advance(1.0);
    vm.showToast("same", false);
    // 2.6 s after the first "same" its task finds an equal message and clears it, even though the
    // second showing is only 1.6 s old.
    advance(1.6);
    EXPECT_EQ(vm.toastMessage(), std::nullopt);
}

// Every edit restarts a 0.35 s quiet period; the last pan is -0.1 × 10 = -1.0, and only that value
// reaches the file.
TEST_F(MixerViewModelTest, ADebouncedSaveBurstWritesOnceWithTheSettingsOfTheLastCall) {
    auto& vm = launch();
    const std::string before = settingsFileText();
    // Ten edits 0.1 s apart, each scheduling a save with a different volume.
    for (int i = 1; i <= 10; ++i) {
        vm.setChannelPan(channel(idA), -0.1 * i);
        if (i < 10) advance(0.1);
    }
    // The last edit came at 0.9 s; after another 0.34 s the file is unchanged, and at 0.35 s it
    // has been written.
    advance(0.34);
    EXPECT_EQ(settingsFileText(), before) << "nothing is written before 0.35 s of quiet";
    advance(0.01);
    // A fresh store rereads the file from disk, so the check does not rely on the view model's
    // in-memory state.
    MixerProfileStore reread(dir.path());
    const auto saved = reread.load().appPreferences;
    ASSERT_TRUE(saved.contains(idA));
    EXPECT_DOUBLE_EQ(saved.at(idA).pan, -1.0);
}

// The second edit is only 0.1 s into its 0.35 s wait, so only tearDown() can have written -0.4.
TEST_F(MixerViewModelTest, TeardownWritesAnEditStillWaitingForItsDebouncedSave) {
    auto& vm = launch();
    vm.setChannelPan(channel(idA), -0.2);
    advance(0.35); // saved
    vm.setChannelPan(channel(idA), -0.4);
    advance(0.1);
    vm.tearDown();
    const auto saved = MixerProfileStore(dir.path()).load().appPreferences;
    ASSERT_TRUE(saved.contains(idA));
    EXPECT_DOUBLE_EQ(saved.at(idA).pan, -0.4) << "the last edit, made 0.1 s before quitting";
}

// Setters notify even when the value is unchanged; a notice sends toastMessage first and then
// toastIsError.
TEST_F(MixerViewModelTest, EveryAssignmentNotifiesAlsoWhenUnchanged) {
    auto& vm = launch();
    changes.clear();
    vm.setSelectedTab(MixerTab::mixer);
    vm.setSelectedTab(MixerTab::mixer);
    EXPECT_EQ(std::count(changes.begin(), changes.end(), MixerProperty::selectedTab), 2);
    EXPECT_EQ(vm.selectedTab(), MixerTab::mixer);

    changes.clear();
    vm.showToast("x", false);
    EXPECT_EQ(changes, (std::vector<MixerProperty>{MixerProperty::toastMessage, MixerProperty::toastIsError}));
}

// The refresh starts while the popover is closed, so its background part does not meter; its
// completion sees the popover open and moves metering onto the new list, which includes App C.
TEST_F(MixerViewModelTest, APopoverOpenedDuringARefreshIsMeteredOnTheNewChannelList) {
    auto& vm = launch();
    // An application starts; the refresh that finds it begins with the popover closed.
    hw.addProcess(test::player(300, 700.0, test::kMinus6dBFSPeak));
    workspace->launch({300, "App C", "com.example.app300", true});
    vm.refreshHardwareAndProcesses();
    vm.setMenuBarPopoverVisible(true); // meters the channels known so far (A and B)
    ASSERT_TRUE(background.runNext()); // the refresh's background part, which did not meter
    settle();
    EXPECT_TRUE(engine->isPassiveMeteringRunning());
    EXPECT_TRUE(engine->isMeteringActive("com.example.app300")) << "the completion retargets the passive meter";
    EXPECT_TRUE(vm.levelStore().channelLevels().contains("com.example.app300"));

    // Closing the popover stops passive metering and empties the level store.
    vm.setMenuBarPopoverVisible(false);
    settle();
    EXPECT_FALSE(engine->isPassiveMeteringRunning());
    EXPECT_TRUE(vm.levelStore().channelLevels().empty());
}

// tearDown() removes every tap at once; running the held background part and moving time 3 s later
// must not start metering or create taps or aggregate devices again.
TEST_F(MixerViewModelTest, TeardownWhileARefreshIsInFlightLeavesNothingRunning) {
    auto& vm = launch();
    vm.setMenuBarPopoverVisible(true);
    vm.setChannelVolume(channel(idA), 0.5);
    settle();
    ASSERT_TRUE(engine->isPassiveMeteringRunning());
    vm.refreshHardwareAndProcesses(); // would meter again: the popover is open at its start
    vm.tearDown();
    EXPECT_EQ(hw.liveTapCount(), 0u) << "every application plays unprocessed again";
    background.runAll();
    loop.advance(secondsDuration(3));
    engine->waitForListenerQueue();
    EXPECT_FALSE(engine->isPassiveMeteringRunning());
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
}

// An icon found through the workspace by process id is cached per channel id, so a later change is
// not seen; an icon that is not found is not cached, so a desktop entry installed later is picked
// up.
TEST_F(MixerViewModelTest, IconsComeFromTheWorkspaceAndOnlyFoundOnesAreCached) {
    auto& vm = launch();
    workspace->setIcon(pidA, ApplicationIcon::themeName("app-a"));
    EXPECT_EQ(vm.appIcon(channel(idA)), ApplicationIcon::themeName("app-a"));
    workspace->setIcon(pidA, ApplicationIcon::themeName("changed"));
    EXPECT_EQ(vm.appIcon(channel(idA)), ApplicationIcon::themeName("app-a")) << "cached per channel id";

    // Not running and no desktop entry: nothing, and asked again next time.
    AudioAppChannel gone(AudioAppChannelInit{.pids = {999}, .appName = "Gone"});
    EXPECT_EQ(vm.appIcon(gone), std::nullopt);
    AudioAppChannel installed(AudioAppChannelInit{.pids = {999}, .bundleID = "org.example.Player"});
    EXPECT_EQ(vm.appIcon(installed), std::nullopt);
    workspace->setInstalledIcon("org.example.Player", ApplicationIcon::filePath("/usr/share/pixmaps/player.png"));
    EXPECT_EQ(vm.appIcon(installed), ApplicationIcon::filePath("/usr/share/pixmaps/player.png"));
}

// The weak pointer expires at reset, so pending tasks and callbacks hold no strong reference; they
// then run against a destroyed view model and must create nothing.
TEST_F(MixerViewModelTest, WorkThatOutlivesTheViewModelDoesNothing) {
    auto& vm = launch();
    vm.refreshHardwareAndProcesses();
    vm.showToast("late", false);
    vm.setChannelVolume(channel(idA), 0.5);
    viewModel->engineCoordinator().waitUntilIdle();
    vm.tearDown();
    std::weak_ptr<MixerViewModel> weak = viewModel;
    viewModel.reset();
    EXPECT_TRUE(weak.expired()) << "no callback or task keeps the view model alive";
    // The held refresh, the toast and save tasks and the coordinator's callbacks find it gone.
    background.runAll();
    loop.advance(secondsDuration(5));
    engine->waitForListenerQueue();
    EXPECT_EQ(hw.liveTapCount(), 0u);
}

} // namespace
} // namespace quon
