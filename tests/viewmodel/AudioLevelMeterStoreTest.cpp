#include "viewmodel/AudioLevelMeterStore.h"

#include "core/engine/EngineTestSupport.h"
#include "core/engine/ProcessTapMixerEngine.h"

#include <gtest/gtest.h>

#include <vector>

namespace quon {
namespace {

TEST(ChannelAudioLevelTest, SilentIsNothingMetered) {
    EXPECT_EQ(ChannelAudioLevel::silent(), (ChannelAudioLevel{0, 0, false}));
}

TEST(AudioLevelMeterStoreRulesTest, VisibleDifference) {
    struct Case {
        float a, b;
        bool visible;
    };
    for (const Case& c : std::vector<Case>{{0.5f, 0.5005f, false},
                                           {0.5f, 0.502f, true},
                                           {0.0f, 0.0001f, true},
                                           {0.0002f, 0.0f, true},
                                           {0.0f, 0.0f, false}}) {
        EXPECT_EQ(AudioLevelMeterStore::differsVisibly(c.a, c.b), c.visible) << c.a << " vs " << c.b;
    }
}

// Levels come from a real engine on the simulated hardware: one tapped channel (its session
// measures it) and one measured by the passive meter.
class AudioLevelMeterStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        speakers = hw.plugDevice(test::outputDevice("speakers"));
        appA = hw.addProcess(test::player(100, 1000.0, test::kMinus6dBFSPeak));
        appB = hw.addProcess(test::player(200, 440.0, test::kMinus6dBFSPeak));
        engine = std::make_unique<ProcessTapMixerEngine>(hw, 4242);
        ChannelTapSettings muted;
        muted.channelID = "a";
        muted.processObjectIDs = {appA};
        muted.isMuted = true;
        ASSERT_TRUE(engine->updateChannel(muted));
        store.setChangeHook([this](AudioLevelMeterStore::Property p) { notices.push_back(p); });
    }
    void TearDown() override { engine.reset(); }

    // Long enough for the meters' envelopes to settle on a steady tone.
    void render() {
        engine->waitForListenerQueue();
        hw.renderCycles(speakers, 200);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, appA = 0, appB = 0;
    std::unique_ptr<ProcessTapMixerEngine> engine;
    AudioLevelMeterStore store;
    std::vector<AudioLevelMeterStore::Property> notices;
};

TEST_F(AudioLevelMeterStoreTest, PublishesOnlyVisibleChangesAndDropsChannelsNoLongerGiven) {
    render();
    store.update({"a"}, *engine);
    const ChannelAudioLevel a = store.level("a");
    EXPECT_TRUE(a.isMeteringActive);
    EXPECT_LT(a.outputRMS, 0.001f); // muted
    EXPECT_GT(a.inputRMS, 0.3f);    // what it produces
    EXPECT_EQ(notices, (std::vector{AudioLevelMeterStore::Property::channelLevels}));
    EXPECT_TRUE(store.hasAnyNonZeroLevel());

    // The same sound again: nothing assigned.
    notices.clear();
    render();
    store.update({"a"}, *engine);
    EXPECT_TRUE(notices.empty());

    // A second channel without a session: the passive meter measures it once it runs.
    engine->setPassiveMeteringEnabled(true, {AudioAppChannel({.id = "b", .processObjectIDs = {appB}})});
    render();
    store.update({"a", "b"}, *engine);
    EXPECT_TRUE(store.level("b").isMeteringActive);
    EXPECT_GT(store.level("b").outputRMS, 0.3f);
    EXPECT_GT(store.masterRMS(), 0.3f);

    // "a" quits: it disappears at the next update.
    store.update({"b"}, *engine);
    EXPECT_EQ(store.channelLevels().size(), 1u);
    EXPECT_EQ(store.level("a"), ChannelAudioLevel::silent());

    notices.clear();
    store.reset();
    EXPECT_TRUE(store.channelLevels().empty());
    EXPECT_EQ(store.masterRMS(), 0.0f);
    EXPECT_EQ(notices.size(), 2u);
    notices.clear();
    store.reset();
    EXPECT_TRUE(notices.empty());
    engine->stopPassiveMetering();
}

} // namespace
} // namespace quon
