// Added latency of a tapped application on PipeWire, by the impulse method: a player plays a
// 16-sample burst on its right channel wherever the graph clock (the driver's sample position) is a
// multiple of 24000 (500 ms at 48 kHz); a recorder on the device's monitor reads the same clock and
// notes where each burst arrives, modulo 24000. That is the path's delay in samples, with no
// wall-clock mapping on either side. Direct and tapped runs alternate; added latency =
// median(tapped) − median(direct). Runs its own PipeWire + WirePlumber like the tests.
//
//   PipeWireLatencyBench [seconds per run, default 5] [pairs of runs, default 3]

#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pipewire/PipeWireSession.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t period = 24000;

// Records a sink's monitor and keeps, for each rising burst on the right channel, its graph clock
// position modulo the burst period.
class BurstRecorder {
public:
    explicit BurstRecorder(const std::string& sink) {
        loop_ = pw_thread_loop_new("latency-recorder", nullptr);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT, sink.c_str(),
                                                 PW_KEY_NODE_NAME, "latency-recorder", nullptr);
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = &BurstRecorder::onProcess;
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "latency-recorder", props, &events_, this);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // In the graph cycle itself, one buffer per cycle: the cycle's clock is the buffer's.
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
        pw_thread_loop_unlock(loop_);
    }
    ~BurstRecorder() {
        pw_thread_loop_lock(loop_);
        pw_stream_destroy(stream_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }

    // Starts a new run: what arrived before is dropped.
    void restart() {
        skipBefore_.store(count_.load());
        peak_.store(0.0f);
    }
    // The loudest sample of the burst channel since the run began: the tapped run's bursts come
    // through the session at its volume, which shows the path measured is the processed one.
    [[nodiscard]] float peak() const { return peak_.load(); }
    std::vector<std::int64_t> phases() const {
        const std::size_t from = skipBefore_.load();
        const std::size_t to = std::min(count_.load(), phases_.size());
        return {phases_.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                phases_.begin() + static_cast<std::ptrdiff_t>(to)};
    }
    // Cycles that found more than one buffer waiting (their clock would not be the buffer's).
    [[nodiscard]] std::size_t lateCycles() const { return late_.load(); }

private:
    static void onProcess(void* data) {
        auto* self = static_cast<BurstRecorder*>(data);
        pw_time time{};
        pw_stream_get_time_n(self->stream_, &time, sizeof(time));
        int taken = 0;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            if (++taken > 1) self->late_.fetch_add(1);
            const spa_data& d = buffer->buffer->datas[0];
            const auto* samples = static_cast<const float*>(d.data);
            const std::uint32_t frames = d.chunk->size / 8;
            for (std::uint32_t i = 0; samples != nullptr && i < frames && taken == 1; ++i) {
                const auto position = static_cast<std::int64_t>(time.ticks) + i;
                const float sample = samples[2 * i + 1];
                if (sample > self->peak_.load(std::memory_order_relaxed))
                    self->peak_.store(sample, std::memory_order_relaxed);
                const bool high = sample > 0.3f;
                if (high && position - self->lastHigh_ > 1000) {
                    const std::size_t slot = self->count_.load();
                    if (slot < self->phases_.size()) {
                        self->phases_[slot] = position % period;
                        self->count_.store(slot + 1);
                    }
                }
                if (high) self->lastHigh_ = position;
            }
            pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    std::array<std::int64_t, 4096> phases_{};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> skipBefore_{0};
    std::atomic<std::size_t> late_{0};
    std::atomic<float> peak_{0.0f};
    std::int64_t lastHigh_ = -100000;
};

// Median of the phases, each taken as a delay in (−period/2, period/2].
double medianDelay(std::vector<std::int64_t> phases) {
    if (phases.empty()) return 0.0;
    for (auto& phase : phases)
        if (phase > period / 2) phase -= period;
    std::sort(phases.begin(), phases.end());
    return static_cast<double>(phases[phases.size() / 2]);
}

} // namespace

