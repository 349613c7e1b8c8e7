#pragma once

#include "core/engine/RunningAppSnapshot.h"

#include <vector>

namespace quon {

// The desktop's list of running applications. The simulated implementation serves a world
// description; the Linux implementation reads the session's applications.
//
// Thread-safety: implementations may be called from any thread (the refresh runs in the background).
class RunningApplicationWorkspace {
public:
    virtual ~RunningApplicationWorkspace() = default;
    [[nodiscard]] virtual std::vector<RunningAppSnapshot> runningApplications() const = 0;
};

} // namespace quon
