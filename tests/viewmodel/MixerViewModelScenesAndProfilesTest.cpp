/*
 * Tests scenes and per-device audio profiles through the view model in a simulated world with
 * speakers and a USB output. A scene records the default output, volumes, mono and EQ, and
 * applying it moves back to that output and restores them. Saving under a name that matches an
 * existing one, ignoring case, replaces that scene. The profile tests check that each output's EQ
 * and mono follow it as the default changes. They also check that applying a scene never writes
 * into the profile of the output being left, and that an older per-device preset is used when a
 * device has no profile.
 */
#include "viewmodel/ViewModelSimulatedWorld.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

const std::string kPlayer = "org.example.player";
const std::string kChat = "org.example.chat";

class MixerViewModelScenesAndProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.addApp(100, kPlayer, "Player");
        // Measured while only the player exists, so the reference is the player alone; the chat
        // added next is paused and adds nothing.
        unprocessed = test::renderAndMeasure(world.hw, world.speakers);
        world.addApp(200, kChat, "Chat");
        world.hw.setProcessPlaying(world.hw.processObjectIDForPID(200), false);
    }
    // Looks the device up in the view model's list and throws if the UID is absent.
    [[nodiscard]] AudioDeviceInfo device(const std::string& uid) const {
        for (const auto& d : world.vm->devices())
            if (d.uid == uid) return d;
        throw std::runtime_error("no device " + uid);
    }
    test::ViewModelSimulatedWorld world;
    double unprocessed = 0;
};

TEST_F(MixerViewModelScenesAndProfilesTest, SceneRecalledWhileAnotherOutputIsTheDefault) {
    MixerViewModel& vm = world.start();
    vm.setChannelVolume(world.channel(kPlayer), 0.5);
    vm.setMonoOutputEnabled(true);
    vm.saveScene("Night");
    world.settle();
    ASSERT_EQ(vm.settings().scenes.size(), 1u);
    EXPECT_EQ(vm.toastMessage(), "Saved scene: Night");
    const MixerScene night = vm.settings().scenes[0];
    EXPECT_EQ(night.outputDeviceUID, "speakers");

    // Move on: another output, the player back to unity, solo on the chat.
    world.switchDefaultOutput(world.usb);
    vm.setChannelVolume(world.channel(kPlayer), 1.0);
    vm.setMonoOutputEnabled(false);
    // Solo on the chat, which applying the scene is expected to clear.
    vm.toggleSolo(world.channel(kChat));
    world.loop.advance(std::chrono::seconds(1));
    world.settle();
    ASSERT_EQ(vm.currentOutputDevice()->uid, "usb");

    vm.applyScene(night);
    EXPECT_EQ(vm.toastMessage(), "Scene active: Night");
    world.settle();
    EXPECT_FALSE(vm.soloChannelID());
    EXPECT_EQ(vm.currentOutputDevice()->uid, "speakers");
    EXPECT_EQ(world.channel(kPlayer).volume, 0.5);
    EXPECT_FALSE(world.channel(kChat).isMuted);
    EXPECT_TRUE(vm.settings().monoOutputEnabled);
    EXPECT_EQ(vm.settings().appPreferences, night.appPreferences);
    // Player at 0.5 gain: 20·log10(0.5) is about -6.02 dB below the reference, inside the 0.3
    // tolerance.
    EXPECT_NEAR(world.levelDB(world.speakers, unprocessed), -6.0, 0.3);
    EXPECT_EQ(vm.store().load().scenes, vm.settings().scenes);

    // Same name in other case: one scene, renamed, holding the new state.
    vm.setChannelVolume(world.channel(kPlayer), 0.25);
    // The lower-case name matches Night, so the scene keeps its id, takes the new spelling and
    // stores the 0.25 volume.
    vm.saveScene("night");
    ASSERT_EQ(vm.settings().scenes.size(), 1u);
    EXPECT_EQ(vm.settings().scenes[0].id, night.id);
    EXPECT_EQ(vm.settings().scenes[0].name, "night");
    EXPECT_EQ(vm.settings().scenes[0].appPreferences.at(kPlayer).volume, 0.25);
    vm.deleteScene(night.id);
    EXPECT_TRUE(vm.settings().scenes.empty());
    EXPECT_EQ(vm.toastMessage(), "Deleted scene: night");
}

TEST_F(MixerViewModelScenesAndProfilesTest, TurkishNameInCapitalsReplacesTheSceneAndALookAlikeDoesNot) {
    MixerViewModel& vm = world.start();
    vm.saveScene("Çalışma");
    ASSERT_EQ(vm.settings().scenes.size(), 1u);
    const std::string id = vm.settings().scenes[0].id;
    vm.setChannelVolume(world.channel(kPlayer), 0.5);
    // Trimmed and compared ignoring case, ÇALIŞMA matches Çalışma and replaces it; Calisma,
    // without the Turkish letters, becomes a second scene.
    vm.saveScene(" ÇALIŞMA ");
    vm.saveScene("Calisma");

    const auto scenes = vm.store().load().scenes;
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].id, id);
    EXPECT_EQ(scenes[0].name, "ÇALIŞMA"); // stored as last typed
    EXPECT_EQ(scenes[0].appPreferences.at(kPlayer).volume, 0.5);
    EXPECT_EQ(scenes[1].name, "Calisma");
}

