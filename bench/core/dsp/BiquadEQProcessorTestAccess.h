#pragma once

// Reaches into BiquadEQProcessor for tests and benchmarks only: its locks (to hold them from a
// chosen thread) and the kernel choice (to cover and measure the baseline kernels on a CPU that
// has the 256-bit ones).

#include "core/dsp/BiquadEQProcessor.h"

#include <mutex>

namespace quon {

struct BiquadEQProcessorTestAccess {
    static std::mutex& controlLock(BiquadEQProcessor& p) { return p.controlLock_; }
    static std::mutex& meterLock(BiquadEQProcessor& p) { return p.meterLock_; }
    static bool usesWideKernels(const BiquadEQProcessor& p) { return p.useWideKernels_; }
    // Call before the first buffer.
    static void useBaselineKernels(BiquadEQProcessor& p) { p.useWideKernels_ = false; }
};

} // namespace quon
