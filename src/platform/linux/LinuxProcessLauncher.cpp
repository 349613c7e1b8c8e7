/*
 * Starts programs with posix_spawnp in a new process group and reaps each child on its own
 * detached thread, which then reports success to an optional callback. spawnDetached is the same
 * path with no callback. The arguments become the NULL-terminated char* array that posix_spawnp
 * expects.
 */
#include "platform/linux/LinuxProcessLauncher.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quon::linux_platform {

bool spawnDetached(const std::vector<std::string>& argv) { return spawnReportingExit(argv, {}); }

bool spawnReportingExit(const std::vector<std::string>& argv, std::function<void(bool succeeded)> onExit) {
    // An empty argv[0] is refused up front, since there would be no program to look up.
    if (argv.empty() || argv.front().empty()) return false;
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    // The child starts in its own process group, so a terminal's Ctrl-C aimed at us spares it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 together with POSIX_SPAWN_SETPGROUP makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int status = posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return false;

    std::thread([pid, onExit = std::move(onExit)] {
        int waitStatus = 0;
        pid_t reaped = -1;
        // waitpid is retried only when a signal interrupts it; any other failure leaves `reaped`
        // at -1, and the child is then reported as failed.
        while ((reaped = ::waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
        }
        if (onExit) onExit(reaped == pid && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0);
    }).detach();
    return true;
}

} // namespace quon::linux_platform
