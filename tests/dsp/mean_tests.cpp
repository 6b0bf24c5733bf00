#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "dsp/CurveConstants.h"
#include "dsp/Kernel.h"
#include "dsp/Ladder.h"
#include "dsp/LadderCurves.h"

// The ladder's corner curves as their mean over each top-rate step, against the antiderivative's
// quotient worked out in double precision from the same v's.

namespace
{
constexpr double pi = 3.141592653589793;

// The curve and its antiderivative in v, in double.
double curveAt (int mode, double v)
{
    switch (mode)
    {
        case 2:
            return std::max (-1.0, std::min (1.0, v));
        case 3:
            return 0.8 * std::fabs (std::tanh (v)) + 0.2 * std::tanh (v);
        default:
            return v < -6.0 ? (double) ov::curves::foldLowTail
                            : std::sin ((double) ov::curves::foldScale * std::min (v, 6.0));
    }
}

double logCosh (double v) { return std::fabs (v) + std::log1p (std::exp (-2.0 * std::fabs (v))) - std::log (2.0); }

double antiderivative (int mode, double v)
{
    const double k = ov::curves::foldScale;
    switch (mode)
    {
        case 2:
            return std::fabs (v) <= 1.0 ? 0.5 * v * v : std::fabs (v) - 0.5;
        case 3:
            return (v < 0 ? -0.8 : 0.8) * logCosh (v) + 0.2 * logCosh (v);
        default:
            if (v > 6.0)
                return -std::cos (k * 6.0) / k + std::sin (k * 6.0) * (v - 6.0);
            if (v < -6.0)
                return -std::cos (k * -6.0) / k + (double) ov::curves::foldLowTail * (v + 6.0);
            return -std::cos (k * v) / k;
    }
}

// The exact mean over the step from v0 to v1; the curve itself where the step is too short for
// double precision to difference its antiderivative.
double reference (int mode, double v0, double v1)
{
    if (std::fabs (v1 - v0) < 1e-6 * std::max (1.0, std::fabs (v0)))
        return curveAt (mode, 0.5 * (v0 + v1));
    return (antiderivative (mode, v1) - antiderivative (mode, v0)) / (v1 - v0);
}

// v as the ladder forms it from a sub-sample and the drive it is given (a quarter of the lane's).
double vOf (float u, float gain) { return (double) ((gain * u) * 4.0f); }

// The means of u[0 .. n) (u[−1] read) on the baseline, and on AVX-512 where the CPU has it.
std::vector<float> means (const std::vector<float>& withFirst, const std::vector<float>& gain, int mode, bool wide)
{
    const int n = (int) gain.size();
    std::vector<float> y ((size_t) n);
#if defined(__x86_64__)
    if (wide)
        ov::ladder::meansAvx512 (withFirst.data() + 1, gain.data(), y.data(), n, mode);
    else
#endif
        ov::ladder::means (withFirst.data() + 1, gain.data(), y.data(), n, mode);
    (void) wide;
    return y;
}

bool hasAvx512() { return ov::fastestIsa() == ov::Isa::avx512; }

const char* nameOf (int mode) { return mode == 2 ? "grit" : mode == 3 ? "octave" : "fold"; }
} // namespace

