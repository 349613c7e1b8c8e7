#pragma once

// The crash guard of the PulseAudio backend: a small process of ours beside the mixer.
//
// Why: the server keeps the modules a client loaded (our private sinks, the noise shield's
// echo canceller) after that client is gone. When the mixer dies without tearing down, every
// application it processed goes on playing into a sink nobody reads, and the device is silent,
// until the mixer starts again and unloads what the dead run left. The guard does that at once.
//
// The backend starts it with a socket on its standard input and the mixer's process id as its
// argument (and the server, when not the default one). At a clean end the backend writes "bye"
// before it closes the socket, and the guard just quits. When the input ends without "bye", the
// guard waits for the mixer's process to be gone and connects to the server: connecting unloads the
// modules of runs whose process is gone and clears the restore entries naming our sinks, and the
// server sends what played into those sinks to the default sink.

#include <cstdint>
#include <string>

namespace quon {

// Runs the guard on `controlFD` (the program's main). Returns the exit code.
int runPulseCrashGuard(int controlFD, std::int32_t owner, const std::string& server);

// The line that ends a guard's watch at a clean end.
inline constexpr const char* pulseCrashGuardBye = "bye\n";

} // namespace quon
