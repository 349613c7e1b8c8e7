// The meter tick's main-thread cost while the popover is open: 24 metered channels (8 with their
// own tap session, 16 measured by the passive meter). Budget 50 µs per tick, measured as the
// main thread's CPU time.
//
//   BM_MeterTickChangingLevels   the sound moved between ticks: the store takes the new levels
//   BM_MeterTickSteadyLevels     nothing moved visibly: the store compares and assigns nothing
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/store/MixerProfileStore.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "viewmodel/AudioLevelMeterStore.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

using namespace quon;

constexpr std::int32_t kOwnPID = 4242;
constexpr int kChannels = 24;
constexpr int kTapped = 8;

struct MeteredDesktop {
    MeteredDesktop() {
        SimulatedDeviceSpec speakers;
        speakers.uid = "speakers";
        speakers.name = "Speakers";
        speakers.outputStreams = {2};
        speakers.recordingSeconds = 0.1;
        speakersID = hw.plugDevice(speakers);
        hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        std::vector<RunningAppSnapshot> running;
        for (int a = 0; a < kChannels; ++a) {
            SimulatedProcessSpec spec;
            spec.pid = 1000 + a;
            spec.bundleID = "org.bench.metered.application" + std::to_string(a);
            spec.source = SimulatedSoundSource::noise(0.05 + 0.01 * a);
            spec.playing = true;
            hw.addProcess(spec);
            running.push_back({spec.pid, "App " + std::to_string(a), spec.bundleID, true});
        }
        workspace->setRunningApplications(std::move(running));
        directory = std::filesystem::temp_directory_path() / ("quon-meter-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(directory);
        engine = std::make_shared<ProcessTapMixerEngine>(hw, kOwnPID);
        viewModel = MixerViewModel::create(
            MixerViewModelCollaborators{std::make_shared<AudioDeviceManager>(hw),
                                        std::make_shared<AudioProcessEnumerator>(
                                            hw, [](std::int32_t) { return std::optional<std::int32_t>(1); }, kOwnPID),
                                        engine, std::make_shared<MixerProfileStore>(directory), workspace, loop,
                                        background, nullptr, QuonLanguage::en, false});
        viewModel->setBrowserTabIntegrationOptions(
            MixerViewModel::BrowserTabIntegrationOptions::onPort(0)); // never the real bridge port
        settle();
        for (int a = 0; a < kTapped; ++a)
            viewModel->setChannelVolume(viewModel->channels()[a], 0.5);
        viewModel->setMenuBarPopoverVisible(true);
        settle();
        hw.renderCycles(speakersID, 20);
        // Leave the next timer refresh "in flight" (its background part is never run), so the
        // timed ticks measure the meter work alone.
        loop.advance(MixerViewModel::refreshInterval);
    }
    ~MeteredDesktop() {
        viewModel->tearDown();
        settle();
        viewModel.reset();
        engine->waitForListenerQueue();
        engine.reset();
        std::filesystem::remove_all(directory);
    }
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
    std::shared_ptr<SimulatedRunningApplicationWorkspace> workspace =
        std::make_shared<SimulatedRunningApplicationWorkspace>();
    ManualMainLoop loop;
    ManualBackgroundExecutor background;
    std::shared_ptr<ProcessTapMixerEngine> engine;
    std::shared_ptr<MixerViewModel> viewModel;
    std::filesystem::path directory;
};

// CPU time of the calling thread: the main thread's own cost, unaffected by other load on the
// machine (the engine and the simulated hardware run nothing in between on other threads).
double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void runTicks(benchmark::State& state, bool renderBetweenTicks) {
    MeteredDesktop desktop;
    if (desktop.viewModel->levelStore().channelLevels().size() != kChannels) {
        state.SkipWithError("not every channel is metered");
        return;
    }
    int storeAssignments = 0;
    desktop.viewModel->levelStore().setChangeHook([&](AudioLevelMeterStore::Property) { ++storeAssignments; });
    int channelNotices = 0;
    desktop.viewModel->setChangeHook([&](MixerProperty p) { channelNotices += p == MixerProperty::channels; });
    for (auto _ : state) {
        if (renderBetweenTicks) desktop.hw.renderCycles(desktop.speakersID, 3);
        const double start = threadCPUSeconds();
        desktop.loop.advance(MixerViewModel::meterInterval);
        state.SetIterationTime(threadCPUSeconds() - start);
    }
    state.counters["storeAssignmentsPerTick"] =
        benchmark::Counter(storeAssignments, benchmark::Counter::kAvgIterations);
    state.counters["channelNotices"] = channelNotices;
}

void BM_MeterTickChangingLevels(benchmark::State& state) { runTicks(state, true); }
BENCHMARK(BM_MeterTickChangingLevels)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_MeterTickSteadyLevels(benchmark::State& state) { runTicks(state, false); }
BENCHMARK(BM_MeterTickSteadyLevels)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
