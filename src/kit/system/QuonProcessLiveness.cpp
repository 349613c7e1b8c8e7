/*
 * Tests whether a pid exists by sending signal 0, counting EPERM as alive and any other failure,
 * such as ESRCH, as gone.
 */
#include "kit/system/QuonProcessLiveness.h"

#include <cerrno>
#include <csignal>

namespace quon {

bool quonIsProcessAlive(std::int32_t pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

} // namespace quon
