// Cost of the session signal processor per audio frame, against a plain per-sample reference of
// the same maths, and of the level-meter helpers. Every case runs 512-frame stereo buffers with the
// filter state carried from buffer to buffer, like a render callback. Run pinned to one core
// (scripts/run-benchmarks.sh); compare the ratios of one run, not absolute figures across runs.

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/dsp/BiquadEQProcessor.h"
#include "core/dsp/BiquadEQProcessorTestAccess.h"
#include "core/dsp/ScalarReferenceEQ.h"
#include "core/dsp/ScopedDenormalGuard.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using quon::BiquadEQProcessor;
using quon::ScopedDenormalGuard;
using quon::reference::ReferenceBand;
using quon::reference::ScalarReferenceEQ;

constexpr double kRate = 48000.0;
constexpr int kFrames = 512;
constexpr int kSignalFrames = 48000; // one second of signal, cycled

std::vector<ReferenceBand> activeTenBands() {
    const double frequencies[10] = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    const double gains[10] = {6, 5, 3.5, -2, 1.5, -4, 2.5, 4, -3, 5};
    std::vector<ReferenceBand> bands;
    for (int i = 0; i < 10; ++i)
        bands.push_back({frequencies[i], gains[i], 1.41});
    return bands;
}

std::vector<ReferenceBand> flatTenBands() {
    auto bands = activeTenBands();
    for (auto& b : bands)
        b.gainDB = 0.0;
    return bands;
}

// Programme-like stereo material that stays below the soft-clip knee after the boost, so the
// signal and silence cases do the same work.
const std::vector<float>& signal() {
    static const std::vector<float> buffer = [] {
        std::vector<float> out(2 * kSignalFrames);
        std::uint32_t state = 7;
        for (int i = 0; i < kSignalFrames; ++i) {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
            const double t = i / kRate;
            out[2 * i] = static_cast<float>(0.12 * std::sin(2 * std::numbers::pi * 110 * t) +
                                            0.05 * std::sin(2 * std::numbers::pi * 2500 * t) + noise);
            out[2 * i + 1] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 55 * t) +
                                                0.06 * std::sin(2 * std::numbers::pi * 900 * t) - noise);
        }
        return out;
    }();
    return buffer;
}

const std::vector<float>& silence() {
    static const std::vector<float> buffer(2 * kFrames, 0.0f);
    return buffer;
}

enum class Kernels { preferred, baseline };

// Adapts both implementations to one calling shape.
struct ProcessorUnderTest {
    BiquadEQProcessor processor;
    ProcessorUnderTest(const std::vector<ReferenceBand>& bands, double gain, Kernels kernels)
        : processor(kRate, bands) {
        processor.setGain(gain);
        if (kernels == Kernels::baseline) quon::BiquadEQProcessorTestAccess::useBaselineKernels(processor);
    }
    float operator()(const float* in, float* out) { return processor.processInterleavedStereo(in, 2, out, 2, kFrames); }
};

struct ReferenceUnderTest {
    ScalarReferenceEQ reference;
    ReferenceUnderTest(const std::vector<ReferenceBand>& bands, double gain, Kernels) : reference(kRate, bands) {
        reference.gain = gain;
    }
    float operator()(const float* in, float* out) { return reference.process(in, 2, out, 2, kFrames); }
};

void setCounters(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations()) * kFrames;
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

enum class FlushDenormals { no, yes };

struct Scenario {
    std::vector<ReferenceBand> bands;
    double gain = 1.5;
    // Seconds of digital silence fed after one second of signal; the measured buffers are then
    // silent too. 0: the measured buffers carry signal.
    double silenceSeconds = 0.0;
    FlushDenormals flush = FlushDenormals::yes; // as every render callback does
    Kernels kernels = Kernels::preferred;
};

template <class UnderTest> void runInterleaved(benchmark::State& state, const Scenario& scenario) {
    UnderTest dsp(scenario.bands, scenario.gain, scenario.kernels);
    std::vector<float> out(2 * kFrames);
    std::optional<ScopedDenormalGuard> guard;
    if (scenario.flush == FlushDenormals::yes) guard.emplace();
    const float* source = signal().data();
    int offset = 0;
    auto next = [&] {
        const float* p = source + 2 * offset;
        offset = (offset + kFrames) % (kSignalFrames - kFrames);
        return p;
    };
    // One second of signal so that the filters are excited, then the silence.
    for (int i = 0; i < kSignalFrames / kFrames; ++i)
        dsp(next(), out.data());
    const bool silent = scenario.silenceSeconds > 0;
    const auto silentBuffers = static_cast<int>(scenario.silenceSeconds * kRate / kFrames);
    for (int i = 0; i < silentBuffers; ++i)
        dsp(silence().data(), out.data());
    for (auto _ : state) {
        const float* in = silent ? silence().data() : next();
        benchmark::DoNotOptimize(dsp(in, out.data()));
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The main comparison: ten active bands, gain 1.5 (subsonic guard on), programme material.
void BM_Reference_Interleaved(benchmark::State& state) {
    runInterleaved<ReferenceUnderTest>(state, {activeTenBands()});
}
void BM_Processor_Interleaved(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {activeTenBands()});
}
// The x86-64-v2 (128-bit) kernels, which run where the CPU lacks the 256-bit ones.
void BM_Processor_Interleaved_BaselineKernels(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {activeTenBands(), 1.5, 0.0, FlushDenormals::yes, Kernels::baseline});
}
// After a minute of silence the cost stays that of signal.
void BM_Processor_Interleaved_After60sSilence(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {activeTenBands(), 1.5, 60.0});
}
// About 10 s into silence the filter states decay through the subnormal range. Measured over
// 200 buffers (2 s of audio), inside that window.
void BM_Reference_After10sSilence_WithoutGuard(benchmark::State& state) {
    runInterleaved<ReferenceUnderTest>(state, {activeTenBands(), 1.5, 10.0, FlushDenormals::no});
}
void BM_Reference_After10sSilence(benchmark::State& state) {
    runInterleaved<ReferenceUnderTest>(state, {activeTenBands(), 1.5, 10.0});
}
// The processor sets flush-to-zero itself, so it stays flat even for a caller without the guard.
void BM_Processor_After10sSilence_WithoutGuard(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {activeTenBands(), 1.5, 10.0, FlushDenormals::no});
}
// Ten bands at unity gain: no subsonic guard.
void BM_Processor_Interleaved_Unity(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {activeTenBands(), 1.0});
}
// The floor: flat equaliser at unity gain (gain, balance, clip and levels only).
void BM_Processor_Interleaved_NoEQ(benchmark::State& state) {
    runInterleaved<ProcessorUnderTest>(state, {flatTenBands(), 1.0});
}
void BM_Reference_Interleaved_NoEQ(benchmark::State& state) {
    runInterleaved<ReferenceUnderTest>(state, {flatTenBands(), 1.0});
}

