#include "core/dsp/ScopedDenormalGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quon {
namespace {

// Multiplies at run time so the compiler cannot fold the result.
double scaled(double value, double factor) {
    volatile double v = value;
    volatile double f = factor;
    return v * f;
}

TEST(ScopedDenormalGuardTest, FlushesSubnormalsWhileAliveAndRestoresAfterwards) {
    if (!ScopedDenormalGuard::isSupported()) GTEST_SKIP() << "no flush-to-zero control on this target";
    const double subnormal = std::numeric_limits<double>::denorm_min() * 1000;
    ASSERT_EQ(std::fpclassify(scaled(1e-300, 1e-10)), FP_SUBNORMAL);
    {
        const ScopedDenormalGuard guard;
        EXPECT_EQ(scaled(1e-300, 1e-10), 0.0);    // results flushed
        EXPECT_EQ(scaled(subnormal, 1e300), 0.0); // subnormal inputs read as zero
        {
            const ScopedDenormalGuard nested;
            EXPECT_EQ(scaled(1e-300, 1e-10), 0.0);
        }
        EXPECT_EQ(scaled(1e-300, 1e-10), 0.0); // the inner guard restored the outer mode
    }
    EXPECT_EQ(std::fpclassify(scaled(1e-300, 1e-10)), FP_SUBNORMAL);
    EXPECT_GT(scaled(subnormal, 1e300), 0.0);
}

} // namespace
} // namespace quon
