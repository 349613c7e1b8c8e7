// Channel strip operations, judged by what the simulated output devices play.
#include "viewmodel/ViewModelTestSupport.h"

#include "core/engine/ProcessTapError.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using test::MixerViewModelFixture;

// Each test starts from a launched view model, so channel(idA), the speakers and the session state
// are ready before the first control moves.
class ChannelControlsTest : public MixerViewModelFixture {
protected:
    void SetUp() override {
        MixerViewModelFixture::SetUp();
        launch();
    }
    MixerViewModel& vm() { return *viewModel; }
    // Returns the IDs of the aggregate devices the simulated hardware holds. Comparing two such
    // snapshots by value shows whether a session was torn down and built again.
    [[nodiscard]] std::vector<AudioObjectID> aggregates() const { return hw.aggregateDeviceIDs(); }
};

// A linear gain of 0.5 gives 20·log10(0.5) ≈ −6.02 dB at the speakers. The strip and the saved
// preference take the value before settle(), while the tap badge only shows after it.
TEST_F(ChannelControlsTest, AVolumeOfOneHalfIsHeardAsMinusSixDecibels) {
    vm().setChannelVolume(channel(idA), 0.5);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.5) << "the strip follows at once";
    // settle() lets the pending drain run, so a tap exists before the level is measured.
    settle();
    EXPECT_NEAR(levelDB(speakers), -6.02, 0.2);
    EXPECT_TRUE(channel(idA).isTapActive) << "badges follow the drain";
    EXPECT_EQ(vm().activeTapCount(), 1);
    ASSERT_TRUE(vm().settings().appPreferences.contains(idA));
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idA).volume, 0.5);
}

// The first burst ends at 0.2 + 0.005·99 = 0.695, about −3.16 dB. The second burst ends at 0.7 −
// 0.005·99 = 0.205, about −13.8 dB. Only the last value of each burst may be heard.
TEST_F(ChannelControlsTest, ASliderBurstBuildsOnceAndARunningSessionIsNeverRebuilt) {
    // Before any session: a hundred moves within one drain window end in a single build.
    for (int i = 0; i < 100; ++i)
        vm().setChannelVolume(channel(idA), 0.2 + 0.005 * i);
    settle();
    ASSERT_EQ(aggregates().size(), 1u);
    // This snapshot of aggregate IDs is kept so that the second burst can be checked against it.
    const auto built = aggregates();
    EXPECT_NEAR(levelDB(speakers), 20 * std::log10(0.2 + 0.005 * 99), 0.2);

    // With the session running: every move is applied in place, nothing is rebuilt.
    for (int i = 0; i < 100; ++i)
        vm().setChannelVolume(channel(idA), 0.7 - 0.005 * i);
    settle();
    // Equal ID vectors mean the second burst reused the first session and did not create a new
    // aggregate device.
    EXPECT_EQ(aggregates(), built);
    EXPECT_EQ(hw.liveTapCount(), 1u);
    EXPECT_NEAR(levelDB(speakers), 20 * std::log10(0.7 - 0.005 * 99), 0.2);
}

// 1.2 is above the limit and is stored as 1.0. Since 1.0 is unity gain, settling builds no tap at
// all.
TEST_F(ChannelControlsTest, VolumeIsClampedToTheSafeBoostLimit) {
    vm().setChannelVolume(channel(idA), 1.2);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.0);
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idA).volume, 1.0);
    settle();
    EXPECT_EQ(hw.liveTapCount(), 0u) << "unity needs no tap";
}