int main(int argc, char** argv) {
    using quon::test::PipeWireSession;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!PipeWireSession::missingPrograms().empty()) {
        std::printf("PipeWireLatencyBench: PipeWire is not installed, nothing measured\n");
        return 0;
    }
    PipeWireSession session;
    std::string error;
    if (!session.start({"speakers"}, error)) {
        std::fprintf(stderr, "PipeWireLatencyBench: %s\n", error.c_str());
        return 1;
    }
    auto hardware = quon::PipeWireAudioHardware::connect({}, &error);
    if (!hardware) {
        std::fprintf(stderr, "PipeWireLatencyBench: %s\n", error.c_str());
        return 1;
    }
    const pid_t player = session.startPlayer(997.0, 0.3, true);
    std::optional<quon::AudioAppChannel> channel;
    PipeWireSession::waitFor([&] {
        quon::AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
        for (auto& candidate : enumerator.activeAudioProcesses({}, {}))
            if (candidate.pids == std::vector<std::int32_t>{player} && candidate.isRunningOutput) channel = candidate;
        return channel.has_value();
    });
    if (!channel) {
        std::fprintf(stderr, "PipeWireLatencyBench: the player did not show up\n");
        return 1;
    }
    BurstRecorder recorder("speakers");
    quon::ProcessTapMixerEngine engine(*hardware, ::getpid());
    quon::ChannelTapSettings request;
    request.channelID = channel->id;
    request.processObjectIDs = channel->processObjectIDs;
    request.volume = 0.9; // not unity, so the application is processed
    struct Run {
        double medianMs = 0.0;
        double spreadMs = 0.0; // max − min
        std::size_t bursts = 0;
        float peak = 0.0f;
        bool tapped = false; // the player plays only into our node
    };
    auto measure = [&]() -> Run {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the new path settles
        recorder.restart();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        auto phases = recorder.phases();
        Run run;
        run.peak = recorder.peak();
        const auto targets = hardware->linkedTargetsOfProcess(player);
        run.tapped = targets.size() == 1 && targets[0].rfind("quonmixer.", 0) == 0;
        run.bursts = phases.size();
        run.medianMs = medianDelay(phases) / 48.0;
        if (!phases.empty()) {
            for (auto& phase : phases)
                if (phase > period / 2) phase -= period;
            const auto [low, high] = std::minmax_element(phases.begin(), phases.end());
            run.spreadMs = static_cast<double>(*high - *low) / 48.0;
        }
        return run;
    };
    std::vector<double> added;
    std::printf("PipeWireLatencyBench: PipeWire %s, %.0f s per run\n", hardware->serverVersion().c_str(), seconds);
    for (int pair = 0; pair < pairs; ++pair) {
        const Run direct = measure();
        if (!engine.updateChannel(request)) {
            std::fprintf(stderr, "PipeWireLatencyBench: the tap failed\n");
            return 1;
        }
        const Run tapped = measure();
        engine.stopAllTaps();
        if (direct.bursts < 3 || tapped.bursts < 3 || direct.tapped || !tapped.tapped) {
            std::fprintf(stderr, "PipeWireLatencyBench: no measurement (%zu direct bursts, %zu tapped, tap %s)\n",
                         direct.bursts, tapped.bursts, tapped.tapped && !direct.tapped ? "in place" : "missing");
            return 1;
        }
        added.push_back(tapped.medianMs - direct.medianMs);
        std::printf("  pair %d: direct %.2f ms (spread %.2f, %zu bursts, peak %.2f), tapped %.2f ms (spread %.2f, %zu "
                    "bursts, peak %.2f), added %.2f ms\n",
                    pair + 1, direct.medianMs, direct.spreadMs, direct.bursts, direct.peak, tapped.medianMs,
                    tapped.spreadMs, tapped.bursts, tapped.peak, added.back());
    }
    std::sort(added.begin(), added.end());
    std::printf("PipeWireLatencyBench: median added latency %.2f ms over %zu pairs (recorder cycles with a "
                "backlog: %zu)\n",
                added[added.size() / 2], added.size(), recorder.lateCycles());
    return 0;
}
