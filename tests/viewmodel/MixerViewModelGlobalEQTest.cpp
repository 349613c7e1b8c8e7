/*
 * Checks the global equaliser both as a listener hears it and as the settings keep it, with a
 * simulated world hosting the view model. A player plays one sine, and its level without
 * processing, measured in SetUp, is the reference for every dB comparison. The tests cover a band
 * boost heard at the output for an application without a tap, built-in and user presets, and how
 * applications are released from a deleted user preset.
 */
#include "viewmodel/ViewModelSimulatedWorld.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Index of the band the tests boost; the +6 dB expected at the device for the 1000 Hz sine depends
// on it.
constexpr std::size_t k1kBand = 5;
const std::string kPlayer = "org.example.player";
const std::string kChat = "org.example.chat";

class MixerViewModelGlobalEQTest : public ::testing::Test {
protected:
    void SetUp() override {
        const AudioObjectID player = world.addApp(100, kPlayer, "Player");
        // Quiet enough that a +6 dB boost stays clear of the output's soft clipper.
        world.hw.setProcessSource(player, SimulatedSoundSource::sine(1000.0, test::kMinus6dBFSPeak / 4));
        // Measured before start(), so it is the device level without view-model processing;
        // levelDB compares later renders against it.
        unprocessed = test::renderAndMeasure(world.hw, world.speakers);
    }
    test::ViewModelSimulatedWorld world;
    double unprocessed = 0;
};

TEST_F(MixerViewModelGlobalEQTest, BandBoostIsHeardAtTheDeviceForAnUntappedApplication) {
    MixerViewModel& vm = world.start();
    vm.updateEQBand(static_cast<int>(k1kBand), 6.0);
    world.settle();
    // The boost is heard without a per-application tap, so it acts on the whole output.
    EXPECT_FALSE(world.engine->isTapActive(kPlayer));
    EXPECT_TRUE(vm.isMasterEQActive());
    EXPECT_NEAR(world.levelDB(world.speakers, unprocessed), 6.0, 0.3);
    // Remembered for the output device and written after the debounce.
    EXPECT_EQ(vm.settings().deviceProfiles.at("speakers").customBands[k1kBand].gainDB, 6.0);
    // The store is written only after the save debounce has elapsed; the in-memory device profile
    // changes at once.
    world.loop.advance(MixerViewModel::saveDebounceDelay);
    EXPECT_EQ(vm.store().load().customBands[k1kBand].gainDB, 6.0);

    vm.setEQEnabled(false);
    world.settle();
    EXPECT_NEAR(world.levelDB(world.speakers, unprocessed), 0.0, 0.3);
    // With EQ off, turning mono on makes the master chain active again, and the toast announces
    // the downmix.
    vm.setMonoOutputEnabled(true);
    world.settle();
    EXPECT_TRUE(vm.isMasterEQActive());
    EXPECT_EQ(vm.toastMessage(), "Mono Downmix active (L+R summed)");
}

