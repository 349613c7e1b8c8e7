/*
 * Checks that level metering runs only while the menu-bar popover is visible and that its updates
 * reach the level store without republishing the channel list. Rendering while hidden leaves the
 * store untouched. Showing the popover starts passive metering, and ticks then fill per-channel
 * and master levels. Hiding stops metering and empties the store.
 */
#include "viewmodel/ViewModelSimulatedWorld.h"

#include "viewmodel/AudioLevelMeterStore.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using namespace std::chrono_literals;

const std::string kPlayer = "org.example.player";
const std::string kChat = "org.example.chat";

TEST(MixerViewModelMeteringTest, TicksOnlyWhileThePopoverIsVisibleAndNeverRepublishTheChannels) {
    test::ViewModelSimulatedWorld world;
    world.addApp(100, kPlayer, "Player");
    world.addApp(200, kChat, "Chat");
    MixerViewModel& vm = world.start();
    vm.toggleChannelMute(world.channel(kChat)); // tapped and muted; keeps playing
    world.settle();
    int storeNotices = 0;
    // Counts every store change, whatever the property.
    vm.levelStore().setChangeHook([&](AudioLevelMeterStore::Property) { ++storeNotices; });

    // Hidden: no meter timer, nothing measured.
    world.hw.renderCycles(world.speakers, 50);
    world.loop.advance(600ms);
    world.settle();
    EXPECT_EQ(storeNotices, 0);
    EXPECT_TRUE(vm.levelStore().channelLevels().empty());

    vm.setMenuBarPopoverVisible(true);
    world.settle(); // passive meter started in the background, the refresh it asks for completed
    ASSERT_TRUE(world.engine->isPassiveMeteringRunning());
    world.notices.clear();
    storeNotices = 0;
    // Ten ticks, each after six render cycles, so each tick has fresh audio to measure.
    for (int tick = 0; tick < 10; ++tick) {
        world.hw.renderCycles(world.speakers, 6);
        world.loop.advance(MixerViewModel::meterInterval);
    }
    EXPECT_GT(storeNotices, 0);
    EXPECT_EQ(world.notices[MixerProperty::channels], 0); // the tick wakes the bars only
    const ChannelAudioLevel player = vm.levelStore().level(kPlayer);
    const ChannelAudioLevel chat = vm.levelStore().level(kChat);
    EXPECT_TRUE(player.isMeteringActive);
    EXPECT_GT(player.outputRMS, 0.1f);
    EXPECT_LT(chat.outputRMS, 0.01f);
    EXPECT_GT(chat.inputRMS, 0.1f); // muted, but producing sound
    EXPECT_GT(vm.levelStore().masterRMS(), 0.1f);

    vm.setMenuBarPopoverVisible(false);
    world.settle();
    // Hiding empties the store and zeroes the master level, and later renders bring no notices.
    EXPECT_TRUE(vm.levelStore().channelLevels().empty());
    EXPECT_EQ(vm.levelStore().masterRMS(), 0.0f);
    EXPECT_FALSE(world.engine->isPassiveMeteringRunning());
    storeNotices = 0;
    world.hw.renderCycles(world.speakers, 20);
    world.loop.advance(600ms);
    EXPECT_EQ(storeNotices, 0);

    // Opening again refills the store within one tick.
    vm.setMenuBarPopoverVisible(true);
    world.settle();
    world.hw.renderCycles(world.speakers, 6);
    world.loop.advance(MixerViewModel::meterInterval);
    EXPECT_GT(vm.levelStore().level(kPlayer).outputRMS, 0.1f);
}

} // namespace
} // namespace quon
