// The PipeWire backend's latency guard (see src/platform/pipewire/PipeWireLatencyGuard.h): started
// by the mixer with a socket on its standard input; not meant to be run by hand.

#include "kit/logging/QuonAppLogger.h"
#include "platform/pipewire/PipeWireLatencyGuard.h"

#include <unistd.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (arg == "--version") {
            std::cout << "quonmixer-pipewire-guard " << quon::QuonAppLogger::buildVersion().text() << "\n";
            return 0;
        }
        const bool help = arg == "--help" || arg == "-h";
        (help ? std::cout : std::cerr)
            << "usage: quonmixer-pipewire-guard (started by quonmixer with a socket on its standard input)\n"
               "Holds the latency of the streams the mixer moved in their device's group, so that it does not\n"
               "change twice when the mixer stops; not meant to be run by hand.\n";
        return help ? 0 : 2;
    }
    return quon::runPipeWireLatencyGuard(STDIN_FILENO);
}
