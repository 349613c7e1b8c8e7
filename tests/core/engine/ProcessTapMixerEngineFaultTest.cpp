// ctest-label: concurrency
#include "core/engine/ProcessTapMixerEngine.h"

#include "core/engine/EngineTestSupport.h"
#include "core/engine/FaultInjectingHardware.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace quon {
namespace {

using Call = test::FaultInjectingHardware::Call;

constexpr std::int32_t kOwnPID = 4242;

// Flat bands with band 5 raised by gainDB, so the EQ differs from flat whenever gainDB is not
// zero.
std::vector<EQBandConfig> boosted(double gainDB) {
    auto bands = flatBands();
    bands[5].gainDB = gainDB;
    return bands;
}

// A small world (two outputs, three applications, this process) and an engine on top of a
// fault-injecting layer, with a consistency check of the engine against the simulated hardware.
class FaultWorld {
public:
    // The engine is built on faults rather than sim, so any of its hardware calls can be failed
    // while the test inspects sim directly.
    FaultWorld() {
        speakers = sim.plugDevice(test::outputDevice("speakers"));
        usb = sim.plugDevice(test::outputDevice("usb"));
        sim.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        for (int i = 0; i < 3; ++i)
            apps.push_back(sim.addProcess(test::player(100 + i, 440.0 * (i + 1), 0.2)));
        engine = std::make_unique<ProcessTapMixerEngine>(faults, kOwnPID);
    }

    ChannelTapSettings channel(int i, double volume, std::optional<std::string> output = std::nullopt) const {
        ChannelTapSettings s;
        s.channelID = "app" + std::to_string(i);
        s.processObjectIDs = {apps[static_cast<std::size_t>(i)]};
        s.volume = volume;
        s.outputDeviceUID = std::move(output);
        return s;
    }
    std::vector<AudioAppChannel> channels() const {
        std::vector<AudioAppChannel> list;
        for (int i = 0; i < 3; ++i)
            list.emplace_back(AudioAppChannelInit{.id = "app" + std::to_string(i),
                                                  .processObjectIDs = {apps[static_cast<std::size_t>(i)]}});
        return list;
    }
    // Waiting repeatedly lets work queued by an earlier listener pass drain as well.
    void settle() {
        for (int i = 0; i < 3; ++i)
            engine->waitForListenerQueue();
    }

    // Every session and the meter exist in the hardware exactly once; `leaked` objects of one kind
    // may be left over by a failed destroy call.
    void expectConsistent(std::size_t leakedTaps = 0, std::size_t leakedAggregates = 0, std::size_t leakedProcs = 0) {
        settle();
        std::size_t sessions = 0;
        for (int i = 0; i < 3; ++i) {
            const auto id = "app" + std::to_string(i);
            if (auto info = engine->sessionInfo(id)) {
                ++sessions;
                EXPECT_TRUE(sim.aggregateDescription(info->aggregateDeviceID).has_value()) << id;
                // A channel that has its own session must not also be in the passive meter.
                EXPECT_FALSE(engine->passiveMeter().isMetering(id)) << id;
            }
        }
        const bool master = engine->isMasterEQTapActive();
        // Active taps are the channel sessions plus the master EQ tap.
        EXPECT_EQ(static_cast<std::size_t>(engine->activeTapCount()), sessions + (master ? 1 : 0));
        const std::size_t meterAggregates = engine->isPassiveMeteringRunning() ? 1 : 0;
        const auto metered = static_cast<std::size_t>(engine->passiveMeter().meteredChannelCount());
        // Each session, the master EQ and a running meter own one aggregate and one IO proc each,
        // and the meter owns one tap per metered channel. For example, 2 sessions, master on and a
        // meter with 1 channel give 4 aggregates, 4 IO procs and 4 taps.
        EXPECT_EQ(sim.liveAggregateDeviceCount(), sessions + (master ? 1 : 0) + meterAggregates + leakedAggregates);
        EXPECT_EQ(sim.liveIOProcCount(), sessions + (master ? 1 : 0) + meterAggregates + leakedProcs);
        EXPECT_EQ(sim.liveTapCount(), sessions + (master ? 1 : 0) + metered + leakedTaps);
    }

    void stopEverything() {
        engine->stopAllTaps();
        engine->stopPassiveMetering();
        settle();
    }

