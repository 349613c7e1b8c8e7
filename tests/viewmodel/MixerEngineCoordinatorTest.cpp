/*
 * Unit tests of MixerEngineCoordinator over a ProcessTapMixerEngine whose hardware calls pass
 * through a FaultInjectingHardware, which counts them and can fail a chosen one. A QueueGate holds
 * the coordinator's serial queue so that several submissions pile up and a single drain sees them
 * all. That setup lets the tests check coalescing to the last value, the order of stops, updates
 * and resets, error reporting, master-volume-only work and cancellation. Levels are measured
 * against the speakers' output taken before the engine existed, and each teardown checks that
 * nothing created on the hardware outlives the engine.
 */
#include "viewmodel/MixerEngineCoordinator.h"

#include "core/engine/EngineTestSupport.h"
#include "core/engine/FaultInjectingHardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace quon {
namespace {

using Call = test::FaultInjectingHardware::Call;
using test::kMinus6dBFSPeak;
using test::toDB;

constexpr std::int32_t kOwnPID = 4242;
const std::string kAppA = "com.example.app100";
const std::string kAppB = "com.example.app200";

// Holds the coordinator's serial queue until released, so a test decides what one drain sees.
class QueueGate {
public:
    // Queues a task that blocks on a shared future, so the serial queue runs nothing submitted
    // after it until release() or destruction.
    explicit QueueGate(DispatchQueue& queue) {
        queue.async([future = released_.get_future().share()] { future.wait(); });
    }
    ~QueueGate() { release(); }
    void release() {
        // A std::promise throws if set twice, so done_ lets release() be called explicitly and
        // then again by the destructor.
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

class MixerEngineCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto spec = test::outputDevice("speakers");
        spec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
        speakers = hw.plugDevice(spec);
        usb = hw.plugDevice(test::outputDevice("usb"));
        hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        appA = hw.addProcess(test::player(100, 1000.0, kMinus6dBFSPeak));
        appB = hw.addProcess(test::player(200, 1000.0, kMinus6dBFSPeak));
        // appB is silent, so the reference measured next holds only appA's tone.
        hw.setProcessPlaying(appB, false);
        // The reference is taken before any engine exists, so levelDB() reports 0 dB for an
        // untouched signal.
        unprocessed = test::renderAndMeasure(hw, speakers);
        // The engine and deviceManager both go through counting, so every hardware call they make
        // is counted.
        engine = std::make_unique<ProcessTapMixerEngine>(counting, kOwnPID);
        coordinator = std::make_unique<MixerEngineCoordinator>(*engine, deviceManager);
        coordinator->setOnDidSync([this] { ++didSyncCount; });
        coordinator->setOnError([this](const BilingualText& text) {
            std::lock_guard guard(errorsMutex);
            errors.push_back(text);
        });
    }
    void TearDown() override {
        coordinator.reset();
        engine.reset();
        EXPECT_EQ(hw.liveTapCount(), 0u);
        EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
        EXPECT_EQ(hw.liveIOProcCount(), 0u);
    }

    // Any id other than kAppA maps to appB's process.
    ChannelTapRequest request(const std::string& id, double volume) const {
        ChannelTapRequest r;
        r.channelID = id;
        r.processObjectIDs = {id == kAppA ? appA : appB};
        r.volume = volume;
        return r;
    }
    // One build is one aggregate device creation.
    std::uint64_t builds() const { return counting.calls(Call::createAggregateDevice); }
    double levelDB() {
        engine->waitForListenerQueue();
        // This is the level relative to the unprocessed reference: a gain of 0.5 gives
        // 20·log10(0.5) ≈ -6.02 dB.
        return toDB(test::renderAndMeasure(hw, speakers) / unprocessed);
    }
    std::vector<BilingualText> errorsSeen() {
        std::lock_guard guard(errorsMutex);
        return errors;
    }

