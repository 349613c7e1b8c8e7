// Added latency of a tapped application on PipeWire, by the impulse method: a player plays a
// 16-sample burst every 24000 samples (500 ms at 48 kHz) on its right channel; a recorder on the
// device's monitor notes the monotonic time (in samples) at which each burst arrives. The player never stops,
// so a burst's position modulo 24000 shifts only by what the path adds: added latency =
// median(tapped) − median(direct). Runs its own PipeWire + WirePlumber like the tests.
//
//   PipeWireLatencyBench [seconds per run, default 10]

#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pipewire/PipeWireSession.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t period = 24000;

// Records a sink's monitor and keeps the graph positions of rising bursts on the right channel.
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
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                          1);
        pw_thread_loop_unlock(loop_);
    }
    ~BurstRecorder() {
        pw_thread_loop_lock(loop_);
        pw_stream_destroy(stream_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }

    std::vector<std::int64_t> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(bursts_, {});
    }

private:
    static void onProcess(void* data) {
        auto* self = static_cast<BurstRecorder*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) return;
        pw_time time{};
        pw_stream_get_time_n(self->stream_, &time, sizeof(time));
        const spa_data& d = buffer->buffer->datas[0];
        const auto* samples = static_cast<const float*>(d.data);
        const std::uint32_t frames = d.chunk->size / 8;
        std::lock_guard lock(self->mutex_);
        for (std::uint32_t i = 0; samples != nullptr && i < frames; ++i) {
            const bool high = samples[2 * i + 1] > 0.3f;
            // In samples of CLOCK_MONOTONIC since the cycle's start: graph positions restart when
            // the driver changes, the monotonic clock does not.
            const auto position = time.now * 48 / 1000000 + i;
            if (high && position - self->lastHigh_ > 1000) self->bursts_.push_back(position);
            if (high) self->lastHigh_ = position;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    std::mutex mutex_;
    std::vector<std::int64_t> bursts_;
    std::int64_t lastHigh_ = -100000;
};

// Median phase of the bursts relative to `reference`, wrapped into (−period/2, period/2].
double medianPhase(const std::vector<std::int64_t>& bursts, std::int64_t reference) {
    std::vector<std::int64_t> phases;
    for (auto position : bursts) {
        std::int64_t phase = ((position - reference) % period + period) % period;
        if (phase > period / 2) phase -= period;
        phases.push_back(phase);
    }
    if (phases.empty()) return 0.0;
    std::sort(phases.begin(), phases.end());
    return static_cast<double>(phases[phases.size() / 2]);
}

} // namespace

int main(int argc, char** argv) {
    using quon::test::PipeWireSession;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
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
    auto measure = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recorder.take();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return recorder.take();
    };
    const auto direct = measure();
    quon::ProcessTapMixerEngine engine(*hardware, ::getpid());
    quon::ChannelTapSettings request;
    request.channelID = channel->id;
    request.processObjectIDs = channel->processObjectIDs;
    request.volume = 0.9; // not unity, so the application is processed
    if (!engine.updateChannel(request)) {
        std::fprintf(stderr, "PipeWireLatencyBench: the tap failed\n");
        return 1;
    }
    const auto tapped = measure();
    engine.stopAllTaps();
    if (direct.size() < 3 || tapped.size() < 3) {
        std::fprintf(stderr, "PipeWireLatencyBench: too few bursts (%zu direct, %zu tapped)\n", direct.size(),
                     tapped.size());
        return 1;
    }
    const std::int64_t reference = direct.front();
    const double added = (medianPhase(tapped, reference) - medianPhase(direct, reference)) / 48.0;
    std::printf("PipeWireLatencyBench: PipeWire %s, %zu/%zu bursts, median added latency %.2f ms\n",
                hardware->serverVersion().c_str(), direct.size(), tapped.size(), added);
    return 0;
}
