/*
 * Drives the whole view model under real concurrency, then checks that the engine's per-channel
 * sessions match what the view model shows. A seeded random loop on the test thread issues edits
 * and advances the manual main loop for a fixed wall-clock span. Meanwhile a second thread flips
 * the default output between the two devices, and the hardware clock renders throughout.
 * Afterwards one known volume is set per channel, and the listener queue, refreshes and
 * coordinator are drained repeatedly before the compare. Teardown follows a fixed order and checks
 * that no taps, aggregate devices or IO procs remain.
 */
#include "viewmodel/MixerViewModel.h"

#include "core/engine/EngineTestSupport.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "support/TempDir.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/ViewModelWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kOwnPID = 4242;
constexpr int kApps = 4;

// The whole view model with real threads: the test thread is the main loop and drives edits,
// timers and completions; refreshes and passive-meter work run on a thread pool; the coordinator
// drains on its queue; the default output flips on the engine's listener queue; every device
// renders in real time. Afterwards every channel's session carries what the view model shows.
TEST(MixerViewModelConcurrencyTest, EditsRefreshesDrainsDeviceChangesAndRenderingTogether) {
    test::Watchdog watchdog(240s, "MixerViewModelConcurrencyTest");
    SimulatedAudioHardware hw;
    auto speakersSpec = test::outputDevice("speakers");
    speakersSpec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
    const AudioObjectID speakers = hw.plugDevice(speakersSpec);
    const AudioObjectID usb = hw.plugDevice(test::outputDevice("usb"));
    hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
    auto workspace = std::make_shared<SimulatedRunningApplicationWorkspace>();
    // Four players with PIDs 100 to 103, each also launched in the workspace as App 0 to App 3.
    for (int i = 0; i < kApps; ++i) {
        auto spec = test::player(100 + i, 300.0 * (i + 1), 0.2);
        hw.addProcess(spec);
        workspace->launch({spec.pid, "App " + std::to_string(i), spec.bundleID, true});
    }
    test::TempDir dir("quon-vm-concurrency");
    ManualMainLoop loop;
    auto engine = std::make_shared<ProcessTapMixerEngine>(hw, kOwnPID);
    auto pool = std::make_unique<ThreadPoolExecutor>(2);
    auto vm = MixerViewModel::create(
        MixerViewModelCollaborators{std::make_shared<AudioDeviceManager>(hw),
                                    std::make_shared<AudioProcessEnumerator>(
                                        hw, [](std::int32_t) { return std::optional<std::int32_t>(1); }, kOwnPID),
                                    engine, std::make_shared<MixerProfileStore>(dir.path()), workspace, loop, *pool,
                                    nullptr, QuonLanguage::en, false});
    vm->setBrowserTabIntegrationOptions(
        MixerViewModel::BrowserTabIntegrationOptions::onPort(0)); // never the real bridge port

    // Main-thread work arrives from other threads: keep running it until the first refresh landed.
    while (!vm->hasCompletedInitialRefresh()) {
        loop.runUntilIdle();
        std::this_thread::yield();
    }
    ASSERT_EQ(vm->channels().size(), static_cast<std::size_t>(kApps));

    hw.startClock();
    std::atomic<bool> stop{false};
    std::thread devices([&] {
        bool onUSB = false;
        while (!stop.load()) {
            hw.setDefaultDevice(AudioSelector::defaultOutputDevice, onUSB ? speakers : usb);
            onUSB = !onUSB;
            std::this_thread::sleep_for(25ms);
        }
    });

    std::mt19937 random(5);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int iterations = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto& channels = vm->channels();
        if (!channels.empty()) {
            // Copied, so the edit below holds a value that cannot dangle if the call replaces the
            // channel list.
            const AudioAppChannel channel = channels[random() % channels.size()];
            // Cases 0 to 7 each come up one time in twelve; the other four values fall to the
            // default, so volume changes are a third of all edits.
            switch (random() % 12) {
            case 0:
                vm->toggleChannelMute(channel);
                break;
            case 1:
                // Pan steps from -0.5 to 0.4 in tenths.
                vm->setChannelPan(channel, -0.5 + 0.1 * static_cast<double>(random() % 10));
                break;
            case 2:
                // Band index 0 to 9, gain from -3 to +3 dB in whole steps.
                vm->updateEQBand(static_cast<int>(random() % 10), static_cast<double>(random() % 7) - 3.0);
                break;
            case 3:
                vm->setMonoOutputEnabled(random() % 2 == 0);
                break;
            case 4:
                vm->setMasterVolume(0.1 * static_cast<double>(random() % 10));
                break;
            case 5:
                vm->setMenuBarPopoverVisible(random() % 2 == 0);
                break;
            case 6:
                // One draw in four saves, under only two names, so repeated saves replace an
                // existing scene; otherwise the first saved scene, if any, is applied.
                if (random() % 4 == 0)
                    vm->saveScene("Scene " + std::to_string(random() % 2));
                else if (!vm->settings().scenes.empty())
                    vm->applyScene(vm->settings().scenes.front());
                break;
            case 7:
                vm->refreshHardwareAndProcesses();
                break;
            default:
                // 0.1 times 0 to 12 gives 0.0 to 1.2, so some requests go above unity.
                vm->setChannelVolume(channel, 0.1 * static_cast<double>(random() % 13));
            }
        }
        loop.advance(10ms); // timers: meter ticks, refreshes, settles, toasts, saves
        ++iterations;
    }
    stop = true;
    devices.join();

    // Settle: one final volume per channel, then wait for every refresh and drain to finish.
    const std::vector<AudioAppChannel> finalChannels = vm->channels();
    // With four channels this sets 0.2, 0.3, 0.4 and 0.5, distinct values, so a session matched to
    // the wrong channel fails the compare.
    for (std::size_t i = 0; i < finalChannels.size(); ++i)
        vm->setChannelVolume(finalChannels[i], 0.2 + 0.1 * static_cast<double>(i));
    // Each round waits for device-change work, runs the main loop until no refresh is pending,
    // waits for the coordinator and then moves simulated time on by a second, so timers armed in
    // one round can fire before the next.
    for (int round = 0; round < 20; ++round) {
        engine->waitForListenerQueue();
        while (vm->isRefreshing()) {
            loop.runUntilIdle();
            std::this_thread::yield();
        }
        vm->engineCoordinator().waitUntilIdle();
        loop.advance(1s);
    }
    for (const AudioAppChannel& channel : vm->channels()) {
        auto info = engine->sessionInfo(channel.id);
        ASSERT_TRUE(info) << channel.id;
        EXPECT_DOUBLE_EQ(info->playback.gain, channel.volume) << channel.id;
        EXPECT_EQ(info->playback.isMuted, channel.isMuted) << channel.id;
    }
    // Requires more than 50 passes, so many edits overlapped the device flips.
    EXPECT_GT(iterations, 50);
    hw.stopClock();

    // Tear down before the pool goes, then run the loop so completions the pool posted are handled
    // while the view model still exists; the engine is released last, after its listener queue is
    // empty.
    vm->tearDown();
    pool.reset(); // finishes background work already submitted
    loop.runUntilIdle();
    vm.reset();
    engine->waitForListenerQueue();
    engine.reset();
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 0u);
}

} // namespace
} // namespace quon
