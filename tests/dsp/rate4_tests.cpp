#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/Kernel.h"
#include "dsp/Rate4.h"
#include "dsp/Rate4Reference.h"

namespace
{
const ov::Kernel& kernel()
{
    static const ov::Kernel k;
    return k;
}

// The filter with each instruction set forced; null where this CPU lacks it.
const ov::Kernel* kernelFor (ov::Isa isa)
{
    static ov::Kernel k[3];
    static const bool available[3] = { k[0].use (ov::Isa::sse2), k[1].use (ov::Isa::avx2), k[2].use (ov::Isa::avx512) };
    const int i = static_cast<int> (isa);
    return available[i] ? &k[i] : nullptr;
}
constexpr ov::Isa everyIsa[] = { ov::Isa::sse2, ov::Isa::avx2, ov::Isa::avx512 };

// Calls f(v) for the shaped sub-samples of the last 32 host samples.
template <typename F> void eachSubSample (const ov::Rate4& r, F f)
{
    for (int p = 0; p < 4; ++p)
        for (int back = 1; back <= 32; ++back)
            f (r.subSample (p, back));
}

bool allZero (const ov::Rate4& r)
{
    for (float v : r.x)
        if (v != 0.0f)
            return false;
    for (const auto& row : r.y)
        for (float v : row)
            if (v != 0.0f)
                return false;
    return r.base == 0;
}

// A bass line with a kick-like burst and a little noise: what a lane feeds its shaper.
std::vector<float> realistic (int length, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-0.02f, 0.02f);
    std::vector<float> v (static_cast<size_t> (length));
    for (int i = 0; i < length; ++i)
    {
        const double t = (i % 4000) / 48000.0;
        v[static_cast<size_t> (i)] =
            static_cast<float> (0.35 * std::sin (2 * M_PI * 55.0 * i / 48000.0)
                                + 0.5 * std::exp (-t / 0.05)
                                    * std::sin (2 * M_PI * (60 + 200 * std::exp (-t / 0.02)) * t))
            + noise (rng);
    }
    return v;
}

// Drive per mode: a lane's gain gliding across its range, or a clip ceiling low enough to act.
float driveAt (int mode, int i) { return mode == 5 ? 0.3f : 0.4f + 2.5f * static_cast<float> (i % 3000) / 3000.0f; }

// The stream through r in blocks whose lengths cycle through `cuts`.
std::vector<float> renderCut (ov::Rate4& r, const ov::Kernel& k, int mode, const std::vector<float>& in,
                              const std::vector<int>& cuts)
{
    std::vector<float> out (in.size()), drive (in.size());
    for (size_t i = 0; i < in.size(); ++i)
        drive[i] = driveAt (mode, static_cast<int> (i));
    size_t next = 0;
    for (size_t i = 0; i < in.size();)
    {
        const int n = std::min<int> (cuts[next++ % cuts.size()], static_cast<int> (in.size() - i));
        r.render (in.data() + i, drive.data() + i, out.data() + i, n, k, mode);
        i += static_cast<size_t> (n);
    }
    return out;
}
} // namespace

TEST (Rate4State, ZeroInitialisedAndReset)
{
    ov::Rate4 r;
    EXPECT_TRUE (allZero (r));
    for (int i = 0; i < 10; ++i)
        r.render (0.3f, kernel(), 0, 1.0f);
    EXPECT_FALSE (allZero (r));
    r.reset();
    EXPECT_TRUE (allZero (r));
    EXPECT_EQ (alignof (ov::Rate4), 64u);
}

