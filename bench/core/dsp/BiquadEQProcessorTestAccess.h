#pragma once

// Reaches into BiquadEQProcessor for tests and benchmarks only: its control lock (to hold it from a
// chosen thread) and the kernel choice (to cover and measure the baseline kernels on a CPU that
// has the 256-bit ones).

#include "core/dsp/BiquadEQProcessor.h"

namespace quon {

struct BiquadEQProcessorTestAccess {
    static RealtimeSpinLock& controlLock(BiquadEQProcessor& p) { return p.controlLock_; }
    static bool usesWideKernels(const BiquadEQProcessor& p) { return p.useWideKernels_; }
    // Call before the first buffer.
    static void useBaselineKernels(BiquadEQProcessor& p) { p.useWideKernels_ = false; }
};

} // namespace quon
