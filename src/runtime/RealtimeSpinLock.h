#pragma once

#include "runtime/QuonMutex.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace quon {

// The hand-over lock between control threads and a real-time audio thread. The real-time side only
// calls try_lock() and unlock(): one atomic exchange and one atomic store, never a system call, so
// it cannot be put to sleep or enter the kernel (std::mutex::unlock may make a futex call to wake a
// waiter). Control threads call lock(), which spins briefly, then yields, then sleeps; hold it only
// for a copy of a few values, never across an allocation, a computation or a call out.
//
// Annotated like Mutex: members declared GUARDED_BY(lock_) are checked by -Wthread-safety.
class CAPABILITY("mutex") RealtimeSpinLock {
public:
    RealtimeSpinLock() = default;
    RealtimeSpinLock(const RealtimeSpinLock&) = delete;
    RealtimeSpinLock& operator=(const RealtimeSpinLock&) = delete;

    // Real-time safe. False when another thread holds the lock.
    [[nodiscard]] bool try_lock() noexcept TRY_ACQUIRE(true) {
        // Read first so that a busy lock costs no cache-line ownership transfer.
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    // Real-time safe.
    void unlock() noexcept RELEASE() { locked_.store(false, std::memory_order_release); }

    // Control threads only.
    void lock() noexcept ACQUIRE() {
        for (int attempt = 0; !try_lock(); ++attempt) {
            if (attempt < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else if (attempt < 128) {
                std::this_thread::yield();
            } else {
                // The holder was preempted: do not burn the core it needs to finish.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "the real-time side must not fall back to a lock");
    std::atomic<bool> locked_{false};
};

// Holds a RealtimeSpinLock for its scope. Control threads only (it waits).
class SCOPED_CAPABILITY SpinLockGuard {
public:
    explicit SpinLockGuard(RealtimeSpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~SpinLockGuard() RELEASE() { lock_.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    RealtimeSpinLock& lock_;
};

} // namespace quon