TEST (Rate4State, HistoryHoldsTheLastInputsAndSubSamplesAcrossCopies)
{
    // Blocks of every length 1..32 move the block slot through the buffer and force the history
    // back to the front many times; the last 32 inputs and sub-samples always read back as the
    // plain form's rings hold them (sub-sample p of the sample `back` ago is the one the plain
    // form wrote 4·(back − 1) + 3 − p steps ago).
    ov::Rate4 r;
    ov::reference::Plain plain;
    std::vector<float> in = realistic (4000, 5);
    int n = 1;
    for (size_t i = 0; i < in.size();)
    {
        const int count = std::min<int> (n, static_cast<int> (in.size() - i));
        std::vector<float> drive (static_cast<size_t> (count), 2.0f), out (static_cast<size_t> (count));
        r.render (in.data() + i, drive.data(), out.data(), count, kernel(), 1);
        for (int j = 0; j < count; ++j)
            ov::reference::render (plain, in[i + static_cast<size_t> (j)], kernel(), 1, 2.0f);
        i += static_cast<size_t> (count);
        ASSERT_LE (r.base + 32 + 16, ov::Rate4::span);
        for (int back = 1; back <= 32; ++back)
        {
            ASSERT_EQ (r.input (back), plain.up[plain.upPos + back - 1]) << i << " " << back;
            for (int p = 0; p < 4; ++p)
                ASSERT_NEAR (r.subSample (p, back), plain.down[plain.downPos + 4 * (back - 1) + 3 - p], 2e-6f)
                    << i << " " << back << " " << p;
        }
        n = n % 32 + 1;
    }
}

TEST (Rate4Silence, ZeroInZeroOutInEveryMode)
{
    for (int mode = -1; mode <= 6; ++mode)
    {
        ov::Rate4 r;
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ (r.render (0.0f, kernel(), mode, mode == 5 ? 1.0f : 3.0f), 0.0f) << mode;
        eachSubSample (r, [] (float v) { ASSERT_EQ (v, 0.0f); });
    }
}

TEST (Rate4Impulse, PeakAfter32Calls)
{
    ov::Rate4 r;
    const float impulse = 0.01f;
    std::vector<float> out;
    for (int i = 0; i < 100; ++i)
        out.push_back (r.render (i == 0 ? impulse : 0.0f, kernel(), 0, 1.0f) / impulse);
    int peak = 0;
    for (int i = 1; i < 100; ++i)
        if (std::fabs (out[i]) > std::fabs (out[peak]))
            peak = i;
    EXPECT_EQ (peak, 32);
    EXPECT_NEAR (out[32], 0.97f, 0.01f);
    // Flanked by ripples of about ±0.03.
    EXPECT_NEAR (std::fabs (out[31]), 0.03f, 0.015f);
    EXPECT_NEAR (std::fabs (out[33]), 0.03f, 0.015f);
    for (int i = 0; i < 100; ++i)
    {
        if (i != 32)
        {
            EXPECT_LT (std::fabs (out[i]), 0.05f) << i;
        }
    }
    // Linear phase: symmetric around the peak.
    for (int k = 1; k <= 30; ++k)
        EXPECT_NEAR (out[32 - k], out[32 + k], 1e-5f) << k;
}

TEST (Rate4Settling, ConstantInputMode0)
{
    ov::Rate4 r;
    const float x = 0.5f, g = 0.01f;
    for (int i = 0; i < 200; ++i)
    {
        const float y = r.render (x, kernel(), 0, g);
        if (i >= 48)
        {
            ASSERT_NEAR (y, g * x, 0.001f * g * x) << i;
        }
    }
}

TEST (Rate4Settling, ConstantInputMode1)
{
    ov::Rate4 r;
    const float x = 0.5f, g = 0.001f;
    float y = 0;
    for (int i = 0; i < 200; ++i)
        y = r.render (x, kernel(), 1, g);
    EXPECT_NEAR (y / (g * x), 0.7116f, 0.002f);
}

TEST (Rate4Idle, KeepsTheInterpolatorAndSilencesTheDecimator)
{
    ov::Rate4 r;
    const float x = 0.4f, g = 0.05f;
    for (int i = 0; i < 300; ++i)
        r.render (0.3f * std::sin (0.2f * i), kernel(), 0, 1.0f);
    const float block[5] = { x, x, x, x, x };
    for (int i = 0; i < 40; ++i)
        i % 2 ? r.idle (block, 5) : r.idle (x);
    for (int back = 1; back <= 32; ++back)
        EXPECT_EQ (r.input (back), x);
    eachSubSample (r, [] (float v) { EXPECT_EQ (v, 0.0f); });

    // A render after idling starts from practically 0 and reaches the steady value after 33 calls.
    ov::Rate4 steady;
    float target = 0;
    for (int i = 0; i < 200; ++i)
        target = steady.render (x, kernel(), 0, g);
    const float first = r.render (x, kernel(), 0, g);
    EXPECT_LT (std::fabs (first), 1e-6f * target);
    float y = first;
    for (int i = 1; i <= 32; ++i)
        y = r.render (x, kernel(), 0, g);
    EXPECT_NEAR (y, target, 1e-5f * target);
}

