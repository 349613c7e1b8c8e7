#pragma once

#include "core/hal/VoiceProcessingInput.h"
#include "kit/logging/QuonLogLevel.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quon {

// The noise shield's processed microphone on a native PipeWire graph.
//
// Each engine has a connection (pw_context, thread loop) of its own. With voice processing on,
// prepare() loads PipeWire's echo-cancel module into that context (WebRTC: noise suppression and
// high-pass on, gain control off; mono), capturing the microphone and, as the echo reference, the
// speakers' monitor — the graph's default source and sink unless the options name them. Its
// nodes are clients of our connection, so they go away with our process whatever happens to it.
// With voice processing off the microphone itself is recorded.
//
// start() records the processed source and makes it the default input (the default metadata's
// "default.configured.audio.source", which the session manager applies), so other applications
// get the cleaned microphone while the shield runs; stop() gives the configured default back to
// what it was (unless someone chose another one meanwhile) and unloads the module.
//
// A configured default survives our process (the session manager saves it). So a running shield
// notes the default it replaced in a small file of its own; whenever an engine connects (and when
// the application starts: cleanLeftovers()), the notes of processes that are gone are read, and
// their previous default is put back if the configured default still names their dead source.
//
// The capture block runs on the engine's thread loop, not on a real-time thread.
class PipeWireVoiceProcessingInputFactory final : public VoiceProcessingInputFactory {
public:
    using LogSink = std::function<void(QuonLogLevel level, std::string_view message)>;

    struct Options {
        // Remote to connect to; empty = the default (PIPEWIRE_REMOTE, else "pipewire-0").
        std::string remoteName;
        std::chrono::milliseconds timeout{3000};
        // The microphone and the speakers whose echo is taken out; empty = the graph's defaults.
        std::string sourceName;
        std::string sinkName;
        // Where running shields note the default input they replaced; empty =
        // $XDG_STATE_HOME/Quonlabs/QuonMixer/noise-shield.
        std::filesystem::path stateDirectory;
        // Empty = the application log.
        LogSink log;
    };

    PipeWireVoiceProcessingInputFactory();
    explicit PipeWireVoiceProcessingInputFactory(Options options);
    [[nodiscard]] std::unique_ptr<VoiceProcessingInput> makeInput() override;

    // Puts back the default input that shields of processes that are gone replaced (see above).
    // Returns how many defaults were restored; 0 also when no daemon answers.
    int cleanLeftovers();

    // The names of our processed sources while an engine runs: "quonmixer.voice.<pid>.<n>".
    static constexpr const char* sourcePrefix = "quonmixer.voice.";

private:
    Options options_;
};

} // namespace quon
