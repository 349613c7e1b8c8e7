/*
 * Builds and runs the sound chains behind aggregate devices. Each chain has its own threaded main
 * loop and context. For a device-backed aggregate, the chain records the monitor of a private null
 * sink, passes each block through the registered procs and plays the result to the device, with a
 * PulseLatencyController keeping the latency steady. For an aggregate without a device, per-stream
 * peak monitors and a timer feed levels to the procs. Streams chosen by a moving tap go into the
 * private sink while a proc runs and come back when none does. Callers hold the main loop's lock,
 * and the chain lock is taken after it.
 */
#include "platform/pulse/PulseAudioHardwareImpl.h"

#include "core/hal/AggregateDeviceDescription.h"
#include "platform/pulse/RealtimeThreadPriority.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex> // std::call_once

namespace quon {

using namespace pulse;

namespace {

constexpr int realtimePriority = 10;
constexpr pa_usec_t meterIntervalMicroseconds = 40000; // 25 level readings a second

// Only these characters reach a module argument: a name from outside (a channel id is an
// application's bundle id) must not be able to add arguments or close the quotes.
std::string argumentSafe(const std::string& text) {
    // Every other character becomes '_', and the result is cut to 80 characters. For example, "Mix
    // Name'" becomes "Mix_Name_".
    std::string safe;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        safe += std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' ? c : '_';
    }
    return safe.substr(0, 80);
}

// Seconds on the steady clock, used as the controller's `now`.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits on `loop` (its lock held) until `done` holds, the context fails, or `timeout` passes.
struct WaitTimer {
    // The loop to signal when the timer fires, so the waiter rechecks its condition.
    pa_threaded_mainloop* loop;
    // Set by onChainWaitTimer on the chain's loop thread and read by the waiter.
    bool expired = false;
};

void onChainWaitTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* timer = static_cast<WaitTimer*>(data);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}

// Called with the chain loop's lock held; pa_threaded_mainloop_wait releases the lock while it
// sleeps. The loop also ends when the context fails. The final result is done() itself, so a
// condition met just as the timer fires still counts as success. The time event is freed before
// returning because it points at the timer on this stack frame.
bool waitOnChain(Chain& chain, std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    if (done()) return true;
    WaitTimer timer{chain.loop};
    pa_time_event* event = pa_context_rttime_new(
        chain.context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC, onChainWaitTimer,
        &timer);
    while (!done() && !timer.expired && !chain.contextFailed)
        pa_threaded_mainloop_wait(chain.loop);
    if (event != nullptr) pa_threaded_mainloop_get_api(chain.loop)->time_free(event);
    return done();
}

void onChainContextState(pa_context* context, void* data) {
    auto* chain = static_cast<Chain*>(data);
    // A context state that is not good sets contextFailed; nothing here clears it again.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) chain->contextFailed = true;
    pa_threaded_mainloop_signal(chain->loop, 0);
}

// Stream state changes only wake the waiter, which then reads the states itself.
void onChainStreamState(pa_stream*, void* data) { pa_threaded_mainloop_signal(static_cast<Chain*>(data)->loop, 0); }

// Atomic counters, so chainStatistics and processFrames can read them.
void onUnderflow(pa_stream*, void* data) { static_cast<Chain*>(data)->underruns.fetch_add(1); }
void onOverflow(pa_stream*, void* data) { static_cast<Chain*>(data)->overflows.fetch_add(1); }

