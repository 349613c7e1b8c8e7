#pragma once

#include "kit/system/QuonNotificationCenter.h"
#include "runtime/MainLoop.h"
#include "runtime/WorkItem.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quon {

// The token a bus returns for a handler it calls: while it lives the handler may be called (on the
// main loop); reset() or destruction stops that for good, including work already posted to the
// main loop. Reset it on the main loop, before the main loop itself goes away. Movable only.
class QuonSuiteObservation {
public:
    QuonSuiteObservation() = default;
    QuonSuiteObservation(QuonObservation observation, WorkItem startupCheck, std::shared_ptr<std::atomic<bool>> active)
        : observation_(std::move(observation)), startupCheck_(std::move(startupCheck)), active_(std::move(active)) {}
    QuonSuiteObservation(QuonSuiteObservation&&) noexcept = default;
    QuonSuiteObservation& operator=(QuonSuiteObservation&& other) noexcept {
        if (this != &other) {
            reset();
            observation_ = std::move(other.observation_);
            startupCheck_ = std::move(other.startupCheck_);
            active_ = std::move(other.active_);
        }
        return *this;
    }
    QuonSuiteObservation(const QuonSuiteObservation&) = delete;
    QuonSuiteObservation& operator=(const QuonSuiteObservation&) = delete;
    ~QuonSuiteObservation() { reset(); }

    void reset() {
        if (active_) active_->store(false);
        startupCheck_.cancel();
        observation_.reset();
        active_.reset();
    }
    [[nodiscard]] bool isActive() const { return active_ && active_->load(); }

private:
    QuonObservation observation_;
    WorkItem startupCheck_;
    std::shared_ptr<std::atomic<bool>> active_;
};

// Observes `name` on `center` and runs `work` on `mainLoop` once per notification; with
// `startupDelay`, also once after that delay (for what arrived before anyone listened). `work` runs
// only while the returned observation is active. `mainLoop` must outlive the observation.
[[nodiscard]] QuonSuiteObservation observeOnMainLoop(const std::shared_ptr<QuonNotificationCenter>& center,
                                                     std::string_view name, MainLoop& mainLoop,
                                                     std::function<void()> work,
                                                     std::optional<Clock::Duration> startupDelay = std::nullopt);

} // namespace quon
