/*
 * Runs submitted closures either on a fixed set of worker threads that share one locked queue, or,
 * for the manual executor, only when the caller asks, on the caller's thread.
 */
#include "runtime/BackgroundExecutor.h"

namespace quon {

ThreadPoolExecutor::ThreadPoolExecutor(std::size_t threads) {
    // A pool of zero threads would never run anything, so at least one is started.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPoolExecutor::submit(Work work) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void ThreadPoolExecutor::run() {
    MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty())
            wake_.wait(lock);
        // Workers exit only once the queue is empty, so destruction finishes queued work first.
        if (queue_.empty()) return; // stopping and drained
        Work work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        // Destroys the closure's captures before the lock is taken again.
        work = nullptr;
        lock.lock();
    }
}

void ManualBackgroundExecutor::submit(Work work) {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(work));
}

std::size_t ManualBackgroundExecutor::pendingCount() const {
    MutexLock lock(mutex_);
    return queue_.size();
}

// The lock is released before running, so the work may submit more items.
bool ManualBackgroundExecutor::runNext() {
    Work work;
    {
        MutexLock lock(mutex_);
        if (queue_.empty()) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    work();
    return true;
}

std::size_t ManualBackgroundExecutor::runAll() {
    std::size_t count = 0;
    while (runNext()) ++count;
    return count;
}

} // namespace quon