// The record callback of a processing chain: the real-time path. It reads what the private sink
// played, hands it to the procs, and writes their output to the device. Only preallocated storage;
// libpulse's own calls (peek, write) take no lock we hold elsewhere.
void processFrames(Chain& chain, const float* stereo, std::uint32_t frames) {
    // Called with at most maxFrames frames, because the scratch buffers hold maxFrames stereo
    // frames. A mono tap gets the average of both channels at 4 bytes a frame. A stereo tap gets
    // the peeked samples directly at 8 bytes a frame. A null pointer, which marks a hole in the
    // record stream, becomes silence.
    AudioBuffer& input = chain.inputBuffers[0];
    if (chain.monoTap) {
        float* mono = chain.inputScratch.data();
        for (std::uint32_t i = 0; i < frames; ++i)
            mono[i] = stereo != nullptr ? 0.5f * (stereo[2 * i] + stereo[2 * i + 1]) : 0.0f;
        input.data = mono;
        input.dataByteSize = frames * 4;
    } else if (stereo != nullptr) {
        // Points into the peeked record data, which stays valid until onRecordRead drops that
        // fragment, after the procs have run.
        input.data = const_cast<float*>(stereo);
        input.dataByteSize = frames * 8;
    } else {
        std::memset(chain.inputScratch.data(), 0, frames * 8);
        input.data = chain.inputScratch.data();
        input.dataByteSize = frames * 8;
    }
    chain.outputBuffer.data = chain.outputScratch.data();
    chain.outputBuffer.dataByteSize = frames * 8;
    // The output is zeroed, so a proc that writes nothing produces silence rather than old
    // samples.
    std::memset(chain.outputScratch.data(), 0, frames * 8);
    AudioBufferList output{1, &chain.outputBuffer};
    chain.runProcs(frames, &output);

    std::uint32_t skip = 0;
    if (chain.controller) {
        pa_usec_t latency = 0;
        int negative = 0;
        // Without a latency figure from libpulse, nothing is corrected for this block. A negative
        // latency counts as 0.
        if (pa_stream_get_latency(chain.playback, &latency, &negative) == 0) {
            const double milliseconds = negative != 0 ? 0.0 : static_cast<double>(latency) / 1000.0;
            const auto decision = chain.controller->update(milliseconds, monotonicSeconds(), chain.underruns.load(std::memory_order_relaxed));
            // The rate change is sent without waiting for its answer.
            if (decision.newRate != 0) {
                if (pa_operation* operation =
                        pa_stream_update_sample_rate(chain.playback, decision.newRate, nullptr, nullptr))
                    pa_operation_unref(operation);
            }
            // Silence is written before this block's output, in slices no larger than the silence
            // buffer.
            for (std::uint32_t pad = decision.padFrames; pad > 0;) {
                const std::uint32_t slice = std::min(pad, Chain::maxFrames);
                pa_stream_write(chain.playback, chain.silence.data(), slice * 8, nullptr, 0, PA_SEEK_RELATIVE);
                pad -= slice;
            }
            if (decision.dropFrames > 0) {
                // Interpolated latency can run away for a moment (a late timing update); drop no more
                // than the queue really holds beyond the target, by the server's own indices.
                const pa_timing_info* timing = pa_stream_get_timing_info(chain.playback);
                std::int64_t excess = 0;
                if (timing != nullptr && timing->write_index_corrupt == 0 && timing->read_index_corrupt == 0) {
                    // The server's indices are in bytes and a stereo float frame is 8 bytes. For
                    // example, 14400 bytes queued is 1800 frames. Against a 30 ms target at 48000
                    // Hz (1440 frames), that leaves an excess of 360. A decision to drop 960 then
                    // drops 360, and never more than this block holds.
                    const std::int64_t queued = (timing->write_index - timing->read_index) / 8;
                    excess = queued -
                             static_cast<std::int64_t>(chain.controller->targetMilliseconds() * chain.rate / 1000.0);
                }
                skip = static_cast<std::uint32_t>(
                    std::clamp<std::int64_t>(std::min<std::int64_t>(decision.dropFrames, excess), 0, frames));
            }
        }
    }
    chain.droppedFrames += skip;
    // The first skip frames are left out by starting 2 × skip floats in. When skip equals frames,
    // nothing is written.
    if (skip < frames)
        pa_stream_write(chain.playback, chain.outputScratch.data() + 2 * skip, (frames - skip) * 8, nullptr, 0,
                        PA_SEEK_RELATIVE);
}

void onRecordRead(pa_stream* stream, std::size_t, void* data) {
    auto* chain = static_cast<Chain*>(data);
    // Until the playback stream is ready, the record data is peeked and dropped, holes included,
    // so the record buffer keeps draining.
    if (chain->playback == nullptr || pa_stream_get_state(chain->playback) != PA_STREAM_READY) {
        // Nothing to play into yet: keep the record side flowing.
        const void* ignored = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &ignored, &bytes) == 0 && (ignored != nullptr || bytes > 0))
            pa_stream_drop(stream);
        return;
    }
    for (;;) {
        const void* bytesIn = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &bytesIn, &bytes) < 0) return;
        if (bytesIn == nullptr && bytes == 0) return;
        const auto* samples = static_cast<const float*>(bytesIn); // null = a hole: silence
        // Fragments are processed in slices of at most maxFrames; a trailing partial frame is not
        // counted.
        std::uint32_t frames = static_cast<std::uint32_t>(bytes / 8);
        while (frames > 0) {
            const std::uint32_t slice = std::min(frames, Chain::maxFrames);
            processFrames(*chain, samples, slice);
            // A hole stays null across all of its slices, so each slice is processed as silence.
            if (samples != nullptr) samples += 2 * slice;
            frames -= slice;
        }
        pa_stream_drop(stream);
    }
}

// Metering: each monitor stream delivers one peak per fragment; the timer hands the latest peak of
// each tap to the procs.
void onMeterRead(pa_stream* stream, std::size_t, void* data) {
    // Each fragment is expected to hold peak values. Only the last float counts, and memcpy reads
    // it without assuming alignment. The absolute value is stored, so a negative peak still reads
    // as a level.
    auto* meter = static_cast<MeterStream*>(data);
    for (;;) {
        const void* bytesIn = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &bytesIn, &bytes) < 0) return;
        if (bytesIn == nullptr && bytes == 0) return;
        if (bytesIn != nullptr && bytes >= 4) {
            float peak = 0.0f;
            std::memcpy(&peak, static_cast<const char*>(bytesIn) + (bytes / 4 - 1) * 4, 4);
            meter->peak = std::fabs(peak);
        }
        pa_stream_drop(stream);
    }
}

void onMeterTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    // For each tap, the level is the highest latest peak among that tap's monitor streams. Each
    // tap's block sits at t × meterFrames × 2 floats into the scratch, enough room for stereo. The
    // procs get input only, and the timer is rearmed for 40 ms later.
    auto* chain = static_cast<Chain*>(data);
    const std::size_t taps = chain->inputBuffers.size();
    for (std::size_t t = 0; t < taps; ++t) {
        float level = 0.0f;
        for (auto& [index, meter] : chain->meters)
            if (meter->tap == t) level = std::max(level, meter->peak);
        float* samples = chain->inputScratch.data() + t * Chain::meterFrames * 2;
        const std::uint32_t channels = chain->inputBuffers[t].numberChannels;
        std::fill(samples, samples + Chain::meterFrames * channels, level);
        chain->inputBuffers[t].data = samples;
        chain->inputBuffers[t].dataByteSize = Chain::meterFrames * channels * 4;
    }
    for (auto& [index, meter] : chain->meters)
        meter->peak = 0.0f; // a stream that stops sending reads as silence
    chain->runProcs(Chain::meterFrames, nullptr);
    (void)api;
    pa_context_rttime_restart(chain->context, event, pa_rtclock_now() + meterIntervalMicroseconds);
}