TEST (Rate4Clip, ExactlyZeroWithinTheKnee)
{
    ov::Rate4 r;
    const float c = 1.0f;
    for (int i = 0; i < 2000; ++i)
    {
        const float x = 0.6f * std::sin (0.05f * i) + 0.05f * std::sin (0.71f * i);
        ASSERT_EQ (r.render (x, kernel(), 5, c), 0.0f) << i;
    }
}

TEST (Rate4Clip, CorrectionBendsTowardsTheCeiling)
{
    ov::Rate4 r;
    const float c = 0.5f;
    std::vector<float> in, out;
    for (int i = 0; i < 4000; ++i)
    {
        in.push_back (2.0f * std::sin (2 * 3.14159265f * 100 * i / 48000.0f));
        out.push_back (r.render (in.back(), kernel(), 5, c));
    }
    float peak = 0;
    for (int i = 1000; i < 4000; ++i)
        peak = std::max (peak, std::fabs (in[i - 32] + out[i]));
    EXPECT_GT (peak, 0.45f);
    EXPECT_LT (peak, 0.56f); // band-limited, so a slight overshoot is allowed
}

TEST (Rate4Curves, GritSubSamplesAreExactlyOne)
{
    ov::Rate4 r;
    float y = 0;
    for (int i = 0; i < 200; ++i)
        y = r.render (0.5f, kernel(), 2, 100.0f);
    eachSubSample (r, [] (float v) { EXPECT_EQ (v, 1.0f); });
    EXPECT_NEAR (y, 1.0f, 1e-3f);
    ov::Rate4 n;
    for (int i = 0; i < 200; ++i)
        n.render (-0.5f, kernel(), 2, 100.0f);
    eachSubSample (n, [] (float v) { EXPECT_EQ (v, -1.0f); });
}

TEST (Rate4Curves, FoldBeyondSixIsPracticallyZero)
{
    for (float x : { 1.0f, -1.0f })
    {
        ov::Rate4 r;
        float y = 1;
        for (int i = 0; i < 200; ++i)
            y = r.render (x, kernel(), 4, 10.0f);
        EXPECT_LT (std::fabs (y), 2e-7f);
        eachSubSample (r, [x] (float v) { EXPECT_FLOAT_EQ (v, x > 0 ? 1.7484555e-7f : -1.7484555e-7f); });
    }
}

TEST (Rate4Curves, OctaveHasPositiveMeanAndSecondHarmonic)
{
    ov::Rate4 r;
    const int count = 48000;
    const double f = 480.0; // 100 samples per period
    double mean = 0, c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    for (int i = 0; i < count + 32; ++i)
    {
        const float x = 0.2f * static_cast<float> (std::sin (2 * M_PI * f * i / 48000.0));
        const float y = r.render (x, kernel(), 3, 1.0f);
        if (i < 32)
            continue;
        const double ph = 2 * M_PI * f * (i - 32) / 48000.0;
        mean += y;
        c1 += y * std::cos (ph);
        s1 += y * std::sin (ph);
        c2 += y * std::cos (2 * ph);
        s2 += y * std::sin (2 * ph);
    }
    mean /= count;
    const double h1 = std::hypot (c1, s1) * 2 / count, h2 = std::hypot (c2, s2) * 2 / count;
    EXPECT_GT (mean, 0.05);
    EXPECT_GT (h2, 0.1 * h1);
}

TEST (Rate4Curves, UnknownModesShapeLikeSmooth)
{
    for (int mode : { -1, 6, 99 })
    {
        ov::Rate4 a, b;
        for (int i = 0; i < 200; ++i)
        {
            const float x = 0.3f * std::sin (0.13f * i);
            ASSERT_EQ (a.render (x, kernel(), mode, 2.0f), b.render (x, kernel(), 0, 2.0f));
        }
    }
}