void BM_Processor_Planar(benchmark::State& state) {
    BiquadEQProcessor processor(kRate, activeTenBands());
    processor.setGain(1.5);
    const ScopedDenormalGuard guard;
    std::vector<float> left(kFrames), right(kFrames);
    const float* source = signal().data();
    int offset = 0;
    for (auto _ : state) {
        // The copy stands for the callback's de-interleave of the tap buffer.
        for (int i = 0; i < kFrames; ++i) {
            left[i] = source[2 * (offset + i)];
            right[i] = source[2 * (offset + i) + 1];
        }
        offset = (offset + kFrames) % (kSignalFrames - kFrames);
        benchmark::DoNotOptimize(processor.processStereo(left.data(), right.data(), kFrames));
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void BM_Meter_CombineRMS16(benchmark::State& state) {
    std::vector<float> levels(16);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = 0.01f * static_cast<float>(i + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(levels.data());
        benchmark::DoNotOptimize(quon::AudioLevelMeterMath::combineRMS(levels));
    }
}

void BM_Meter_SmoothEnvelope(benchmark::State& state) {
    float level = 0.0f;
    float current = 0.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(current);
        level = quon::AudioLevelMeterMath::smoothEnvelope(level, current);
        current = current > 0.0f ? 0.0f : 0.5f;
        benchmark::DoNotOptimize(level);
    }
}

constexpr double kMinTime = 0.4;
BENCHMARK(BM_Reference_Interleaved)->MinTime(kMinTime);
BENCHMARK(BM_Processor_Interleaved)->MinTime(kMinTime);
BENCHMARK(BM_Processor_Interleaved_BaselineKernels)->MinTime(kMinTime);
BENCHMARK(BM_Processor_Interleaved_After60sSilence)->MinTime(kMinTime);
BENCHMARK(BM_Reference_After10sSilence_WithoutGuard)->Iterations(200);
BENCHMARK(BM_Reference_After10sSilence)->Iterations(200);
BENCHMARK(BM_Processor_After10sSilence_WithoutGuard)->Iterations(200);
BENCHMARK(BM_Processor_Interleaved_Unity)->MinTime(kMinTime);
BENCHMARK(BM_Processor_Planar)->MinTime(kMinTime);
BENCHMARK(BM_Processor_Interleaved_NoEQ)->MinTime(kMinTime);
BENCHMARK(BM_Reference_Interleaved_NoEQ)->MinTime(kMinTime);
BENCHMARK(BM_Meter_CombineRMS16)->MinTime(kMinTime);
BENCHMARK(BM_Meter_SmoothEnvelope)->MinTime(kMinTime);

// Prints the usual table, then the per-frame costs as ratios to the reference of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("ns_per_frame");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            nsPerFrame_[name.substr(0, name.find('/'))] = it->second.value;
        }
    }
    void printSummary() const {
        const auto reference = nsPerFrame_.find("BM_Reference_Interleaved");
        if (reference == nsPerFrame_.end()) return;
        std::printf("\n%-62s %12s %12s %14s\n", "case (512-frame stereo buffers, 48 kHz)", "ns/frame", "x realtime",
                    "vs reference");
        for (const auto& [name, ns] : nsPerFrame_) {
            std::printf("%-62s %12.2f %12.0f %13.2fx\n", name.c_str(), ns, 1e9 / (ns * kRate), reference->second / ns);
        }
        const auto signalCase = nsPerFrame_.find("BM_Processor_Interleaved");
        const auto silentCase = nsPerFrame_.find("BM_Processor_Interleaved_After60sSilence");
        if (signalCase != nsPerFrame_.end() && silentCase != nsPerFrame_.end()) {
            std::printf("processor after 60 s of silence / with signal: %.2f\n",
                        silentCase->second / signalCase->second);
        }
    }

private:
    std::map<std::string, double> nsPerFrame_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