void raiseToRealtime(pa_mainloop_api*, void* data) {
    auto* chain = static_cast<Chain*>(data);
    // Runs on the chain's loop thread through pa_mainloop_api_once, so the priority change applies
    // to the thread that runs the procs. An empty failure string means success.
    chain->realtimeFailure = makeCurrentThreadRealtime(realtimePriority);
    chain->realtime = chain->realtimeFailure.empty();
    pa_threaded_mainloop_signal(chain->loop, 0);
}

pa_proplist* ownStreamProperties(std::int32_t pid, const char* what) {
    // The caller owns the returned list and frees it after creating the stream or context.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QuonMixer");
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, what);
    pa_proplist_sets(props, ownerKey, std::to_string(pid).c_str());
    // Our streams keep their own stream-restore entry, apart from every application's.
    pa_proplist_sets(props, "module-stream-restore.id", "quonmixer-internal");
    return props;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Chain

Chain::~Chain() {
    // A chain without a loop never started anything. Under the lock, the procs are stopped and
    // every callback is detached before its stream is disconnected and released, so no callback
    // can reach a chain being destroyed. The loop is stopped only after the lock is released,
    // since stopping it while holding its lock is not allowed.
    if (loop == nullptr) return;
    {
        LoopLock lock(loop);
        for (auto& slot : procs)
            slot.running = false;
        for (auto& [index, meter] : meters) {
            pa_stream_set_read_callback(meter->stream, nullptr, nullptr);
            pa_stream_disconnect(meter->stream);
            pa_stream_unref(meter->stream);
        }
        meters.clear();
        if (meterTimer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(meterTimer);
        for (pa_stream** stream : {&record, &playback}) {
            if (*stream == nullptr) continue;
            pa_stream_set_read_callback(*stream, nullptr, nullptr);
            pa_stream_set_state_callback(*stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(*stream, nullptr, nullptr);
            pa_stream_set_overflow_callback(*stream, nullptr, nullptr);
            pa_stream_disconnect(*stream);
            pa_stream_unref(*stream);
            *stream = nullptr;
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
    }
    pa_threaded_mainloop_stop(loop);
    // The context is released only after the loop thread has stopped, because that thread could
    // still be using it until then.
    if (context != nullptr) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
}

bool Chain::anyRunning() const {
    return std::any_of(procs.begin(), procs.end(), [](const ProcSlot& slot) { return slot.running; });
}

void Chain::runProcs(std::uint32_t frames, AudioBufferList* output) {
    // Every tap buffer goes in as input. Calls without output, as in metering, get an empty output
    // list.
    AudioBufferList input{static_cast<std::uint32_t>(inputBuffers.size()), inputBuffers.data()};
    AudioBufferList noOutput{0, nullptr};
    AudioTimeStamp now;
    now.sampleTime = sampleTime;
    // pa_rtclock_now gives microseconds, so multiplying by 1000 gives nanoseconds. The same
    // timestamp serves as now, input time and output time.
    now.hostTime = static_cast<std::uint64_t>(pa_rtclock_now()) * 1000u;
    for (auto& slot : procs) {
        if (!slot.running) continue;
        slot.function(aggregateID, &now, &input, &now, output != nullptr ? output : &noOutput, &now, slot.clientData);
    }
    // The sample time advances once per block, after every running proc has seen it.
    sampleTime += frames;
}

std::unique_ptr<Chain> PulseAudioHardware::Impl::startChainLocked(Aggregate& aggregate, OSStatus& status) {
    // Early failures return null with status unspecified. The partly built chain is then destroyed
    // by its destructor.
    status = AudioStatus::unspecified;
    auto chain = std::make_unique<Chain>();
    chain->owner = this;
    chain->aggregateID = aggregate.id;
    chain->loop = pa_threaded_mainloop_new();
    if (chain->loop == nullptr) return nullptr;
    pa_proplist* props = ownStreamProperties(ownPID, "chain");
    chain->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(chain->loop), "QuonMixer", props);
    pa_proplist_free(props);
    if (chain->context == nullptr) return nullptr;
    pa_context_set_state_callback(chain->context, onChainContextState, chain.get());
    // The chain connects to the same server as the main context. The address is copied before the
    // chain's loop starts.
    const char* server = pa_context_get_server(context);
    const std::string serverAddress = server != nullptr ? server : "";
    if (pa_threaded_mainloop_start(chain->loop) < 0) return nullptr;

    // The chain's lock is held for the rest of this function; each wait releases it while
    // sleeping.
    LoopLock lock(chain->loop);
    if (pa_context_connect(chain->context, serverAddress.empty() ? nullptr : serverAddress.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    if (!waitOnChain(*chain, options.timeout,
                     [&] { return pa_context_get_state(chain->context) == PA_CONTEXT_READY; })) {
        status = AudioStatus::notRunning;
        return nullptr;
    }

    const std::size_t tapCount = aggregate.taps.size();
    for (const auto& tap : aggregate.taps)
        chain->inputBuffers.push_back({tap.isMono ? 1u : 2u, 0, nullptr});

    // An aggregate without a device is a metering chain. Its scratch has room for at least one
    // tap, and the chain ends here with no record or playback stream.
    if (aggregate.deviceName.empty()) {
        // Metering: the timer runs whether or not streams exist yet.
        chain->inputScratch.assign(std::max<std::size_t>(tapCount, 1) * Chain::meterFrames * 2, 0.0f);
        chain->meterTimer = pa_context_rttime_new(chain->context, pa_rtclock_now() + meterIntervalMicroseconds,
                                                  onMeterTimer, chain.get());
        status = AudioStatus::ok;
        return chain;
    }

    const Device* device = sinkByName(aggregate.deviceName);
    const Device* ours = sinkByName(aggregate.sinkName);
    if (device == nullptr || ours == nullptr) {
        status = AudioStatus::badDevice;
        return nullptr;
    }
    // The chain runs at the device's rate, and createAggregateDevice creates the private sink at
    // that same rate.
    chain->rate = device->rate;
    // Only the first tap is consulted; createAggregateDevice allows a device-backed aggregate
    // exactly one tap.
    chain->monoTap = aggregate.taps.front().isMono;
    chain->inputScratch.assign(Chain::maxFrames * 2, 0.0f);
    chain->outputScratch.assign(Chain::maxFrames * 2, 0.0f);
    chain->silence.assign(Chain::maxFrames * 2, 0.0f);
    chain->outputBuffer.numberChannels = 2;
    PulseLatencyController::Settings control;
    control.sampleRate = chain->rate;
    control.marginMilliseconds = static_cast<double>(options.latencyMargin.count());
    chain->controller.emplace(control);

    // The chain's loop thread runs the procs: real-time when the system allows it.
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(chain->loop), raiseToRealtime, chain.get());
    // Either outcome ends the wait, and so does a timeout. The chain goes on without real time if
    // the raise failed, and createAggregateDevice then warns.
    waitOnChain(*chain, options.timeout, [&] { return chain->realtime || !chain->realtimeFailure.empty(); });

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, chain->rate, 2};
    pa_channel_map map{};
    pa_channel_map_init_stereo(&map);
    pa_proplist* recordProps = ownStreamProperties(ownPID, "tap");
    chain->record = pa_stream_new_with_proplist(chain->context, "tap", &spec, &map, recordProps);
    pa_proplist_free(recordProps);
    pa_proplist* playbackProps = ownStreamProperties(ownPID, "processed");
    chain->playback = pa_stream_new_with_proplist(chain->context, "processed", &spec, &map, playbackProps);
    pa_proplist_free(playbackProps);
    if (chain->record == nullptr || chain->playback == nullptr) return nullptr;
    pa_stream_set_state_callback(chain->record, onChainStreamState, chain.get());
    pa_stream_set_state_callback(chain->playback, onChainStreamState, chain.get());
    pa_stream_set_read_callback(chain->record, onRecordRead, chain.get());
    pa_stream_set_overflow_callback(chain->record, onOverflow, chain.get());
    pa_stream_set_underflow_callback(chain->playback, onUnderflow, chain.get());

    // For example, 20 ms at 48000 Hz in stereo float is 960 frames × 8 = 7680 bytes.
    const auto bytesOf = [&](std::chrono::milliseconds duration) {
        return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(duration.count()) * 1000, &spec));
    };
    // Only the target length is requested; -1 leaves the other fields to the server.
    pa_buffer_attr playbackAttr{};
    playbackAttr.maxlength = static_cast<std::uint32_t>(-1);
    playbackAttr.tlength = bytesOf(options.playbackLatency);
    playbackAttr.prebuf = static_cast<std::uint32_t>(-1);
    playbackAttr.minreq = static_cast<std::uint32_t>(-1);
    playbackAttr.fragsize = static_cast<std::uint32_t>(-1);
    // A variable rate lets processFrames change the claimed rate later. The automatic,
    // interpolated timing updates make the latency and timing reads available in the callback.
    const auto playbackFlags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_VARIABLE_RATE |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(chain->playback, device->name.c_str(), &playbackAttr, playbackFlags, nullptr,
                                   nullptr) < 0)
        return nullptr;
    pa_buffer_attr recordAttr{};
    recordAttr.maxlength = static_cast<std::uint32_t>(-1);
    recordAttr.fragsize = bytesOf(options.recordFragment);
    const auto recordFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // The chain records from the monitor of our private sink, the one the moved streams play into.
    if (pa_stream_connect_record(chain->record, ours->monitorSourceName.c_str(), &recordAttr, recordFlags) < 0)
        return nullptr;
    // The wait ends as soon as both streams are ready or either has failed; only both ready counts
    // as success.
    const bool ready = waitOnChain(*chain, options.timeout, [&] {
        const auto a = pa_stream_get_state(chain->record);
        const auto b = pa_stream_get_state(chain->playback);
        return (a == PA_STREAM_READY && b == PA_STREAM_READY) || !PA_STREAM_IS_GOOD(a) || !PA_STREAM_IS_GOOD(b);
    });
    if (!ready || pa_stream_get_state(chain->record) != PA_STREAM_READY ||
        pa_stream_get_state(chain->playback) != PA_STREAM_READY) {
        status = AudioStatus::badDevice;
        return nullptr;
    }
    status = AudioStatus::ok;
    return chain;
}

