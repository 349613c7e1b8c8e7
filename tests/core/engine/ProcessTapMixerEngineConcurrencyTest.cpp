/*
 * Stress test of ProcessTapMixerEngine under concurrency. A structural thread makes random
 * rebuilding calls, and a device thread flips the default output and replugs the usb device.
 * Meanwhile the main thread makes fast in-place updates and level queries while the simulator's
 * clock renders in real time. A Watchdog aborts the run if it wedges. Afterwards the test joins
 * the threads, drains the listener queue, stops the clock and checks that destroying the engine
 * releases every tap, aggregate and IO proc.
 */
#include "core/engine/ProcessTapMixerEngine.h"

#include "core/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kOwnPID = 4242;

// Aborts the test program when the body does not finish in time, so a deadlock fails CI instead of
// hanging it.
class Watchdog {
public:
    // The watchdog thread waits on the condition variable until done_ is set or the limit passes;
    // a timeout means the destructor never ran.
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              // wait_for with a predicate returns false only when the limit expired with done_
              // still false, so spurious wakeups cannot trigger the abort.
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "ProcessTapMixerEngineConcurrencyTest: deadlock suspected, aborting\n");
                  std::abort();
              }
          }) {}
    // Setting done_ under the lock before notifying ensures the waiting thread cannot miss the
    // wake-up.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Declared last so that mutex_, wake_ and done_ are constructed before the constructor's
    // initializer starts the thread that uses them.
    std::thread thread_;
};

TEST(ProcessTapMixerEngineConcurrencyTest, FastUpdatesStructuralChangesDeviceChangesAndRenderingTogether) {
    Watchdog watchdog(240s);
    SimulatedAudioHardware hw;
    hw.plugDevice(test::outputDevice("speakers"));
    hw.plugDevice(test::outputDevice("usb"));
    // The engine's own process, with the same pid as the one passed to the engine.
    hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
    std::vector<AudioObjectID> apps;
    for (int i = 0; i < 3; ++i)
        apps.push_back(hw.addProcess(test::player(100 + i, 300.0 * (i + 1), 0.2)));
    auto engine = std::make_unique<ProcessTapMixerEngine>(hw, kOwnPID);
    std::atomic<int> defaultChanges{0};
    engine->setOnDefaultOutputDeviceChanged([&](const std::string&) { defaultChanges.fetch_add(1); });

    auto request = [&](int i, double volume) {
        ChannelTapSettings s;
        s.channelID = "app" + std::to_string(i);
        s.processObjectIDs = {apps[static_cast<std::size_t>(i)]};
        s.volume = volume;
        return s;
    };
    std::vector<AudioAppChannel> channels;
    for (int i = 0; i < 3; ++i)
        channels.emplace_back(AudioAppChannelInit{.id = "app" + std::to_string(i),
                                                  .processObjectIDs = {apps[static_cast<std::size_t>(i)]}});

    hw.startClock(); // real-time rendering of every device
    std::atomic<bool> stop{false};
    std::thread structural([&] {
        // Fixed seeds keep each thread's random call sequence repeatable, though thread
        // interleaving still varies.
        std::mt19937 random(7);
        while (!stop.load()) {
            const int i = static_cast<int>(random() % 3);
            // Cases: 0 volume rebuild, 1 EQ rebuild, 2 stop, 3 metering toggle (enabled two times
            // in three), 4 helper reconcile, default meter sync.
            switch (random() % 6) {
            case 0:
                (void)engine->updateChannel(request(i, 0.25 * static_cast<double>(random() % 6)));
                break;
            case 1: {
                auto bands = flatBands();
                bands[2].gainDB = static_cast<double>(random() % 3) * 2.0;
                (void)engine->updateGlobalEQ(true, bands, random() % 4 == 0);
                break;
            }
            case 2:
                engine->stopTap("app" + std::to_string(i));
                break;
            case 3:
                engine->setPassiveMeteringEnabled(random() % 3 != 0, channels);
                break;
            case 4:
                engine->reconcileHelperProcesses(channels, {}, {});
                break;
            default:
                engine->syncPassiveMetering({{"app" + std::to_string(i), {apps[static_cast<std::size_t>(i)]}}});
            }
        }
    });
    std::thread devices([&] {
        bool onUSB = false;
        while (!stop.load()) {
            // Alternates the default output between usb and speakers on every loop.
            hw.setDefaultDevice(AudioSelector::defaultOutputDevice, hw.deviceIDForUID(onUSB ? "speakers" : "usb"));
            onUSB = !onUSB;
            std::this_thread::sleep_for(15ms);
            // usb is unplugged only right after the default was moved to speakers, and a zero id
            // (usb not present) is skipped.
            if (auto usb = hw.deviceIDForUID("usb"); usb != 0 && !onUSB) {
                hw.unplugDevice(usb);
                std::this_thread::sleep_for(10ms);
                hw.plugDevice(test::outputDevice("usb"));
            }
            std::this_thread::sleep_for(15ms);
        }
    });

    // The main thread: in-place updates and queries, as the interface makes them.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    std::mt19937 random(3);
    // Accumulates every queried value so the queries are not dropped as unused, and a NaN or
    // infinity from any of them fails the final isfinite check.
    float sink = 0;
    int iterations = 0;
    while (std::chrono::steady_clock::now() < until) {
        const int i = static_cast<int>(random() % 3);
        const auto id = "app" + std::to_string(i);
        auto r = request(i, 0.2 + 0.1 * static_cast<double>(random() % 10));
        // Pan ranges over -0.5 to 0.4 in 0.1 steps.
        r.pan = -0.5 + 0.1 * static_cast<double>(random() % 10);
        (void)engine->tryFastUpdateChannel(r, random() % 2 == 0);
        auto bands = flatBands();
        bands[7].gainDB = static_cast<double>(random() % 2);
        (void)engine->tryFastUpdateGlobalEQ(true, bands);
        sink += engine->rmsLevel(id) + engine->inputRMSLevel(id) + engine->combinedMasterRMS({"app0", "app1"}) +
                engine->masterEQRMS();
        sink += static_cast<float>(engine->activeTapCount() + engine->isMeteringActive(id) +
                                   engine->hasAnyLiveMeters() + engine->isTapActive(id));
        if (auto info = engine->sessionInfo(id)) sink += static_cast<float>(info->playback.gain);
        ++iterations;
        std::this_thread::sleep_for(200us);
    }
    stop = true;
    structural.join();
    devices.join();
    // Drains listener work queued by the device thread before the clock stops and the engine is
    // destroyed.
    engine->waitForListenerQueue();
    hw.stopClock();
    EXPECT_TRUE(std::isfinite(sink));
    // More than 100 main-loop iterations within 1.5 s shows that the fast path kept making
    // progress.
    EXPECT_GT(iterations, 100);
    EXPECT_GT(defaultChanges.load(), 0);

    // Destroying the engine must release everything it created.
    engine.reset();
    EXPECT_EQ(hw.liveTapCount(), 0u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 0u);
}

} // namespace
} // namespace quon