// First a tap is made at 0.5. Then two passes through 100 % show that removal waits for the value
// to rest at unity and that any move away from unity cancels the pending removal.
TEST_F(ChannelControlsTest, ReturningToUnityRemovesTheTapOnlyAfterItRested) {
    vm().setChannelVolume(channel(idA), 0.5);
    settle();
    ASSERT_EQ(hw.liveTapCount(), 1u);

    // Passing through 100 % and leaving it at 80 %: the pending removal is cancelled.
    vm().setChannelVolume(channel(idA), 1.0);
    EXPECT_TRUE(vm().hasPendingUnitySettle(idA));
    advance(0.2);
    vm().setChannelVolume(channel(idA), 0.8);
    EXPECT_FALSE(vm().hasPendingUnitySettle(idA));
    // One second is far past the 0.35 s rest period, so a tap that is still alive here proves the
    // removal was cancelled and not just late.
    advance(1.0);
    EXPECT_EQ(hw.liveTapCount(), 1u);

    // Resting at 100 %: the session passes the sound through meanwhile and goes away after 0.35 s.
    vm().setChannelVolume(channel(idA), 1.0);
    settle();
    // While removal is pending, the session still exists but plays at unity, so the level is
    // already 0 dB.
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    EXPECT_EQ(hw.liveTapCount(), 1u);
    // After the 0.35 s rest, the tap and its aggregate are gone and the application is heard
    // directly, still at 0 dB.
    advance(0.35);
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    EXPECT_TRUE(vm().settings().appPreferences.contains(idA)) << "the preference entry stays";
}

TEST_F(ChannelControlsTest, BalanceSnapsToCentreAndPansTheSound) {
    struct Case {
        double pan;
        double stored;
    };
    // 0.025 and −0.03 fall inside the centre snap and are stored as 0. 0.035 is kept as is. −2.0
    // is clamped to −1.0, full left, and that last case is the one the speakers check.
    for (const auto& c : {Case{0.025, 0.0}, Case{-0.03, 0.0}, Case{0.035, 0.035}, Case{-2.0, -1.0}}) {
        vm().setChannelPan(channel(idA), c.pan);
        EXPECT_DOUBLE_EQ(channel(idA).pan, c.stored) << c.pan;
    }
    settle();
    // Channel 0 is the left speaker output and channel 1 is the right one.
    EXPECT_GT(rmsAt(speakers, 0), 0.1);
    EXPECT_LT(rmsAt(speakers, 1), 1e-4) << "full left leaves the right channel silent";
}

TEST_F(ChannelControlsTest, MuteSilencesAndUnmuteRestoresTheSound) {
    // The mute is carried out through a tap (isTapActive is true while the app is silent), and the
    // toast names the app.
    vm().toggleChannelMute(channel(idA));
    EXPECT_TRUE(channel(idA).isMuted);
    EXPECT_EQ(vm().toastMessage(), "Muted App A");
    settle();
    EXPECT_LT(rmsAt(speakers), 1e-4);
    EXPECT_TRUE(vm().hasMutedChannels());
    EXPECT_TRUE(channel(idA).isTapActive);

    vm().toggleChannelMute(channel(idA));
    EXPECT_EQ(vm().toastMessage(), "Unmuted App A");
    settle();
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    // The toggle always keeps the preference entry, also when it is neutral again.
    ASSERT_TRUE(vm().settings().appPreferences.contains(idA));
    EXPECT_FALSE(vm().settings().appPreferences.at(idA).isMuted);
}

