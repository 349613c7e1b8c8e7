/*
 * Starts a helper program with its standard output on a pipe, blocks until it writes one byte or
 * exits, then kills and reaps it. A failed pipe or fork returns pid -1 and answer 0.
 */
#include "support/KilledHelper.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace quon::test {

KilledHelper runUntilReadyThenKill(const std::string& program, const std::string& argument) {
    KilledHelper result;
    int ready[2];
    if (::pipe(ready) != 0) return result;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ready[1], STDOUT_FILENO);
        ::close(ready[0]);
        ::close(ready[1]);
        ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        return result;
    }
    // The parent closed its write end above, so a child that exits or fails exec (status 127)
    // without writing gives end of file here rather than a read that never returns.
    if (::read(ready[0], &result.answer, 1) != 1) result.answer = 0;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    result.pid = child;
    return result;
}

} // namespace quon::test
