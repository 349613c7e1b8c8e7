#pragma once

#include "runtime/QuonMutex.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace quon {

// Where detached background work ("a refresh task") runs. Production uses a small thread pool;
// tests use ManualBackgroundExecutor so that "work in flight" is a state a test can hold.
class BackgroundExecutor {
public:
    using Work = std::function<void()>;
    virtual ~BackgroundExecutor() = default;
    virtual void submit(Work work) = 0;
};

// A fixed pool of worker threads. Destruction finishes the submitted work, then joins.
class ThreadPoolExecutor final : public BackgroundExecutor {
public:
    explicit ThreadPoolExecutor(std::size_t threads = 2);
    ~ThreadPoolExecutor() override;
    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    void submit(Work work) override;

private:
    void run();
    // Guards queue_ and stopping_; never held while work runs.
    Mutex mutex_;
    ConditionVariable wake_;
    std::deque<Work> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

// Holds submitted work until the test runs it, on the test's thread.
class ManualBackgroundExecutor final : public BackgroundExecutor {
public:
    void submit(Work work) override;
    [[nodiscard]] std::size_t pendingCount() const;
    // Runs the oldest pending item; false when there was none.
    bool runNext();
    // Runs pending items, including items they submit, until none is left. Returns how many ran.
    std::size_t runAll();

private:
    mutable Mutex mutex_;
    std::deque<Work> queue_ GUARDED_BY(mutex_);
};

} // namespace quon
