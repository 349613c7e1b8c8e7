/*
 * Provides a PipeWire voice input that can place an echo-cancel module with noise suppression
 * between the microphone and a capture stream. While running, it makes the module's processed
 * source the configured default input and gives the old default back on stop. Each instance owns a
 * thread loop, context and core connection, opened lazily on first use. Registry and metadata
 * events keep a mirror of nodes, ports and default device names, which the public calls read under
 * the loop lock. The expected order is prepare (load the module and wait for its source), start
 * (open the stream, switch the default), then stop. A JSON note per running shield records the
 * replaced default, so a later process can restore it after a crash; the factory's cleanLeftovers
 * runs only that cleanup.
 */
#include "platform/pipewire/PipeWireVoiceProcessingInput.h"

#include "kit/logging/QuonAppLogger.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"
#include "kit/system/QuonProcessLiveness.h"
#include "platform/pipewire/PipeWireAudioHardwareImpl.h"

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex> // std::call_once
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__clang__)
// PipeWire's public SPA macros (pod builders) expand to GNU statement expressions, which clang's
// -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

namespace {

// Keys of the "default" metadata on the core subject: the configured key is the one written to
// change the default input, while the two effective keys are only read, to learn which devices the
// session manager actually applied.
constexpr const char* configuredSourceKey = "default.configured.audio.source";
constexpr const char* effectiveSourceKey = "default.audio.source";
constexpr const char* effectiveSinkKey = "default.audio.sink";

// pw_init runs once per process however many instances connect; the counter gives every instance
// in one process its own source name and note file.
std::once_flag pipewireInitOnce;
std::atomic<int> nextEngineNumber{1};

// Each error carries the same text in English and in Turkish.
VoiceInputError noMicrophoneError() {
    return {AudioStatus::badDevice, {"No microphone is available.", "Kullanılabilir mikrofon yok."}};
}

// The numeric status appears in both texts, so a failure can be matched to the status that caused
// it.
VoiceInputError engineError(OSStatus status) {
    const std::string code = std::to_string(status);
    return {
        status,
        {"The audio engine could not start (status " + code + ").", "Ses motoru başlatılamadı (durum " + code + ")."}};
}

// Node names reach the module's argument text: only the characters the graph's own names use.
bool isPlainName(const std::string& name) {
    // Empty names fail. A name like "alsa_input.usb-X:1" passes, while a space or a quote fails,
    // so a device name can never close the quoted strings in the module's argument text.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 || c == '.' || c == '_' || c == '-' || c == ':';
    });
}

// The node name inside a default-node metadata value ({"name": "…"}); empty when there is none.
std::string nameFromJSON(const std::string& text) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object.
    // For example '{"name":"mic"}' gives "mic", while '{"name":3}' or 'garbage' gives "".
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return {};
    auto name = parsed.find("name");
    if (name == parsed.end() || !name->is_string()) return {};
    return name->get<std::string>();
}

// The inverse of nameFromJSON: "mic" becomes {"name":"mic"}, which is the form written into the
// configured-source key.
std::string jsonForName(const std::string& name) { return nlohmann::json{{"name", name}}.dump(); }

// Note files live here unless the options name another directory.
std::filesystem::path defaultStateDirectory() {
    return QuonPaths::stateDirectory() / "Quonlabs" / "QuonMixer" / "noise-shield";
}

// A running shield's note of the configured default input it replaced.
struct ShieldNote {
    std::int32_t pid = 0;
    std::string source;                  // our processed source
    std::optional<std::string> previous; // the configured value before (metadata JSON); none = unset

    [[nodiscard]] std::string encode() const {
        nlohmann::json json{{"pid", pid}, {"source", source}};
        // An unset previous value is stored as JSON null rather than left out, because decode
        // rejects a note that lacks the key.
        json["previous"] = previous ? nlohmann::json(*previous) : nlohmann::json(nullptr);
        return json.dump();
    }

    // Every key must be present with the right type; "previous" may be a string or null. Anything
    // else, including text that is not JSON, gives nullopt.
    static std::optional<ShieldNote> decode(const std::string& text) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object()) return std::nullopt;
        auto pid = json.find("pid");
        auto source = json.find("source");
        auto previous = json.find("previous");
        if (pid == json.end() || !pid->is_number_integer() || source == json.end() || !source->is_string() ||
            previous == json.end() || !(previous->is_string() || previous->is_null()))
            return std::nullopt;
        ShieldNote note;
        note.pid = pid->get<std::int32_t>();
        note.source = source->get<std::string>();
        if (previous->is_string()) note.previous = previous->get<std::string>();
        // A pid of zero or less, or a source outside this factory's prefix, is rejected. A note
        // can therefore only ever restore defaults over names this factory generates.
        if (note.pid <= 0 || note.source.rfind(PipeWireVoiceProcessingInputFactory::sourcePrefix, 0) != 0)
            return std::nullopt;
        return note;
    }
};