// Step by step, at the points where each form changes: inside, across a corner, beyond it on
// one side and across both, steps too short to difference, a zero step, and long steps (for
// Octave, half-steps either side of 1/2 in v, where its form changes): all within 2e-6 of the
// quotient, single precision and tanh's 1e-6.
TEST (LadderMean, StepsAgainstTheAntiderivativeInDouble)
{
    struct Step
    {
        float u0, u1;
    };
    // clang-format off
    const Step steps[] = {
        { 0.01f, 0.02f }, { -0.03f, 0.02f }, { 0.2f, 0.2f }, { 0.2f, 0.2000001f }, { 0.24f, 0.26f },
        { 0.26f, 0.24f }, { 0.3f, 0.4f }, { -0.3f, -0.31f }, { -0.3f, 0.3f }, { 0.0f, 0.0f },
        { 0.0f, 0.05f }, { -1e-7f, 1e-7f }, { 1.4f, 1.6f }, { 1.6f, 1.4f }, { -1.6f, -1.4f },
        { 1.5f, 1.5f }, { 1.5f, 1.7f }, { -1.7f, -1.8f }, { -2.0f, 2.0f }, { 1.49f, 1.51f },
        { 1.2f, 1.2000002f }, { 0.6f, 0.61f },
    };
    // clang-format on
    const float gain = 1.0f; // v = 4u: grit's corners at u = ±0.25, fold's ends at ±1.5
    for (int mode : { 2, 3, 4 })
    {
        std::vector<float> u { steps[0].u0 }, g;
        // Every step as u[2i] → u[2i + 1]; the ones from u[2i + 1] to the next u0 are checked too.
        for (const auto& s : steps)
        {
            u.push_back (s.u0);
            u.push_back (s.u1);
            g.push_back (gain);
            g.push_back (gain);
        }
        const auto y = means (u, g, mode, false);
        for (size_t t = 0; t < y.size(); ++t)
        {
            const double v0 = vOf (u[t], gain), v1 = vOf (u[t + 1], gain);
            const double bound = 2e-6;
            EXPECT_NEAR (y[t], reference (mode, v0, v1), bound) << nameOf (mode) << " from " << v0 << " to " << v1;
        }
    }
}

// A 40 Hz sine with a 97 Hz one on top, with the drive held or gliding, at the top rates of 8x
// and 32x at 48 kHz: the means stay within -120 dB (rms, of the output's rms) of the
// double-precision quotient, where a float difference of the antiderivatives over such steps
// would be all rounding (this build measures -135 dB for Octave, whose tanh is within 1e-6, and
// -146 to -157 dB for Fold and Grit); the wide lanes give the same bits.
TEST (LadderMean, LowNotesAndAGlideStayOnTheFloatFloor)
{
    for (double top : { 8 * 48000.0, 32 * 48000.0 })
        for (int mode : { 2, 3, 4 })
            for (bool glide : { false, true })
            {
                SCOPED_TRACE (testing::Message()
                              << nameOf (mode) << " at " << top << " Hz" << (glide ? ", gliding" : ""));
                const int n = 1 << 16;
                std::vector<float> u ((size_t) n + 1), g ((size_t) n);
                for (int t = 0; t <= n; ++t)
                    u[(size_t) t] = (float) (0.5 * std::sin (2.0 * pi * 40.0 * t / top)
                                             + 0.1 * std::sin (2.0 * pi * 97.0 * t / top));
                for (int t = 0; t < n; ++t)
                    g[(size_t) t] = glide ? (float) (0.25 * (0.5 + 4.0 * t / n)) : 0.5f; // drive 2 .. 18, or 2
                const auto y = means (u, g, mode, false);
                double err = 0, all = 0;
                for (int t = 0; t < n; ++t)
                {
                    const double r =
                        reference (mode, vOf (u[(size_t) t], g[(size_t) t]), vOf (u[(size_t) t + 1], g[(size_t) t]));
                    err += (y[(size_t) t] - r) * (y[(size_t) t] - r);
                    all += r * r;
                }
                EXPECT_LT (10.0 * std::log10 (err / all), -120.0);
                if (hasAvx512())
                {
                    EXPECT_EQ (means (u, g, mode, true), y);
                }
            }
}

