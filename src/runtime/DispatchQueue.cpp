/*
 * Runs work serially on one owned thread from a heap of items ordered by due time, then sequence
 * number. Submitters push under the lock and wake the thread, which pops each due item, runs it
 * unlocked, and otherwise sleeps until the earliest due time.
 */
#include "runtime/DispatchQueue.h"

#include <algorithm>
#include <future>

namespace quon {

namespace {
struct Later {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        // The comparison is inverted because std heaps keep the greatest element on top, so
        // treating later as greater makes front() the earliest item.
        if (a.due != b.due) return a.due > b.due;
        return a.sequence > b.sequence;
    }
};
} // namespace

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

DispatchQueue::~DispatchQueue() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DispatchQueue::async(Work work) {
    {
        MutexLock lock(mutex_);
        // Immediate work gets the earliest possible due time, so it precedes every delayed item
        // and runs in submission order by sequence.
        items_.push_back(Item{std::chrono::steady_clock::time_point::min(), nextSequence_++, std::move(work), {}});
        std::push_heap(items_.begin(), items_.end(), Later{});
    }
    wake_.notify_one();
}

WorkItem DispatchQueue::asyncAfter(Duration delay, Work work) {
    WorkItem handle = WorkItem::make();
    {
        MutexLock lock(mutex_);
        items_.push_back(Item{std::chrono::steady_clock::now() + delay, nextSequence_++, std::move(work), handle});
        std::push_heap(items_.begin(), items_.end(), Later{});
    }
    wake_.notify_one();
    return handle;
}

void DispatchQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds up because this call blocks until the work has run.
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

bool DispatchQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void DispatchQueue::run() {
    MutexLock lock(mutex_);
    for (;;) {
        if (items_.empty()) {
            // Shutdown returns here only once no immediate work remains.
            if (stopping_) return;
            wake_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A copy: the heap may reallocate while we wait and new work arrives.
        const auto due = items_.front().due;
        if (due > now) {
            if (stopping_) {
                // Only delayed work is left: it is dropped on shutdown.
                items_.clear();
                return;
            }
            // Wakes early when new work is submitted, then re-checks the top of the heap.
            wake_.wait_until(lock, due);
            continue;
        }
        std::pop_heap(items_.begin(), items_.end(), Later{});
        Item item = std::move(items_.back());
        items_.pop_back();
        lock.unlock();
        if (!item.handle.isCancelled()) item.work();
        item.work = nullptr; // destroy captures outside the lock, before taking it again
        lock.lock();
    }
}

} // namespace quon