// One entry of the registry mirror, keyed by global id in nodes_.
struct GraphNode {
    std::string name;
    std::string mediaClass;
};

// Not copyable: the registered event hooks hold this object's address as their user data.
class PipeWireVoiceProcessingInput final : public VoiceProcessingInput {
public:
    // The source name is the factory prefix, the pid and the per-process counter. For example, pid
    // 4242 on its first instance gives "<prefix>4242.1", and a second instance gets
    // "<prefix>4242.2".
    explicit PipeWireVoiceProcessingInput(PipeWireVoiceProcessingInputFactory::Options options)
        : options_(std::move(options)), ownPID_(static_cast<std::int32_t>(::getpid())) {
        if (options_.stateDirectory.empty()) options_.stateDirectory = defaultStateDirectory();
        sourceName_ = std::string(PipeWireVoiceProcessingInputFactory::sourcePrefix) + std::to_string(ownPID_) + "." +
                      std::to_string(nextEngineNumber.fetch_add(1));
    }

    // stop runs first, so the stream is dropped, the default restored and the module unloaded.
    // Listeners are then removed and proxies destroyed under the lock, in reverse order of
    // creation. The loop thread is stopped before the context is destroyed, so no callback runs
    // during teardown. A null loop_ means this instance never connected.
    ~PipeWireVoiceProcessingInput() override {
        stop();
        if (loop_ == nullptr) return;
        {
            LoopLock lock(loop_);
            if (metadata_ != nullptr) {
                spa_hook_remove(&metadataListener_);
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
            }
            if (registry_ != nullptr) {
                spa_hook_remove(&registryListener_);
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            }
            if (core_ != nullptr) {
                spa_hook_remove(&coreListener_);
                pw_core_disconnect(core_);
            }
        }
        pw_thread_loop_stop(loop_);
        if (context_ != nullptr) pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    PipeWireVoiceProcessingInput(const PipeWireVoiceProcessingInput&) = delete;
    PipeWireVoiceProcessingInput& operator=(const PipeWireVoiceProcessingInput&) = delete;

    // Returns false once prepared, leaving the setting unchanged.
    bool setVoiceProcessingEnabled(bool enabled) override {
        if (prepared_) return false; // the module is chosen when the engine is prepared
        voiceProcessing_ = enabled;
        return true;
    }

    // Gives an empty format when there is no connection or no usable microphone. The rate is the
    // graph's default clock rate, or 48000 if the core never reported one.
    VoiceInputFormat inputFormat() override {
        if (!ensureConnected()) return {};
        LoopLock lock(loop_);
        if (micName_.empty()) return {};
        // The echo canceller is loaded for one channel; the plain microphone keeps its own.
        return {graphRate_, voiceProcessing_ ? 1u : microphoneChannelsLocked()};
    }

    // Refuses a second block while one is installed. Storage is bufferFrames floats per channel,
    // for example 2 × 480. channelPointers_ point into channels_, so channels_ must keep its size
    // while a block is installed.
    bool installCapture(std::uint32_t bufferFrames, const VoiceInputFormat& format,
                        VoiceInputCaptureBlock block) override {
        if (!block || bufferFrames == 0 || format.channelCount == 0 || format.sampleRate <= 0) return false;
        if (!ensureConnected()) return false;
        LoopLock lock(loop_);
        if (block_) return false;
        block_ = std::move(block);
        bufferFrames_ = bufferFrames;
        format_ = format;
        channels_.assign(format.channelCount, std::vector<float>(bufferFrames, 0.0f));
        channelPointers_.clear();
        for (auto& channel : channels_)
            channelPointers_.push_back(channel.data());
        filled_ = 0;
        return true;
    }

    // Only the block is cleared; the storage stays until the next installCapture replaces it.
    void removeCapture() override {
        if (loop_ == nullptr) return;
        // The stream's process callback runs on the loop thread with this lock held: once it is
        // ours, the block is not running.
        LoopLock lock(loop_);
        block_ = nullptr;
    }

    // Calling it again after success does nothing. Without voice processing it only checks that a
    // microphone was found, and capture later reads that microphone directly. With voice
    // processing it loads the echo-cancel module into this process's own context and waits until
    // the registry reports the module's source node. On failure prepared_ stays false, so it can
    // be tried again.
    Result<void, VoiceInputError> prepare() override {
        if (prepared_) return {};
        if (!ensureConnected()) return quon::fail(engineError(AudioStatus::notRunning));
        LoopLock lock(loop_);
        if (micName_.empty()) return quon::fail(noMicrophoneError());
        if (voiceProcessing_) {
            if (!isPlainName(micName_) || (!speakersName_.empty() && !isPlainName(speakersName_)))
                return quon::fail(engineError(AudioStatus::badDevice));
            // Every node the module creates is tagged with this process's pid.
            const std::string owner = "quonmixer.owner.pid = " + std::to_string(ownPID_);
            // Monitor mode: the echo reference is what the speakers play (their monitor), so no
            // sink of ours appears and no application has to be moved for the echo to be known.
            const std::string arguments =
                "{ library.name = aec/libspa-aec-webrtc"
                " audio.channels = 1 audio.position = [ MONO ]"
                " monitor.mode = true"
                " aec.args = { webrtc.noise_suppression = true webrtc.gain_control = false"
                " webrtc.high_pass_filter = true }"
                " capture.props = { node.name = \"" +
                sourceName_ + ".capture\" target.object = \"" + micName_ + "\" node.dont-reconnect = true " + owner +
                " }"
                " source.props = { node.name = \"" +
                sourceName_ + "\" node.description = \"QuonMixer noise shield\" " + owner +
                " }"
                " sink.props = { node.name = \"" +
                sourceName_ + ".echo\" node.description = \"QuonMixer noise shield echo reference\"" +
                (speakersName_.empty() ? std::string() : " target.object = \"" + speakersName_ + "\"") +
                " node.dont-reconnect = true " + owner + " } }";
            // The capture and echo sides use node.dont-reconnect, so they stay on the chosen
            // devices instead of following another default. When no speakers are known, the echo
            // side has no target and the session manager links it.
            module_ = pw_context_load_module(context_, "libpipewire-module-echo-cancel", arguments.c_str(), nullptr);
            if (module_ == nullptr) {
                log(QuonLogLevel::error, "cannot load the echo canceller on " + micName_ + ": " + std::strerror(errno));
                return quon::fail(engineError(AudioStatus::unspecified));
            }
            // The listener lets a module that ends by itself clear module_ (see the destroy
            // event).
            pw_impl_module_add_listener(module_, &moduleListener_, &moduleEvents, this);
            // The wait is bounded by options_.timeout. On failure the module is unloaded again, so
            // a retry starts from nothing.
            if (!waitLocked([&] { return nodeNamed(sourceName_) != SPA_ID_INVALID; })) {
                log(QuonLogLevel::error, "the echo canceller's source never appeared");
                destroyModuleLocked();
                return quon::fail(engineError(AudioStatus::unspecified));
            }
        }
        prepared_ = true;
        return {};
    }

    // Prepares on demand. If a stream already exists it returns success without changing anything.
    Result<void, VoiceInputError> start() override {
        if (!prepared_) {
            if (auto prepared = prepare(); !prepared) return prepared;
        }
        LoopLock lock(loop_);
        if (stream_ != nullptr) return {};
        // connected_ drops when the core reports a broken pipe, so a dead daemon fails here rather
        // than during stream creation.
        if (!connected_) return quon::fail(engineError(AudioStatus::notRunning));
        // A half-made stream is dropped, so the next start opens a fresh one.
        if (!openStreamLocked()) {
            dropStreamLocked();
            return quon::fail(engineError(AudioStatus::badDevice));
        }
        // The default input is switched only when the module is loaded; plain microphone capture
        // leaves the system default alone.
        if (module_ != nullptr) makeOursTheDefaultLocked();
        return {};
    }

    // Does nothing before the first connection attempt. Otherwise it always drops the stream and
    // unloads the module, and it restores the default only when this instance switched it and the
    // metadata can still be written.
    void stop() override {
        if (loop_ == nullptr) return;
        LoopLock lock(loop_);
        dropStreamLocked();
        const bool giveBack = madeDefault_ && connected_ && metadata_ != nullptr;
        if (giveBack) {
            // Back to what was configured before, unless someone chose another input meanwhile.
            if (configuredSourceName_ == sourceName_) setConfiguredSourceLocked(previousConfigured_);
            // The round trip makes the daemon handle the restore before our source disappears, so
            // the session manager never sees the configured value still naming a removed node.
            roundTripLocked();
        }
        destroyModuleLocked();
        if (giveBack) {
            // Without a daemon the note stays, for the next start to act on.
            std::error_code ignored;
            // A failed removal is ignored.
            std::filesystem::remove(notePath(), ignored);
            // The session manager picks the default again once our source is gone.
            waitLocked([&] { return effectiveSourceName_ != sourceName_; });
        }
        // Cleared in every case, so a second stop does not try to give the default back again.
        madeDefault_ = false;
    }

    // Connects (once) and gives back what dead shields replaced; the number of defaults restored.
    int connectAndClean() {
        if (!ensureConnected()) return 0;
        LoopLock lock(loop_);
        return restoredAtConnect_;
    }

private:
    // --- Connection --------------------------------------------------------------------------

    bool ensureConnected() {
        // Only the first call builds the loop, context and core. If any step fails, loop_ stays
        // set, so later calls do not retry and just report connected_, which stays false.
        if (loop_ == nullptr) {
            std::call_once(pipewireInitOnce, [] { pw_init(nullptr, nullptr); });
            loop_ = pw_thread_loop_new("quonmixer-voice", nullptr);
            if (loop_ == nullptr) return false;
            context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
            if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) return false;
            // Holding the lock while listeners are added keeps the loop thread from dispatching
            // events before the handlers exist.
            LoopLock lock(loop_);
            pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "QuonMixer", nullptr);
            if (!options_.remoteName.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, options_.remoteName.c_str());
            core_ = pw_context_connect(context_, props, 0);
            if (core_ == nullptr) {
                log(QuonLogLevel::warn, "the noise shield finds no PipeWire daemon");
                return false;
            }
            connected_ = true;
            pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
            // The first round trip delivers the globals, the second what binding the metadata returned.
            if (!roundTripLocked() || !roundTripLocked()) {
                connected_ = false;
                log(QuonLogLevel::warn, "the PipeWire daemon does not answer the noise shield");
                return false;
            }
            // Cleaning comes before the microphone is picked, so the effective source it waited
            // for is the one chosen here.
            restoredAtConnect_ = cleanLeftoversLocked();
            // Explicit device names in the options win; otherwise the effective defaults are used.
            micName_ = options_.sourceName.empty() ? effectiveSourceName_ : options_.sourceName;
            speakersName_ = options_.sinkName.empty() ? effectiveSinkName_ : options_.sinkName;
            // A sink (its monitor) as the default input, or a name without a node: no microphone.
            if (!isMicrophoneLocked(micName_)) micName_.clear();
        }
        LoopLock lock(loop_);
        return connected_;
    }

    // Must be called with the lock held. pw_thread_loop_timed_wait_full releases the lock while
    // sleeping, and every event handler signals, so the predicate is checked again after each
    // event. The deadline is fixed once: a 2000 ms timeout means now plus 2e9 ns for all wakeups
    // together. A lost connection ends the wait with false; on timeout the predicate's last value
    // is returned.
    bool waitLocked(const std::function<bool()>& done) {
        timespec deadline{};
        pw_thread_loop_get_time(loop_, &deadline,
                                static_cast<std::int64_t>(options_.timeout.count()) * SPA_NSEC_PER_MSEC);
        while (!done()) {
            if (!connected_) return false;
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
        }
        return true;
    }

    // The daemon answers the sync with a done event carrying the same seq only after everything
    // sent earlier, so reaching it means all earlier events have been dispatched.
    bool roundTripLocked() {
        if (core_ == nullptr || !connected_) return false;
        const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
        return waitLocked([&] { return lastDoneSeq_ >= seq; });
    }

    // --- The graph ---------------------------------------------------------------------------

    [[nodiscard]] std::uint32_t nodeNamed(const std::string& name) const {
        for (const auto& [id, node] : nodes_)
            if (node.name == name) return id;
        return SPA_ID_INVALID;
    }

    // The media class only has to start with "Audio/Source", so a class that only adds to that
    // prefix also counts. A sink's name, with class "Audio/Sink", fails, as does any name starting
    // with pw::ownNodePrefix.
    [[nodiscard]] bool isMicrophoneLocked(const std::string& name) const {
        const std::uint32_t id = nodeNamed(name);
        if (id == SPA_ID_INVALID) return false;
        const std::string& mediaClass = nodes_.at(id).mediaClass;
        return mediaClass.rfind("Audio/Source", 0) == 0 && name.rfind(pw::ownNodePrefix, 0) != 0;
    }

    // Counts the microphone node's output ports that are not monitors, so a stereo microphone
    // gives 2. The result is at least 1, even before any port has been seen.
    [[nodiscard]] std::uint32_t microphoneChannelsLocked() const {
        const std::uint32_t id = nodeNamed(micName_);
        std::uint32_t count = 0;
        for (const auto& [portID, port] : ports_)
            if (port.node == id && port.output && !port.monitor) ++count;
        return std::max(count, 1u);
    }

    // The node id of a port arrives as text; when it is missing, strtoul yields 0. Only the first
    // metadata object named "default" is bound. The signal at the end wakes any waitLocked caller.
    void handleGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
        const std::string typeName = type == nullptr ? "" : type;
        const pw::Properties props = pw::copyDict(dict);
        const auto get = [&](const char* key) {
            auto found = props.find(key);
            return found == props.end() ? std::string() : found->second;
        };
        if (typeName == PW_TYPE_INTERFACE_Node) {
            nodes_[id] = GraphNode{get(PW_KEY_NODE_NAME), get(PW_KEY_MEDIA_CLASS)};
        } else if (typeName == PW_TYPE_INTERFACE_Port) {
            pw::Port port;
            port.id = id;
            port.node = static_cast<std::uint32_t>(std::strtoul(get(PW_KEY_NODE_ID).c_str(), nullptr, 10));
            port.output = get(PW_KEY_PORT_DIRECTION) == "out";
            port.monitor = get(PW_KEY_PORT_MONITOR) == "true";
            ports_[id] = port;
        } else if (typeName == PW_TYPE_INTERFACE_Metadata && get(PW_KEY_METADATA_NAME) == "default" &&
                   metadata_ == nullptr) {
            metadataID_ = id;
            metadata_ = static_cast<pw_metadata*>(
                pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata_ != nullptr) pw_metadata_add_listener(metadata_, &metadataListener_, &metadataEvents, this);
        }
        pw_thread_loop_signal(loop_, false);
    }

    // Erases the id from both maps without knowing its type. If the default metadata goes away,
    // its proxy is dropped and metadata_ becomes null, so a later "default" global is bound again
    // by handleGlobal.
    void handleGlobalRemove(std::uint32_t id) {
        nodes_.erase(id);
        ports_.erase(id);
        if (id == metadataID_ && metadata_ != nullptr) {
            spa_hook_remove(&metadataListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
            metadata_ = nullptr;
            metadataID_ = SPA_ID_INVALID;
        }
        pw_thread_loop_signal(loop_, false);
    }

    // Only core-subject entries are mirrored. A non-null key updates just the matching field. A
    // null text means the entry was removed, giving an empty name and an unset raw value. For
    // example, key "default.audio.source" with '{"name":"mic"}' sets effectiveSourceName_ to "mic"
    // and leaves the others untouched.
    void handleMetadata(std::uint32_t subject, const char* key, const char* text) {
        if (subject != PW_ID_CORE) return;
        const auto assign = [&](const char* wanted, std::string& name, std::optional<std::string>* raw) {
            if (key != nullptr && std::string(key) != wanted) return;
            name = text != nullptr && key != nullptr ? nameFromJSON(text) : std::string();
            if (raw != nullptr)
                *raw = text != nullptr && key != nullptr ? std::optional<std::string>(text) : std::nullopt;
        };
        // A null key clears every entry.
        assign(effectiveSourceKey, effectiveSourceName_, nullptr);
        assign(effectiveSinkKey, effectiveSinkName_, nullptr);
        assign(configuredSourceKey, configuredSourceName_, &configuredSource_);
        pw_thread_loop_signal(loop_, false);
    }

    // Does nothing without bound metadata. An unset value deletes the key, with null type and
    // value. The mirror only changes later, when the daemon sends the property event back.
    void setConfiguredSourceLocked(const std::optional<std::string>& value) {
        if (metadata_ == nullptr) return;
        if (value) {
            pw_metadata_set_property(metadata_, PW_ID_CORE, configuredSourceKey, "Spa:String:JSON", value->c_str());
        } else {
            pw_metadata_set_property(metadata_, PW_ID_CORE, configuredSourceKey, nullptr, nullptr);
        }
    }

    // --- The default input -------------------------------------------------------------------

    [[nodiscard]] std::filesystem::path notePath() const { return options_.stateDirectory / (sourceName_ + ".json"); }

    // The raw configured value is kept so stop can write back exactly what was there, including
    // "unset".
    void makeOursTheDefaultLocked() {
        if (metadata_ == nullptr) {
            log(QuonLogLevel::warn, "no default metadata: the noise shield's source is not made the default input");
            return;
        }
        previousConfigured_ = configuredSource_;
        // The note goes first: if we die right after the switch, the next start finds it.
        ShieldNote note{ownPID_, sourceName_, previousConfigured_};
        std::error_code error;
        // A failure to create the directory is ignored here and shows up as a failed write; either
        // way the switch still goes ahead.
        std::filesystem::create_directories(options_.stateDirectory, error);
        if (auto written = writeFileAtomically(notePath(), note.encode()); !written)
            log(QuonLogLevel::warn, "cannot note the default input for after a crash: " + written.error());
        setConfiguredSourceLocked(jsonForName(sourceName_));
        madeDefault_ = true;
        // Other applications get the cleaned microphone once the session manager applied it.
        if (!waitLocked([&] { return effectiveSourceName_ == sourceName_; }))
            log(QuonLogLevel::warn, "the session manager did not make the noise shield the default input");
    }

    // Gives back the default input that shields of dead processes replaced, where the configured
    // default still names their (dead) source or was cleared since; a default someone chose after
    // the crash stays. Returns how many were given back.
    int cleanLeftoversLocked() {
        // Only files whose name has the factory prefix and a .json extension are considered.
        std::error_code error;
        if (metadata_ == nullptr || !std::filesystem::is_directory(options_.stateDirectory, error)) return 0;
        std::vector<std::filesystem::path> notes;
        for (const auto& entry : std::filesystem::directory_iterator(options_.stateDirectory, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(PipeWireVoiceProcessingInputFactory::sourcePrefix, 0) == 0 &&
                entry.path().extension() == ".json")
                notes.push_back(entry.path());
        }
        int restored = 0;
        for (const auto& path : notes) {
            auto text = readWholeFile(path);
            auto note = text ? ShieldNote::decode(text.value()) : std::nullopt;
            // Notes of this process or of living processes are skipped and stay on disk.
            if (note && (note->pid == ownPID_ || quonIsProcessAlive(note->pid))) continue;
            // The restore happens only if the dead shield's source node is gone and the configured
            // default still names it or is unset. Otherwise the note is deleted without touching
            // the default.
            if (note && nodeNamed(note->source) == SPA_ID_INVALID &&
                (configuredSourceName_ == note->source || !configuredSource_)) {
                setConfiguredSourceLocked(note->previous);
                ++restored;
                // What starts next (a shield on the default microphone) needs it applied.
                const std::string previous = note->previous ? nameFromJSON(*note->previous) : std::string();
                // The wait happens only when the restored name is a node that exists; otherwise
                // the session manager could never make it effective, and waiting would just spend
                // the timeout.
                if (nodeNamed(previous) != SPA_ID_INVALID) waitLocked([&] { return effectiveSourceName_ == previous; });
                log(QuonLogLevel::info,
                    "gave the default input back after a crashed noise shield (" + note->source + ")");
            } else if (!note) {
                log(QuonLogLevel::warn, "ignoring an unreadable noise shield note " + path.string());
            }
            // Every note reaching this line is deleted, whether it was restored, superseded or
            // unreadable.
            std::filesystem::remove(path, error);
        }
        // The final round trip makes sure the daemon has handled every restore before connecting
        // finishes.
        if (restored > 0) roundTripLocked();
        return restored;
    }

    // --- Capture -----------------------------------------------------------------------------

    bool openStreamLocked() {
        // Uses the format given to installCapture, or else the same format inputFormat reports.
        // captureChannels_ keeps the channel count the stream was asked for, which deliver uses to
        // split the interleaved samples.
        const VoiceInputFormat format =
            format_.channelCount > 0 ? format_
                                     : VoiceInputFormat{graphRate_, voiceProcessing_ ? 1u : microphoneChannelsLocked()};
        captureChannels_ = format.channelCount;
        // With the module loaded, the stream reads the processed source; without it, the stream
        // reads the microphone itself.
        const std::string source = module_ != nullptr ? sourceName_ : micName_;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_APP_NAME, "QuonMixer",
            PW_KEY_NODE_NAME, (sourceName_ + ".listen").c_str(), PW_KEY_NODE_DESCRIPTION, "QuonMixer noise shield",
            PW_KEY_TARGET_OBJECT, source.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", "quonmixer.owner.pid",
            std::to_string(ownPID_).c_str(), nullptr);
        stream_ = pw_stream_new(core_, "QuonMixer noise shield", props);
        if (stream_ == nullptr) return false;
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        // The format pod is built in a 1 KiB stack buffer, which only needs to live until
        // pw_stream_connect returns.
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<std::uint32_t>(format.sampleRate);
        info.channels = format.channelCount;
        // One channel maps to MONO and two map to FL/FR; any other count is sent without
        // positions.
        if (format.channelCount == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (format.channelCount == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // No real-time flag: the process callback runs on our thread loop, off the graph's thread.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        // Succeeds only once the stream reaches streaming or paused. An error state or a timeout
        // both give false.
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return false;
        return waitLocked([&] {
                   return streamState_ == PW_STREAM_STATE_STREAMING || streamState_ == PW_STREAM_STATE_PAUSED ||
                          streamState_ == PW_STREAM_STATE_ERROR;
               }) &&
               streamState_ != PW_STREAM_STATE_ERROR;
    }

    // The hook is removed before the module is destroyed, so the module's destroy event does not
    // reach this object; std::exchange clears module_ first.
    void destroyModuleLocked() {
        if (module_ == nullptr) return;
        spa_hook_remove(&moduleListener_);
        pw_impl_module_destroy(std::exchange(module_, nullptr));
    }

    // The state is reset so the next openStreamLocked waits on fresh state changes and not on a
    // stale one.
    void dropStreamLocked() {
        if (stream_ == nullptr) return;
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        streamState_ = PW_STREAM_STATE_UNCONNECTED;
    }

    // Loop thread, lock held; only the storage installCapture made.
    void onProcess() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) return;
        const spa_buffer* data = buffer->buffer;
        if (block_ && data->n_datas > 0 && data->datas[0].data != nullptr && data->datas[0].chunk != nullptr) {
            const spa_data& first = data->datas[0];
            const std::uint32_t offset = std::min(first.chunk->offset, first.maxsize);
            const std::uint32_t size = std::min(first.chunk->size, first.maxsize - offset);
            deliver(reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(first.data) + offset), size);
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    // Samples are interleaved 32-bit floats, so 3840 bytes on 2 channels make 480 frames. Using
    // the smaller of the installed and the stream's channel counts drops extra stream channels.
    // When filled_ reaches bufferFrames_, the block is called with all channels and filling
    // restarts at 0. Delivery stops if the block was cleared during that call.
    void deliver(const float* samples, std::uint32_t bytes) {
        const std::uint32_t channelCount = std::min(format_.channelCount, captureChannels_);
        if (channelCount == 0) return;
        const std::uint32_t frames = bytes / (4u * captureChannels_);
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t channel = 0; channel < channelCount; ++channel)
                channels_[channel][filled_] = samples[frame * captureChannels_ + channel];
            if (++filled_ == bufferFrames_) {
                filled_ = 0;
                block_(VoiceInputBuffer{channelPointers_.data(), format_.channelCount, bufferFrames_});
                if (!block_) return;
            }
        }
    }

    // Without a log callback in the options, messages go to the shared application logger under
    // "audio".
    void log(QuonLogLevel level, const std::string& message) const {
        if (options_.log) {
            options_.log(level, message);
        } else {
            QuonAppLogger::shared("QuonMixer").log(level, "audio", message);
        }
    }

    // --- Event tables (loop thread, lock held) -----------------------------------------------

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<PipeWireVoiceProcessingInput*>(data);
        if (id == PW_ID_CORE) self->lastDoneSeq_ = seq;
        pw_thread_loop_signal(self->loop_, false);
    }

    // A rate such as "48000" becomes 48000.0. Values that are zero, negative or unparsable leave
    // the previous rate in place. No waiter is woken here.
    static void onCoreInfo(void* data, const pw_core_info* info) {
        auto* self = static_cast<PipeWireVoiceProcessingInput*>(data);
        if (info == nullptr || info->props == nullptr) return;
        if (const char* rate = spa_dict_lookup(info->props, "default.clock.rate"); rate != nullptr) {
            const double parsed = std::strtod(rate, nullptr);
            if (parsed > 0) self->graphRate_ = parsed;
        }
    }

    // Only a broken pipe on the core marks the connection lost; waiters then wake and return false
    // through their connected_ check.
    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<PipeWireVoiceProcessingInput*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) self->connected_ = false;
        pw_thread_loop_signal(self->loop_, false);
    }

    // The table starts zeroed, so every event not set here stays null and is not delivered.
    static pw_core_events makeCoreEvents() {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.info = onCoreInfo;
        events.done = onCoreDone;
        events.error = onCoreError;
        return events;
    }

    static pw_registry_events makeRegistryEvents() {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                           const spa_dict* props) {
            static_cast<PipeWireVoiceProcessingInput*>(data)->handleGlobal(id, type, props);
        };
        events.global_remove = [](void* data, std::uint32_t id) {
            static_cast<PipeWireVoiceProcessingInput*>(data)->handleGlobalRemove(id);
        };
        return events;
    }

    static pw_metadata_events makeMetadataEvents() {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* text) {
            static_cast<PipeWireVoiceProcessingInput*>(data)->handleMetadata(subject, key, text);
            return 0;
        };
        return events;
    }

    static pw_stream_events makeStreamEvents() {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        // Only the new state is kept; the old state and the error text are ignored.
        events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            auto* self = static_cast<PipeWireVoiceProcessingInput*>(data);
            self->streamState_ = state;
            pw_thread_loop_signal(self->loop_, false);
        };
        events.process = [](void* data) { static_cast<PipeWireVoiceProcessingInput*>(data)->onProcess(); };
        return events;
    }

    static pw_impl_module_events makeModuleEvents() {
        pw_impl_module_events events{};
        events.version = PW_VERSION_IMPL_MODULE_EVENTS;
        // The module also ends itself, when its capture loses the microphone.
        events.destroy = [](void* data) {
            auto* self = static_cast<PipeWireVoiceProcessingInput*>(data);
            spa_hook_remove(&self->moduleListener_);
            self->module_ = nullptr;
        };
        return events;
    }

    // The tables outlive every object they are registered with.
    static const pw_core_events coreEvents;
    static const pw_registry_events registryEvents;
    static const pw_metadata_events metadataEvents;
    static const pw_stream_events streamEvents;
    static const pw_impl_module_events moduleEvents;

    PipeWireVoiceProcessingInputFactory::Options options_;
    std::int32_t ownPID_;
    std::string sourceName_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;

    // Everything below is guarded by the thread loop's lock (the loop thread holds it while it
    // dispatches events; every public call takes it).
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_metadata* metadata_ = nullptr;
    spa_hook metadataListener_{};
    std::uint32_t metadataID_ = SPA_ID_INVALID;
    // Starts at -1, so no sync counts as done before the first done event arrives.
    int lastDoneSeq_ = -1;
    bool connected_ = false;
    // Used until the core info reports the graph's default clock rate.
    double graphRate_ = 48000.0;
    int restoredAtConnect_ = 0;

    std::map<std::uint32_t, GraphNode> nodes_;
    std::map<std::uint32_t, pw::Port> ports_;
    std::string effectiveSourceName_;
    std::string effectiveSinkName_;
    std::string configuredSourceName_;
    std::optional<std::string> configuredSource_; // the raw value; none = unset

    bool voiceProcessing_ = false;
    bool prepared_ = false;
    std::string micName_;
    std::string speakersName_;
    pw_impl_module* module_ = nullptr;
    spa_hook moduleListener_{};
    bool madeDefault_ = false;
    // The raw configured value replaced by makeOursTheDefaultLocked; unset means the key was
    // absent.
    std::optional<std::string> previousConfigured_;

    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_state streamState_ = PW_STREAM_STATE_UNCONNECTED;
    // Channel count the current stream was opened with; zero before any stream exists.
    std::uint32_t captureChannels_ = 0;

    VoiceInputCaptureBlock block_;
    std::uint32_t bufferFrames_ = 0;
    VoiceInputFormat format_;
    std::vector<std::vector<float>> channels_;
    std::vector<const float*> channelPointers_;
    // Frames written into the current buffer, always below bufferFrames_ after deliver returns.
    std::uint32_t filled_ = 0;
};

