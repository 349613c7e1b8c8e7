// The PulseAudio backend's crash guard (see src/platform/pulse/PulseCrashGuard.h): started by the
// mixer with a socket on its standard input; not meant to be run by hand.

#include "kit/logging/QuonAppLogger.h"
#include "platform/pulse/PulseCrashGuard.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::cout << "quonmixer-pulse-guard " << quon::QuonAppLogger::buildVersion().text() << "\n";
        return 0;
    }
    char* end = nullptr;
    const long owner = argc > 1 ? std::strtol(argv[1], &end, 10) : 0;
    if (owner <= 0 || end == nullptr || *end != '\0') {
        const bool help = first == "--help" || first == "-h";
        (help ? std::cout : std::cerr)
            << "usage: quonmixer-pulse-guard MIXER-PID [SERVER] (started by quonmixer with a socket on its standard\n"
               "input)\nWhen the mixer dies without tearing down, unloads what it left in the PulseAudio server so that\n"
               "the applications it processed play on their device again; not meant to be run by hand.\n";
        return help ? 0 : 2;
    }
    return quon::runPulseCrashGuard(STDIN_FILENO, static_cast<std::int32_t>(owner), argc > 2 ? argv[2] : "");
}
