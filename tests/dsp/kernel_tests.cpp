/*
 * Checks the resampling filter's taps against independently known values and the structure that
 * code reading them in groups of four relies on. The window's Bessel function and the raw tap sum
 * are tested first, apart from any table. The tap tests then share one constant table, indexed
 * around its centre at 64.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/Kernel.h"

namespace
{
const ov::Kernel& kernel()
{
    static const ov::Kernel k;
    return k;
}

// I0 by the trapezoid rule on (1/π)∫ e^(x cos θ) dθ, which converges fast for this periodic integrand.
double besselByIntegral (double x)
{
    const int steps = 2000;
    double sum = 0;
    for (int i = 0; i <= steps; ++i)
    {
        const double theta = M_PI * i / steps;
        sum += (i == 0 || i == steps ? 0.5 : 1.0) * std::exp (x * std::cos (theta));
    }
    // The step π/steps cancels the 1/π in front, leaving only the division by steps.
    return sum / steps;
}
} // namespace

TEST (KernelDesign, BesselSeries)
{
    EXPECT_EQ (ov::besselI0 (0.0), 1.0);
    for (double x : { 0.5, 1.0, 3.3, 6.8 })
        EXPECT_NEAR (ov::besselI0 (x) / besselByIntegral (x), 1.0, 1e-13) << x;
}

TEST (KernelDesign, RawSum) { EXPECT_NEAR (ov::kernelSum(), 0.99992463, 5e-9); }

TEST (KernelTaps, CentreValues)
{
    const float* t = kernel().taps;
    // The centre is a quarter over the raw sum: 0.25 / 0.99992463 = 0.25001884.
    const float expected[12] = { 0.25001884f,   0.22492361f,   0.15867968f, 0.074516028f, 0.0f,         -0.044163723f,
                                 -0.051609054f, -0.030968258f, 0.0f,        0.02349871f,  0.029472241f, 0.018639252f };
    for (int i = 0; i < 12; ++i)
    {
        // A computed zero may keep a rounding residue, which a comparison in units of last place
        // would reject.
        if (expected[i] == 0.0f)
            EXPECT_LT (std::fabs (t[64 + i]), 1e-17f) << 64 + i;
        else
            EXPECT_FLOAT_EQ (t[64 + i], expected[i]) << 64 + i;
    }
}

TEST (KernelTaps, EndTaps)
{
    const float* t = kernel().taps;
    EXPECT_FLOAT_EQ (t[1], -3.5487108e-5f);
    EXPECT_LT (std::fabs (t[0]), 1e-19f);
    EXPECT_EQ (t[129], 0.0f);
    EXPECT_EQ (t[130], 0.0f);
    EXPECT_EQ (t[131], 0.0f);
}

TEST (KernelTaps, PolyphaseZeros)
{
    const float* t = kernel().taps;
    for (int k = 1; k <= 16; ++k)
    {
        EXPECT_LT (std::fabs (t[64 + 4 * k]), 1e-17f) << k;
        EXPECT_LT (std::fabs (t[64 - 4 * k]), 1e-17f) << k;
    }
}

TEST (KernelTaps, Symmetric)
{
    const float* t = kernel().taps;
    for (int k = 0; k <= 64; ++k)
        EXPECT_EQ (t[64 - k], t[64 + k]) << k;
}

TEST (KernelTaps, BranchesSumToAQuarter)
{
    const float* t = kernel().taps;
    for (int p = 0; p < 4; ++p)
    {
        double sum = 0;
        // At k = 32 branches 1 to 3 read t[129] to t[131], so those padding taps must be zero.
        for (int k = 0; k <= 32; ++k)
            sum += t[4 * k + p];
        EXPECT_NEAR (sum, 0.25, 2e-5) << p;
    }
}

TEST (KernelTaps, AlignedForTheGroupedReading)
{
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (kernel().taps) % 16, 0u);
    EXPECT_EQ (alignof (ov::Kernel), 16u);
}