// ------------------------------------------------------------------------------------------------
// Taps

bool PulseAudioHardware::Impl::tapSelectsLocked(const TapDescription& tap, const SinkInput& input) const {
    // Streams of ours, streams without a process id and streams of this process are never
    // selected. With the processes selection and a list of {A}, only A's streams are selected.
    // With the other selection, every stream except A's is.
    if (input.ours || input.pid <= 0 || input.pid == ownPID) return false;
    const bool listed = std::any_of(tap.processes.begin(), tap.processes.end(),
                                    [&](std::uint32_t object) { return pidOfProcessObject(object) == input.pid; });
    return tap.selection == TapDescription::Selection::processes ? listed : !listed;
}

// The UUID must be non-empty and not used by another tap. IDs come from a counter and are not
// reused within a run.
OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& outTapID) {
    LoopLock lock(impl_->loop);
    if (!impl_->established) return AudioStatus::notRunning;
    if (description.uuid.empty()) return AudioStatus::illegalOperation;
    for (const auto& [id, tap] : impl_->taps)
        if (tap.uuid == description.uuid) return AudioStatus::illegalOperation;
    const AudioObjectID id = tapIDBase + impl_->nextTapSequence++;
    impl_->taps.emplace(id, description);
    outTapID = id;
    return AudioStatus::ok;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
    LoopLock lock(impl_->loop);
    // An aggregate built on the tap keeps its copy of the description and runs on.
    return impl_->taps.erase(tap) == 0 ? AudioStatus::badObject : AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// Aggregates

namespace {

// Carries the new module index out of onModuleLoaded. It stays PA_INVALID_INDEX if the callback
// never ran.
struct ModuleLoad {
    PulseAudioHardware::Impl* impl;
    std::uint32_t index = PA_INVALID_INDEX;
    bool answered = false;
};

// The loop to signal is taken from the Impl, so callers wait on the main loop.
void onModuleLoaded(pa_context*, std::uint32_t index, void* data) {
    auto* load = static_cast<ModuleLoad*>(data);
    load->index = index;
    load->answered = true;
    pa_threaded_mainloop_signal(load->impl->loop, 0);
}

void onDone(pa_context*, int, void* data) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioHardware::Impl*>(data)->loop, 0);
}

