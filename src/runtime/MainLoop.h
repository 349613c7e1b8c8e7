#pragma once

#include "runtime/Clock.h"
#include "runtime/WorkItem.h"

#include <functional>

namespace quon {

// The main-thread executor: the view model, all observable state and every timer live on it.
// post/postAfter/repeat may be called from any thread; the work always runs on the loop's thread.
// The loop is also the clock that main-thread rules compare against.
class MainLoop : public Clock {
public:
    using Work = std::function<void()>;

    // Runs `work` soon, after work posted before it.
    virtual void post(Work work) = 0;
    // Runs `work` once after `delay` unless the returned item is cancelled first.
    virtual WorkItem postAfter(Duration delay, Work work) = 0;
    // Runs `work` every `interval`, the first time one interval from now, until cancelled.
    virtual WorkItem repeat(Duration interval, Work work) = 0;
};

} // namespace quon
