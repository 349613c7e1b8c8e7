/*
 * Implements MainLoop over an Asio io_context whose work guard keeps run() from returning while
 * nothing is queued, so only stop() ends it. Each one-shot or repeating timer is held by a
 * shared_ptr captured in its own handler, which keeps the timer alive until it fires. Cancellation
 * is checked through the WorkItem at the moment the handler runs.
 */
#include "runtime/AsioMainLoop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace quon {

struct AsioMainLoop::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

namespace {
void scheduleRepeat(asio::io_context& context, std::shared_ptr<asio::steady_timer> timer,
                    std::chrono::nanoseconds interval, std::shared_ptr<MainLoop::Work> work, WorkItem handle) {
    timer->expires_after(interval);
    // Rescheduling before running the work means a cancel issued from inside the work is seen when
    // the next firing checks the handle.
    timer->async_wait([&context, timer, interval, work, handle](const std::error_code& ec) {
        if (ec || handle.isCancelled()) return;
        scheduleRepeat(context, timer, interval, work, handle);
        (*work)();
    });
}
} // namespace

AsioMainLoop::AsioMainLoop() : impl_(std::make_unique<Impl>()) {}

AsioMainLoop::~AsioMainLoop() {
    stop();
    // Destroy pending handlers (and the timers they own) before the context goes away.
    impl_->context.restart();
    impl_->context.poll();
}

void AsioMainLoop::post(Work work) { asio::post(impl_->context, std::move(work)); }

WorkItem AsioMainLoop::postAfter(Duration delay, Work work) {
    WorkItem handle = WorkItem::make();
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    timer->async_wait([timer, handle, work = std::move(work)](const std::error_code& ec) {
        if (!ec && !handle.isCancelled()) work();
    });
    return handle;
}

WorkItem AsioMainLoop::repeat(Duration interval, Work work) {
    WorkItem handle = WorkItem::make();
    auto timer = std::make_shared<asio::steady_timer>(impl_->context);
    scheduleRepeat(impl_->context, timer, interval, std::make_shared<Work>(std::move(work)), handle);
    return handle;
}

Clock::TimePoint AsioMainLoop::now() const { return SystemClock::shared().now(); }

void AsioMainLoop::run() {
    // Clears a previous stop() so that the loop can be run again.
    impl_->context.restart();
    impl_->context.run();
}

void AsioMainLoop::stop() { impl_->context.stop(); }

} // namespace quon
