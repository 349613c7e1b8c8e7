// Cost of the real-time callbacks of the tap engine, as a share of the buffer period they must fit in:
// one session render callback (512 frames, ten active bands, interleaved stereo) and one metering
// callback over 24 taps. The "period_pct" counter is the percentage of the 10.7 ms period at 48 kHz
// (printed with a time suffix because it is an inverted rate; read the number only).
#include "core/engine/ActiveTapSession.h"
#include "core/engine/PassiveAudioMeterEngine.h"
#include "platform/sim/SimulatedAudioHardware.h"

#include <benchmark/benchmark.h>

#include <random>

namespace quon {
namespace {

constexpr std::uint32_t kFrames = 512;
constexpr double kRate = 48000.0;
// 512 / 48000 s, about 10.67 ms: the time one callback has.
constexpr double kPeriodSeconds = kFrames / kRate;

// The device runs at the benchmark's rate and buffer size, with one stereo output stream.
SimulatedDeviceSpec speakers() {
    SimulatedDeviceSpec spec;
    spec.uid = "speakers";
    spec.name = "Speakers";
    spec.sampleRate = kRate;
    spec.bufferFrames = kFrames;
    spec.outputStreams = {2};
    spec.recordingSeconds = 0;
    return spec;
}

// Seeded, so every run feeds the same samples, uniform in [−0.3, 0.3).
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    std::vector<float> samples(count);
    for (auto& x : samples)
        x = uniform(random);
    return samples;
}

// With kIsRate and kInvert the shown value is the elapsed time divided by iterations·period/100,
// which is the mean callback time as a percentage of the period. For example, 53 µs per callback
// gives 53e-6 / 10.67e-3 · 100 ≈ 0.5.
void setPeriodCounter(benchmark::State& state) {
    state.counters["period_pct"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSeconds / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SessionRenderCallback(benchmark::State& state) {
    SimulatedAudioHardware hw;
    hw.plugDevice(speakers());
    SimulatedProcessSpec app;
    app.pid = 100;
    const auto process = hw.addProcess(app);
    AudioDeviceManager devices(hw);

    // All bands are active, alternating +4 and −3 dB.
    std::vector<EQBandConfig> bands = flatBands();
    for (std::size_t i = 0; i < bands.size(); ++i)
        bands[i].gainDB = i % 2 == 0 ? 4.0 : -3.0;
    TapSessionRequest request;
    request.channelID = "bench";
    request.tappedObjectIDs = {process};
    request.tapDescription = TapDescription::stereoMixdownOfProcesses({process});
    request.volume = 0.8;
    request.pan = 0.2;
    // The settings callback returns the same bands every time it is called.
    auto built = ActiveTapSession::buildAndStart(hw, devices, request, [&] {
        return GlobalEQSettings{true, false, bands};
    });
    // The case is reported as an error and not timed.
    if (!built.ok()) {
        state.SkipWithError("session build failed");
        return;
    }
    auto session = built.value();
    hw.deviceStop(session->aggregateDeviceID(), *session->ioProcID()); // only this loop calls it

    auto tap = noise(2 * kFrames, 1);
    std::vector<float> out(2 * kFrames);
    // Byte sizes are sample counts times four, the size of a float: 1,024 interleaved samples give
    // 4,096 bytes.
    AudioBuffer inBuffer{2, static_cast<std::uint32_t>(tap.size() * 4), tap.data()};
    AudioBuffer outBuffer{2, static_cast<std::uint32_t>(out.size() * 4), out.data()};
    AudioBufferList input{1, &inBuffer};
    AudioBufferList output{1, &outBuffer};
    for (auto _ : state) {
        // The session pointer goes in the last argument; the other pointer arguments are null.
        ActiveTapSession::realTimeRenderCallback(0, nullptr, &input, nullptr, &output, nullptr, session.get());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setPeriodCounter(state);
    // Torn down after the counter is set, outside the timed loop.
    session->tearDown();
}

void BM_MeteringCallback24Taps(benchmark::State& state) {
    SimulatedAudioHardware hw;
    hw.plugDevice(speakers());
    std::vector<MeterTarget> targets;
    for (int i = 0; i < 24; ++i) {
        SimulatedProcessSpec app;
        app.pid = 100 + i;
        // One target per process, named app0 to app23.
        targets.push_back({"app" + std::to_string(i), {hw.addProcess(app)}});
    }
    PassiveAudioMeterEngine meter(hw);
    meter.syncTargets(targets);
    auto session = meter.currentSession();
    // Requires that syncTargets left a current session with one tap per target.
    if (!session || session->tapCount() != 24) {
        state.SkipWithError("metering session build failed");
        return;
    }
    std::vector<std::vector<float>> taps;
    std::vector<AudioBuffer> buffers;
    for (int i = 0; i < 24; ++i)
        taps.push_back(noise(kFrames, static_cast<std::uint32_t>(i + 1)));
    // The buffers point into taps, whose storage must stay alive and in place for the whole loop.
    for (auto& t : taps)
        buffers.push_back({1, static_cast<std::uint32_t>(t.size() * 4), t.data()});
    AudioBufferList input{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    // The output list is empty, with no buffers.
    AudioBufferList output{0, nullptr};
    for (auto _ : state) {
        PassiveAudioMeterEngine::meterIOProc(0, nullptr, &input, nullptr, &output, nullptr, session.get());
        benchmark::ClobberMemory();
    }
    setPeriodCounter(state);
    // Reading a level afterwards keeps the metering results in use.
    benchmark::DoNotOptimize(meter.rmsLevel("app0"));
}

BENCHMARK(BM_SessionRenderCallback)->MinTime(0.5);
BENCHMARK(BM_MeteringCallback24Taps)->MinTime(0.5);

} // namespace
} // namespace quon

BENCHMARK_MAIN();
