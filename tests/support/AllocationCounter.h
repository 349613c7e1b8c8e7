#pragma once

#include <cstddef>

namespace quon::test {

// Counts heap allocations made through operator new on the current thread while it is alive.
// The test support library replaces the global allocation functions so that real-time code
// (render callbacks, the signal processor) can be shown to allocate nothing. Only the thread that
// created the counter is counted; other threads allocate freely.
class ScopedAllocationCounter {
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

    [[nodiscard]] std::size_t count() const;

private:
    std::size_t start_;
};

} // namespace quon::test
