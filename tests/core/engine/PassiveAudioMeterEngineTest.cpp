/*
 * Tests PassiveAudioMeterEngine against the simulated hardware. A table test checks
 * normalizeTargets: trimming, merging, dropping, string-order sorting and capping. Fixture tests
 * then sync targets, render the speakers and check levels, the single aggregate's description and
 * tap settings, and rebuild-on-change with levels carried over. They also cover partial and total
 * build failures and an allocation-free render callback. Each fixture plugs a speakers device
 * before the meter is built and expects every tap, aggregate and IO proc gone after stop or an
 * empty sync.
 */
#include "core/engine/PassiveAudioMeterEngine.h"

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/engine/EngineTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace quon {
namespace {

TEST(PassiveAudioMeterEngineNormalizeTest, TrimsMergesDropsSortsAndCaps) {
    using Targets = std::vector<MeterTarget>;
    struct Case {
        const char* name;
        Targets input;
        int maxTargets;
        Targets expected;
    };
    // Per the expectations, ids are trimmed of surrounding whitespace and duplicates merge their
    // objects into a sorted unique list. Object 0 and blank ids are dropped, and order is plain
    // string order. The cap keeps the first maxTargets after sorting: "app1" < "app10" < "app9",
    // so a cap of 2 keeps app1 and app10.
    const std::array cases = {
        Case{"blank-padded ids merge",
             {{" b ", {7, 3}}, {"b\n", {3, 5}}, {"a", {9}}},
             24,
             {{"a", {9}}, {"b", {3, 5, 7}}}},
        Case{"zero-only and blank targets dropped", {{"a", {0, 0}}, {"  ", {4}}, {"c", {0, 2}}}, 24, {{"c", {2}}}},
        Case{
            "string order, capped", {{"app9", {1}}, {"app10", {2}}, {"app1", {3}}}, 2, {{"app1", {3}}, {"app10", {2}}}},
        Case{"max below one", {{"a", {1}}}, 0, {}},
        Case{"empty", {}, 24, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PassiveAudioMeterEngine::normalizeTargets(c.input, c.maxTargets), c.expected);
    }
}

class PassiveAudioMeterEngineTest : public ::testing::Test {
protected:
    // Plugged before any sync so that renders have a device to drive.
    void SetUp() override { speakers = hw.plugDevice(test::outputDevice("speakers")); }

    // Adds `count` playing applications with ids "app<n>" and returns their targets.
    std::vector<MeterTarget> addPlayers(int count, int firstPID = 1) {
        std::vector<MeterTarget> targets;
        for (int i = 0; i < count; ++i) {
            const int pid = firstPID + i;
            // Each player gets its own frequency, 200 + 10·i Hz, all with a peak of 0.25.
            const auto object = hw.addProcess(test::player(pid, 200.0 + 10.0 * i, 0.25));
            // Ids come from the pid, so the default firstPID = 1 yields app1, app2, and so on.
            targets.push_back({"app" + std::to_string(pid), {object}});
        }
        return targets;
    }

    void expectNothingLive() {
        EXPECT_EQ(hw.liveTapCount(), 0u);
        EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
        EXPECT_EQ(hw.liveIOProcCount(), 0u);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0;
    // Declared after hw, so it is built after and destroyed before the simulator it uses.
    PassiveAudioMeterEngine meter{hw};
};

TEST_F(PassiveAudioMeterEngineTest, MetersTheFirst24ChannelsThroughOneUnmutedAggregate) {
    // 30 players exceed the 24 channels the meter is expected to take.
    auto targets = addPlayers(30);
    meter.syncTargets(targets);
    ASSERT_TRUE(meter.isRunning());
    EXPECT_EQ(meter.meteredChannelCount(), 24);

    std::vector<std::string> ids;
    for (const auto& t : targets)
        ids.push_back(t.channelID);
    // Sorted in string order to match normalizeTargets, so the first 24 here (app1, app10, app11,
    // …) are the ones expected to be metered.
    std::sort(ids.begin(), ids.end());

    hw.renderCycles(speakers, 8);
    // Metering taps leave the sound alone.
    for (const auto& t : targets)
        EXPECT_FALSE(hw.isProcessSilencedAtDevice(t.processObjectIDs[0]));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(meter.isMetering(ids[i]), i < 24);
        if (i < 24)
            EXPECT_NEAR(meter.rmsLevel(ids[i]), test::sineRMSOf(0.25), 0.01);
        else
            EXPECT_EQ(meter.rmsLevel(ids[i]), 0.0f);
    }

    const auto aggregates = hw.aggregateDeviceIDs();
    ASSERT_EQ(aggregates.size(), 1u);
    const auto description = *hw.aggregateDescription(aggregates[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : description.items())
        keys.push_back(key);
    // nlohmann::json objects iterate their keys in sorted order by default, so this checks exactly
    // these four keys rather than their insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "private", "taps", "uid"}));
    EXPECT_EQ(description["name"], "QuonMixer-LiveMeter");
    // rfind(prefix, 0) == 0 is a starts-with test on the uid.
    EXPECT_EQ(description["uid"].get<std::string>().rfind("com.quonlabs.quonmixer.agg.meter.", 0), 0u);
    ASSERT_EQ(description["taps"].size(), 24u);
    EXPECT_EQ(hw.liveTapCount(), 24u);
    const auto session = meter.currentSession();
    const auto firstTap = *hw.tapDescription(session->tapIDs().front());
    EXPECT_TRUE(firstTap.isMono);
    EXPECT_TRUE(firstTap.isPrivate);
    EXPECT_EQ(firstTap.muteBehavior, TapMuteBehavior::unmuted);
    EXPECT_EQ(firstTap.name, "QuonMixer Meter " + ids.front());
    // The aggregate's first tap entry refers to the first tap by its uuid, with drift compensation
    // on.
    EXPECT_EQ(description["taps"][0], (nlohmann::json{{"uid", firstTap.uuid}, {"drift", true}}));

    // An empty target list must tear down the session and every hardware object.
    meter.syncTargets({});
    EXPECT_FALSE(meter.isRunning());
    EXPECT_EQ(meter.meteredChannelCount(), 0);
    expectNothingLive();
}

TEST_F(PassiveAudioMeterEngineTest, RebuildsOnlyOnChangeAndCarriesLevelsOver) {
    auto targets = addPlayers(3);
    // Only app1 and app2 at first, so adding app3 later counts as a change.
    const std::vector<MeterTarget> firstTwo(targets.begin(), targets.begin() + 2);
    meter.syncTargets(firstTwo);
    const auto aggregate = hw.aggregateDeviceIDs().at(0);
    hw.renderCycles(speakers, 6);
    const float level = meter.rmsLevel("app1");
    ASSERT_GT(level, 0.1f);

    // The same channels in another order and spelling: nothing is rebuilt.
    meter.syncTargets({{" app2", targets[1].processObjectIDs}, targets[0]});
    // Comparing the full aggregate id list means a rebuild would show up as a new id.
    EXPECT_EQ(hw.aggregateDeviceIDs(), std::vector<AudioObjectID>{aggregate});

    meter.syncTargets(targets);
    ASSERT_EQ(hw.aggregateDeviceIDs().size(), 1u);
    // Adding app3 changes the set, which forces a new aggregate with a new id.
    EXPECT_NE(hw.aggregateDeviceIDs()[0], aggregate);
    EXPECT_EQ(meter.rmsLevel("app1"), level); // carried over, not back to 0
    // app3 has not been rendered since the rebuild, so it starts at 0.
    EXPECT_EQ(meter.rmsLevel("app3"), 0.0f);
    EXPECT_EQ(hw.liveTapCount(), 3u);

    // Silence decays each level by one envelope step per buffer.
    hw.setProcessPlaying(targets[0].processObjectIDs[0], false);
    const float before = meter.rmsLevel("app1");
    hw.renderCycles(speakers, 1);
    // Exactly one buffer is rendered, so the level moves by one smoothing step from its previous
    // value toward 0.
    EXPECT_FLOAT_EQ(meter.rmsLevel("app1"), AudioLevelMeterMath::smoothEnvelope(before, 0.0f));
    meter.stop();
    expectNothingLive();
}

TEST_F(PassiveAudioMeterEngineTest, FailedTapIsSkippedAndNotRetriedWhileTargetsStay) {
    auto targets = addPlayers(3);
    // Fails the second createProcessTap; in sorted target order that is app2's tap.
    hw.injectFault(SimulatedFault::make(SimulatedCall::createProcessTap, -1, SimulatedFault::Mode::onNthCall, 2));
    meter.syncTargets(targets);
    hw.clearFaults();
    EXPECT_TRUE(meter.isMetering("app1"));
    EXPECT_FALSE(meter.isMetering("app2"));
    EXPECT_TRUE(meter.isMetering("app3"));
    const auto aggregate = hw.aggregateDeviceIDs().at(0);
    hw.renderCycles(speakers, 4);
    EXPECT_EQ(meter.rmsLevel("app2"), 0.0f);
    EXPECT_GT(meter.rmsLevel("app3"), 0.1f); // tap 2 of the aggregate carries app3

    // The same targets again: the failed app2 is not retried, and the aggregate id stays the same.
    meter.syncTargets(targets);
    EXPECT_EQ(hw.aggregateDeviceIDs(), std::vector<AudioObjectID>{aggregate});
    EXPECT_FALSE(meter.isMetering("app2"));
    meter.stop();
    expectNothingLive();
}

TEST_F(PassiveAudioMeterEngineTest, EverySyncFailureLeavesNothingBehindAndTheNextSyncRetries) {
    auto targets = addPlayers(2);
    const std::array calls = {SimulatedCall::createAggregateDevice, SimulatedCall::createIOProcID,
                              SimulatedCall::deviceStart};
    for (auto call : calls) {
        // Both a nonzero status and 0 are injected, and the test expects each to fail the build
        // and leave nothing live.
        for (OSStatus status : {OSStatus{-5}, OSStatus{0}}) {
            if (call == SimulatedCall::deviceStart && status == 0) continue; // a start with status 0 succeeds
            SCOPED_TRACE(static_cast<int>(call));
            hw.injectFault(SimulatedFault::make(call, status));
            meter.syncTargets(targets);
            EXPECT_FALSE(meter.isRunning());
            expectNothingLive();
            hw.clearFaults();
            meter.syncTargets(targets); // a failed build leaves no session: the same targets build now
            EXPECT_EQ(meter.meteredChannelCount(), 2);
            meter.stop();
            expectNothingLive();
        }
    }
    // Every tap failing: no aggregate at all.
    hw.injectFault(SimulatedFault::make(SimulatedCall::createProcessTap, -1, SimulatedFault::Mode::always));
    meter.syncTargets(targets);
    EXPECT_FALSE(meter.isRunning());
    expectNothingLive();
}

TEST_F(PassiveAudioMeterEngineTest, MeteringCallbackAllocatesNothing) {
    meter.syncTargets(addPlayers(24));
    // Two warm-up cycles run before counting, keeping any first-render work outside the counted
    // window.
    hw.renderCycles(speakers, 2);
    std::size_t allocations = 0;
    {
        // Counts allocations only while in scope; 16 cycles with 24 metered channels must make
        // none.
        test::ScopedAllocationCounter counter;
        hw.renderCycles(speakers, 16);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Confirms that the callback actually metered during the counted renders.
    EXPECT_GT(meter.rmsLevel("app1"), 0.1f);
}

} // namespace
} // namespace quon
