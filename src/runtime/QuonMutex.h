#pragma once

// A mutex whose lock rules the compiler checks. Clang's thread-safety analysis (-Wthread-safety)
// reads the attributes below: a member declared GUARDED_BY(mutex_) may only be touched with
// mutex_ held, a function declared REQUIRES(mutex_) may only be called with it held, and so on.
// Other compilers see plain code: every macro expands to nothing.
//
// Use Mutex and MutexLock instead of std::mutex and std::lock_guard in our own code; use
// ConditionVariable to wait on a Mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define QUON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUON_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUON_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUON_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUON_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUON_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUON_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUON_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quon {

// std::mutex with its lock rules visible to the analysis. Lock order between two mutexes is
// declared at the later one: `Mutex stateLock_ ACQUIRED_AFTER(lifecycleLock_);`.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis the caller holds the mutex where it cannot see it (e.g. inside a
    // callback that is only ever run under the lock). Checks nothing at run time.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

    // For code that needs the standard type (ConditionVariable). Taking it bypasses the analysis.
    std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. unlock()/lock() allow a short release inside the scope (e.g. to
// call out without the lock); the destructor releases only when held.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// Waits on a Mutex held through a MutexLock. A wait releases the mutex and holds it again when it
// returns, so the analysis treats the mutex as held throughout. Predicates passed to the waiting
// calls run with the mutex held; declare them `[&]() REQUIRES(mutex_) { ... }` so the analysis
// accepts their reads of guarded members.
class ConditionVariable {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
    template <class Predicate> void wait(MutexLock& lock, Predicate predicate) {
        cv_.wait(lock.lock_, std::move(predicate));
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv_.wait_until(lock.lock_, deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate) {
        return cv_.wait_until(lock.lock_, deadline, std::move(predicate));
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate predicate) {
        return cv_.wait_for(lock.lock_, timeout, std::move(predicate));
    }

private:
    std::condition_variable cv_;
};

} // namespace quon
