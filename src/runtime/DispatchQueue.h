#pragma once

#include "runtime/QuonMutex.h"
#include "runtime/WorkItem.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quon {

// A named serial queue with its own thread: work runs one item at a time, in submission order
// (delayed work in order of its due time, submission order breaking ties).
//
// Thread-safety: every member may be called from any thread. sync() called from the queue's own
// thread runs the work inline instead of deadlocking. Destruction runs the immediate work that is
// already queued, drops delayed work that is not yet due, and joins the thread; it must not be
// called from the queue's own thread.
class DispatchQueue {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    explicit DispatchQueue(std::string label);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    [[nodiscard]] const std::string& label() const { return label_; }

    void async(Work work);
    // Runs `work` after `delay` unless the returned item is cancelled first.
    WorkItem asyncAfter(Duration delay, Work work);
    // Runs `work` on the queue and waits for it to finish.
    void sync(const Work& work);

    // True when called from the queue's own thread.
    [[nodiscard]] bool isCurrent() const;

private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        Work work;
        WorkItem handle;
    };

    void run() EXCLUDES(mutex_);

    std::string label_;
    // Guards items_, nextSequence_ and stopping_. Taken by submitters and the queue thread; never
    // held while work runs.
    Mutex mutex_;
    ConditionVariable wake_;
    std::vector<Item> items_ GUARDED_BY(mutex_); // kept as a min-heap on (due, sequence)
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace quon
