// A stand-in for a mixer that crashes mid-session, for the PulseAudio backend's tests: it connects,
// processes the sound of the process given on the command line at half volume, writes "y" to its
// standard output once that process plays only into our private sink ("n" if it never does), and
// then waits to be killed. With QUON_PULSE_GUARD in its environment it starts that crash guard, as
// the mixer does. With the argument "shield" it runs the noise shield instead and writes
// "y" once it started. A separate program because libpulse refuses to work in a child forked
// from a process that has used it.

#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseVoiceProcessingInput.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "shield") == 0) {
        quon::PulseVoiceProcessingInputFactory factory;
        auto input = factory.makeInput();
        input->setVoiceProcessingEnabled(true);
        const bool started = input->inputFormat().channelCount > 0 && input->prepare() && input->start();
        (void)!::write(STDOUT_FILENO, started ? "y" : "n", 1);
        for (;;)
            ::pause();
    }
    const std::int32_t target = std::atoi(argv[1]);
    quon::PulseAudioHardware::Options options;
    if (const char* guard = std::getenv("QUON_PULSE_GUARD")) options.crashGuardProgram = guard;
    auto hardware = quon::PulseAudioHardware::connect(options);
    if (!hardware) return 1;
    quon::ProcessTapMixerEngine engine(*hardware, ::getpid());
    quon::AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
    for (auto& channel : enumerator.activeAudioProcesses({}, {})) {
        if (channel.pids != std::vector<std::int32_t>{target}) continue;
        quon::ChannelTapSettings request;
        request.channelID = channel.id;
        request.processObjectIDs = channel.processObjectIDs;
        request.volume = 0.5;
        if (!engine.updateChannel(request)) return 3;
        bool moved = false;
        for (int i = 0; i < 250 && !moved; ++i) {
            auto sinks = hardware->sinksOfProcess(target);
            moved = sinks.size() == 1 && sinks[0].rfind("quonmixer.", 0) == 0;
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        (void)!::write(STDOUT_FILENO, moved ? "y" : "n", 1);
        for (;;)
            ::pause();
    }
    return 4;
}