// A no-op state callback: metering streams are never waited on.
void onMeterState(pa_stream*, void*) {}

} // namespace

// Checks come first: the description parses, the UID is unique, and each named tap exists. Then
// comes the private sink for a device-backed aggregate, then the chain. After that, for
// device-backed aggregates only, the new sink is suspended and resumed; for metering aggregates,
// the monitor streams are added. An error returned before the chain is stored leaves nothing
// behind.
OSStatus PulseAudioHardware::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    LoopLock lock(impl_->loop);
    Impl& impl = *impl_;
    if (!impl.established) return AudioStatus::notRunning;
    auto parsed = AggregateDeviceDescription::parse(description);
    if (!parsed) return parsed.error();
    const AggregateDeviceDescription& wanted = parsed.value();
    for (const auto& [id, other] : impl.aggregates)
        if (other->uid == wanted.uid) return AudioStatus::illegalOperation;

    auto aggregate = std::make_unique<Aggregate>();
    aggregate->uid = wanted.uid;
    aggregate->name = wanted.name;
    // Taps are matched by UUID, and each description is copied into the aggregate.
    for (const auto& entry : wanted.taps) {
        auto found = std::find_if(impl.taps.begin(), impl.taps.end(),
                                  [&](const auto& tap) { return tap.second.uuid == entry.uid; });
        if (found == impl.taps.end()) return AudioStatus::badObject;
        aggregate->tapIDs.push_back(found->first);
        aggregate->taps.push_back(found->second);
    }
    // A tap whose mute behaviour is not unmuted moves its streams into our sink.
    const bool anyMoving = std::any_of(aggregate->taps.begin(), aggregate->taps.end(),
                                       [](const auto& tap) { return tap.muteBehavior != TapMuteBehavior::unmuted; });
    if (!wanted.subDeviceUIDs.empty()) {
        const Device* device = impl.sinkByName(wanted.subDeviceUIDs.front());
        // Our own sinks cannot be the playback device.
        if (device == nullptr || device->isOurs()) return AudioStatus::badDevice;
        // One processing chain per aggregate: one tap whose processes are moved into it.
        if (aggregate->taps.size() != 1 || !anyMoving) return AudioStatus::unsupportedOperation;
        aggregate->deviceName = device->name;
    } else if (anyMoving) {
        // Moving streams with no device to play them to would only silence them.
        return AudioStatus::unsupportedOperation;
    }
    // The ID counter is used up even if creation fails later.
    const AudioObjectID id = aggregateIDBase + impl.nextAggregateSequence++;
    aggregate->id = id;
    // A sink being made is not a stray one, until this function returns (listed or given up).
    struct BeingMade {
        Impl& impl;
        std::string sinkName;
        ~BeingMade() {
            if (!sinkName.empty()) impl.sinksBeingMade.erase(sinkName);
        }
    } beingMade{impl, {}};

    if (!aggregate->deviceName.empty()) {
        // The suffix is the UID's last dot-separated part in lower case. For example, "a.b.Main"
        // gives ownPrefix + "agg.main".
        std::string suffix = aggregate->uid;
        if (auto dot = suffix.find_last_of('.'); dot != std::string::npos) suffix = suffix.substr(dot + 1);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        aggregate->sinkName = std::string(ownPrefix) + "agg." + argumentSafe(suffix);
        beingMade.sinkName = aggregate->sinkName;
        impl.sinksBeingMade.insert(aggregate->sinkName);
        const Device* device = impl.sinkByName(aggregate->deviceName);
        // The sink gets the device's rate, stereo float samples, a description and our owner key.
        // Both texts from outside pass through argumentSafe.
        const std::string argument =
            "sink_name=" + aggregate->sinkName +
            " format=float32le channels=2 channel_map=front-left,front-right rate=" + std::to_string(device->rate) +
            " sink_properties=\"device.description='" + argumentSafe(aggregate->name) + "' " + ownerKey + "=" +
            std::to_string(impl.ownPID) + "\"";
        ModuleLoad load{&impl};
        pa_operation* operation =
            pa_context_load_module(impl.context, "module-null-sink", argument.c_str(), onModuleLoaded, &load);
        // A failed load returns before a module index is recorded, so nothing is unloaded.
        if (!impl.waitOperationLocked(operation) || load.index == PA_INVALID_INDEX) return AudioStatus::unspecified;
        aggregate->moduleIndex = load.index;
        const std::string sinkName = aggregate->sinkName;
        // The chain needs the sink and its monitor in the mirror before it can record; if they
        // never appear, the module is unloaded.
        if (!impl.waitLocked([&] {
                const Device* sink = impl.sinkByName(sinkName);
                return sink != nullptr && !sink->monitorSourceName.empty();
            })) {
            impl.waitOperationLocked(pa_context_unload_module(impl.context, load.index, onDone, &impl));
            return AudioStatus::unspecified;
        }
    }

    OSStatus status = AudioStatus::unspecified;
    aggregate->chain = impl.startChainLocked(*aggregate, status);
    Aggregate& stored = *aggregate;
    // The aggregate is stored before its chain is checked, so destroyAggregateLocked can unload
    // its module and clean up.
    impl.aggregates.emplace(id, std::move(aggregate));
    if (!stored.chain) {
        impl.log(QuonLogLevel::error,
                 "cannot start the sound chain of \"" + stored.name + "\" (status " + std::to_string(status) + ")");
        impl.destroyAggregateLocked(id);
        // A failed chain whose status still reads ok is reported as unspecified.
        return status == AudioStatus::ok ? AudioStatus::unspecified : status;
    }
    if (!stored.deviceName.empty() && !stored.chain->realtime) {
        // The warning is logged once for the whole process, not once per aggregate.
        static std::once_flag said;
        const std::string why = stored.chain->realtimeFailure;
        std::call_once(said, [&] {
            impl.log(QuonLogLevel::warn, "no real-time priority for the sound chain (" + why +
                                             "); it runs at normal priority and may drop out under load");
        });
    }
    if (const Device* ours = impl.sinkByName(stored.sinkName)) {
        // A new null sink sleeps for its whole maximum latency (2 s) before it first looks at the
        // latency our record stream asks for; a suspend and resume makes it start over at once.
        impl.waitOperationLocked(pa_context_suspend_sink_by_index(impl.context, ours->index, 1, onDone, &impl));
        impl.waitOperationLocked(pa_context_suspend_sink_by_index(impl.context, ours->index, 0, onDone, &impl));
    }
    // Metering taps listen to the streams of their processes from the start.
    if (stored.deviceName.empty()) {
        // Each stream is metered for every tap that selects it.
        for (const auto& [index, input] : impl.sinkInputs)
            for (std::size_t t = 0; t < stored.taps.size(); ++t)
                if (impl.tapSelectsLocked(stored.taps[t], input)) impl.addMeterStreamLocked(stored, t, input);
    }
    outDeviceID = id;
    return AudioStatus::ok;
}

