#include "platform/pulse/PulseCrashGuard.h"

#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseAudioHardwareImpl.h"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace quon {

int runPulseCrashGuard(int controlFD, std::int32_t owner, const std::string& server) {
    std::string input;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(controlFD, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        input.append(buffer, static_cast<std::size_t>(got));
        // Only the last line matters; what came before is kept short.
        if (input.size() > 64) input.erase(0, input.size() - 64);
    }
    const std::string bye = pulseCrashGuardBye;
    if (input.size() >= bye.size() && input.compare(input.size() - bye.size(), bye.size(), bye) == 0) return 0;

    // The socket closes while the process is still on its way out; its modules count as ours until
    // it is gone. One that lives on (it closed the socket without dying) keeps them.
    for (int i = 0; i < 250 && pulse::processIsAlive(owner); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pulse::processIsAlive(owner)) return 0;

    PulseAudioHardware::Options options;
    options.server = server;
    options.log = [](QuonLogLevel, std::string_view message) { std::cerr << "quonmixer-pulse-guard: " << message << "\n"; };
    std::string error;
    auto hardware = PulseAudioHardware::connect(options, &error);
    if (!hardware) {
        std::cerr << "quonmixer-pulse-guard: cannot clean after the mixer: " << error << "\n";
        return 1;
    }
    return 0;
}

} // namespace quon