// The ladder carries the step across blocks: cut into blocks of any length, with the drive
// gliding, it gives the bits of one sample at a time, and after silence it sleeps and starts
// again from a silent step.
TEST (LadderMean, BlocksCarryTheStepAndSilenceSleeps)
{
    ov::LadderKernel k;
    k.design (48000.0);
    for (auto steps : { ov::Steps::high, ov::Steps::ultra })
        for (int mode : { 2, 3, 4 })
        {
            SCOPED_TRACE (testing::Message() << nameOf (mode) << ", " << static_cast<int> (steps) << " steps");
            auto whole = std::make_unique<ov::Ladder>();
            auto single = std::make_unique<ov::Ladder>();
            whole->reset (&k, steps);
            single->reset (&k, steps);
            const int total = 3000;
            std::vector<float> x ((size_t) total), drive ((size_t) total), a ((size_t) total), b ((size_t) total);
            for (int i = 0; i < total; ++i)
            {
                x[(size_t) i] = i < 2000 ? (float) (0.6 * std::sin (2.0 * pi * 55.0 * i / 48000.0)) : 0.0f;
                drive[(size_t) i] = (float) (1.0 + 7.0 * i / total);
            }
            for (int i = 0; i < total;)
            {
                const int n = std::min (1 + (i * 7) % 32, total - i);
                whole->render (x.data() + i, drive.data() + i, a.data() + i, n, mode);
                i += n;
            }
            for (int i = 0; i < total; ++i)
                b[(size_t) i] = single->render (x[(size_t) i], mode, drive[(size_t) i]);
            EXPECT_EQ (a, b);
            EXPECT_GT (*std::max_element (a.begin(), a.end()), 0.5f);
            EXPECT_TRUE (whole->within (0.0f)); // a 1000-sample tail of silence is far past every filter
            EXPECT_EQ (a.back(), 0.0f);
        }
}

// Where the curve is straight the mean is the line's middle: a corner character comes out half
// a top-rate sample later than Smooth and the dry path, with the linear interpolation's loss.
// At 48 kHz in High (8x) that is 1.3 µs: 0.164 rad and -0.12 dB at 20 kHz, so a dry path summed
// with it at equal level loses 0.03 dB there (0.007 dB at 10 kHz); at 16x (Ultra) half of it.
TEST (LadderMean, HalfATopSampleLateWhereTheCurveIsStraight)
{
    ov::LadderKernel k;
    k.design (48000.0);
    for (auto steps : { ov::Steps::high, ov::Steps::ultra })
    {
        const double top = std::ldexp (48000.0, static_cast<int> (steps));
        const int total = 4800;
        std::vector<std::complex<double>> at[2];
        for (int which = 0; which < 2; ++which)
        {
            auto l = std::make_unique<ov::Ladder>();
            l->reset (&k, steps);
            const int mode = which == 0 ? 0 : 2;
            const float drive = which == 0 ? 1e-3f : 1.0f; // Smooth's tanh straight, Grit inside its clip
            std::vector<float> x ((size_t) total), y ((size_t) total), d ((size_t) total, drive);
            for (double f : { 10000.0, 20000.0 })
            {
                for (int i = 0; i < total; ++i)
                    x[(size_t) i] = (float) (0.5 * std::sin (2.0 * pi * f * i / 48000.0));
                for (int i = 0; i < total; i += 32)
                    l->render (x.data() + i, d.data(), y.data() + i, 32, mode);
                std::complex<double> sum = 0.0;
                for (int i = 2400; i < total; ++i)
                    sum += (double) (y[(size_t) i] / drive) * std::polar (1.0, -2.0 * pi * f * i / 48000.0);
                at[which].push_back (sum);
            }
        }
        for (int j = 0; j < 2; ++j)
        {
            const double f = j == 0 ? 10000.0 : 20000.0;
            SCOPED_TRACE (testing::Message() << static_cast<int> (steps) << " steps, " << f << " Hz");
            const auto ratio = at[1][(size_t) j] / at[0][(size_t) j];
            EXPECT_NEAR (-std::arg (ratio), pi * f / top, 1e-3);
            EXPECT_NEAR (std::abs (ratio), std::cos (pi * f / top), 1e-3);
        }
    }
}
