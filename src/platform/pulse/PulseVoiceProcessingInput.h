#pragma once

#include "core/hal/VoiceProcessingInput.h"
#include "kit/logging/QuonLogLevel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quon {

// The noise shield's processed microphone on a PulseAudio server (also through pipewire-pulse,
// whose module of the same name takes other argument names).
//
// Each engine has a connection of its own. With voice processing on, prepare() loads
// module-echo-cancel (WebRTC: noise suppression and high-pass on, gain control off) on the
// microphone and the speakers — the server's default source and sink unless the options name
// them — and records its source; with it off the microphone itself is recorded. start() makes
// the processed source the default input, so other applications get the cleaned microphone while
// the shield runs; stop() gives the default back to the microphone (unless someone chose another
// one meanwhile) and unloads the module.
//
// Nothing outlives our process: the server has no notion of a module owned by a client, so the
// module carries "quonmixer.owner.pid=<pid>" in its argument, and every connect of this input and
// of PulseAudioHardware (on PipeWire: cleanLeftovers() at start) unloads such modules whose process
// is gone and gives back the default input the dead shield replaced, named in the same argument.
//
// The capture block runs on the engine's libpulse loop thread, not a real-time one.
class PulseVoiceProcessingInputFactory final : public VoiceProcessingInputFactory {
public:
    using LogSink = std::function<void(QuonLogLevel level, std::string_view message)>;

    struct Options {
        // Server to connect to; empty = libpulse's default.
        std::string server;
        std::chrono::milliseconds timeout{3000};
        // The microphone and the speakers whose echo is taken out; empty = the server's defaults.
        std::string sourceName;
        std::string sinkName;
        // Empty = the application log.
        LogSink log;
    };

    PulseVoiceProcessingInputFactory();
    explicit PulseVoiceProcessingInputFactory(Options options);
    [[nodiscard]] std::unique_ptr<VoiceProcessingInput> makeInput() override;

    // Unloads what a shield of a run that is gone left on the server and gives its default input
    // back, as every engine's connect does. For a start on PipeWire, where nothing else of ours
    // speaks to pipewire-pulse until the shield is next turned on: until then a crashed run's
    // processed source would stay the default input. Waits at most `timeout` for the server
    // (nothing when none answers); false when no server could be asked.
    bool cleanLeftovers(std::chrono::milliseconds timeout);

    // The names of our processed sources while an engine runs: "quonmixer.voice.<pid>.<n>".
    static constexpr const char* sourcePrefix = "quonmixer.voice.";

private:
    Options options_;
};

} // namespace quon
