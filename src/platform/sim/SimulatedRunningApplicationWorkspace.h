#pragma once

#include "core/engine/RunningApplicationWorkspace.h"

#include <mutex>
#include <vector>

namespace quon {

// Running applications that a test or the demo world sets. Thread-safe: mutex_ guards apps_ and
// is never held while calling out.
class SimulatedRunningApplicationWorkspace final : public RunningApplicationWorkspace {
public:
    SimulatedRunningApplicationWorkspace() = default;
    explicit SimulatedRunningApplicationWorkspace(std::vector<RunningAppSnapshot> apps) : apps_(std::move(apps)) {}

    [[nodiscard]] std::vector<RunningAppSnapshot> runningApplications() const override {
        std::lock_guard lock(mutex_);
        return apps_;
    }
    void setRunningApplications(std::vector<RunningAppSnapshot> apps) {
        std::lock_guard lock(mutex_);
        apps_ = std::move(apps);
    }
    void launch(RunningAppSnapshot app) {
        std::lock_guard lock(mutex_);
        apps_.push_back(std::move(app));
    }
    void terminate(std::int32_t pid) {
        std::lock_guard lock(mutex_);
        std::erase_if(apps_, [pid](const RunningAppSnapshot& app) { return app.pid == pid; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<RunningAppSnapshot> apps_;
};

} // namespace quon
