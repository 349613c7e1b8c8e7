/*
 * Simulates the main loop with a locked heap of items keyed by virtual due time and sequence.
 * post, postAfter and repeat only schedule. Nothing runs until runUntilIdle or advance pops due
 * items one at a time and runs each outside the lock, moving virtual time to that item's due time.
 */
#include "runtime/ManualMainLoop.h"

#include <algorithm>
#include <memory>

namespace quon {

namespace {
struct Later {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        if (a.due != b.due) return a.due > b.due;
        return a.sequence > b.sequence;
    }
};
} // namespace

ManualMainLoop::ManualMainLoop(TimePoint start) : now_(start) {}

void ManualMainLoop::schedule(TimePoint due, Work work, WorkItem handle) {
    MutexLock lock(mutex_);
    items_.push_back(Item{due, nextSequence_++, std::move(work), std::move(handle)});
    std::push_heap(items_.begin(), items_.end(), Later{});
}

// The item is due at the current virtual time, so the next runUntilIdle runs it.
void ManualMainLoop::post(Work work) { schedule(now(), std::move(work), {}); }

WorkItem ManualMainLoop::postAfter(Duration delay, Work work) {
    WorkItem handle = WorkItem::make();
    schedule(now() + delay, std::move(work), handle);
    return handle;
}

WorkItem ManualMainLoop::repeat(Duration interval, Work work) {
    WorkItem handle = WorkItem::make();
    // The tick reschedules itself before running the work so that a cancel from inside the work
    // also stops the next tick (the handle is shared).
    auto tick = std::make_shared<std::function<void()>>();
    // The tick refers to itself only weakly; the strong reference lives in the scheduled closure,
    // so discarding a cancelled item frees the tick.
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [this, interval, work = std::move(work), handle, weakTick] {
        if (handle.isCancelled()) return;
        if (auto self = weakTick.lock()) schedule(now() + interval, [self] { (*self)(); }, handle);
        work();
    };
    schedule(now() + interval, [tick] { (*tick)(); }, handle);
    return handle;
}

Clock::TimePoint ManualMainLoop::now() const {
    MutexLock lock(mutex_);
    return now_;
}

bool ManualMainLoop::runOneDueBy(TimePoint limit) {
    Item item;
    {
        MutexLock lock(mutex_);
        for (;;) {
            // Cancelled items are popped and discarded here without counting as run.
            if (items_.empty() || items_.front().due > limit) return false;
            std::pop_heap(items_.begin(), items_.end(), Later{});
            item = std::move(items_.back());
            items_.pop_back();
            if (!item.handle.isCancelled()) break;
        }
        // Overdue items never move time backwards.
        now_ = std::max(now_, item.due);
    }
    item.work();
    return true;
}

std::size_t ManualMainLoop::runUntilIdle() {
    std::size_t count = 0;
    while (runOneDueBy(now())) ++count;
    return count;
}

std::size_t ManualMainLoop::advance(Duration d) {
    // The target is fixed before anything runs, so with a 1s repeat, advance(3s) runs ticks at 1s,
    // 2s and 3s, each one scheduling the next.
    const TimePoint target = now() + d;
    std::size_t count = 0;
    while (runOneDueBy(target)) ++count;
    {
        MutexLock lock(mutex_);
        now_ = std::max(now_, target);
    }
    return count;
}

std::size_t ManualMainLoop::pendingCount() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(),
                                                  [](const Item& i) { return !i.handle.isCancelled(); }));
}

} // namespace quon
