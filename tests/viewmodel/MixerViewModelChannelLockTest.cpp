// A channel's lock and ceiling against every control that moves a level, judged by what the
// simulated speakers play and by what is saved.
#include "viewmodel/ViewModelTestSupport.h"

#include "core/hal/AudioHardwareReads.h"
#include "core/services/LevelHoldService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace quon {
namespace {

using test::MixerViewModelFixture;

// Before launch, a one-input microphone with its volume at 0.7 is plugged in and made the default
// input, so the view model finds it at launch.
class ChannelLockTest : public MixerViewModelFixture {
protected:
    void SetUp() override {
        MixerViewModelFixture::SetUp();
        SimulatedDeviceSpec spec;
        spec.uid = "mic";
        spec.name = "Microphone";
        spec.inputStreams = {1};
        spec.inputControls.volume[0] = SimulatedControl::present(0.7f);
        mic = hw.plugDevice(spec);
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, mic));
        launch();
    }
    MixerViewModel& vm() { return *viewModel; }

    // Sets a level from outside the mixer (the application itself, another program's gain control)
    // and returns how long it took until the level read `expected` again, or absent after a second.
    std::optional<std::chrono::milliseconds>
    changeFromOutside(AudioObjectID object, const AudioObjectPropertyAddress& address, float value, float expected) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hw.setPropertyData(object, address, AudioPropertyValue{value}), AudioStatus::ok);
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            if (std::abs(hal::readProperty<float>(hw, object, address).value_or(-1) - expected) < 1e-4f)
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::nullopt;
    }

    // The per-process stream volume, used for an application changing its own level.
    static constexpr AudioObjectPropertyAddress streamVolume{AudioSelector::processStreamVolume, AudioScope::global,
                                                             AudioElement::main};
    // The default input device's volume scalar, in the input scope.
    static constexpr AudioObjectPropertyAddress micVolume{AudioSelector::volumeScalar, AudioScope::input,
                                                          AudioElement::main};
    // Stays 0 until SetUp plugs in the microphone.
    AudioObjectID mic = 0;
};

TEST_F(ChannelLockTest, ALockedChannelKeepsItsLevelAgainstEveryControl) {
    // B is made to play and the view model is refreshed, so B has a channel the bulk mutes can
    // reach.
    hw.setProcessPlaying(appB, true);
    vm().refreshHardwareAndProcesses();
    settle();
    vm().setChannelVolume(channel(idA), 0.5);
    vm().setChannelPan(channel(idA), 0.4);
    vm().setChannelLocked(channel(idA), true);
    EXPECT_EQ(vm().toastMessage(), "App A level locked");
    settle();
    ASSERT_TRUE(vm().store().load().isChannelLocked(idA)) << "saved at once";

    // Each attempt is a way to move A's level. noticed means a toast must say A is locked. onStrip
    // means a channels change must be published, so that the control the hand moved reads the kept
    // value again.
    struct Attempt {
        const char* what;
        std::function<void()> run;
        bool noticed; // the notice says why App A did not move
        bool onStrip; // one of App A's own controls, which the hand moved
    };
    const std::vector<Attempt> attempts = {
        {"drag or scroll", [&] { vm().setChannelVolume(channel(idA), 0.9); }, true, true},
        {"balance", [&] { vm().setChannelPan(channel(idA), -1.0); }, true, true},
        {"mute button or suite toggle", [&] { vm().toggleChannelMute(channel(idA)); }, true, true},
        {"reset", [&] { vm().resetChannel(channel(idA)); }, true, true},
        {"solo of another channel", [&] { vm().toggleSolo(channel(idB)); }, false, false},
        {"panic hot key", [&] { vm().togglePanicMuteAll(); }, true, false},
        {"mute all", [&] { vm().muteAllActiveAudioApps(); }, true, false},
    };
    for (const auto& attempt : attempts) {
        // changes is cleared so that only this attempt's published properties are checked.
        changes.clear();
        attempt.run();
        settle();
        EXPECT_DOUBLE_EQ(channel(idA).volume, 0.5) << attempt.what;
        EXPECT_DOUBLE_EQ(channel(idA).pan, 0.4) << attempt.what;
        EXPECT_FALSE(channel(idA).isMuted) << attempt.what;
        // The saved preference must still be exactly volume 0.5, unmuted, pan 0.4.
        EXPECT_EQ(vm().settings().appPreferences.at(idA), AppChannelPreference(0.5, false, 0.4)) << attempt.what;
        if (attempt.noticed) {
            EXPECT_NE(vm().toastMessage().value_or("").find("App A is locked"), std::string::npos)
                << attempt.what << ": " << vm().toastMessage().value_or("");
        }
        if (attempt.onStrip) {
            EXPECT_NE(std::ranges::find(changes, MixerProperty::channels), changes.end())
                << attempt.what << ": the moved control reads the kept value again";
        }
    }
    EXPECT_TRUE(channel(idB).isMuted) << "the bulk mutes still reach the unlocked channel";
    EXPECT_EQ(vm().toastMessage(), "App A is locked") << "mute all had only the locked channel left";
    // A pan of 0.4 leans right, so channel 1 is louder than channel 0.
    EXPECT_GT(rmsAt(speakers, 1), rmsAt(speakers, 0)) << "App A still plays, panned right";

    // The lock notice follows the interface language when the language changes.
    vm().setLanguage(QuonLanguage::tr);
    vm().setChannelVolume(channel(idA), 1.0);
    EXPECT_EQ(vm().toastMessage(), "App A kilitli");

    vm().setChannelLocked(channel(idA), false);
    EXPECT_EQ(vm().toastMessage(), "App A seviyesinin kilidi açıldı");
    vm().setChannelVolume(channel(idA), 0.8);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.8);
    settle();
    // Unlocking is saved too: the reloaded store no longer lists A as locked.
    EXPECT_FALSE(vm().store().load().isChannelLocked(idA));
}