    SimulatedAudioHardware hw;
    test::FaultInjectingHardware counting{hw};
    AudioDeviceManager deviceManager{counting};
    AudioObjectID speakers = 0, usb = 0, appA = 0, appB = 0;
    double unprocessed = 0;
    std::unique_ptr<ProcessTapMixerEngine> engine;
    std::unique_ptr<MixerEngineCoordinator> coordinator;
    std::atomic<int> didSyncCount{0};
    std::mutex errorsMutex;
    std::vector<BilingualText> errors;
};

TEST_F(MixerEngineCoordinatorTest, BurstOfUpdatesBuildsOnceWithTheLastValueThenRunsInPlace) {
    {
        // While the gate holds the queue, 100 updates collapse into one pending id; after release
        // a single drain builds once with the last value, 100/200 = 0.5.
        QueueGate gate(coordinator->queue());
        for (int i = 1; i <= 100; ++i)
            coordinator->submitChannelUpdate(request(kAppA, i / 200.0), false);
        EXPECT_EQ(coordinator->pendingChannelIDs(), std::set<std::string>{kAppA});
    }
    coordinator->waitUntilIdle();
    EXPECT_EQ(builds(), 1u);
    EXPECT_EQ(didSyncCount.load(), 1);
    ASSERT_TRUE(engine->isTapActive(kAppA));
    EXPECT_DOUBLE_EQ(engine->sessionInfo(kAppA)->playback.gain, 0.5);
    EXPECT_NEAR(levelDB(), -6.02, 0.3);

    // A slider drag on the running session: applied in place on the caller's thread, no queue.
    for (int i = 0; i < 100; ++i)
        coordinator->submitChannelUpdate(request(kAppA, 0.25 + i / 400.0), false);
    coordinator->submitChannelUpdate(request(kAppA, 0.25), false);
    EXPECT_TRUE(coordinator->pendingChannelIDs().empty());
    coordinator->waitUntilIdle();
    EXPECT_EQ(builds(), 1u);
    EXPECT_EQ(counting.calls(Call::createProcessTap), 1u);
    EXPECT_EQ(didSyncCount.load(), 1);
    EXPECT_NEAR(levelDB(), -12.04, 0.3);
}

TEST_F(MixerEngineCoordinatorTest, WhicheverOfStopAndUpdateCameLastWins) {
    coordinator->submitChannelUpdate(request(kAppA, 0.5), false);
    coordinator->waitUntilIdle();
    ASSERT_TRUE(engine->isTapActive(kAppA));

    {
        // Queued in order: an in-place 0.7, a stop, an update to 0.3 that now has to queue behind
        // the stop, and a stop again; the final stop wins, so the tap ends and the level returns
        // to 0 dB.
        QueueGate gate(coordinator->queue());
        coordinator->submitChannelUpdate(request(kAppA, 0.7), false); // applied in place
        coordinator->stopChannelTap(kAppA);
        // A stop is queued: the channel no longer takes the fast path.
        auto routed = request(kAppA, 0.3);
        coordinator->submitChannelUpdate(routed, false);
        coordinator->stopChannelTap(kAppA);
        EXPECT_EQ(coordinator->pendingChannelIDs(), std::set<std::string>{kAppA});
    }
    coordinator->waitUntilIdle();
    EXPECT_FALSE(engine->isTapActive(kAppA));
    EXPECT_NEAR(levelDB(), 0.0, 0.1);

    {
        // This time the routed update comes after the stop, so the session is rebuilt on the usb
        // device.
        QueueGate gate(coordinator->queue());
        coordinator->stopChannelTap(kAppA);
        auto routed = request(kAppA, 0.5);
        routed.outputDeviceUID = "usb";
        coordinator->submitChannelUpdate(routed, false);
    }
    coordinator->waitUntilIdle();
    ASSERT_TRUE(engine->isTapActive(kAppA));
    EXPECT_EQ(engine->sessionInfo(kAppA)->outputDeviceUID, "usb");
}

TEST_F(MixerEngineCoordinatorTest, PendingResetSendsChannelAndGlobalWorkThroughTheQueueAfterIt) {
    coordinator->submitChannelUpdate(request(kAppA, 0.5), false);
    coordinator->waitUntilIdle();
    const auto buildsBefore = builds();
    std::vector<std::string> order;
    std::mutex orderMutex;
    {
        // Behind the gate, a reset is followed by a channel update and a global EQ change; the
        // reset's completion must already see both the channel and the master EQ rebuilt.
        QueueGate gate(coordinator->queue());
        coordinator->resetAllTaps([&] {
            std::lock_guard guard(orderMutex);
            order.push_back(engine->isTapActive(kAppA) && engine->isMasterEQTapActive() ? "after the rebuild"
                                                                                        : "too early");
        });
        coordinator->submitChannelUpdate(request(kAppA, 0.25), false);
        auto bands = flatBands();
        bands[5].gainDB = 6;
        coordinator->updateGlobalEQ(true, bands, false);
        EXPECT_EQ(coordinator->pendingChannelIDs(), std::set<std::string>{kAppA});
        EXPECT_FALSE(engine->isMasterEQTapActive()); // not taken in place
    }
    coordinator->waitUntilIdle();
    // Same pass: reset first, then the rebuilt channel and the master session.
    EXPECT_EQ(order, std::vector<std::string>{"after the rebuild"});
    // Two builds, one for the channel and one for the master session; the second sync is this
    // pass, the first came from the initial setup.
    EXPECT_EQ(builds(), buildsBefore + 2);
    EXPECT_DOUBLE_EQ(engine->sessionInfo(kAppA)->playback.gain, 0.25);
    EXPECT_TRUE(engine->isMasterEQTapActive());
    EXPECT_EQ(didSyncCount.load(), 2);
}

TEST_F(MixerEngineCoordinatorTest, FailedUpdateIsReportedOnceAndTheBatchGoesOn) {
    // The first createProcessTap call fails with the given status, which hits kAppA's request;
    // kAppB is still built in the same drain.
    counting.armFault(Call::createProcessTap, 1, 561214580);
    {
        QueueGate gate(coordinator->queue());
        coordinator->submitChannelUpdate(request(kAppA, 0.5), false);
        coordinator->submitChannelUpdate(request(kAppB, 0.5), false);
    }
    coordinator->waitUntilIdle();
    const auto seen = errorsSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], ProcessTapError::tapCreationFailed(561214580).errorDescription());
    // The error's tr text must carry the expected phrase.
    EXPECT_NE(seen[0].tr.find("Ses sunucusu izni"), std::string::npos);
    EXPECT_FALSE(engine->isTapActive(kAppA));
    EXPECT_TRUE(engine->isTapActive(kAppB));
    EXPECT_EQ(hw.liveTapCount(), 1u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 1u);
    EXPECT_EQ(didSyncCount.load(), 1);
}

