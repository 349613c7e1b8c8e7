#pragma once

#include <string>
#include <sys/types.h>

namespace quon::test {

// A helper program of ours that set something up on a sound server and then died without any
// teardown, as a crashed mixer would.
struct KilledHelper {
    pid_t pid = -1;
    // The byte the helper wrote once it was set up ('y' = done); 0 when it wrote nothing.
    char answer = 0;
};

// Runs `program` with `argument`, waits for the one byte it writes to its standard output when it
// is set up, then kills it with SIGKILL and reaps it.
KilledHelper runUntilReadyThenKill(const std::string& program, const std::string& argument);

} // namespace quon::test
