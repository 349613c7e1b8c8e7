#include "kit/suite/QuonSuiteObservation.h"

namespace quon {

QuonSuiteObservation observeOnMainLoop(const std::shared_ptr<QuonNotificationCenter>& center, std::string_view name,
                                       MainLoop& mainLoop, std::function<void()> work,
                                       std::optional<Clock::Duration> startupDelay) {
    auto active = std::make_shared<std::atomic<bool>>(true);
    // Checked on the main loop right before the work runs, so work posted before a reset never
    // runs after it.
    auto guarded = [active, work = std::move(work)] {
        if (active->load()) work();
    };
    // The centre may call from any thread (the D-Bus centre from its delivery queue, the
    // in-process one from the posting thread): hop to the main loop in every case.
    QuonObservation observation =
        observe(center, name, [&mainLoop, guarded](const QuonNotification&) { mainLoop.post(guarded); });
    WorkItem startupCheck;
    if (startupDelay) startupCheck = mainLoop.postAfter(*startupDelay, guarded);
    return QuonSuiteObservation(std::move(observation), std::move(startupCheck), std::move(active));
}

} // namespace quon
