// The PipeWire backend's latency guard (see src/platform/pipewire/PipeWireLatencyGuard.h): started
// by the mixer with a socket on its standard input; not meant to be run by hand.

#include "platform/pipewire/PipeWireLatencyGuard.h"

#include <unistd.h>

int main() { return quon::runPipeWireLatencyGuard(STDIN_FILENO); }