TEST_F(MixerEngineCoordinatorTest, MasterVolumeAloneSetsTheDeviceWithoutSync) {
    {
        // The two volumes coalesce: only 0.3 reaches the device, and since no session changed
        // there is no sync.
        QueueGate gate(coordinator->queue());
        coordinator->updateMasterVolume(0.9f);
        coordinator->updateMasterVolume(0.3f);
    }
    coordinator->waitUntilIdle();
    EXPECT_NEAR(deviceManager.masterOutputVolume(), 0.3f, 1e-4);
    EXPECT_EQ(didSyncCount.load(), 0);
}

TEST_F(MixerEngineCoordinatorTest, CancelledWorkNeverReachesTheEngine) {
    {
        // Cancelling while the gate holds the queue drops both the update and the master volume,
        // so nothing is built and the device keeps the 0.5 set in SetUp.
        QueueGate gate(coordinator->queue());
        coordinator->submitChannelUpdate(request(kAppA, 0.5), false);
        coordinator->updateMasterVolume(0.1f);
        coordinator->cancelPendingWork();
        EXPECT_TRUE(coordinator->pendingChannelIDs().empty());
    }
    coordinator->waitUntilIdle();
    EXPECT_EQ(builds(), 0u);
    EXPECT_NEAR(deviceManager.masterOutputVolume(), 0.5f, 1e-4);
    // The drain flag was cleared: new work is drained again.
    coordinator->submitChannelUpdate(request(kAppA, 0.5), false);
    coordinator->waitUntilIdle();
    EXPECT_TRUE(engine->isTapActive(kAppA));
}

} // namespace
} // namespace quon