// Defined once for the class, so every instance registers the same tables.
const pw_core_events PipeWireVoiceProcessingInput::coreEvents = makeCoreEvents();
const pw_registry_events PipeWireVoiceProcessingInput::registryEvents = makeRegistryEvents();
const pw_metadata_events PipeWireVoiceProcessingInput::metadataEvents = makeMetadataEvents();
const pw_stream_events PipeWireVoiceProcessingInput::streamEvents = makeStreamEvents();
const pw_impl_module_events PipeWireVoiceProcessingInput::moduleEvents = makeModuleEvents();

} // namespace

PipeWireVoiceProcessingInputFactory::PipeWireVoiceProcessingInputFactory() = default;
PipeWireVoiceProcessingInputFactory::PipeWireVoiceProcessingInputFactory(Options options)
    : options_(std::move(options)) {}

// Each input gets its own loop and connection, and a distinct source name.
std::unique_ptr<VoiceProcessingInput> PipeWireVoiceProcessingInputFactory::makeInput() {
    return std::make_unique<PipeWireVoiceProcessingInput>(options_);
}

// A temporary instance connects, which runs the cleanup, and is then destroyed. Its stop leaves
// defaults alone because it never switched one.
int PipeWireVoiceProcessingInputFactory::cleanLeftovers() {
    PipeWireVoiceProcessingInput input(options_);
    return input.connectAndClean();
}

} // namespace quon
