#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "dsp/Curves.h"
#include "dsp/Ladder.h"

// The High and Ultra shaper: its kernels judged from their taps, its delay and gain in the
// region where the curves are straight, and blocks against single samples.

namespace
{
constexpr double pi = 3.141592653589793;

// |H(f)| of taps h at `rate`.
double magnitude (const float* h, int taps, double f, double rate)
{
    std::complex<double> sum = 0.0;
    for (int i = 0; i < taps; ++i)
        sum += (double) h[i] * std::polar (1.0, -2.0 * pi * f / rate * i);
    return std::abs (sum);
}

// The way up of a ladder of `steps` steps as one filter at its top rate: every step's response
// at f (each periodic in its own rate), in series.
double chain (const ov::LadderKernel& k, int steps, double f)
{
    double g = magnitude (k.steep, k.steepTaps, f, 2.0 * k.rate);
    for (int s = 1; s < steps; ++s)
        g *= magnitude (k.half[s].h, k.half[s].taps, f, std::ldexp (k.rate, s + 1));
    return g;
}

double dB (double g) { return 20.0 * std::log10 (g); }

std::unique_ptr<ov::LadderKernel> designed (double rate)
{
    auto k = std::make_unique<ov::LadderKernel>();
    k->design (rate);
    return k;
}
} // namespace

// Flat to 20 kHz within 0.1 dB, at least 90 dB down from the base Nyquist to the top rate's;
// the half-bands' own zeros and centre as the structure needs them.
TEST (LadderKernel, PassbandFlatStopbandFromTheBaseNyquist)
{
    for (double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 32000.0 })
        for (int steps : { 3, 4, 5 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << steps << " steps");
            const auto k = designed (rate);
            const double edge = ov::LadderKernel::passEdge (rate);
            double lo = 1e9, hi = -1e9;
            for (double f = 0.0; f <= edge; f += edge / 400.0)
            {
                const double g = dB (chain (*k, steps, f));
                lo = std::min (lo, g);
                hi = std::max (hi, g);
            }
            EXPECT_LT (hi, 0.1);
            EXPECT_GT (lo, -0.1);
            const double topNyquist = std::ldexp (rate, steps - 1);
            double worst = -1e9;
            for (double f = 0.5 * rate; f <= topNyquist; f += rate / 2000.0)
                worst = std::max (worst, dB (chain (*k, steps, f)));
            EXPECT_LT (worst, -90.0);
            for (int s = 1; s < steps; ++s)
            {
                const auto& h = k->half[s];
                const int c = 2 * h.K + 1;
                EXPECT_EQ (h.h[c], 0.5f);
                for (int d = 2; c + d < h.taps; d += 2)
                {
                    EXPECT_EQ (h.h[c + d], 0.0f);
                    EXPECT_EQ (h.h[c - d], 0.0f);
                }
            }
        }
}

// The delays: a whole number of base samples that grows with the first step's length, and
// stays far inside the engine's rings at every rate.
TEST (LadderKernel, DelaysAreWholeSamplesInsideTheRings)
{
    for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
    {
        const auto k = designed (rate);
        for (int steps : { 3, 4, 5 })
        {
            EXPECT_GE (k->pad[steps], 0);
            EXPECT_LT (k->pad[steps], 1 << steps);
            EXPECT_GT (k->lag[steps], 8);
            EXPECT_LT (k->lag[steps], 160) << rate;
        }
    }
}

// In the curves' straight region (Smooth at a tiny drive) the ladder is a delay of `lag`
// samples with the drive's gain: a low sine comes out as itself, late, in every quality, and
// cut into blocks of any length it gives the same bits.
TEST (Ladder, StraightRegionIsTheDriveLate)
{
    for (double rate : { 44100.0, 96000.0 })
        for (auto steps : { ov::Steps::high, ov::Steps::ultra })
        {
            const auto k = designed (rate);
            auto whole = std::make_unique<ov::Ladder>();
            auto single = std::make_unique<ov::Ladder>();
            whole->reset (k.get(), steps);
            single->reset (k.get(), steps);
            const int lag = whole->lag();
            const int total = 2000;
            std::vector<float> x (total), a (total), b (total), drive (32, 1e-3f);
            for (int i = 0; i < total; ++i)
                x[(size_t) i] = (float) std::sin (2.0 * pi * 1000.0 * i / rate);
            for (int i = 0; i < total;)
            {
                const int n = std::min (1 + (i * 7) % 32, total - i);
                whole->render (x.data() + i, drive.data(), a.data() + i, n, 0);
                i += n;
            }
            for (int i = 0; i < total; ++i)
                b[(size_t) i] = single->render (x[(size_t) i], 0, 1e-3f);
            double err = 0.0;
            for (int i = 400; i < total; ++i)
            {
                EXPECT_EQ (a[(size_t) i], b[(size_t) i]);
                err = std::max (err, std::fabs (a[(size_t) i] * 1e3 - x[(size_t) (i - lag)]));
            }
            EXPECT_LT (err, 1e-4) << rate << " Hz, lag " << lag;
        }
}

// The clipper's correction is exactly zero under the knee, and after idling the way up is
// current while the way down starts from silence.
TEST (Ladder, ClipperQuietUnderTheKneeAndIdleStartsSilent)
{
    const auto k = designed (48000.0);
    auto l = std::make_unique<ov::Ladder>();
    l->reset (k.get(), ov::Steps::high);
    std::vector<float> x (32), out (32), ceiling (32, 1.0f);
    for (int block = 0; block < 20; ++block)
    {
        for (int i = 0; i < 32; ++i)
            x[(size_t) i] = 0.5f * (float) std::sin (0.05 * (block * 32 + i));
        l->render (x.data(), ceiling.data(), out.data(), 32, static_cast<int> (ov::Mode::clip));
        for (float v : out)
            EXPECT_EQ (v, 0.0f);
    }
    for (int block = 0; block < 10; ++block)
        l->idle (x.data(), 32);
    std::vector<float> drive (32, 1.0f);
    std::fill (x.begin(), x.end(), 0.3f);
    l->render (x.data(), drive.data(), out.data(), 32, 0);
    EXPECT_LT (std::fabs (out[0]), 1e-3f);
}
