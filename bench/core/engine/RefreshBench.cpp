// The background part of a refresh: listing devices and folding audio processes into channels.

#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "platform/sim/SimulatedAudioHardware.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace quon;

// No generated application or process uses this PID.
constexpr std::int32_t ownPID = 99999;

// 200 running applications (150 regular) and 1,000 audio processes: each application's own
// process plus helpers with suffixes, WebKit content processes, vendor-prefixed services, daemons,
// bundle-less processes and orphans whose owner is found through the process tree.
struct RefreshWorld {
    std::vector<RunningAppSnapshot> apps;
    std::vector<RawCoreAudioProcess> raw;
    std::map<std::int32_t, std::int32_t> parents;

    RefreshWorld() {
        std::mt19937 random(42);
        for (int i = 0; i < 200; ++i) {
            const bool regular = i < 150;
            // Applications get PIDs 1000 to 1199. The first 150 get bundle IDs "com.vendor<i mod
            // 40>.App<i>", so 40 vendor prefixes are shared among them; the other 50 get an empty
            // ID.
            apps.push_back({1000 + i, "App " + std::to_string(i),
                            regular ? "com.vendor" + std::to_string(i % 40) + ".App" + std::to_string(i) : "",
                            regular});
        }
        std::uint32_t object = 100;
        for (int i = 0; i < 1000; ++i) {
            const int owner = static_cast<int>(random() % 200);
            const std::int32_t pid = 5000 + i;
            std::string bundle;
            // The bundle pattern cycles with i mod 8, giving 125 processes per case. When the
            // random owner is one of the 50 applications without a bundle ID, case 0 yields an
            // empty ID and case 1 a bare suffix.
            switch (i % 8) {
            case 0:
                bundle = apps[owner].bundleID;
                break;
            case 1:
                bundle = apps[owner].bundleID + ".helper.Renderer";
                break;
            case 2:
                bundle = apps[owner].bundleID + ".helper.GPU";
                break;
            case 3:
                bundle = "com.apple.WebKit.WebContent";
                break;
            case 4:
                // Shares only the vendor prefix with the owner's bundle ID, since owner mod 40
                // matches the one used above. It then carries a lower-case app name with a "d"
                // suffix.
                bundle = "com.vendor" + std::to_string(owner % 40) + ".app" + std::to_string(owner) + "d.service";
                break;
            case 5:
                bundle = "com.apple.audiomxd";
                break;
            case 6:
                bundle = "";
                break;
            default:
                bundle = "org.unrelated.worker" + std::to_string(i);
                break;
            }
            // Every third process reaches its owner through an intermediate parent 4000 + i; the
            // rest are direct children. The 4000-range PIDs collide neither with applications
            // (1000–1199) nor with processes (5000–5999).
            parents[pid] = i % 3 == 0 ? 4000 + i : apps[owner].pid;
            parents[4000 + i] = apps[owner].pid;
            // Object IDs count up from 100, and about a third of the processes get true in the
            // last field.
            raw.push_back({object++, pid, bundle, random() % 3 == 0});
        }
    }
};

// The lambda keeps a reference to world, so it must not outlive it. PIDs without an entry, such as
// the applications' own, end the chain with nullopt.
ParentPIDLookup lookupFor(const RefreshWorld& world) {
    return [&world](std::int32_t pid) -> std::optional<std::int32_t> {
        auto it = world.parents.find(pid);
        return it == world.parents.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
    };
}

void BM_groupAudioProcesses(benchmark::State& state) {
    const RefreshWorld world;
    const auto lookup = lookupFor(world);
    std::map<std::string, AppChannelPreference> preferences;
    // Preferences for the first 50 applications, all of which have bundle IDs.
    for (int i = 0; i < 50; ++i)
        preferences[world.apps[i].bundleID] = AppChannelPreference(0.8, false, 0.2);
    std::size_t channels = 0;
    for (auto _ : state) {
        auto result = AudioProcessEnumerator::groupAudioProcesses(world.raw, world.apps, preferences, ownPID, lookup);
        channels = result.size();
        benchmark::DoNotOptimize(result);
    }
    // The channel count of the last iteration, reported as a check on the grouping.
    state.counters["channels"] = static_cast<double>(channels);
}
BENCHMARK(BM_groupAudioProcesses)->Unit(benchmark::kMicrosecond);

// Odd-numbered devices are USB and even ones Bluetooth, and every third (0, 3, …) also gets a
// one-channel input. Thirty devices therefore give 15 of each transport and 10 inputs.
void plugDevices(SimulatedAudioHardware& hw, int count) {
    for (int i = 0; i < count; ++i) {
        SimulatedDeviceSpec spec;
        spec.uid = "device-" + std::to_string(i);
        spec.name = "Device " + std::to_string(i);
        spec.transport = i % 2 ? AudioTransportCode::usb : AudioTransportCode::bluetooth;
        spec.outputStreams = {2};
        if (i % 3 == 0) spec.inputStreams = {1};
        spec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
        spec.recordingSeconds = 0;
        hw.plugDevice(spec);
    }
}

void BM_listDevices(benchmark::State& state) {
    SimulatedAudioHardware hw;
    plugDevices(hw, 30);
    // The manager is built once, so only the listing is timed.
    AudioDeviceManager manager(hw);
    for (auto _ : state) {
        auto devices = manager.listDevices();
        benchmark::DoNotOptimize(devices);
    }
}
BENCHMARK(BM_listDevices)->Unit(benchmark::kMicrosecond);

// The whole background part: devices, the master and input controls the refresh reads, and the
// process list read from the hardware (1,000 process objects) and grouped.
void BM_refreshBackgroundPart(benchmark::State& state) {
    const RefreshWorld world;
    SimulatedAudioHardware hw;
    plugDevices(hw, 30);
    // The same 1,000 processes are registered with the simulated hardware, which the enumerator is
    // given instead of world.raw.
    for (const auto& process : world.raw) {
        SimulatedProcessSpec spec;
        spec.pid = process.pid;
        spec.bundleID = process.bundleID;
        spec.playing = process.isRunningOutput;
        hw.addProcess(spec);
    }
    AudioDeviceManager manager(hw);
    // world is declared first, so it outlives the enumerator that holds the lookup.
    AudioProcessEnumerator enumerator(hw, lookupFor(world), ownPID);
    for (auto _ : state) {
        auto devices = manager.listDevices();
        const bool canControl = manager.canControlMasterVolume();
        const float master = manager.masterOutputVolume();
        const float input = manager.defaultInputVolume();
        const bool muted = manager.isDefaultInputMuted();
        // No channel preferences in this case.
        auto channels = enumerator.activeAudioProcesses(world.apps, {});
        benchmark::DoNotOptimize(devices);
        benchmark::DoNotOptimize(channels);
        // Folding the scalar reads into one value keeps each of them from being optimised away.
        benchmark::DoNotOptimize(canControl && muted && master + input > 0);
    }
}
BENCHMARK(BM_refreshBackgroundPart)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