TEST (Rate4Failure, NonFiniteInputLeavesTheWindows)
{
    for (int mode = 0; mode <= 5; ++mode)
    {
        ov::Rate4 r;
        bool sawNan = false;
        float y = 0;
        for (int i = 0; i < 200; ++i)
        {
            const float x = i == 10 ? std::numeric_limits<float>::quiet_NaN() : 0.1f;
            y = r.render (x, kernel(), mode, mode == 5 ? 1.0f : 1.0f);
            sawNan = sawNan || std::isnan (y);
        }
        EXPECT_TRUE (sawNan) << mode;
        EXPECT_TRUE (std::isfinite (y)) << mode;
    }
}

namespace
{
// Relative RMS of a against the reference b.
double relativeRms (const std::vector<float>& a, const std::vector<float>& b)
{
    double e = 0, r = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        e += (double (a[i]) - b[i]) * (double (a[i]) - b[i]);
        r += double (b[i]) * b[i];
    }
    return std::sqrt (e / r);
}
} // namespace

TEST (Rate4Paths, EveryInstructionSetWithinAMillionthOfThePlainFormInEveryMode)
{
    const std::vector<float> in = realistic (24000, 9);
    for (ov::Isa isa : everyIsa)
    {
        const ov::Kernel* k = kernelFor (isa);
        if (k == nullptr)
        {
            std::printf ("  %s: not on this CPU\n", ov::isaName (isa));
            continue;
        }
        for (int mode = -1; mode <= 6; ++mode)
        {
            ov::Rate4 fast;
            ov::reference::Plain plain;
            const std::vector<float> a = renderCut (fast, *k, mode, in, { 32, 32, 17, 1, 32, 9 });
            std::vector<float> b (in.size());
            for (size_t i = 0; i < in.size(); ++i)
                b[i] = ov::reference::render (plain, in[i], kernel(), mode, driveAt (mode, static_cast<int> (i)));
            const double rel = relativeRms (a, b);
            std::printf ("  %s mode %d: relative RMS %.3g\n", ov::isaName (isa), mode, rel);
            EXPECT_LT (rel, 1e-6) << ov::isaName (isa) << " mode " << mode;
            double energy = 0;
            for (float v : b)
                energy += double (v) * v;
            EXPECT_GT (energy, 1.0) << "mode " << mode; // the curve really acted
        }
    }
}

TEST (Rate4Paths, TheSameBitsHoweverTheStreamIsCut)
{
    // Each output sample takes the same operations whatever the block length; the four-lane
    // path of short blocks and the single-sample path included. Blocks that start on a whole
    // vector of the buffers (all of { 32 }, { 16 }, { 8, 24 }) take their windows from aligned
    // vectors, the others load them where they fall: both give the same bits. The widest path
    // works out two neighbouring vectors at once where a block has them, the second one
    // partly past the block in an aligned block of 20.
    const std::vector<float> in = realistic (3000, 2);
    // clang-format off
    const std::vector<std::vector<int>> cuts = { { 32 }, { 1 }, { 3 }, { 7, 32, 1, 16, 5 }, { 4, 12, 31 },
                                                 { 16 }, { 8, 24 }, { 16, 20, 12 } };
    // clang-format on
    for (ov::Isa isa : everyIsa)
    {
        const ov::Kernel* k = kernelFor (isa);
        if (k == nullptr)
            continue;
        for (int mode = 0; mode <= 5; ++mode)
        {
            ov::Rate4 first;
            const std::vector<float> expected = renderCut (first, *k, mode, in, cuts[0]);
            for (size_t c = 1; c < cuts.size(); ++c)
            {
                ov::Rate4 r;
                const std::vector<float> out = renderCut (r, *k, mode, in, cuts[c]);
                ASSERT_EQ (std::memcmp (out.data(), expected.data(), out.size() * sizeof (float)), 0)
                    << ov::isaName (isa) << " mode " << mode << " cut " << c;
                for (int back = 1; back <= 32; ++back)
                    for (int p = 0; p < 4; ++p)
                        ASSERT_EQ (r.subSample (p, back), first.subSample (p, back));
            }
        }
    }
}

