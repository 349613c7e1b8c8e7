/*
 * Captures microphone audio from a PulseAudio-compatible server, optionally routing it through a
 * loaded echo-cancelling module whose processed source becomes the default input while capture
 * runs. ensureConnected creates a threaded mainloop and context the first time it is needed. After
 * that, each server request runs under the loop lock and blocks in waitLocked until its callback
 * signals, a timeout timer fires or the context fails. The expected order is
 * setVoiceProcessingEnabled, installCapture, prepare, start and then stop; start calls prepare
 * itself when needed. The module's properties carry the owning process id, so a later connection
 * can unload modules left by processes that are gone.
 */
#include "platform/pulse/PulseVoiceProcessingInput.h"

#include "kit/logging/QuonAppLogger.h"
#include "platform/pulse/PulseAudioHardwareImpl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace quon {

using namespace pulse;

namespace {

// Each error pairs a status with a user-facing message in two languages.
VoiceInputError noMicrophoneError() {
    return {AudioStatus::badDevice, {"No microphone is available.", "Kullanılabilir mikrofon yok."}};
}

// The status number is embedded in both messages, so a status of 5 reads "(status 5)".
VoiceInputError engineError(OSStatus status) {
    const std::string code = std::to_string(status);
    return {
        status,
        {"The audio engine could not start (status " + code + ").", "Ses motoru başlatılamadı (durum " + code + ")."}};
}

// Device names reach a module argument: only the characters the server's own names use.
bool isPlainName(const std::string& name) {
    // Empty names are rejected. A space or quote would split the space-separated module argument
    // or break its quoted properties, so only letters, digits and . _ - : pass.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 || c == '.' || c == '_' || c == '-' || c == ':';
    });
}

// A process-wide counter that keeps the source names of instances in one process distinct. It is
// atomic because instances may be built on different threads.
std::atomic<int> nextEngineNumber{1};

// Owns one mainloop, one context, at most one record stream and at most one loaded module. Copying
// is deleted because the destructor frees these handles.
class PulseVoiceProcessingInput final : public VoiceProcessingInput {
public:
    explicit PulseVoiceProcessingInput(PulseVoiceProcessingInputFactory::Options options)
        : options_(std::move(options)), ownPID_(static_cast<std::int32_t>(::getpid())) {
        // With process id 4242 and counter value 3, the name is the prefix followed by "4242.3".
        // The same name later identifies the module's source, and its sink with ".echo" appended.
        sourceName_ = std::string(PulseVoiceProcessingInputFactory::sourcePrefix) + std::to_string(ownPID_) + "." +
                      std::to_string(nextEngineNumber.fetch_add(1));
    }

