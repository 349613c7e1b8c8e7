// The view model's main-thread budget: a refresh of a busy desktop and a slider drag.
//
//   BM_RefreshBackground   the refresh's background part (hardware reads, grouping 1,000 processes
//                          into 200 channels, reconciliation, engine queries); budget 5 ms
//   BM_RefreshMainThread   the refresh's main-thread parts (running-application snapshot and
//                          capture, then publication with preference re-application); budget 1 ms
//   BM_SliderDrag          one volume edit on a channel whose session runs; budget 5 µs, and the
//                          "builds" counter must stay 0
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/store/MixerProfileStore.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace quon;

// The PID handed to both the engine and the process enumerator as the mixer's own, and also
// registered on the simulated hardware under the mixer's bundle id.
constexpr std::int32_t kOwnPID = 4242;
// 200 applications of 5 processes make the 1,000 processes that the refresh benchmarks group into
// 200 channels.
constexpr int kApps = 200;
constexpr int kProcessesPerApp = 5;

// A desktop with 200 applications of 5 audio processes each (the main process and four helpers
// whose parent is the main process); every tenth application has a stored preference.
struct BusyDesktop {
    // The default builds the full busy desktop, while the slider benchmark passes 1 for a single
    // application.
    explicit BusyDesktop(int apps = kApps) {
        SimulatedDeviceSpec speakers;
        speakers.uid = "speakers";
        speakers.name = "Speakers";
        speakers.outputStreams = {2};
        speakers.recordingSeconds = 0.1;
        speakersID = hw.plugDevice(speakers);
        hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        std::vector<RunningAppSnapshot> running;
        for (int a = 0; a < apps; ++a) {
            // Each application gets a block of ten PIDs, so its five processes never collide with
            // the next application's; for example, application 3 uses 10030 to 10034.
            const std::int32_t mainPID = 10000 + a * 10;
            const std::string bundle = "com.bench.app" + std::to_string(a);
            for (int p = 0; p < kProcessesPerApp; ++p) {
                SimulatedProcessSpec spec;
                spec.pid = mainPID + p;
                spec.bundleID = p == 0 ? bundle : bundle + ".helper.Renderer";
                spec.source = SimulatedSoundSource::sine(440.0 + a, 0.1);
                // Only the first helper plays, so each application has exactly one playing
                // process.
                spec.playing = p == 1;
                const auto object = hw.addProcess(spec);
                if (a == 0 && p == 1) firstAppObject = object;
                // The main process's parent is 1 and each helper's parent is its main process; the
                // lookup below reads this map, so helpers group under their application.
                parents[spec.pid] = p == 0 ? 1 : mainPID;
            }
            // The running-application snapshot lists only the main PIDs, and the helpers reach a
            // channel only through the parent lookup.
            running.push_back({mainPID, "App " + std::to_string(a), bundle, true});
        }
        workspace->setRunningApplications(std::move(running));
        // The directory name carries the PID and is emptied first, so each run starts with no
        // settings left by an earlier run.
        const auto dir = std::filesystem::temp_directory_path() / ("quon-vm-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        store = std::make_shared<MixerProfileStore>(dir);
        auto settings = store->load();
        // This loop stores preferences for applications 0, 10, …, 190, which is 20 of the 200.
        for (int a = 0; a < apps; a += 10)
            settings.appPreferences["com.bench.app" + std::to_string(a)] = AppChannelPreference(1.0, false, 0.0);
        store->save(settings);
        engine = std::make_shared<ProcessTapMixerEngine>(hw, kOwnPID);
        // The lookup captures `this`, so `parents` must outlive the view model; the destructor
        // releases the view model first.
        auto lookup = [this](std::int32_t pid) -> std::optional<std::int32_t> {
            auto it = parents.find(pid);
            return it == parents.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
        };
        viewModel = MixerViewModel::create(MixerViewModelCollaborators{
            std::make_shared<AudioDeviceManager>(hw), std::make_shared<AudioProcessEnumerator>(hw, lookup, kOwnPID),
            engine, store, workspace, loop, background, nullptr, QuonLanguage::en, false});
        viewModel->setBrowserTabIntegrationOptions(
            MixerViewModel::BrowserTabIntegrationOptions::onPort(0)); // never the real bridge port
        settle();
        directory = dir;
    }
    // Teardown runs in a set order: tear down, drain what that queued, drop the view model, wait
    // out the engine's listener callbacks, then drop the engine, and only then delete the settings
    // directory.
    ~BusyDesktop() {
        viewModel->tearDown();
        settle();
        viewModel.reset();
        engine->waitForListenerQueue();
        engine.reset();
        std::filesystem::remove_all(directory);
    }
    // Each round drains the main loop and the background executor, waits for the coordinator and
    // the engine's listeners, then drains the main loop again because those may post back to it.
    // It stops at the first round that ran nothing, or silently after ten rounds.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            std::size_t ran = loop.runUntilIdle() + background.runAll();
            viewModel->engineCoordinator().waitUntilIdle();
            engine->waitForListenerQueue();
            ran += loop.runUntilIdle();
            if (ran == 0) return;
        }
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakersID = 0;
    AudioObjectID firstAppObject = 0;
    std::map<std::int32_t, std::int32_t> parents;
    std::shared_ptr<SimulatedRunningApplicationWorkspace> workspace =
        std::make_shared<SimulatedRunningApplicationWorkspace>();
    ManualMainLoop loop;
    ManualBackgroundExecutor background;
    std::shared_ptr<MixerProfileStore> store;
    std::shared_ptr<ProcessTapMixerEngine> engine;
    std::shared_ptr<MixerViewModel> viewModel;
    std::filesystem::path directory;
};