void PulseAudioHardware::Impl::addMeterStreamLocked(Aggregate& aggregate, std::size_t tap, const SinkInput& input) {
    // Aggregates without a chain and streams whose sink has no known monitor are skipped. A stream
    // that already has a meter is not given a second one.
    Chain* chain = aggregate.chain.get();
    if (chain == nullptr) return;
    auto sink = sinks.find(input.sink);
    if (sink == sinks.end() || sink->second.monitorSourceName.empty()) return;
    LoopLock lock(chain->loop);
    if (chain->meters.count(input.index) > 0) return;
    // With a fragment of one float and peak detection at 25 Hz, each fragment carries one peak
    // value.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 25, 1};
    pa_proplist* props = ownStreamProperties(ownPID, "level");
    pa_stream* stream = pa_stream_new_with_proplist(chain->context, "level", &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream == nullptr) return;
    auto meter = std::make_unique<MeterStream>();
    meter->chain = chain;
    meter->stream = stream;
    meter->sinkInput = input.index;
    meter->tap = tap;
    pa_stream_set_read_callback(stream, onMeterRead, meter.get());
    pa_stream_set_state_callback(stream, onMeterState, meter.get());
    // The monitor stream follows this one sink input, not the whole sink.
    pa_stream_set_monitor_stream(stream, input.index);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = sizeof(float);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    // On failure, the stream is released and the meter object is destroyed without being stored.
    if (pa_stream_connect_record(stream, sink->second.monitorSourceName.c_str(), &attr, flags) < 0) {
        pa_stream_unref(stream);
        return;
    }
    chain->meters.emplace(input.index, std::move(meter));
}