TEST_F(ChannelControlsTest, SoloMutesTheOthersRestoresThemAndEndsWhenTheAppQuits) {
    // B must be playing so it has a live channel. Three mute toggles, an odd count, leave B muted
    // before any solo starts.
    hw.setProcessPlaying(appB, true);
    vm().toggleChannelMute(channel(idB)); // B muted before any solo
    vm().toggleChannelMute(channel(idB));
    vm().toggleChannelMute(channel(idB));
    ASSERT_TRUE(channel(idB).isMuted);
    settle();

    // The first solo records every channel's mute state. Moving the solo to B mutes A and unmutes
    // B without recording the states again. Toggling B a second time ends the solo and restores
    // the recorded states.
    vm().toggleSolo(channel(idA));
    EXPECT_EQ(vm().soloChannelID(), idA);
    EXPECT_EQ(vm().toastMessage(), "Solo: App A");
    vm().toggleSolo(channel(idB)); // moving the solo keeps the states taken at the first
    EXPECT_TRUE(channel(idA).isMuted);
    EXPECT_FALSE(channel(idB).isMuted);
    vm().toggleSolo(channel(idB));
    EXPECT_EQ(vm().soloChannelID(), std::nullopt);
    EXPECT_EQ(vm().toastMessage(), "Solo off");
    EXPECT_FALSE(channel(idA).isMuted);
    EXPECT_TRUE(channel(idB).isMuted) << "restored from before the first solo";
    settle();
    // A was only muted by the solo, so after it is restored nothing differs from neutral, and both
    // its preference entry and its tap are removed.
    EXPECT_FALSE(vm().settings().appPreferences.contains(idA)) << "muting by solo and back leaves A neutral";
    EXPECT_FALSE(engine->isTapActive(idA));

    // Solo A, then A quits: the next refresh ends the solo without restoring.
    vm().toggleSolo(channel(idA));
    settle();
    // With B muted by the solo, the speakers play no louder than the unprocessed signal, allowing
    // a 10 % margin.
    EXPECT_LT(rmsAt(speakers), unprocessed * 1.1);
    hw.removeProcess(appA);
    workspace->terminate(pidA);
    // 2.5 s of simulated time is enough for a refresh to notice that A's process and PID are gone,
    // and that refresh clears the solo.
    advance(2.5);
    EXPECT_EQ(vm().soloChannelID(), std::nullopt);
    EXPECT_TRUE(channel(idB).isMuted) << "mute states stay as the solo left them";
}

TEST_F(ChannelControlsTest, AChannelEqualiserPresetReachesItsSession) {
    vm().setChannelEQOverride(channel(idA), AppEQOverride::preset(EQPreset::vocalClarity));
    // The toast uses the English title of the preset.
    EXPECT_EQ(vm().toastMessage(), "App A · EQ: " + title(EQPreset::vocalClarity).en);
    settle();
    // sessionInfo must report a custom EQ whose bands are exactly the ones makeBands builds for
    // the preset.
    auto info = engine->sessionInfo(idA);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->customEQ);
    EXPECT_EQ(info->customEQ->bands, makeBands(EQPreset::vocalClarity));

    // Back to the global equaliser while everything else is neutral: entry and tap go at once.
    vm().setChannelEQOverride(channel(idA), AppEQOverride::followGlobal());
    // The entry is removed as soon as the override changes, before settle(). The tap goes at the
    // next settle().
    EXPECT_FALSE(vm().settings().appPreferences.contains(idA));
    settle();
    EXPECT_FALSE(engine->isTapActive(idA));
}

TEST_F(ChannelControlsTest, RoutingToASecondDeviceAndBack) {
    vm().setChannelOutputDevice(channel(idA), std::string("usb"));
    EXPECT_EQ(vm().toastMessage(), "App A → Device usb");
    settle();
    // Routed to "usb", A plays at unity there and is silent on the speakers.
    EXPECT_NEAR(levelDB(usb), 0.0, 0.3);
    EXPECT_LT(rmsAt(speakers), 1e-4);

    vm().setChannelOutputDevice(channel(idA), std::nullopt);
    EXPECT_EQ(vm().toastMessage(), "App A → System Default");
    settle();
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    EXPECT_LT(rmsAt(usb), 1e-4);
    // Back on the system default with every other setting neutral, nothing needs a preference
    // entry or a tap.
    EXPECT_FALSE(vm().settings().appPreferences.contains(idA));
    EXPECT_EQ(hw.liveTapCount(), 0u);

    // A device that has gone away: the "System Default" notice, but the choice is kept.
    vm().setChannelOutputDevice(channel(idA), std::string("unplugged"));
    EXPECT_EQ(vm().toastMessage(), "App A → System Default");
    EXPECT_EQ(vm().settings().appPreferences.at(idA).outputDeviceUID, "unplugged");
}

