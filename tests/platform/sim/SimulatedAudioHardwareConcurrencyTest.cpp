/*
 * Stress tests of SimulatedAudioHardware with its clock running on a real thread. build() creates
 * a muting tap over one process, an aggregate on an output that holds the tap, and a started probe
 * proc; destroy() undoes them in reverse. The first test checks that deviceStop acts as a barrier:
 * once it returns, the proc is not called again. The second keeps one session running while one
 * thread rebuilds sessions and another plugs, promotes and unplugs devices. It then checks that
 * the steady proc kept running and that no tap, aggregate or proc was left alive.
 */
#include "platform/sim/SimulatedAudioHardware.h"

#include "core/hal/AudioHardwareReads.h"
#include "platform/sim/SimulatedHardwareTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

// Waits (with a time-out, so a bug fails instead of hanging) until `condition` holds.
template <class F> bool eventually(F condition, std::chrono::milliseconds timeout = 5000ms) {
    // The deadline is taken from steady_clock, so a change of the wall clock can neither cut the
    // wait short nor stretch it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check after the deadline, so a condition that became true during the final 1 ms
    // sleep still counts as met.
    return condition();
}

// The three ids of one tap, aggregate and proc session. Each stays zero if its create call fails.
struct Built {
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    AudioDeviceIOProcID proc = 0;
};

// The order is forced: the aggregate description names the tap by its uuid, and the proc belongs
// to the aggregate. EXPECT rather than ASSERT is used because gtest's ASSERT macros only compile
// in functions returning void.
Built build(SimulatedAudioHardware& hw, AudioObjectID process, const std::string& output, const std::string& uid,
            test::ProbeProc& probe) {
    Built b;
    auto tap = TapDescription::stereoMixdownOfProcesses({process});
    tap.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    EXPECT_EQ(hw.createProcessTap(tap, b.tap), AudioStatus::ok);
    EXPECT_EQ(hw.createAggregateDevice(test::aggregateFor(output, tap.uuid, uid), b.aggregate), AudioStatus::ok);
    EXPECT_EQ(hw.createIOProcID(b.aggregate, &test::ProbeProc::callback, &probe, b.proc), AudioStatus::ok);
    EXPECT_EQ(hw.deviceStart(b.aggregate, b.proc), AudioStatus::ok);
    return b;
}

// Undoes build() in reverse order: the proc is stopped, then destroyed, then the aggregate that
// holds the tap, and the tap last. Each step must return ok.
void destroy(SimulatedAudioHardware& hw, const Built& b) {
    EXPECT_EQ(hw.deviceStop(b.aggregate, b.proc), AudioStatus::ok);
    EXPECT_EQ(hw.destroyIOProcID(b.aggregate, b.proc), AudioStatus::ok);
    EXPECT_EQ(hw.destroyAggregateDevice(b.aggregate), AudioStatus::ok);
    EXPECT_EQ(hw.destroyProcessTap(b.tap), AudioStatus::ok);
}

TEST(SimulatedAudioHardwareConcurrencyTest, AfterStopReturnsTheProcIsNeverCalledAgain) {
    SimulatedAudioHardware hw;
    auto spec = test::speakersSpec();
    spec.bufferFrames = 64; // a short period so that stop often meets a cycle in flight
    hw.plugDevice(spec);
    const auto music = hw.addProcess(test::tonePlayer(100, 440, 0.4));
    hw.startClock();
    // Twenty fresh sessions give the stop many chances to land while a callback is in flight. Each
    // session gets its own aggregate uid from the round number.
    for (int round = 0; round < 20; ++round) {
        test::ProbeProc probe;
        const auto b = build(hw, music, "speakers", "com.quonlabs.quonmixer.agg.R" + std::to_string(round), probe);
        // Waits until the proc has really been called, so the stop meets a running proc rather
        // than one the clock has not reached yet.
        ASSERT_TRUE(eventually([&] { return probe.callbacks.load() > 0; }));
        ASSERT_EQ(hw.deviceStop(b.aggregate, b.proc), AudioStatus::ok);
        // The count is taken right after deviceStop returns. Any callback still running or
        // starting after that would raise it during the 3 ms wait.
        const int after = probe.callbacks.load();
        std::this_thread::sleep_for(3ms);
        EXPECT_EQ(probe.callbacks.load(), after);
        destroy(hw, b);
    }
    hw.stopClock();
    // Zero live taps, aggregates and procs together means every object built in the loop was
    // destroyed.
    EXPECT_EQ(hw.liveIOProcCount() + hw.liveAggregateDeviceCount() + hw.liveTapCount(), 0u);
}

TEST(SimulatedAudioHardwareConcurrencyTest, RealThreadProcsRunWhileAnotherThreadRebuildsAndPlugs) {
    SimulatedAudioHardware hw;
    auto fast = test::speakersSpec();
    fast.bufferFrames = 128;
    hw.plugDevice(fast);
    auto headset = test::headsetSpec();
    headset.bufferFrames = 96;
    hw.plugDevice(headset);
    const auto a = hw.addProcess(test::tonePlayer(100, 440, 0.4));
    const auto b = hw.addProcess(test::tonePlayer(101, 220, 0.2));
    test::ProbeProc steadyProbe;
    // The steady session is built before the clock starts and runs on the headset for the whole
    // test, while the churn thread also uses the headset on every even round.
    const auto steady = build(hw, a, "headset", "com.quonlabs.quonmixer.agg.steady", steadyProbe);
    hw.startClock();

    std::atomic<bool> stop{false};
    // Up to 200 build-and-destroy rounds over the second process, alternating the output by
    // parity: odd rounds use the speakers, even rounds the headset.
    std::thread churn([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            test::ProbeProc probe;
            const auto built =
                build(hw, b, i % 2 ? "speakers" : "headset", "com.quonlabs.quonmixer.agg.C" + std::to_string(i), probe);
            // Yielding gives the clock thread a chance to run a cycle while the new session is
            // alive, before it is destroyed.
            std::this_thread::yield();
            destroy(hw, built);
        }
    });
    // Each round plugs a device with a new uid ("usb-0", "usb-1", …) and makes it the default
    // output. It reads the device list while the other threads change it, then unplugs the device
    // again, so the default must move away from it.
    std::thread plugger([&] {
        for (int i = 0; i < 100 && !stop; ++i) {
            const auto id = hw.plugDevice(test::speakersSpec("usb-" + std::to_string(i)));
            hw.setDefaultDevice(AudioSelector::defaultOutputDevice, id);
            (void)hal::readProperty<std::vector<AudioObjectID>>(hw, kAudioObjectSystemObject,
                                                                hal::globalAddress(AudioSelector::deviceList));
            hw.unplugDevice(id);
        }
    });
    churn.join();
    plugger.join();
    // The steady proc must go on being called after all the churn: more than five callbacks within
    // the time-out.
    EXPECT_TRUE(eventually([&] { return steadyProbe.callbacks.load() > 5; }));
    destroy(hw, steady);
    hw.stopClock();
    EXPECT_EQ(hw.liveIOProcCount() + hw.liveAggregateDeviceCount() + hw.liveTapCount(), 0u);
    // Frames recorded on the headset show that it kept rendering through the rebuilds and plugs.
    EXPECT_GT(hw.recordedOutput(hw.deviceIDForUID("headset")).frameCount(), 0u);
}

} // namespace
} // namespace quon