void PulseAudioHardware::Impl::removeMeterStreamLocked(Aggregate& aggregate, std::uint32_t sinkInput) {
    Chain* chain = aggregate.chain.get();
    if (chain == nullptr) return;
    LoopLock lock(chain->loop);
    auto found = chain->meters.find(sinkInput);
    if (found == chain->meters.end()) return;
    // The read callback is detached first, so a late read cannot reach the meter once it is
    // erased.
    pa_stream_set_read_callback(found->second->stream, nullptr, nullptr);
    pa_stream_disconnect(found->second->stream);
    pa_stream_unref(found->second->stream);
    chain->meters.erase(found);
}

void PulseAudioHardware::Impl::sinkInputMovedLocked(const SinkInput& input) {
    // A monitor stream follows the sink its input plays on; after a move it is made again there.
    for (auto& [id, aggregate] : aggregates) {
        // Only metering aggregates have monitor streams.
        if (!aggregate->deviceName.empty() || !aggregate->chain) continue;
        std::size_t tap = 0;
        {
            // The tap index is read under the chain lock in its own block; the helpers below take
            // that lock themselves.
            LoopLock lock(aggregate->chain->loop);
            auto found = aggregate->chain->meters.find(input.index);
            if (found == aggregate->chain->meters.end()) continue;
            tap = found->second->tap;
        }
        removeMeterStreamLocked(*aggregate, input.index);
        addMeterStreamLocked(*aggregate, tap, input);
    }
}

// For each aggregate, only the first tap that selects the stream acts on it. Unmuted taps meter
// the stream, and moving taps move it, but only while moves are active.
void PulseAudioHardware::Impl::sinkInputAppearedLocked(const SinkInput& input) {
    for (auto& [id, aggregate] : aggregates) {
        for (std::size_t t = 0; t < aggregate->taps.size(); ++t) {
            const TapDescription& tap = aggregate->taps[t];
            if (!tapSelectsLocked(tap, input)) continue;
            if (tap.muteBehavior == TapMuteBehavior::unmuted) {
                if (aggregate->deviceName.empty()) addMeterStreamLocked(*aggregate, t, input);
            } else if (aggregate->movesActive) {
                // A new stream of a process whose sound we are processing joins at once.
                moveSinkInputLocked(*aggregate, input);
            }
            break;
        }
    }
}

void PulseAudioHardware::Impl::moveSinkInputLocked(Aggregate& aggregate, const SinkInput& input) {
    const Device* ours = sinkByName(aggregate.sinkName);
    // Nothing happens if the private sink is gone, the stream already plays there, or the stream
    // was already moved.
    if (ours == nullptr || input.sink == ours->index || aggregate.moved.count(input.index) > 0) return;
    auto current = sinks.find(input.sink);
    std::string previous = current != sinks.end() ? current->second.name : defaultSinkName;
    // A stream that sits in another sink of ours goes back to the default, never to a dead sink.
    if (previous.rfind(ownPrefix, 0) == 0) previous = defaultSinkName;
    // Only the first move of a stream records where it came from.
    aggregate.moved.emplace(input.index, previous);
    if (pa_operation* operation = pa_context_move_sink_input_by_index(context, input.index, ours->index, onDone, this))
        pa_operation_unref(operation);
    // The server saves the move in the stream's stream-restore entry; the change notice that follows
    // makes handleRestoreEntriesRead() take the device out of it again.
}

void PulseAudioHardware::Impl::startMovesLocked(Aggregate& aggregate) {
    // Moving needs a private sink, and a second start does nothing.
    if (aggregate.movesActive || aggregate.sinkName.empty()) return;
    aggregate.movesActive = true;
    for (const auto& [index, input] : sinkInputs) {
        for (const auto& tap : aggregate.taps) {
            if (tap.muteBehavior != TapMuteBehavior::unmuted && tapSelectsLocked(tap, input)) {
                moveSinkInputLocked(aggregate, input);
                break;
            }
        }
    }
}

// Each moved stream goes back to the sink it came from, or to the default sink if that one is
// gone. Streams that have ended, were moved elsewhere or now belong to another session are left
// alone. The whole record is cleared either way.
void PulseAudioHardware::Impl::restoreMovesLocked(Aggregate& aggregate) {
    if (!aggregate.movesActive) return;
    aggregate.movesActive = false;
    const Device* ours = sinkByName(aggregate.sinkName);
    for (const auto& [index, previous] : aggregate.moved) {
        auto input = sinkInputs.find(index);
        if (input == sinkInputs.end()) continue;
        if (ours != nullptr && input->second.sink != ours->index) continue; // moved elsewhere meanwhile
        // Another session of ours took the stream over (a rebuild for a new device starts the new
        // session before the old one ends): the server may not have told us of that move yet, and
        // moving the stream back now would take it out of the new session.
        const std::uint32_t stream = index; // clang before 16 cannot capture a structured binding
        // Only other aggregates with active moves can claim a stream.
        const bool claimed = std::any_of(aggregates.begin(), aggregates.end(), [&](const auto& other) {
            return other.second.get() != &aggregate && other.second->movesActive && other.second->moved.count(stream) > 0;
        });
        if (claimed) continue;
        const std::string target = sinkByName(previous) != nullptr ? previous : defaultSinkName;
        if (pa_operation* operation = pa_context_move_sink_input_by_name(context, index, target.c_str(), onDone, this))
            pa_operation_unref(operation);
    }
    aggregate.moved.clear();
}