TEST_F(ChannelControlsTest, ResetRemovesThePreferenceAndTheTap) {
    vm().setChannelVolume(channel(idA), 0.5);
    vm().setChannelPan(channel(idA), 0.5);
    vm().setChannelEQOverride(channel(idA), AppEQOverride::preset(EQPreset::podcast));
    // The balance-expanded UI flag is set as well, to check that reset clears it too.
    vm().toggleBalanceExpanded(idA);
    settle();
    ASSERT_TRUE(engine->isTapActive(idA));

    vm().resetChannel(channel(idA));
    EXPECT_FALSE(vm().isBalanceExpanded(idA));
    EXPECT_FALSE(vm().settings().appPreferences.contains(idA));
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.0);
    EXPECT_EQ(channel(idA).eqOverride, AppEQOverride::followGlobal());
    settle();
    // Reset leaves no tap, aggregate device or IOProc behind in the simulated hardware.
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 0u);
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2) << "the application plays unprocessed";
    EXPECT_FALSE(channel(idA).isTapActive);
    // Advancing one second lets the saving happen. A new MixerProfileStore reading the same
    // directory then stands in for a restart.
    advance(1.0);
    EXPECT_FALSE(MixerProfileStore(dir.path()).load().appPreferences.contains(idA)) << "and stays so after a restart";
}

TEST_F(ChannelControlsTest, ResettingTheSoloedChannelEndsTheSoloWithoutRestoring) {
    vm().toggleSolo(channel(idA));
    // Resetting the soloed channel ends the solo but does not restore the recorded states, so B
    // stays muted by the solo.
    vm().resetChannel(channel(idA));
    EXPECT_EQ(vm().soloChannelID(), std::nullopt);
    EXPECT_TRUE(channel(idB).isMuted) << "the other channels keep their mute states";
    settle();
    EXPECT_FALSE(engine->isTapActive(idA));
    // B's mute is carried by its tap, so B still has one while A has none.
    EXPECT_TRUE(engine->isTapActive(idB));
}

TEST_F(ChannelControlsTest, ATapThatCannotBeBuiltShowsTheErrorAndLeavesNothingBehind) {
    // Every aggregate device creation fails with illegalOperation, so no session can be built for
    // A.
    hw.injectFault(SimulatedFault::make(SimulatedCall::createAggregateDevice, AudioStatus::illegalOperation,
                                        SimulatedFault::Mode::always));
    vm().setChannelVolume(channel(idA), 0.5);
    settle();
    EXPECT_TRUE(vm().toastIsError());
    // The toast text must match the English description of the aggregate-creation error for that
    // status.
    EXPECT_EQ(
        vm().toastMessage(),
        ProcessTapError::aggregateCreationFailed(AudioStatus::illegalOperation).errorDescription(QuonLanguage::en));
    // The failed build leaves no tap, aggregate device or IOProc behind, and the strip keeps the
    // requested 0.5.
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 0u);
    EXPECT_FALSE(channel(idA).isTapActive);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.5) << "the user's value stays";
}

TEST_F(ChannelControlsTest, TheTapErrorNoticeFollowsTheInterfaceLanguage) {
    // The fixture's view model is torn down and settled before it is dropped. A new one is then
    // built from the same collaborators with Turkish as the interface language.
    viewModel->tearDown();
    settle();
    viewModel.reset();
    viewModel = MixerViewModel::create(MixerViewModelCollaborators{devices, enumerator, engine, store, workspace, loop,
                                                                   background, nullptr, QuonLanguage::tr, false});
    viewModel->setBrowserTabIntegrationOptions(MixerViewModel::BrowserTabIntegrationOptions::onPort(0));
    settle();
    // This time process tap creation itself fails, with an unspecified status.
    hw.injectFault(
        SimulatedFault::make(SimulatedCall::createProcessTap, AudioStatus::unspecified, SimulatedFault::Mode::always));
    vm().setChannelVolume(channel(idA), 0.5);
    settle();
    EXPECT_TRUE(vm().toastIsError());
    // The notice must equal the Turkish text of the tap-creation error.
    EXPECT_EQ(vm().toastMessage(), ProcessTapError::tapCreationFailed(AudioStatus::unspecified).errorDescription().tr);
    EXPECT_EQ(hw.liveTapCount(), 0u);
}

} // namespace
} // namespace quon