TEST_F(MixerViewModelScenesAndProfilesTest, ProfileFollowsTheDefaultOutputAndIsNeverWrittenWhileApplied) {
    MixerViewModel& vm = world.start();
    vm.applyEQPreset(EQPreset::bassBoost, true); // speakers: Deep Bass, stereo
    world.switchDefaultOutput(world.usb);        // no profile yet: nothing changes
    EXPECT_EQ(vm.settings().activePreset, EQPreset::bassBoost);
    vm.setEQEnabled(false);
    vm.setMonoOutputEnabled(true); // usb: EQ off, mono
    world.settle();

    world.switchDefaultOutput(world.speakers);
    // Returning to the speakers restores their profile, and the toast names the device and preset;
    // going back to USB restores EQ off and mono.
    EXPECT_EQ(vm.toastMessage(), "Speakers · Deep Bass");
    EXPECT_TRUE(vm.settings().eqEnabled);
    EXPECT_FALSE(vm.settings().monoOutputEnabled);
    world.switchDefaultOutput(world.usb);
    EXPECT_EQ(vm.toastMessage(), "USB Headset · EQ Off · MONO");
    EXPECT_FALSE(vm.settings().eqEnabled);
    EXPECT_TRUE(vm.settings().monoOutputEnabled);

    // An observer that writes the profile back on every settings change (as a careless binding
    // would) must not copy a scene's equaliser into the device the scene moves away from: the
    // device list still names the old output while the scene is written.
    vm.setMonoOutputEnabled(false);
    vm.applyEQPreset(EQPreset::podcast, false);
    MixerScene scene(MixerSceneInit{.id = "s1",
                                    .name = "Talk",
                                    .outputDeviceUID = "speakers",
                                    .eqEnabled = true,
                                    .activePreset = EQPreset::vocalClarity,
                                    .customBands = makeBands(EQPreset::vocalClarity)});
    vm.setEQEnabled(true);
    // Snapshot of the USB profile; the observer below would overwrite it if the scene's EQ were
    // saved while the device list still named USB.
    const DeviceAudioProfile usbBefore = vm.settings().deviceProfiles.at("usb");
    world.onChange = [&](MixerProperty p) {
        if (p == MixerProperty::settings) vm.saveCurrentDeviceProfile();
    };
    vm.applyScene(scene);
    world.onChange = nullptr;
    EXPECT_EQ(vm.settings().deviceProfiles.at("usb"), usbBefore);
    world.settle();

    // Automatic switching off: the equaliser stays as it is.
    vm.setAutoSwitchDeviceProfile(false);
    const MixerSettings before = vm.settings();
    world.switchDefaultOutput(world.usb);
    EXPECT_EQ(vm.settings().customBands, before.customBands);
    EXPECT_EQ(vm.settings().monoOutputEnabled, before.monoOutputEnabled);
    EXPECT_FALSE(vm.applySavedDeviceProfileIfPresent(device("speakers")));
}

TEST_F(MixerViewModelScenesAndProfilesTest, OlderPerDevicePresetIsHonouredWithoutAProfile) {
    MixerViewModel& vm = world.start();
    vm.setAutoSwitchDeviceProfile(false);
    world.switchDefaultOutput(world.usb);
    vm.applyEQPreset(EQPreset::lateNight, true); // the older per-device memory only
    EXPECT_FALSE(vm.settings().deviceProfiles.contains("usb"));
    world.switchDefaultOutput(world.speakers);
    vm.setAutoSwitchDeviceProfile(true); // takes the speakers' profile from the current state
    vm.applyEQPreset(EQPreset::flat, false);
    vm.setEQEnabled(false);
    ASSERT_FALSE(vm.settings().deviceProfiles.at("speakers").eqEnabled);

    // USB has no profile, so its older per-device preset is applied and switches EQ on.
    world.switchDefaultOutput(world.usb);
    EXPECT_EQ(vm.settings().activePreset, EQPreset::lateNight);
    EXPECT_TRUE(vm.settings().eqEnabled);
    EXPECT_EQ(vm.settings().customBands, makeBands(EQPreset::lateNight));
    EXPECT_EQ(vm.toastMessage(), "USB Headset · " + title(EQPreset::lateNight).en);
    // Applying it did not create a profile for the device.
    EXPECT_FALSE(vm.settings().deviceProfiles.contains("usb"));
}

} // namespace
} // namespace quon
