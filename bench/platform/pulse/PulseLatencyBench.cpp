// Added latency of a tapped application on PulseAudio, by the impulse method: a player plays a
// 16-sample burst every 24000 samples (500 ms at 48 kHz) on its right channel; a recorder on the
// device's monitor (without ADJUST_LATENCY, which would change the device's latency for everyone)
// notes the sample index at which each burst arrives. Player and device share one clock and the
// player never stops, so a burst's position modulo 24000 shifts only by what the path adds: added
// latency = median(tapped) − median(direct). Also reports the chain's underruns, the recorder's
// overflows (which would shift the indices) and what the latency controller dropped. Runs its own
// PulseAudio server like the tests.
//
//   PulseLatencyBench [seconds per run, default 10] [playback latency ms, default 30]
//                     [record fragment ms, default 10] [latency margin ms, default the backend's]
// Given only Google Benchmark flags (the smoke run of CI), it measures 2 s per run and fails only
// when something cannot be set up.

#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseSession.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t period = 24000;

// Records a sink's monitor and keeps the sample indices of rising bursts on the right channel.
class BurstRecorder {
public:
    explicit BurstRecorder(const std::string& sink) {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "latency-recorder");
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        pa_context_set_state_callback(context_, &BurstRecorder::signal, this);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(context_, "latency-recorder", &spec, nullptr);
        pa_stream_set_read_callback(stream_, &BurstRecorder::onRead, this);
        pa_stream_set_overflow_callback(stream_, &BurstRecorder::onOverflow, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
        const std::string monitor = sink + ".monitor";
        pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_NOFLAGS);
        pa_threaded_mainloop_unlock(loop_);
    }
    ~BurstRecorder() {
        pa_threaded_mainloop_lock(loop_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }

    std::vector<std::int64_t> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(bursts_, {});
    }
    std::uint64_t overflows() {
        std::lock_guard lock(mutex_);
        return overflows_;
    }

