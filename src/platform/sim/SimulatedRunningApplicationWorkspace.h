#pragma once

#include "core/engine/RunningApplicationWorkspace.h"
#include "runtime/QuonMutex.h"

#include <map>
#include <string>
#include <vector>

namespace quon {

// Running applications and their icons that a test or the demo world sets. Thread-safe: mutex_
// guards every member and is never held while calling out.
class SimulatedRunningApplicationWorkspace final : public RunningApplicationWorkspace {
public:
    SimulatedRunningApplicationWorkspace() = default;
    explicit SimulatedRunningApplicationWorkspace(std::vector<RunningAppSnapshot> apps) : apps_(std::move(apps)) {}

    [[nodiscard]] std::vector<RunningAppSnapshot> runningApplications() const override {
        MutexLock lock(mutex_);
        return apps_;
    }
    void setRunningApplications(std::vector<RunningAppSnapshot> apps) {
        MutexLock lock(mutex_);
        apps_ = std::move(apps);
    }
    void launch(RunningAppSnapshot app) {
        MutexLock lock(mutex_);
        apps_.push_back(std::move(app));
    }
    void terminate(std::int32_t pid) {
        MutexLock lock(mutex_);
        std::erase_if(apps_, [pid](const RunningAppSnapshot& app) { return app.pid == pid; });
    }

    // The icon a running application with this pid shows.
    void setIcon(std::int32_t pid, ApplicationIcon icon) {
        MutexLock lock(mutex_);
        iconsByPID_[pid] = std::move(icon);
    }
    // The icon of an installed application, running or not.
    void setInstalledIcon(const std::string& bundleID, ApplicationIcon icon) {
        MutexLock lock(mutex_);
        installedIcons_[bundleID] = std::move(icon);
    }
    // Icons of a world description: a value with a '/' is a file path, anything else a theme name.
    void setIcons(const std::map<std::int32_t, std::string>& icons) {
        for (const auto& [pid, value] : icons)
            setIcon(pid, value.find('/') != std::string::npos ? ApplicationIcon::filePath(value)
                                                              : ApplicationIcon::themeName(value));
    }

    [[nodiscard]] std::optional<ApplicationIcon> iconOfRunningApplication(const std::string& bundleID) const override {
        MutexLock lock(mutex_);
        for (const auto& app : apps_)
            if (app.bundleID == bundleID) return iconLocked(app.pid);
        return std::nullopt;
    }
    [[nodiscard]] std::optional<ApplicationIcon> iconOfProcess(std::int32_t pid) const override {
        MutexLock lock(mutex_);
        for (const auto& app : apps_)
            if (app.pid == pid) return iconLocked(pid);
        return std::nullopt;
    }
    [[nodiscard]] std::optional<ApplicationIcon>
    iconOfInstalledApplication(const std::string& bundleID) const override {
        MutexLock lock(mutex_);
        if (auto it = installedIcons_.find(bundleID); it != installedIcons_.end()) return it->second;
        return std::nullopt;
    }

private:
    [[nodiscard]] std::optional<ApplicationIcon> iconLocked(std::int32_t pid) const REQUIRES(mutex_) {
        if (auto it = iconsByPID_.find(pid); it != iconsByPID_.end()) return it->second;
        return std::nullopt;
    }

    mutable Mutex mutex_;
    std::vector<RunningAppSnapshot> apps_ GUARDED_BY(mutex_);
    std::map<std::int32_t, ApplicationIcon> iconsByPID_ GUARDED_BY(mutex_);
    std::map<std::string, ApplicationIcon> installedIcons_ GUARDED_BY(mutex_);
};

} // namespace quon