using BenchClock = std::chrono::steady_clock;

double secondsSince(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

void BM_RefreshBackground(benchmark::State& state) {
    BusyDesktop desktop;
    // The benchmark is skipped if grouping did not give one channel per application.
    if (desktop.viewModel->channels().size() != static_cast<std::size_t>(kApps)) {
        state.SkipWithError("the desktop did not group into 200 channels");
        return;
    }
    // Only the background job posted by the refresh is timed. Its publication on the main loop
    // runs untimed afterwards, so the next iteration starts with nothing queued.
    for (auto _ : state) {
        desktop.viewModel->refreshHardwareAndProcesses();
        const auto start = BenchClock::now();
        desktop.background.runNext();
        state.SetIterationTime(secondsSince(start));
        desktop.loop.runUntilIdle();
    }
    state.counters["channels"] = static_cast<double>(desktop.viewModel->channels().size());
}
BENCHMARK(BM_RefreshBackground)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RefreshMainThread(benchmark::State& state) {
    BusyDesktop desktop;
    for (auto _ : state) {
        auto start = BenchClock::now();
        desktop.viewModel->refreshHardwareAndProcesses(); // snapshot and capture
        double mainSeconds = secondsSince(start);
        // The background part runs between the two timed main-thread parts and is excluded from
        // their sum.
        desktop.background.runNext();
        start = BenchClock::now();
        desktop.loop.runUntilIdle(); // publication and preference re-application
        mainSeconds += secondsSince(start);
        state.SetIterationTime(mainSeconds);
    }
    state.counters["channels"] = static_cast<double>(desktop.viewModel->channels().size());
}
BENCHMARK(BM_RefreshMainThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SliderDrag(benchmark::State& state) {
    BusyDesktop desktop(1);
    auto& vm = *desktop.viewModel;
    const auto channel = vm.channels().front();
    // The first edit moves the channel off its default, and the settle that follows lets the
    // engine start the session the timed edits act on.
    vm.setChannelVolume(channel, 0.5);
    desktop.settle();
    if (!desktop.engine->isTapActive(channel.id)) {
        state.SkipWithError("no running session");
        return;
    }
    // Any later change to this set of aggregate devices counts as a rebuild in the "builds"
    // counter.
    const auto aggregates = desktop.hw.aggregateDeviceIDs();
    std::size_t builds = 0;
    std::size_t edits = 0;
    for (auto _ : state) {
        // A drag between 20 % and 80 %, never through unity.
        vm.setChannelVolume(channel, 0.2 + 0.6 * static_cast<double>(edits % 1000) / 1000.0);
        // Every 1,000 edits, with timing paused, one second passes so the debounced save fires,
        // and the aggregates are compared.
        if (++edits % 1000 == 0) {
            state.PauseTiming();
            desktop.loop.advance(std::chrono::seconds(1)); // the debounced save of the drag
            desktop.settle();
            if (desktop.hw.aggregateDeviceIDs() != aggregates) ++builds;
            state.ResumeTiming();
        }
    }
    // This final settle and comparison catch any work still pending after the last checkpoint.
    desktop.settle();
    if (desktop.hw.aggregateDeviceIDs() != aggregates) ++builds;
    state.counters["builds"] = static_cast<double>(builds);
}
// The iteration count is fixed so the drag runs through exactly ten checkpoints.
BENCHMARK(BM_SliderDrag)->Unit(benchmark::kMicrosecond)->Iterations(10000);

} // namespace

BENCHMARK_MAIN();
