#pragma once

#include "runtime/MainLoop.h"

#include <QObject>
#include <QPointer>

namespace quon {

// The runtime's MainLoop on the Qt event loop of the thread that creates it (the GUI thread).
// post/postAfter/repeat may be called from any thread: the work is queued to the loop's thread,
// and the timers are created and fired there. Time is the system clock, like the other loops.
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Work work) override;
    WorkItem postAfter(Duration delay, Work work) override;
    WorkItem repeat(Duration interval, Work work) override;
    [[nodiscard]] TimePoint now() const override;

private:
    // Lives on the loop's thread; queued work and timers are its children, so destroying the
    // loop drops whatever has not run yet.
    QObject* context_;
};

} // namespace quon