void PulseAudioHardware::Impl::destroyAggregateLocked(AudioObjectID id) {
    // The aggregate leaves the map first, so it cannot be found during the waits below. Its procs
    // stop before the moves are undone, and its chain ends before its module is unloaded. The
    // module is unloaded only while connected. A round trip then lets the mirror catch up before
    // stray sinks are cleaned up.
    auto found = aggregates.find(id);
    if (found == aggregates.end()) return;
    std::unique_ptr<Aggregate> aggregate = std::move(found->second);
    aggregates.erase(found);
    if (aggregate->chain) {
        LoopLock chainLock(aggregate->chain->loop);
        for (auto& slot : aggregate->chain->procs)
            slot.running = false;
    }
    restoreMovesLocked(*aggregate);
    // The chain's streams end before the sink they record from.
    aggregate->chain.reset();
    if (aggregate->moduleIndex != PA_INVALID_INDEX && connected)
        waitOperationLocked(pa_context_unload_module(context, aggregate->moduleIndex, onDone, this));
    roundTripLocked();
    unloadStrayAggregateSinksLocked();
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    LoopLock lock(impl_->loop);
    if (impl_->aggregates.count(device) == 0) return AudioStatus::badObject;
    impl_->destroyAggregateLocked(device);
    return AudioStatus::ok;
}

// Only device-backed chains are reported; the controller fields stay at their defaults when a
// chain has no controller.
std::vector<PulseAudioHardware::ChainStatistics> PulseAudioHardware::chainStatistics() const {
    LoopLock lock(impl_->loop);
    std::vector<ChainStatistics> all;
    for (const auto& [id, aggregate] : impl_->aggregates) {
        if (!aggregate->chain || aggregate->deviceName.empty()) continue;
        Chain& chain = *aggregate->chain;
        LoopLock chainLock(chain.loop);
        ChainStatistics statistics;
        statistics.underruns = chain.underruns.load();
        statistics.overflows = chain.overflows.load();
        statistics.realtime = chain.realtime;
        if (chain.controller) {
            statistics.droppedFrames = chain.droppedFrames;
            statistics.playbackRate = chain.controller->currentRate();
            statistics.latencyMilliseconds = chain.controller->smoothedLatencyMilliseconds();
            statistics.targetMilliseconds = chain.controller->targetMilliseconds();
        }
        all.push_back(statistics);
    }
    return all;
}

// ------------------------------------------------------------------------------------------------
// I/O procs

namespace {
ProcSlot* slotOf(Chain& chain, AudioDeviceIOProcID proc) {
    // ID 0 marks a free slot, so proc ID 0 never matches.
    for (auto& slot : chain.procs)
        if (proc != 0 && slot.id == proc) return &slot;
    return nullptr;
}
} // namespace

// Procs go into the first free slot of a fixed set, and unsupportedOperation means all slots are
// taken. IDs come from a counter shared by every chain.
OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID& outProcID) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end() || !found->second->chain) return AudioStatus::badDevice;
    if (proc == nullptr) return AudioStatus::illegalOperation;
    Chain& chain = *found->second->chain;
    LoopLock chainLock(chain.loop);
    for (auto& slot : chain.procs) {
        if (slot.id != 0) continue;
        slot.id = impl_->nextProcID++;
        slot.function = proc;
        slot.clientData = clientData;
        outProcID = slot.id;
        return AudioStatus::ok;
    }
    return AudioStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end() || !found->second->chain) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    {
        LoopLock chainLock(aggregate.chain->loop);
        ProcSlot* slot = slotOf(*aggregate.chain, proc);
        if (slot == nullptr) return AudioStatus::illegalOperation;
        // A chain whose context has failed refuses to start.
        if (aggregate.chain->contextFailed || !impl_->established) return AudioStatus::notRunning;
        slot->running = true;
    }
    // Streams move into the private sink when the first proc starts; later starts find moves
    // already active.
    impl_->startMovesLocked(aggregate);
    return AudioStatus::ok;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end() || !found->second->chain) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    bool anyRunning = false;
    {
        // The chain's callbacks run under this lock: once it is ours, the proc is not running.
        LoopLock chainLock(aggregate.chain->loop);
        ProcSlot* slot = slotOf(*aggregate.chain, proc);
        if (slot == nullptr) return AudioStatus::illegalOperation;
        slot->running = false;
        anyRunning = aggregate.chain->anyRunning();
    }
    // Streams go back only once the last proc has stopped, followed by a round trip.
    if (!anyRunning) {
        impl_->restoreMovesLocked(aggregate);
        impl_->roundTripLocked();
    }
    return AudioStatus::ok;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end() || !found->second->chain) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    bool anyRunning = false;
    {
        LoopLock chainLock(aggregate.chain->loop);
        ProcSlot* slot = slotOf(*aggregate.chain, proc);
        if (slot == nullptr) return AudioStatus::illegalOperation;
        *slot = ProcSlot{};
        anyRunning = aggregate.chain->anyRunning();
    }
    if (!anyRunning) impl_->restoreMovesLocked(aggregate);
    return AudioStatus::ok;
}

} // namespace quon