    // Runs stop first so the stream is dropped and the module unloaded while the context still
    // works. The state callback is cleared before disconnecting so onContextState no longer runs
    // for this object. The loop is stopped outside the lock scope because stopping joins the loop
    // thread.
    ~PulseVoiceProcessingInput() override {
        stop();
        // Never connected: there is no loop or context to release.
        if (loop_ == nullptr) return;
        {
            LoopLock lock(loop_);
            if (context_ != nullptr) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        pa_threaded_mainloop_stop(loop_);
        if (context_ != nullptr) pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseVoiceProcessingInput(const PulseVoiceProcessingInput&) = delete;
    PulseVoiceProcessingInput& operator=(const PulseVoiceProcessingInput&) = delete;

    // Connects (which unloads what dead runs left) and nothing more.
    bool connectOnly() { return ensureConnected(); }

    // Returns false once prepared. The flag also decides the channel count that inputFormat and
    // start use.
    bool setVoiceProcessingEnabled(bool enabled) override {
        if (prepared_) return false; // the module is chosen when the engine is prepared
        voiceProcessing_ = enabled;
        return true;
    }

    VoiceInputFormat inputFormat() override {
        // Empty when the server is unreachable or readMicrophoneLocked found no usable microphone.
        // A 48000 Hz stereo microphone reports {48000, 1} with the shield and {48000, 2} without
        // it.
        if (!ensureConnected() || micName_.empty()) return {};
        // The echo canceller puts out one channel; the plain microphone keeps its own.
        return {static_cast<double>(micRate_), voiceProcessing_ ? 1u : micChannels_};
    }

    bool installCapture(std::uint32_t bufferFrames, const VoiceInputFormat& format,
                        VoiceInputCaptureBlock block) override {
        // Rejects a missing block, zero frames or channels, and a rate that is not positive.
        if (!block || bufferFrames == 0 || format.channelCount == 0 || format.sampleRate <= 0) return false;
        if (!ensureConnected()) return false;
        LoopLock lock(loop_);
        // Only one block at a time: a second install fails until removeCapture clears it.
        if (block_) return false;
        block_ = std::move(block);
        bufferFrames_ = bufferFrames;
        format_ = format;
        // One buffer of bufferFrames floats per channel, for example two vectors of 480 for stereo
        // at 480 frames. The pointers are cached so deliver hands them out without allocating on
        // the loop thread.
        channels_.assign(format.channelCount, std::vector<float>(bufferFrames, 0.0f));
        channelPointers_.clear();
        for (auto& channel : channels_)
            channelPointers_.push_back(channel.data());
        // removeCapture leaves filled_ as it was, so a new install restarts the count here.
        filled_ = 0;
        return true;
    }

    void removeCapture() override {
        // Without a loop nothing was ever installed.
        if (loop_ == nullptr) return;
        // The read callback runs under this lock: once it is ours, the block is not running.
        LoopLock lock(loop_);
        block_ = nullptr;
    }

    Result<void, VoiceInputError> prepare() override {
        // Idempotent. Without voice processing it only checks that a microphone exists, and start
        // then records from that microphone directly.
        if (prepared_) return {};
        if (!ensureConnected()) return quon::fail(engineError(AudioStatus::notRunning));
        if (micName_.empty()) return quon::fail(noMicrophoneError());
        LoopLock lock(loop_);
        if (voiceProcessing_) {
            // Both names are pasted into the module argument unquoted.
            if (!isPlainName(micName_) || !isPlainName(speakersName_))
                return quon::fail(engineError(AudioStatus::badDevice));
            // The PipeWire implementation of the module takes differently named aec_args keys, so
            // the server name chooses the set.
            const bool onPipeWire = serverName_.find("PipeWire") != std::string::npos;
            // The default input this shield will replace goes into the module's argument, where the
            // next start finds it if we die: the module outlives our process.
            readServerInfoLocked();
            // Captured before the module loads; stop restores it, and cleanLeftoversLocked
            // restores it from the argument after a crash.
            previousDefaultSource_ = defaultSourceName_;
            const std::string owner = std::string(ownerKey) + "=" + std::to_string(ownPID_);
            // A default name that fails isPlainName is left out of the properties, so leftover
            // cleanup will not restore it.
            const std::string sourceOwner =
                owner + (isPlainName(previousDefaultSource_)
                             ? " " + std::string(previousDefaultSourceKey) + "=" + previousDefaultSource_
                             : std::string());
            const std::string argument =
                "source_master=" + micName_ + " sink_master=" + speakersName_ + " source_name=" + sourceName_ +
                " sink_name=" + sourceName_ + ".echo aec_method=webrtc" +
                (onPipeWire ? " aec_args=\"webrtc.noise_suppression=true webrtc.gain_control=false "
                              "webrtc.high_pass_filter=true\""
                            : " aec_args=\"noise_suppression=1 analog_gain_control=0 digital_gain_control=0 "
                              "high_pass_filter=1\"") +
                " source_properties=\"device.description='QuonMixer noise shield' " + sourceOwner + "\"" +
                " sink_properties=\"device.description='QuonMixer noise shield echo reference' " + owner + "\"";
            // Lives on this stack frame. waitOperationLocked cancels the operation when it times
            // out, so the callback does not write here after return. The index stays invalid on
            // failure or timeout.
            struct Load {
                pa_threaded_mainloop* loop;
                std::uint32_t index = PA_INVALID_INDEX;
            } load{loop_};
            pa_operation* operation = pa_context_load_module(
                context_, "module-echo-cancel", argument.c_str(),
                [](pa_context*, std::uint32_t index, void* data) {
                    auto* self = static_cast<Load*>(data);
                    self->index = index;
                    pa_threaded_mainloop_signal(self->loop, 0);
                },
                &load);
            // The server's last error is logged for either failure.
            if (!waitOperationLocked(operation) || load.index == PA_INVALID_INDEX) {
                log(QuonLogLevel::error,
                    "cannot load the echo canceller on " + micName_ + ": " + pa_strerror(pa_context_errno(context_)));
                return quon::fail(engineError(AudioStatus::unspecified));
            }
            // A valid moduleIndex_ marks the shield as loaded; start, stop and the destructor key
            // on it.
            moduleIndex_ = load.index;
        }
        prepared_ = true;
        return {};
    }

    Result<void, VoiceInputError> start() override {
        if (!prepared_) {
            if (auto prepared = prepare(); !prepared) return prepared;
        }
        LoopLock lock(loop_);
        // A second start while recording is a no-op.
        if (stream_ != nullptr) return {};
        if (!connected_) return quon::fail(engineError(AudioStatus::notRunning));
        // Uses the installed capture format, or else the microphone's own format as inputFormat
        // reports it.
        const VoiceInputFormat format =
            format_.channelCount > 0
                ? format_
                : VoiceInputFormat{static_cast<double>(micRate_), voiceProcessing_ ? 1u : micChannels_};
        // Interleaved 32-bit float, which is what deliver reads four bytes at a time.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sampleRate),
                            static_cast<std::uint8_t>(format.channelCount)};
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QuonMixer");
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "noise shield");
        pa_proplist_sets(props, ownerKey, std::to_string(ownPID_).c_str());
        pa_proplist_sets(props, "module-stream-restore.id", "quonmixer-internal");
        stream_ = pa_stream_new_with_proplist(context_, "noise shield", &spec, nullptr, props);
        pa_proplist_free(props);
        if (stream_ == nullptr) return quon::fail(engineError(AudioStatus::unspecified));
        // Both callbacks receive this; dropStreamLocked detaches them before the stream is
        // released.
        pa_stream_set_read_callback(stream_, onRead, this);
        pa_stream_set_state_callback(stream_, onStreamState, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // fragsize is in bytes, with at least 256 frames. 480 frames of stereo gives 480 × 2 × 4 =
        // 3840. With no capture installed, bufferFrames_ is 0, so 256 frames are used.
        attr.fragsize = std::max<std::uint32_t>(bufferFrames_, 256) * format.channelCount * 4;
        // Records from the shield's source when the module is loaded, otherwise straight from the
        // microphone.
        const std::string source = moduleIndex_ != PA_INVALID_INDEX ? sourceName_ : micName_;
        // DONT_MOVE makes the stream fail rather than follow another source. ADJUST_LATENCY lets
        // fragsize set the latency.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // Waits until the stream is ready or has failed. Any failure drops the stream, but a
        // loaded module stays until stop.
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0 || !waitLocked([&] {
                return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                       pa_stream_get_state(stream_) == PA_STREAM_READY;
            }) ||
            pa_stream_get_state(stream_) != PA_STREAM_READY) {
            dropStreamLocked();
            return quon::fail(engineError(AudioStatus::badDevice));
        }
        if (moduleIndex_ != PA_INVALID_INDEX) {
            // Other applications get the cleaned microphone while the shield runs.
            waitOperationLocked(pa_context_set_default_source(context_, sourceName_.c_str(), onSuccess, this));
        }
        return {};
    }