TEST (Rate4Paths, FusedPathsAgreeOnEveryBitAndTheBaselineWithinRounding)
{
    const ov::Kernel* base = kernelFor (ov::Isa::sse2);
    const ov::Kernel* avx2 = kernelFor (ov::Isa::avx2);
    const ov::Kernel* avx512 = kernelFor (ov::Isa::avx512);
    ASSERT_NE (base, nullptr);
    if (avx2 == nullptr)
        GTEST_SKIP() << "no AVX2/FMA on this CPU: only the baseline runs";
    const std::vector<float> in = realistic (6000, 4);
    for (int mode = 0; mode <= 5; ++mode)
    {
        ov::Rate4 a, b, c;
        const std::vector<float> wide = renderCut (a, *avx2, mode, in, { 32, 5, 1 });
        const std::vector<float> narrow = renderCut (b, *base, mode, in, { 32, 5, 1 });
        EXPECT_LT (relativeRms (narrow, wide), 1e-6) << "mode " << mode;
        if (avx512 != nullptr)
        {
            const std::vector<float> widest = renderCut (c, *avx512, mode, in, { 32, 5, 1 });
            EXPECT_EQ (std::memcmp (widest.data(), wide.data(), wide.size() * sizeof (float)), 0) << "mode " << mode;
        }
    }
}

TEST (Rate4Paths, ChosenOnceFromWhatTheCpuHas)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    const ov::Isa best =
        avx2 && __builtin_cpu_supports ("avx512f") ? ov::Isa::avx512 : (avx2 ? ov::Isa::avx2 : ov::Isa::sse2);
#else
    const ov::Isa best = ov::Isa::sse2;
#endif
    EXPECT_EQ (ov::fastestIsa(), best);
    EXPECT_EQ (kernel().isa, best);
    ov::Kernel k;
    EXPECT_TRUE (k.use (ov::Isa::sse2));
    EXPECT_EQ (k.isa, ov::Isa::sse2);
    EXPECT_EQ (k.use (ov::Isa::avx512), best == ov::Isa::avx512);
}

TEST (Rate4Paths, ClipBelowTheKneeIsExactlyZeroOnEveryPath)
{
    for (ov::Isa isa : everyIsa)
    {
        const ov::Kernel* k = kernelFor (isa);
        if (k == nullptr)
            continue;
        for (int phase = 0; phase < 33; phase += 4)
        {
            ov::Rate4 r;
            std::vector<float> in (600);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = 0.6f * std::sin (0.05f * i + phase) + 0.05f * std::sin (0.71f * i);
            std::vector<float> drive (32, 1.0f), out (32);
            for (size_t i = 0; i < in.size();)
            {
                const int n = std::min<int> (1 + (phase + static_cast<int> (i)) % 32, static_cast<int> (in.size() - i));
                r.render (in.data() + i, drive.data(), out.data(), n, *k, 5);
                for (int j = 0; j < n; ++j)
                    ASSERT_EQ (out[static_cast<size_t> (j)], 0.0f) << ov::isaName (isa) << " " << i;
                i += static_cast<size_t> (n);
            }
            eachSubSample (r, [] (float v) { ASSERT_EQ (v, 0.0f); });
        }
    }
}

TEST (Rate4Clip, SkippedQuietBlocksGiveTheSameBitsOnEveryPath)
{
    // Loud bursts that clip, stretches too loud for the bound but under the knee, quiet ones,
    // and silence, in blocks of every length: with the skips the clip stage gives the very bits
    // it gives without them (a kernel that takes none), and each skip does fire (kernels with a
    // marked silence value show where; with the bound ruled out only the skip of the
    // decimation is left).
    std::vector<float> in (16000);
    const float levels[] = { 1.4f, 0.05f, 0.0f, 0.15f };
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = levels[(i / 1500) % 4] * std::sin (0.02f * static_cast<float> (i));
    for (ov::Isa isa : everyIsa)
    {
        const ov::Kernel* k = kernelFor (isa);
        if (k == nullptr)
            continue;
        ov::Kernel none = *k, marked = *k, unbounded = *k;
        none.skips = false;
        marked.silence = 12345.0f;
        unbounded.silence = 12345.0f;
        unbounded.peakGain = std::numeric_limits<float>::infinity();
        ov::Rate4 a, b, c, d;
        const std::vector<int> cuts = { 32, 7, 1, 32, 19 };
        const std::vector<float> skipping = renderCut (a, *k, 5, in, cuts);
        const std::vector<float> full = renderCut (b, none, 5, in, cuts);
        const std::vector<float> shown = renderCut (c, marked, 5, in, cuts);
        const std::vector<float> rested = renderCut (d, unbounded, 5, in, cuts);
        ASSERT_EQ (std::memcmp (skipping.data(), full.data(), full.size() * sizeof (float)), 0) << ov::isaName (isa);
        const long skipped = std::count (shown.begin(), shown.end(), 12345.0f);
        EXPECT_GT (skipped, 4000) << ov::isaName (isa);
        EXPECT_GT (std::count (rested.begin(), rested.end(), 12345.0f), 4000) << ov::isaName (isa);
        long clipped = 0;
        for (float v : full)
            clipped += v != 0.0f;
        EXPECT_GT (clipped, 1000) << ov::isaName (isa); // the loud stretches did clip
    }
}