TEST_F(MixerViewModelGlobalEQTest, PresetsAndUserPresets) {
    MixerViewModel& vm = world.start();
    struct Case {
        EQPreset preset;
        bool switchedOn;
    };
    // A preset applied with switch-on turns EQ on unless it is flat; both record the bands and the
    // speakers' per-device preset.
    for (const Case& c : {Case{EQPreset::bassBoost, true}, Case{EQPreset::flat, false}}) {
        vm.setEQEnabled(false);
        vm.applyEQPreset(c.preset, true);
        EXPECT_EQ(vm.settings().eqEnabled, c.switchedOn) << toString(c.preset);
        EXPECT_EQ(vm.settings().customBands, makeBands(c.preset));
        EXPECT_EQ(vm.settings().deviceEQPresets.at("speakers"), c.preset);
    }
    vm.applyEQPreset(EQPreset::bassBoost, false);
    EXPECT_EQ(vm.toastMessage(), "EQ Preset: Deep Bass");

    vm.updateEQBand(0, 3.0);
    vm.saveCustomEQPreset("Müzik");
    const std::string id = *vm.settings().activeCustomPresetID;
    vm.updateEQBand(0, -4.0);
    // Trimmed and compared without case, the name matches the earlier preset, which keeps its id
    // and takes the new spelling and gains; a blank name saves nothing.
    vm.saveCustomEQPreset("  MÜZİK\n");
    ASSERT_EQ(vm.settings().customEQPresets.size(), 1u);
    EXPECT_EQ(vm.settings().customEQPresets[0].id, id);
    EXPECT_EQ(vm.settings().customEQPresets[0].name, "MÜZİK");
    EXPECT_EQ(vm.settings().customEQPresets[0].gainsDB[0], -4.0);
    EXPECT_EQ(vm.toastMessage(), "Saved EQ preset: MÜZİK");
    vm.saveCustomEQPreset(" \t ");
    EXPECT_EQ(vm.settings().customEQPresets.size(), 1u);

    vm.applyEQPreset(EQPreset::flat, false);
    vm.setEQEnabled(false);
    vm.applyCustomEQPreset(vm.settings().customEQPresets[0]);
    EXPECT_TRUE(vm.settings().eqEnabled);
    EXPECT_EQ(vm.settings().customBands[0].gainDB, -4.0);
    // Editing a band detaches the bands from the user preset but keeps the other gains, and the
    // speakers' profile follows the edit.
    vm.updateEQBand(1, 2.0);
    EXPECT_FALSE(vm.settings().activeCustomPresetID);
    EXPECT_EQ(vm.settings().customBands[0].gainDB, -4.0);
    EXPECT_EQ(vm.settings().customBands[1].gainDB, 2.0);
    EXPECT_EQ(vm.settings().deviceProfiles.at("speakers").customBands, vm.settings().customBands);
}

TEST_F(MixerViewModelGlobalEQTest, DeletingAUserPresetReleasesTheApplicationsThatUsedIt) {
    world.addApp(200, kChat, "Chat");
    MixerViewModel& vm = world.start();
    vm.updateEQBand(0, 5.0);
    vm.saveCustomEQPreset("Warm");
    const std::string id = *vm.settings().activeCustomPresetID;
    vm.setChannelEQOverride(world.channel(kPlayer), AppEQOverride::custom(id));
    vm.setChannelEQOverride(world.channel(kChat), AppEQOverride::custom(id));
    vm.toggleChannelMute(world.channel(kChat));
    world.settle();
    ASSERT_TRUE(world.engine->isTapActive(kPlayer));
    ASSERT_TRUE(world.engine->isTapActive(kChat));

    // The preset's own string, as a list row hands it over: it must outlive the erase.
    vm.deleteCustomEQPreset(vm.settings().customEQPresets.front().id);
    world.settle();
    EXPECT_TRUE(vm.settings().customEQPresets.empty());
    EXPECT_FALSE(vm.settings().activeCustomPresetID);
    EXPECT_EQ(vm.toastMessage(), "Deleted EQ preset: Warm");
    // The player is neutral now: no preference, no tap. The muted chat keeps both.
    EXPECT_FALSE(vm.settings().appPreferences.contains(kPlayer));
    EXPECT_FALSE(world.engine->isTapActive(kPlayer));
    ASSERT_TRUE(vm.settings().appPreferences.contains(kChat));
    EXPECT_EQ(vm.settings().appPreferences.at(kChat).eqOverride, AppEQOverride::followGlobal());
    EXPECT_TRUE(world.engine->isTapActive(kChat));
    EXPECT_EQ(world.channel(kChat).eqOverride, AppEQOverride::followGlobal());
    EXPECT_FALSE(world.engine->sessionInfo(kChat)->customEQ);

    vm.deleteCustomEQPreset(id); // gone already: nothing, no notice
    EXPECT_EQ(vm.toastMessage(), "Deleted EQ preset: Warm");
}

} // namespace
} // namespace quon