    void stop() override {
        if (loop_ == nullptr) return;
        LoopLock lock(loop_);
        dropStreamLocked();
        // Without a connection the server cannot be asked. The index is forgotten, and the module
        // keeps our process id for a later cleanup.
        if (moduleIndex_ == PA_INVALID_INDEX || !connected_) {
            moduleIndex_ = PA_INVALID_INDEX;
            return;
        }
        readServerInfoLocked();
        // The old default comes back only if the shield is still the default, so an input the user
        // picked meanwhile is kept.
        if (defaultSourceName_ == sourceName_ && !previousDefaultSource_.empty())
            waitOperationLocked(
                pa_context_set_default_source(context_, previousDefaultSource_.c_str(), onSuccess, this));
        waitOperationLocked(pa_context_unload_module(context_, moduleIndex_, onSuccess, this));
        moduleIndex_ = PA_INVALID_INDEX;
    }

private:
    // The success flag is ignored; waiters look only at the operation's state.
    static void onSuccess(pa_context*, int, void* data) {
        pa_threaded_mainloop_signal(static_cast<PulseVoiceProcessingInput*>(data)->loop_, 0);
    }

    static void onStreamState(pa_stream*, void* data) {
        pa_threaded_mainloop_signal(static_cast<PulseVoiceProcessingInput*>(data)->loop_, 0);
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseVoiceProcessingInput*>(data);
        // Clearing connected_ ends every waitLocked loop once the context fails.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->connected_ = false;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // The capture: loop thread, lock held; only the storage installCapture made.
    static void onRead(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseVoiceProcessingInput*>(data);
        // Drains every readable fragment in one callback.
        for (;;) {
            const void* bytesIn = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &bytesIn, &bytes) < 0) return;
            // A null pointer with zero bytes means nothing is left. A null pointer with bytes is a
            // hole, which deliver fills with zeros.
            if (bytesIn == nullptr && bytes == 0) return;
            // Data is dropped even without a block so the server's buffer does not fill.
            if (self->block_) self->deliver(static_cast<const float*>(bytesIn), bytes);
            pa_stream_drop(stream);
        }
    }

    // De-interleaves samples into channels_ and calls the block each time bufferFrames_ frames
    // have been collected. filled_ carries partial buffers across callbacks. For example, 3840
    // bytes of stereo is 480 frames, which fills one 480-frame buffer.
    void deliver(const float* samples, std::size_t bytes) {
        const std::uint32_t channelCount = format_.channelCount;
        const auto frames = static_cast<std::uint32_t>(bytes / (4u * channelCount));
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t channel = 0; channel < channelCount; ++channel)
                channels_[channel][filled_] = samples != nullptr ? samples[frame * channelCount + channel] : 0.0f;
            if (++filled_ == bufferFrames_) {
                filled_ = 0;
                block_(VoiceInputBuffer{channelPointers_.data(), channelCount, bufferFrames_});
                // Once the block has been cleared, the remaining frames of this fragment are
                // discarded.
                if (!block_) return;
            }
        }
    }

    void log(QuonLogLevel level, const std::string& message) const {
        // An injected logger takes precedence over the shared application logger.
        if (options_.log) {
            options_.log(level, message);
        } else {
            QuonAppLogger::shared("QuonMixer").log(level, "audio", message);
        }
    }

    // Lives on the waiting frame; the timer callback sets expired and wakes the waiter.
    struct TimerFlag {
        pa_threaded_mainloop* loop;
        bool expired = false;
    };

    // Must be called with the lock held; pa_threaded_mainloop_wait releases the lock while
    // sleeping. A 2000 ms timeout sets the deadline 2,000,000 µs after now. The result is done()
    // checked one last time.
    bool waitLocked(const std::function<bool()>& done) {
        if (done()) return true;
        TimerFlag flag{loop_};
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(options_.timeout.count()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
                auto* timerFlag = static_cast<TimerFlag*>(data);
                timerFlag->expired = true;
                pa_threaded_mainloop_signal(timerFlag->loop, 0);
            },
            &flag);
        // Stops early when the context fails, because no callback would ever arrive.
        while (!done() && !flag.expired && connected_)
            pa_threaded_mainloop_wait(loop_);
        // Freed before flag leaves scope, so the timer cannot write to a dead stack object.
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    bool waitOperationLocked(pa_operation* operation) {
        // A null operation means the request could not be sent.
        if (operation == nullptr) return false;
        const bool done = waitLocked([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        // Cancelling stops the callback from later touching stack data owned by the caller.
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    // Refreshes the server name and default devices. On failure the previous values remain, and a
    // name the server does not report becomes empty.
    void readServerInfoLocked() {
        waitOperationLocked(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* self = static_cast<PulseVoiceProcessingInput*>(data);
                if (info != nullptr) {
                    self->serverName_ = info->server_name != nullptr ? info->server_name : "";
                    self->defaultSourceName_ = info->default_source_name != nullptr ? info->default_source_name : "";
                    self->defaultSinkName_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
                }
                pa_threaded_mainloop_signal(self->loop_, 0);
            },
            this));
    }

    void dropStreamLocked() {
        // Detaching the callbacks first keeps onRead and onStreamState from running during
        // teardown.
        if (stream_ == nullptr) return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Unloads what a run of ours that is gone left behind (its processed source would otherwise
    // stay the default input with nothing to clean it).
    void cleanLeftoversLocked() {
        // The list is collected first and acted on afterwards, because the list callback runs on
        // the loop thread and cannot wait for further requests.
        struct Modules {
            pa_threaded_mainloop* loop;
            std::vector<std::pair<std::uint32_t, std::string>> list;
        } modules{loop_, {}};
        waitOperationLocked(pa_context_get_module_info_list(
            context_,
            [](pa_context*, const pa_module_info* info, int eol, void* data) {
                auto* all = static_cast<Modules*>(data);
                // Modules without an argument cannot carry an owner and are skipped.
                if (eol == 0 && info != nullptr && info->argument != nullptr)
                    all->list.emplace_back(info->index, info->argument);
                pa_threaded_mainloop_signal(all->loop, 0);
            },
            &modules));
        for (const auto& [index, argument] : modules.list) {
            const std::int32_t owner = ownerInArgument(argument);
            // Skips modules with no owner, with our own process id, or owned by a process that is
            // still alive.
            if (owner == 0 || owner == ownPID_ || processIsAlive(owner)) continue;
            readServerInfoLocked();
            // The default is read before unloading, because the server replaces it once the shield
            // source disappears.
            const std::string defaultBefore = defaultSourceName_;
            waitOperationLocked(pa_context_unload_module(context_, index, onSuccess, this));
            // The server picks any input now; give the one back that the dead shield replaced,
            // unless someone chose another input meanwhile.
            if (auto shield = shieldLeftoverInArgument(argument);
                shield && !shield->previousDefault.empty() && defaultBefore == shield->source)
                waitOperationLocked(
                    pa_context_set_default_source(context_, shield->previousDefault.c_str(), onSuccess, this));
        }
    }

    // Connects once and reads the microphone and the speakers.
    bool ensureConnected() {
        // Only the first call sets up a connection; later calls just report connected_.
        if (loop_ == nullptr) {
            loop_ = pa_threaded_mainloop_new();
            if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) return false;
            LoopLock lock(loop_);
            pa_proplist* props = pa_proplist_new();
            pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QuonMixer");
            pa_proplist_sets(props, ownerKey, std::to_string(ownPID_).c_str());
            context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "QuonMixer", props);
            pa_proplist_free(props);
            if (context_ == nullptr) return false;
            pa_context_set_state_callback(context_, onContextState, this);
            // NOAUTOSPAWN keeps a missing server from being started. An empty server option means
            // the default server.
            if (pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                return false;
            // Set before waiting so waitLocked keeps looping; onContextState clears it if the
            // connection fails.
            connected_ = true;
            if (!waitLocked([&] {
                    const auto state = pa_context_get_state(context_);
                    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                }) ||
                pa_context_get_state(context_) != PA_CONTEXT_READY) {
                connected_ = false;
                log(QuonLogLevel::warn, "the noise shield finds no PulseAudio server");
                return false;
            }
            // Leftovers are unloaded before the server info is read, because unloading can change
            // the default source.
            cleanLeftoversLocked();
            readServerInfoLocked();
            // Explicit names in the options override the server's defaults.
            micName_ = options_.sourceName.empty() ? defaultSourceName_ : options_.sourceName;
            speakersName_ = options_.sinkName.empty() ? defaultSinkName_ : options_.sinkName;
            readMicrophoneLocked();
        }
        LoopLock lock(loop_);
        return connected_;
    }

    // The microphone's format; no microphone when the source is missing or only a sink's monitor.
    void readMicrophoneLocked() {
        struct Info {
            PulseVoiceProcessingInput* self;
            bool found = false;
            bool monitor = false;
            std::uint32_t rate = 0;
            std::uint32_t channels = 0;
        } info{this};
        waitOperationLocked(pa_context_get_source_info_by_name(
            context_, micName_.c_str(),
            [](pa_context*, const pa_source_info* source, int eol, void* data) {
                auto* found = static_cast<Info*>(data);
                if (eol == 0 && source != nullptr) {
                    found->found = true;
                    found->monitor = source->monitor_of_sink != PA_INVALID_INDEX;
                    found->rate = source->sample_spec.rate;
                    found->channels = source->sample_spec.channels;
                }
                pa_threaded_mainloop_signal(found->self->loop_, 0);
            },
            &info));
        // Clearing micName_ is what inputFormat, prepare and start treat as "no microphone". A
        // monitor of a sink or a zero-channel source is rejected.
        if (!info.found || info.monitor || info.channels == 0) {
            micName_.clear();
            return;
        }
        micRate_ = info.rate;
        micChannels_ = info.channels;
    }

    // Copied per instance, so one factory's options can serve many inputs.
    PulseVoiceProcessingInputFactory::Options options_;
    std::int32_t ownPID_;
    std::string sourceName_;
    // Null until ensureConnected runs; the destructor, stop and removeCapture test it before
    // locking.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;

    // Everything below is guarded by the loop lock (the loop thread holds it while it dispatches).
    bool connected_ = false;
    bool voiceProcessing_ = false;
    bool prepared_ = false;
    std::string serverName_;
    std::string defaultSourceName_;
    std::string defaultSinkName_;
    std::string previousDefaultSource_;
    std::string micName_;
    std::string speakersName_;
    std::uint32_t micRate_ = 0;
    std::uint32_t micChannels_ = 0;
    // PA_INVALID_INDEX means no module of this instance is loaded.
    std::uint32_t moduleIndex_ = PA_INVALID_INDEX;
    pa_stream* stream_ = nullptr;

    // Called on the loop thread with the lock held.
    VoiceInputCaptureBlock block_;
    std::uint32_t bufferFrames_ = 0;
    VoiceInputFormat format_;
    std::vector<std::vector<float>> channels_;
    std::vector<const float*> channelPointers_;
    // Frames already written into the current buffer, always below bufferFrames_ between
    // callbacks.
    std::uint32_t filled_ = 0;
};

} // namespace

PulseVoiceProcessingInputFactory::PulseVoiceProcessingInputFactory() = default;
PulseVoiceProcessingInputFactory::PulseVoiceProcessingInputFactory(Options options) : options_(std::move(options)) {}

std::unique_ptr<VoiceProcessingInput> PulseVoiceProcessingInputFactory::makeInput() {
    // Each input gets its own connection, process-unique source name and module.
    return std::make_unique<PulseVoiceProcessingInput>(options_);
}

bool PulseVoiceProcessingInputFactory::cleanLeftovers(std::chrono::milliseconds timeout) {
    Options options = options_;
    // The shorter of the configured timeout and the one given here bounds each wait.
    options.timeout = std::min(options.timeout, timeout);
    // A temporary instance that connects, runs the leftover cleanup inside ensureConnected and
    // disconnects in its destructor. It returns whether the server was reached.
    PulseVoiceProcessingInput connection(std::move(options));
    return connection.connectOnly();
}

} // namespace quon
