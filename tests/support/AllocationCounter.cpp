/*
 * Replaces the global new and delete operators. Every allocation goes through malloc or
 * aligned_alloc. While a ScopedAllocationCounter is alive on the calling thread, each allocation
 * also bumps a thread-local count. Allocations on other threads never reach this thread's count.
 * Nested counters share that count, so an outer counter includes whatever an inner one saw.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
// Number of live counters on this thread; allocations are counted only while it is above zero.
thread_local int tlDepth = 0;
thread_local std::size_t tlCount = 0;

void* allocate(std::size_t size) {
    if (tlDepth > 0) ++tlCount;
    // A zero-byte request becomes 1 byte so new still gets a distinct pointer.
    if (size == 0) size = 1;
    return std::malloc(size);
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (tlDepth > 0) ++tlCount;
    auto alignment = static_cast<std::size_t>(align);
    if (size == 0) size = 1;
    // aligned_alloc needs a size that is a multiple of the alignment: 10 bytes at 64 alignment
    // become 64.
    size = (size + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, size);
}
} // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms pass a null result straight back instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align)) return p;
    throw std::bad_alloc();
}
// Every form frees with free, which accepts memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quon::test {

// Snapshots the running count so count() reports only allocations made since construction.
ScopedAllocationCounter::ScopedAllocationCounter() : start_(tlCount) { ++tlDepth; }
ScopedAllocationCounter::~ScopedAllocationCounter() { --tlDepth; }
std::size_t ScopedAllocationCounter::count() const { return tlCount - start_; }

} // namespace quon::test
