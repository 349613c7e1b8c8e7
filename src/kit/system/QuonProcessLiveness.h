#pragma once

#include <cstdint>

namespace quon {

// True when `pid` names a running process: signal 0 is sent to it, and the answer is yes when that
// succeeds or fails only for lack of permission (EPERM: the process exists but belongs to another
// user). Ids of 0 and below are never alive: kill() would address a process group or every process.
bool quonIsProcessAlive(std::int32_t pid);

} // namespace quon