TEST (Rate4Clip, UnderItsThresholdForDaysItKeepsSkipping)
{
    // The quiet count as it stands after a clipper has idled under its threshold for longer
    // than a signed count of samples lasts at 48 kHz (12 hours): it still skips, and the count
    // stays a count.
    const ov::Kernel kernel;
    ov::Kernel marked = kernel;
    marked.silence = 12345.0f;
    ov::Rate4 r;
    r.quiet = std::numeric_limits<int>::max() - 8;
    float in[32], ceiling[32], out[32];
    for (int i = 0; i < 32; ++i)
    {
        in[i] = 0.01f * std::sin (0.1f * static_cast<float> (i));
        ceiling[i] = 1.0f;
    }
    for (int block = 0; block < 4; ++block)
    {
        r.render (in, ceiling, out, 32, marked, static_cast<int> (ov::Mode::clip));
        EXPECT_EQ (out[31], 12345.0f) << "block " << block;
        EXPECT_GE (r.quiet, 32);
    }
}

TEST (Rate4Clip, TheExactSkipsBoundHoldsForTheWorstCaseInput)
{
    // The skip rests on a bound: no sub-sample's magnitude exceeds 4·max|x| times the largest
    // L1 norm of the four polyphase branches. An input whose 32 samples carry the signs of the
    // widest branch's taps meets it: that branch's sub-sample reaches the bound itself. Just
    // under the threshold the skip may fire and must give the full sums' bits; 5 % over, the
    // sub-sample clips, so a skip there (a margin loosened twofold would take one) loses the
    // correction. The widest branch and its norm are worked out here from the taps.
    const double threshold = std::pow (10.0, -3.0 / 20.0) * driveAt (5, 0); // renderCut's ceiling
    for (ov::Isa isa : everyIsa)
    {
        const ov::Kernel* k = kernelFor (isa);
        if (k == nullptr)
            continue;
        int widest = 0;
        double norm = 0;
        for (int p = 0; p < 4; ++p)
        {
            double l1 = 0;
            for (int i = 0; i < 33; ++i)
                l1 += std::fabs (static_cast<double> (k->taps[4 * i + p]));
            if (l1 > norm)
            {
                norm = l1;
                widest = p;
            }
        }
        for (const double over : { 0.999, 1.05 })
        {
            SCOPED_TRACE (::testing::Message() << ov::isaName (isa) << ", " << over << " of the threshold");
            // x[t − i] = A·sign(taps[4i + p]) for the sample t that ends the burst.
            const double amplitude = over * threshold / (4.0 * norm);
            std::vector<float> in (256, 0.0f);
            for (int i = 0; i < 32; ++i)
                in[static_cast<size_t> (128 + 31 - i)] =
                    static_cast<float> (k->taps[4 * i + widest] < 0 ? -amplitude : amplitude);
            for (const std::vector<int>& cuts : { std::vector<int> { 32 }, std::vector<int> { 7, 1, 32, 19 } })
            {
                ov::Kernel none = *k;
                none.skips = false;
                ov::Rate4 a, b;
                const std::vector<float> skipping = renderCut (a, *k, 5, in, cuts);
                const std::vector<float> full = renderCut (b, none, 5, in, cuts);
                ASSERT_EQ (std::memcmp (skipping.data(), full.data(), full.size() * sizeof (float)), 0);
                const long corrected =
                    std::count_if (full.begin(), full.end(), [&] (float v) { return v != k->silence; });
                if (over < 1)
                    EXPECT_EQ (corrected, 0); // nothing reached the threshold
                else
                    EXPECT_GT (corrected, 0); // the worst case did clip
            }
        }
    }
}
