#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUON_DENORMAL_GUARD_SSE 1
#elif defined(__aarch64__)
#include <cstdint>
#define QUON_DENORMAL_GUARD_ARM64 1
#endif

namespace quon {

// Turns on flush-to-zero and denormals-are-zero for the current thread while alive and restores
// the previous mode afterwards.
//
// Why: in digital silence the states of recursive filters decay towards zero and end up as
// subnormal numbers, which the FPU handles in microcode, and the same per-buffer work becomes
// 100x slower or worse; on a real-time thread that means drop-outs. Every real-time I/O callback
// opens one of these at its start; the signal processor also opens one around its own work, so it
// stays flat even for a caller that forgot. Nesting is fine. Cheap (a control-register read, and a
// write only when the mode has to change), allocation-free, never throws.
class ScopedDenormalGuard {
public:
    ScopedDenormalGuard() noexcept {
#if defined(QUON_DENORMAL_GUARD_SSE)
        saved_ = _mm_getcsr();
        const unsigned wanted = saved_ | kFlushToZero | kDenormalsAreZero;
        if (wanted != saved_) _mm_setcsr(wanted);
#elif defined(QUON_DENORMAL_GUARD_ARM64)
        std::uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        saved_ = fpcr;
        const std::uint64_t wanted = fpcr | kFlushToZero;
        if (wanted != fpcr) __asm__ __volatile__("msr fpcr, %0" : : "r"(wanted));
#endif
    }

    ~ScopedDenormalGuard() {
#if defined(QUON_DENORMAL_GUARD_SSE)
        if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
#elif defined(QUON_DENORMAL_GUARD_ARM64)
        std::uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        if (fpcr != saved_) __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
    }

    ScopedDenormalGuard(const ScopedDenormalGuard&) = delete;
    ScopedDenormalGuard& operator=(const ScopedDenormalGuard&) = delete;

    // False on targets where the guard does nothing.
    static constexpr bool isSupported() {
#if defined(QUON_DENORMAL_GUARD_SSE) || defined(QUON_DENORMAL_GUARD_ARM64)
        return true;
#else
        return false;
#endif
    }

private:
#if defined(QUON_DENORMAL_GUARD_SSE)
    static constexpr unsigned kFlushToZero = 0x8000;      // MXCSR.FZ
    static constexpr unsigned kDenormalsAreZero = 0x0040; // MXCSR.DAZ
    unsigned saved_ = 0;
#elif defined(QUON_DENORMAL_GUARD_ARM64)
    static constexpr std::uint64_t kFlushToZero = std::uint64_t{1} << 24; // FPCR.FZ
    std::uint64_t saved_ = 0;
#endif
};

} // namespace quon
