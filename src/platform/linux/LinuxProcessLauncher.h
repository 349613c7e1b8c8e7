#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quon::linux_platform {

// Starts a program without a shell: argv[0] is looked up on PATH (posix_spawnp) and every argument
// is passed as it is, so no text can change what runs. The child is not waited for by the caller;
// a detached thread reaps it so that no zombie is left behind. Returns false when argv is empty or
// the program cannot be started (not found, not executable). Callable from any thread.
bool spawnDetached(const std::vector<std::string>& argv);

// The same, and once the child has exited `onExit` hears whether it succeeded (exit status 0).
// `onExit` runs on the reaping thread, never when starting failed.
bool spawnReportingExit(const std::vector<std::string>& argv, std::function<void(bool succeeded)> onExit);

} // namespace quon::linux_platform