    SimulatedAudioHardware sim;
    // Declared after sim so it wraps an already-built simulator; engine is declared last and so is
    // destroyed first.
    test::FaultInjectingHardware faults{sim};
    AudioObjectID speakers = 0, usb = 0;
    std::vector<AudioObjectID> apps;
    std::unique_ptr<ProcessTapMixerEngine> engine;
};

// Everything the engine does structurally, in one pass.
void runScenario(FaultWorld& w) {
    auto& e = *w.engine;
    // Covers metering, the master EQ, a channel on the default output and one on usb, and a helper
    // merged into app0. It also covers hot-unplug and replug of usb, default changes, a stop, a
    // meter sync, a master EQ toggle and a third channel.
    e.setPassiveMeteringEnabled(true, w.channels());
    (void)e.updateGlobalEQ(true, boosted(6));
    (void)e.updateChannel(w.channel(0, 0.5));
    (void)e.updateChannel(w.channel(1, 1.0, "usb"));
    auto helper = w.channels();
    // app2's process joins app0's channel as a helper.
    helper[0].processObjectIDs.push_back(w.apps[2]);
    helper[0].volume = 0.5;
    e.reconcileHelperProcesses(helper, {}, {});
    // Unplugs usb while app1 is routed to it; settle lets the listener work run.
    w.sim.unplugDevice(w.usb);
    w.settle();
    // The replugged device gets a fresh id, so usb is reassigned.
    w.usb = w.sim.plugDevice(test::outputDevice("usb"));
    w.settle();
    w.sim.setDefaultDevice(AudioSelector::defaultOutputDevice, w.usb);
    w.settle();
    e.stopTap("app1");
    e.syncPassiveMetering({{"app1", {w.apps[1]}}, {"app2", {w.apps[2]}}});
    (void)e.updateChannel(w.channel(0, 1.0));
    (void)e.updateGlobalEQ(true, flatBands(), true);
    (void)e.updateGlobalEQ(true, flatBands(), false);
    (void)e.updateChannel(w.channel(2, 0.3));
    w.sim.setDefaultDevice(AudioSelector::defaultOutputDevice, w.speakers);
    w.settle();
}

TEST(ProcessTapMixerEngineFaultTest, EveryHardwareCallFailingInTurnLeavesTheEngineConsistentAndNothingLeaks) {
    // How many calls of each kind one scenario makes.
    std::array<std::uint64_t, test::FaultInjectingHardware::callKinds> totals{};
    {
        // A fault-free dry run first counts how many calls of each kind the scenario makes.
        FaultWorld w;
        std::array<std::uint64_t, test::FaultInjectingHardware::callKinds> before{};
        // Counts are taken after construction, so calls made while setting up the world are
        // excluded.
        for (std::size_t k = 0; k < totals.size(); ++k)
            before[k] = w.faults.calls(static_cast<Call>(k));
        runScenario(w);
        w.expectConsistent();
        w.stopEverything();
        for (std::size_t k = 0; k < totals.size(); ++k)
            totals[k] = w.faults.calls(static_cast<Call>(k)) - before[k];
        EXPECT_EQ(w.sim.liveTapCount() + w.sim.liveAggregateDeviceCount() + w.sim.liveIOProcCount(), 0u);
    }

    for (std::size_t k = 0; k < totals.size(); ++k)
        std::printf("[ fault injection ] call kind %zu: %llu calls\n", k, static_cast<unsigned long long>(totals[k]));
    std::fflush(stdout);
    std::size_t injected = 0;
    for (std::size_t k = 0; k < totals.size(); ++k) {
        const auto call = static_cast<Call>(k);
        // Every kind must be exercised, or injecting faults into it would test nothing.
        ASSERT_GT(totals[k], 0u) << "call kind " << k << " is never made";
        // Property reads (thousands: every device listing reads each device) fail at every fifth call;
        // every call that creates, starts, stops or destroys a hardware object fails in turn.
        const bool isRead = call == Call::getPropertyData || call == Call::getPropertyDataSize;
        // For property reads the tried calls are 1, 6, 11, and so on.
        for (std::uint64_t n = 1; n <= totals[k]; n += isRead ? 5 : 1) {
            SCOPED_TRACE("call kind " + std::to_string(k) + ", call " + std::to_string(n));
            FaultWorld w;
            // Odd n returns status 0 and even n returns -66, covering both a call that is skipped
            // while reporting success and one that reports an error.
            w.faults.armFault(call, n, n % 2 == 0 ? OSStatus{-66} : OSStatus{0});
            runScenario(w);
            // An earlier effect of the fault can stop the n-th call from ever being made; fired
            // records whether it actually happened.
            const bool fired = w.faults.fired();
            w.faults.disarm();
            injected += fired ? 1 : 0;
            w.stopEverything();
            // A failed destroy leaves exactly the object it was asked to destroy; nothing else leaks.
            const std::size_t leak = fired ? 1 : 0;
            // With leak = 1, at most one object of the destroyed kind may survive, and every other
            // kind must reach zero.
            EXPECT_LE(w.sim.liveTapCount(), call == Call::destroyProcessTap ? leak : 0);
            EXPECT_LE(w.sim.liveAggregateDeviceCount(), call == Call::destroyAggregateDevice ? leak : 0);
            EXPECT_LE(w.sim.liveIOProcCount(), call == Call::destroyIOProcID ? leak : 0);
            EXPECT_EQ(w.engine->activeTapCount(), 0);
            EXPECT_FALSE(w.engine->isPassiveMeteringRunning());
            // The engine still works afterwards.
            ASSERT_TRUE(w.engine->updateChannel(w.channel(0, 0.5)).ok());
            w.engine->stopAllTaps();
            // Stops at the first failure instead of running the remaining cases.
            if (HasFailure()) return;
        }
    }
    std::printf("[ fault injection ] %zu single faults injected across %zu call kinds\n", injected, totals.size());
}

TEST(ProcessTapMixerEngineFaultTest, RandomFaultsOverTenThousandOperations) {
    FaultWorld w;
    // A fixed seed makes the random operation sequence repeatable.
    std::mt19937 random(20261212);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Build and start calls and property reads only: a failed destroy legitimately leaks its object.
    const std::array faultable = {Call::getPropertyData,       Call::getPropertyDataSize, Call::createProcessTap,
                                  Call::createAggregateDevice, Call::createIOProcID,      Call::deviceStart};
    bool usbPlugged = true;
    std::size_t fired = 0;
    constexpr int operations = 10000;
    for (int op = 0; op < operations; ++op) {
        // One operation in four arms a fault on one of the next 1 to 3 calls of a randomly chosen
        // kind.
        if (pick(4) == 0) w.faults.armFault(faultable[static_cast<std::size_t>(pick(faultable.size()))], 1 + pick(3));
        auto& e = *w.engine;
        const int channel = pick(3);
        // Twelve cases; 11 falls to the default, which stops all taps.
        switch (pick(12)) {
        case 0:
            (void)e.updateChannel(w.channel(channel, 0.2 * pick(8)));
            break;
        case 1:
            (void)e.updateChannel(w.channel(channel, 0.5, pick(2) == 0 ? "usb" : "speakers"));
            break;
        case 2:
            (void)e.tryFastUpdateChannel(w.channel(channel, 0.1 * pick(15)), pick(2) == 0);
            break;
        case 3:
            (void)e.updateGlobalEQ(pick(2) == 0, boosted(pick(3) * 3.0), pick(3) == 0);
            break;
        case 4:
            (void)e.tryFastUpdateGlobalEQ(true, boosted(pick(2) * 2.0));
            break;
        case 5:
            e.stopTap("app" + std::to_string(channel));
            break;
        case 6:
            e.setPassiveMeteringEnabled(pick(3) != 0, w.channels());
            break;
        case 7: {
            auto list = w.channels();
            list[static_cast<std::size_t>(channel)].volume = 0.6;
            if (pick(2) == 0) list[static_cast<std::size_t>(channel)].processObjectIDs.push_back(w.apps[2]);
            e.reconcileHelperProcesses(list, {}, {});
            break;
        }
        case 8:
            if (usbPlugged) {
                w.sim.unplugDevice(w.sim.deviceIDForUID("usb"));
            } else {
                w.sim.plugDevice(test::outputDevice("usb"));
            }
            usbPlugged = !usbPlugged;
            break;
        case 9:
            w.sim.setDefaultDevice(AudioSelector::defaultOutputDevice,
                                   w.sim.deviceIDForUID(pick(2) == 0 || !usbPlugged ? "speakers" : "usb"));
            break;
        case 10:
            w.sim.renderCycles(w.speakers, 1);
            break;
        default:
            e.stopAllTaps();
            break;
        }
        if (w.faults.fired()) ++fired;
        // Disarming means a fault that did not fire cannot land in a later operation.
        w.faults.disarm();
        // Checks consistency on operations 0, 50, 100, … and stops at the first failure.
        if (op % 50 == 0) {
            w.expectConsistent();
            if (::testing::Test::HasFailure()) return;
        }
    }
    w.expectConsistent();
    w.stopEverything();
    EXPECT_EQ(w.sim.liveTapCount(), 0u);
    EXPECT_EQ(w.sim.liveAggregateDeviceCount(), 0u);
    EXPECT_EQ(w.sim.liveIOProcCount(), 0u);
    // More than 100 faults must actually fire for the run to have exercised failure paths.
    EXPECT_GT(fired, 100u);
    std::printf("[ fault injection ] %d random operations, %zu faults fired\n", operations, fired);
}

} // namespace
} // namespace quon