TEST_F(ChannelLockTest, NothingRaisesAChannelAboveItsCeilingSafeBoostIncluded) {
    vm().setSafeBoostEnabled(true);
    // Safe boost allows 1.4, about +2.9 dB, which makes the clamp that follows audible.
    vm().setChannelVolume(channel(idA), 1.4);
    settle();
    ASSERT_NEAR(levelDB(speakers), 20 * std::log10(1.4), 0.3);

    vm().setChannelCeiling(channel(idA), 0.6);
    EXPECT_EQ(vm().toastMessage(), "App A never louder than 60%");
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.6) << "a louder channel comes down at once";
    // Every request above the ceiling, even 9.0, is stored as 0.6. Once settled, 0.6 gives about
    // −4.4 dB.
    for (double asked : {0.61, 1.0, 1.5, 9.0}) {
        vm().setChannelVolume(channel(idA), asked);
        EXPECT_DOUBLE_EQ(channel(idA).volume, 0.6) << asked;
    }
    vm().setChannelVolume(channel(idA), 0.3);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.3) << "below the ceiling the strip is free";
    vm().setChannelVolume(channel(idA), 1.0);
    settle();
    EXPECT_NEAR(levelDB(speakers), 20 * std::log10(0.6), 0.3);
    // Only A's ceiling is saved, as a map from channel ID to the ceiling value.
    EXPECT_EQ(vm().store().load().channelCeilings, (std::map<std::string, double>{{idA, 0.6}}));

    // A locked channel is brought down by a new ceiling too: "never louder" is the stronger promise.
    vm().setChannelLocked(channel(idA), true);
    vm().setChannelCeiling(channel(idA), 0.4);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.4);

    vm().setChannelLocked(channel(idA), false);
    vm().setLanguage(QuonLanguage::tr);
    vm().setChannelCeiling(channel(idA), std::nullopt);
    EXPECT_EQ(vm().toastMessage(), "App A için ses tavanı kaldırıldı");
    // With the ceiling removed and safe boost still on, 1.5 is accepted again, and the saved
    // ceilings are empty.
    vm().setChannelVolume(channel(idA), 1.5);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.5);
    settle();
    EXPECT_TRUE(vm().store().load().channelCeilings.empty());
}

TEST_F(ChannelLockTest, ASceneIsClampedToCeilingsLeavesLockedChannelsAndSaysSo) {
    // The scene records A at 1.3 with safe boost, and B at 0.2, muted.
    vm().setSafeBoostEnabled(true);
    vm().setChannelVolume(channel(idA), 1.3);
    vm().setChannelVolume(channel(idB), 0.2);
    vm().toggleChannelMute(channel(idB));
    vm().saveScene("Loud");
    // The scene is copied now, before the later changes alter the settings.
    const MixerScene loud = vm().settings().scenes.at(0);

    // After this setup, A is at 0.5 under a 0.6 ceiling, and B is locked at 0.8, unmuted.
    vm().setChannelVolume(channel(idA), 0.5);
    vm().toggleChannelMute(channel(idB));
    vm().setChannelVolume(channel(idB), 0.8);
    vm().setChannelLocked(channel(idB), true);
    vm().setChannelCeiling(channel(idA), 0.6);
    settle();

    vm().applyScene(loud);
    // Applying the scene lowers A from 1.3 to its 0.6 ceiling and leaves B untouched. The toast
    // lists both outcomes after the scene name.
    EXPECT_EQ(vm().toastMessage(),
              "Scene active: Loud · held at the ceiling: App A 60% · locked, kept as it was: App B");
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.6);
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idA).volume, 0.6) << "the clamped level is what is kept";
    EXPECT_DOUBLE_EQ(channel(idB).volume, 0.8);
    EXPECT_FALSE(channel(idB).isMuted);
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idB).volume, 0.8);
    settle();
    EXPECT_NEAR(levelDB(speakers), 20 * std::log10(0.6), 0.3);

    vm().setLanguage(QuonLanguage::tr);
    // Applying the scene again in Turkish gives the same outcome, with the toast translated.
    vm().applyScene(loud);
    EXPECT_EQ(vm().toastMessage(),
              "Sahne aktif: Loud · tavanda tutuldu: App A %60 · kilitli olduğu için korundu: App B");
}

