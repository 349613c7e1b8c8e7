/*
 * Implements MainLoop with Qt queued invocation and with single-shot or repeating QTimers parented
 * to context_. Each delayed or repeating job is posted first, so its timer is created on the
 * loop's thread. The returned WorkItem is checked before the timer is made and again when it
 * fires.
 */
#include "QtMainLoop.h"

#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace quon {

namespace {
int toMilliseconds(Clock::Duration d) {
    // Rounding up means a timer never fires early: 1.2 ms becomes 2 ms, and negative durations
    // become 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}
} // namespace

QtMainLoop::QtMainLoop() : context_(new QObject) {}

QtMainLoop::~QtMainLoop() { delete context_; }

void QtMainLoop::post(Work work) { QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection); }

WorkItem QtMainLoop::postAfter(Duration delay, Work work) {
    WorkItem handle = WorkItem::make();
    const int ms = toMilliseconds(delay);
    QObject* context = context_;
    post([context, ms, handle, work = std::move(work)]() mutable {
        if (handle.isCancelled()) return;
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, handle, work = std::move(work)] {
            // The single-shot timer schedules its own deletion each time it fires, whether or not
            // the work was cancelled.
            timer->deleteLater();
            if (!handle.isCancelled()) work();
        });
        timer->start(ms);
    });
    return handle;
}

WorkItem QtMainLoop::repeat(Duration interval, Work work) {
    WorkItem handle = WorkItem::make();
    const int ms = toMilliseconds(interval);
    QObject* context = context_;
    post([context, ms, handle, work = std::move(work)]() mutable {
        if (handle.isCancelled()) return;
        auto* timer = new QTimer(context);
        // Intervals under 200 ms get a precise timer, while longer intervals accept coarse timing.
        timer->setTimerType(ms < 200 ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, handle, work = std::move(work)] {
            // A cancelled timer stops at its next tick instead of firing for ever.
            if (handle.isCancelled()) {
                timer->stop();
                timer->deleteLater();
                return;
            }
            work();
        });
        timer->start(ms);
    });
    return handle;
}

Clock::TimePoint QtMainLoop::now() const { return SystemClock::shared().now(); }

} // namespace quon
