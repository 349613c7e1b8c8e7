// The PulseAudio backend's crash guard (see src/platform/pulse/PulseCrashGuard.h): started by the
// mixer with a socket on its standard input; not meant to be run by hand.

#include "platform/pulse/PulseCrashGuard.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    char* end = nullptr;
    const long owner = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || owner <= 0) return 2;
    return quon::runPulseCrashGuard(STDIN_FILENO, static_cast<std::int32_t>(owner), argc > 2 ? argv[2] : "");
}