TEST_F(ChannelLockTest, ALockedApplicationsOwnStreamVolumeIsPutBack) {
    vm().setChannelLocked(channel(idA), true);
    settle();
    // The application turns itself down: back at once, and the speakers never stay quieter.
    const auto back = changeFromOutside(appA, streamVolume, 0.3f, 1.0f);
    ASSERT_TRUE(back) << "the stream volume was not put back";
    EXPECT_LT(back->count(), 100);
    // waitForQueue lets the hold's queued work finish before the speakers are measured.
    vm().levelHold().waitForQueue();
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    EXPECT_NE(vm().toastMessage(), "Microphone level held at 100%") << "applications are not reported";

    // Unlocked, the application's own change stands.
    vm().setChannelLocked(channel(idA), false);
    // Once unlocked, nothing writes 1.0 back, so the poll times out. 0.5 on the cubic scale is
    // 0.125, about −18 dB.
    EXPECT_FALSE(changeFromOutside(appA, streamVolume, 0.5f, 1.0f));
    EXPECT_NEAR(levelDB(speakers), 20 * std::log10(0.125), 0.3) << "0.5 on the cubic scale";
}

TEST_F(ChannelLockTest, TheMicrophoneLevelIsHeldAndTheHoldIsShownOncePerLock) {
    // Locking holds the microphone's current level, 0.7, and saves it as heldMicLevel.
    vm().setMicLevelLocked(true);
    EXPECT_EQ(vm().toastMessage(), "Microphone level locked at 70%");
    settle();
    EXPECT_NEAR(vm().store().load().heldMicLevel.value_or(0), 0.7, 1e-6);

    // An outside write of 0.3 is put back to 0.7 within 100 ms, and the hold is reported with a
    // toast.
    const auto back = changeFromOutside(mic, micVolume, 0.3f, 0.7f);
    ASSERT_TRUE(back) << "the input level was not put back";
    EXPECT_LT(back->count(), 100);
    vm().levelHold().waitForQueue();
    settle();
    EXPECT_EQ(vm().toastMessage(), "Microphone level held at 70%");
    // Another toast replaces the notice. A second outside write is still undone, but it does not
    // report the hold again during the same lock.
    vm().showToast("something else", false);
    ASSERT_TRUE(changeFromOutside(mic, micVolume, 0.9f, 0.7f));
    vm().levelHold().waitForQueue();
    settle();
    EXPECT_EQ(vm().toastMessage(), "something else") << "a gain control that keeps trying is reported once";

    // The mixer's own slider moves the held level with it.
    vm().setMicInputVolume(0.5);
    vm().levelHold().waitForQueue();
    EXPECT_FLOAT_EQ(devices->defaultInputVolume(), 0.5f);
    ASSERT_TRUE(changeFromOutside(mic, micVolume, 0.2f, 0.5f));
    EXPECT_EQ(vm().settings().heldMicLevel, 0.5);

    vm().setLanguage(QuonLanguage::tr);
    vm().setMicLevelLocked(false);
    EXPECT_EQ(vm().toastMessage(), "Mikrofon seviyesinin kilidi açıldı");
    // Once unlocked, an outside 0.2 stands, because nothing writes 0.5 back.
    EXPECT_FALSE(changeFromOutside(mic, micVolume, 0.2f, 0.5f));
    // Relocking holds the current 0.2. That lock counts as new, so restoring it after an outside
    // 0.6 is reported again.
    vm().setMicLevelLocked(true);
    EXPECT_EQ(vm().toastMessage(), "Mikrofon seviyesi kilitlendi: %20");
    ASSERT_TRUE(changeFromOutside(mic, micVolume, 0.6f, 0.2f));
    vm().levelHold().waitForQueue();
    settle();
    EXPECT_EQ(vm().toastMessage(), "Mikrofon seviyesi korundu: %20") << "a new lock reports again";
}

} // namespace
} // namespace quon