private:
    static void signal(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<BurstRecorder*>(data)->loop_, 0);
    }
    static void onOverflow(pa_stream*, void* data) {
        auto* self = static_cast<BurstRecorder*>(data);
        std::lock_guard lock(self->mutex_);
        ++self->overflows_;
    }
    static void onRead(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<BurstRecorder*>(data);
        const void* bytes = nullptr;
        std::size_t size = 0;
        while (pa_stream_peek(stream, &bytes, &size) == 0 && (bytes != nullptr || size > 0)) {
            const auto* samples = static_cast<const float*>(bytes);
            const std::size_t frames = size / 8;
            std::lock_guard lock(self->mutex_);
            for (std::size_t i = 0; samples != nullptr && i < frames; ++i) {
                const bool high = samples[2 * i + 1] > 0.3f;
                const auto position = self->frames_ + static_cast<std::int64_t>(i);
                if (high && position - self->lastHigh_ > 1000) self->bursts_.push_back(position);
                if (high) self->lastHigh_ = position;
            }
            self->frames_ += static_cast<std::int64_t>(frames);
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::mutex mutex_;
    std::vector<std::int64_t> bursts_;
    std::int64_t frames_ = 0;
    std::int64_t lastHigh_ = -100000;
    std::uint64_t overflows_ = 0;
};

// Phases of the bursts relative to `reference`, wrapped into (−period/2, period/2], sorted.
std::vector<double> phases(const std::vector<std::int64_t>& bursts, std::int64_t reference) {
    std::vector<double> result;
    for (auto position : bursts) {
        std::int64_t phase = ((position - reference) % period + period) % period;
        if (phase > period / 2) phase -= period;
        result.push_back(static_cast<double>(phase));
    }
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace

int main(int argc, char** argv) {
    using quon::test::PulseSession;
    std::vector<double> numbers;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--", 0) == 0) {
            smoke = true;
        } else {
            numbers.push_back(std::atof(argv[i]));
        }
    }
    const double seconds = !numbers.empty() ? numbers[0] : smoke ? 2.0 : 10.0;
    quon::PulseAudioHardware::Options options;
    if (numbers.size() > 1) options.playbackLatency = std::chrono::milliseconds(static_cast<int>(numbers[1]));
    if (numbers.size() > 2) options.recordFragment = std::chrono::milliseconds(static_cast<int>(numbers[2]));
    if (numbers.size() > 3) options.latencyMargin = std::chrono::milliseconds(static_cast<int>(numbers[3]));
    if (const std::string reason = PulseSession::unavailableReason(); !reason.empty()) {
        std::printf("PulseLatencyBench: nothing measured: %s\n", reason.c_str());
        return 0;
    }
    PulseSession session;
    std::string error;
    if (!session.start({"speakers"}, error)) {
        std::fprintf(stderr, "PulseLatencyBench: %s\n", error.c_str());
        return 1;
    }
    options.log = [](quon::QuonLogLevel, std::string_view message) {
        std::fprintf(stderr, "PulseLatencyBench: %.*s\n", static_cast<int>(message.size()), message.data());
    };
    auto hardware = quon::PulseAudioHardware::connect(options, &error);
    if (!hardware) {
        std::fprintf(stderr, "PulseLatencyBench: %s\n", error.c_str());
        return 1;
    }
    const pid_t player = session.startPlayer(997.0, 0.3, true);
    std::optional<quon::AudioAppChannel> channel;
    PulseSession::waitFor([&] {
        quon::AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
        for (auto& candidate : enumerator.activeAudioProcesses({}, {}))
            if (candidate.pids == std::vector<std::int32_t>{player} && candidate.isRunningOutput) channel = candidate;
        return channel.has_value();
    });
    if (!channel) {
        std::fprintf(stderr, "PulseLatencyBench: the player did not show up\n");
        return 1;
    }
    BurstRecorder recorder("speakers");
    // The chain's counters when the measured window opens: what the start-up costs (the first
    // prebuffering, the controller's learning) is reported apart.
    std::uint64_t underrunsBefore = 0;
    std::uint64_t droppedBefore = 0;
    auto measure = [&] {
        // Past the latency controller's learning (2 s) before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        recorder.take();
        if (const auto before = hardware->chainStatistics(); !before.empty()) {
            underrunsBefore = before.front().underruns;
            droppedBefore = before.front().droppedFrames;
        }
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
        std::fprintf(stderr, "PulseLatencyBench: the tap failed\n");
        return 1;
    }
    const auto tapped = measure();
    const auto statistics = hardware->chainStatistics();
    engine.stopAllTaps();
    if (direct.size() < 3 || tapped.size() < 3 || statistics.size() != 1) {
        std::fprintf(stderr, "PulseLatencyBench: too few bursts (%zu direct, %zu tapped)\n", direct.size(),
                     tapped.size());
        return smoke ? 0 : 1;
    }
    const std::int64_t reference = direct.front();
    const auto directPhases = phases(direct, reference);
    const auto tappedPhases = phases(tapped, reference);
    const double directMedian = directPhases[directPhases.size() / 2];
    const double added = (tappedPhases[tappedPhases.size() / 2] - directMedian) / 48.0;
    const double addedMax = (tappedPhases.back() - directMedian) / 48.0;
    const auto& chain = statistics.front();
    std::printf("PulseLatencyBench: %s, playback %lld ms, record fragment %lld ms, margin %lld ms, %.0f s per run, "
                "%zu/%zu bursts\n",
                hardware->serverDescription().c_str(), static_cast<long long>(options.playbackLatency.count()),
                static_cast<long long>(options.recordFragment.count()),
                static_cast<long long>(options.latencyMargin.count()), seconds, direct.size(), tapped.size());
    std::printf("PulseLatencyBench: added latency median %.2f ms, max %.2f ms; chain underruns %llu in the window "
                "(%llu before it), record overflows %llu, dropped %llu frames in the window (%llu before it), playback "
                "rate %u Hz, playback latency %.1f ms (held at %.1f ms), %s; recorder overflows %llu\n",
                added, addedMax, static_cast<unsigned long long>(chain.underruns - underrunsBefore),
                static_cast<unsigned long long>(underrunsBefore), static_cast<unsigned long long>(chain.overflows),
                static_cast<unsigned long long>(chain.droppedFrames - droppedBefore),
                static_cast<unsigned long long>(droppedBefore),
                chain.playbackRate, chain.latencyMilliseconds, chain.targetMilliseconds,
                chain.realtime ? "real-time thread" : "normal-priority thread",
                static_cast<unsigned long long>(recorder.overflows()));
    return 0;
}
