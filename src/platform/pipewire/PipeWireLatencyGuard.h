#pragma once

// The latency guard: a small process of ours, beside the mixer, that declares the latency of the
// streams the mixer moved in their device's group, and that outlives the mixer by a moment.
//
// Why: when the mixer moves a stream into its private sink, its filter declares the stream's
// latency in the device's group, so that the device's quantum does not rise and fall again while
// the session manager relinks the stream (PipeWire 0.3.65 stops serving some clients after such a
// double change; see the backend). When the mixer dies without tearing down, its filter and its
// sink go at once, the stream is relinked to its device by the session manager, and the quantum
// would flap exactly so. The guard holds the same latency in the device's group until the stream
// is back, then goes too.
//
// The mixer talks to the guard over a socket on the guard's standard input, a line per change:
//   hold <token> <num> <denom> <device node name>   declares num/denom in the device's group
//   release <token>                                  withdraws what that token held
// At the end of its input the guard quits at once when it holds nothing, otherwise a second later.

#include "platform/shared/GuardProcess.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace quon {

// Runs the guard on `controlFD` until its input ends (the program's main). Returns the exit code.
int runPipeWireLatencyGuard(int controlFD);

// The mixer's end: starts the guard program on first use and sends it the holds. A guard that went
// away is started again with every current hold. Called under the backend's loop lock.
class PipeWireLatencyGuardClient {
public:
    // `program` empty: no guard (tests of other behaviour, platforms without the program).
    explicit PipeWireLatencyGuardClient(std::string program) : program_(std::move(program)) {}
    ~PipeWireLatencyGuardClient();
    PipeWireLatencyGuardClient(const PipeWireLatencyGuardClient&) = delete;
    PipeWireLatencyGuardClient& operator=(const PipeWireLatencyGuardClient&) = delete;

    void hold(std::uint32_t token, const std::string& deviceNodeName, std::uint32_t num, std::uint32_t denom);
    void release(std::uint32_t token);

    [[nodiscard]] pid_t pid() const { return guard_.pid(); }

private:
    struct Hold {
        std::string device;
        std::uint32_t num = 0;
        std::uint32_t denom = 0;
    };
    static std::string holdLine(std::uint32_t token, const Hold& hold);

    std::string program_;
    std::map<std::uint32_t, Hold> holds_;
    GuardProcess guard_;
};

} // namespace quon
