/*
 * Stress test that drives one MixerEngineCoordinator over a ProcessTapMixerEngine on simulated
 * hardware from several threads at once. For 1.5 s the main thread issues random edits, a second
 * thread reconciles helper processes against the coordinator's pending ids, a third flips the
 * default output every 20 ms, and the hardware clock renders in real time. After the threads stop,
 * one final update per channel is submitted and the queues are drained, and each channel's
 * playback gain must equal its last requested volume. Destroying the coordinator and then the
 * engine must leave no tap, aggregate device or IO proc alive.
 */
#include "viewmodel/MixerEngineCoordinator.h"

#include "core/engine/EngineTestSupport.h"
#include "viewmodel/ViewModelWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

// The mixer's own pid: it is registered on the simulated hardware and passed to the engine.
constexpr std::int32_t kOwnPID = 4242;
constexpr int kChannels = 4;

// Edits on the "main thread" (fast path and queued work), the coordinator's drains, a refresh
// reconciling with the coordinator's pending ids, default-output switches on the engine's listener
// queue and real-time rendering, all at once. Afterwards the last wish per channel must stand.
TEST(MixerEngineCoordinatorConcurrencyTest, EditsDrainsRefreshesDeviceChangesAndRenderingTogether) {
    test::Watchdog watchdog(240s, "MixerEngineCoordinatorConcurrencyTest");
    SimulatedAudioHardware hw;
    auto speakersSpec = test::outputDevice("speakers");
    speakersSpec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
    hw.plugDevice(speakersSpec);
    hw.plugDevice(test::outputDevice("usb"));
    hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
    std::vector<AudioAppChannel> channels;
    for (int i = 0; i < kChannels; ++i) {
        // Each player plays its own tone: 250, 500, 750 and 1000 Hz for i = 0 to 3.
        const AudioObjectID process = hw.addProcess(test::player(100 + i, 250.0 * (i + 1), 0.2));
        channels.emplace_back(AudioAppChannelInit{.id = "app" + std::to_string(i), .processObjectIDs = {process}});
    }
    AudioDeviceManager deviceManager(hw);
    auto engine = std::make_unique<ProcessTapMixerEngine>(hw, kOwnPID);
    auto coordinator = std::make_unique<MixerEngineCoordinator>(*engine, deviceManager);
    std::atomic<int> syncs{0}, errors{0}, completions{0};
    coordinator->setOnDidSync([&] { syncs.fetch_add(1); });
    coordinator->setOnError([&](const BilingualText&) { errors.fetch_add(1); });

    auto request = [&](int i, double volume) {
        ChannelTapRequest r;
        r.channelID = channels[static_cast<std::size_t>(i)].id;
        r.processObjectIDs = channels[static_cast<std::size_t>(i)].processObjectIDs;
        r.volume = volume;
        return r;
    };

    hw.startClock();
    std::atomic<bool> stop{false};
    std::thread refresh([&] {
        while (!stop.load()) {
            engine->reconcileHelperProcesses(channels, {}, coordinator->pendingChannelIDs());
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread devices([&] {
        bool onUSB = false;
        while (!stop.load()) {
            // The thread alternates between the two devices, so the default output changes about
            // fifty times a second while edits run.
            hw.setDefaultDevice(AudioSelector::defaultOutputDevice, hw.deviceIDForUID(onUSB ? "speakers" : "usb"));
            onUSB = !onUSB;
            std::this_thread::sleep_for(20ms);
        }
    });

    // A fixed seed gives the same sequence of choices on each run, although thread timing still
    // varies.
    std::mt19937 random(11);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int iterations = 0;
    while (std::chrono::steady_clock::now() < until) {
        const int i = static_cast<int>(random() % kChannels);
        // Cases 0 to 3 each come up 1 time in 10, and case 3 only resets 1 time in 8 of those, so
        // resets are rare; cases 4 to 9, six in ten, submit channel updates.
        switch (random() % 10) {
        case 0:
            coordinator->stopChannelTap(channels[static_cast<std::size_t>(i)].id);
            break;
        case 1: {
            auto bands = flatBands();
            // Band 5 gets a gain of 0, 2, 4 or 6 dB.
            bands[5].gainDB = static_cast<double>(random() % 4) * 2.0;
            coordinator->updateGlobalEQ(true, bands, random() % 3 == 0);
            break;
        }
        case 2:
            coordinator->updateMasterVolume(0.1f * static_cast<float>(random() % 10));
            break;
        case 3:
            if (random() % 8 == 0) coordinator->resetAllTaps([&] { completions.fetch_add(1); });
            break;
        default: {
            // Volumes range from 0.0 to 1.4 and pans from -0.5 to 0.4, and one request in seven is
            // routed to the usb device.
            auto r = request(i, 0.1 * static_cast<double>(random() % 15));
            r.pan = -0.5 + 0.1 * static_cast<double>(random() % 10);
            if (random() % 7 == 0) r.outputDeviceUID = "usb";
            coordinator->submitChannelUpdate(r, random() % 2 == 0);
        }
        }
        (void)coordinator->pendingChannelIDs();
        ++iterations;
        std::this_thread::sleep_for(100us);
    }
    stop = true;
    refresh.join();
    devices.join();

    // The last wish per channel stands once everything has settled.
    for (int i = 0; i < kChannels; ++i)
        coordinator->submitChannelUpdate(request(i, 0.3 + 0.1 * i), false);
    // The coordinator is waited on again after the listener queue, so work queued in between is
    // drained too.
    coordinator->waitUntilIdle();
    engine->waitForListenerQueue();
    coordinator->waitUntilIdle();
    for (int i = 0; i < kChannels; ++i) {
        auto info = engine->sessionInfo(channels[static_cast<std::size_t>(i)].id);
        ASSERT_TRUE(info) << i;
        // The expected gains are 0.3, 0.4, 0.5 and 0.6 for channels 0 to 3, the last values
        // submitted above.
        EXPECT_NEAR(info->playback.gain, 0.3 + 0.1 * i, 1e-9) << i;
    }
    EXPECT_TRUE(coordinator->pendingChannelIDs().empty());
    EXPECT_GT(iterations, 100);
    EXPECT_GT(syncs.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    hw.stopClock();

    // The coordinator was built on *engine, so it is destroyed first.
    coordinator.reset();
    engine.reset();
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 0u);
}

} // namespace
} // namespace quon
