#pragma once

// ov::Rate4 — one stream through a memoryless curve at four times the host rate: 129-tap
// polyphase interpolation into four sub-samples per host sample, the mode's curve, and
// decimation back with the same filter, 32 host samples late (16 in each filter). It runs a
// block of up to 32 host samples of its stream at a time.
//
// The filter (ov::Kernel) is symmetric, taps[i] = taps[128 − i], and its taps at 64 ± 4k
// (k ≠ 0) are zero to 1e-17. With x the host-rate input and y_p[t] (p = 0..3, earliest first)
// the four shaped sub-samples of host sample t, folded along that symmetry:
// - Interpolation: u_0[t] = taps[64]·x[t − 16] (phase 0 is the centre tap alone);
//   u_2[t] = Σ (j = 0..15) taps[4j + 2]·(x[t − j] + x[t − 31 + j]) (phase 2 is its own mirror);
//   phases 1 and 3 are each other's mirror (taps[4j + 3] = taps[4(31 − j) + 1]), so with
//   E = Σ e_j·(x[t − j] + x[t − 31 + j]) and O = Σ o_j·(x[t − j] − x[t − 31 + j]),
//   e_j, o_j = (taps[4j + 1] ± taps[4j + 3])/2: u_1 = E + O, u_3 = E − O.
// - Decimation (the plain form's Σ (m = 0..128) taps[m]·z[4t − m] over the sub-sample
//   stream z[4t + p] = y_p[t]): out[t] = taps[64]·y_0[t − 16]
//   + Σ (q = 0..15) taps[4q + 2]·(y_2[t − 1 − q] + y_2[t − 32 + q])
//   + Σ (q = 0..31) taps[4q + 1]·(y_3[t − 1 − q] + y_1[t − 32 + q]).
//   It reads only sub-samples of earlier host samples, so the whole block is interpolated,
//   shaped, then decimated, each stage across the block.
// That is 49 multiply-adds each way per host sample instead of 2 × 129.
//
// Layout: five linear buffers of `span` floats, x and y[0..3], one slot per host sample. The
// next block goes to slot `base` + 32 with the 32 samples before it in the slots below; each
// block moves `base` on by its length, and when the next block would not fit with 16 spare
// slots behind it (the lanes a last vector computes past the block), the 32 history slots are
// copied back to the front and `base` starts at 0 again (about once every 64 samples).
//
// The clip stage's exact skip (mode 5): while the 32 samples before a block left nothing but
// zeros behind (`quiet`), and 4·max|x| over the interpolator's window × the largest branch's
// L1 norm × skipMargin stays at or below every threshold (curves::clipKnee × the ceiling) in the
// block, no sub-sample can pass the threshold: each is exactly 0 and the output exactly what
// the decimator makes of zeros (Kernel::silence). Then neither sum is run; the buffers still
// take the block. When the bound does not hold but the block's sub-samples all come out +0
// all the same (a loud block that still never reaches the threshold), the decimator's window
// again holds only zeros: the interpolation and the curve run, the decimation does not.
//
// Vectorised over time: each lane of a vector is one host sample, and every output sample
// goes through the same operations in the same order whatever the vector width and however the
// stream is cut into blocks. Each of the five sums runs as four partial sums over j mod 4 that
// end in ((s0 + s1) + (s2 + s3)); a block keeps them in four vectors, a single sample (a host
// sending one sample at a time) in the four lanes of one vector, which is the same order with a
// quarter of the instructions.
// Where a block starts on a whole vector of both buffers (blocks of 16 and 32 always do), the
// windows of those sums are built from aligned vectors shifted together instead of loaded where
// they fall (ShaperBody.inl): that changes where the values come from, not the sums.
// The instruction set is chosen once, with the Kernel (Kernel::isa): SSE2 (products and sums),
// AVX2 with FMA, or AVX-512 (both fused, so those two agree on every bit). The curves
// (CurveBody.inl) are unfused everywhere and give the same bits on every path.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/Kernel.h"
#include "dsp/Mode.h"
#include "dsp/ShaperIsa.h"
#include "dsp/Simd.h"

namespace ov
{

struct Rate4
{
    static constexpr int span = shaper::span;
    static constexpr int maxBlock = 32;
    // The clip stage's exact skip takes its bound this much stricter than the plain sums, for
    // the rounding of the sums and of the bound itself.
    static constexpr float skipMargin = 1.0001f;

    alignas (64) float x[span] {};
    alignas (64) float y[4][span] {};
    int base = 0;  // the first history slot of the next block
    int quiet = 0; // how many of the last samples left four zero sub-samples (mode 5), up to quietCap
    // The count only has to tell whether a whole window has been quiet, so it stops well short of
    // overflowing: a clipper under its threshold for hours keeps skipping.
    static constexpr int quietCap = 1 << 24;
    void rest (int n) { quiet = quiet < quietCap - n ? quiet + n : quietCap; }

    // n = 1..32 samples in, n out (32 samples late). Modes 0..4: drive[j] is the linear gain
    // before the curve; mode 5: drive[j] is the ceiling (> 0) and out[j] the decimated
    // correction of the soft clipper. Other modes shape like 0.
    inline void render (const float* in, const float* drive, float* out, int n, const Kernel& kernel, int mode);

    // Takes n = 1..32 samples into the interpolator's history and silence into the decimator's.
    inline void idle (const float* in, int n);

    // One sample: the same as a block of one.
    float render (float in, const Kernel& kernel, int mode, float drive)
    {
        float out;
        render (&in, &drive, &out, 1, kernel, mode);
        return out;
    }
    void idle (float in) { idle (&in, 1); }

    // All zero (the initial state).
    void reset() { *this = Rate4 {}; }

    // x of the sample `back` samples before the next one (back = 1..32).
    float input (int back) const { return x[base + shaper::history - back]; }
    // y_p of the sample `back` samples before the next one (back = 1..32).
    float subSample (int p, int back) const { return y[p][base + shaper::history - back]; }

private:
    // Makes room for n more samples and stores them; returns their first slot.
    inline int take (const float* in, int n);
    inline void silence (int at, int n);
};

namespace detail
{
// 32 floats copied or cleared in eight vector moves, written out: the compiler turns a loop or
// a fixed-length memcpy/memset of this size into string instructions, which on some CPUs cost
// several times the moves themselves.
inline void copy32 (float* to, const float* from)
{
    const simd::f4 a = simd::loadu (from), b = simd::loadu (from + 4), c = simd::loadu (from + 8),
                   d = simd::loadu (from + 12), e = simd::loadu (from + 16), f = simd::loadu (from + 20),
                   g = simd::loadu (from + 24), h = simd::loadu (from + 28);
    simd::storeu (to, a);
    simd::storeu (to + 4, b);
    simd::storeu (to + 8, c);
    simd::storeu (to + 12, d);
    simd::storeu (to + 16, e);
    simd::storeu (to + 20, f);
    simd::storeu (to + 24, g);
    simd::storeu (to + 28, h);
}
inline void clear32 (float* to)
{
    const simd::f4 z = simd::zero();
    simd::storeu (to, z);
    simd::storeu (to + 4, z);
    simd::storeu (to + 8, z);
    simd::storeu (to + 12, z);
    simd::storeu (to + 16, z);
    simd::storeu (to + 20, z);
    simd::storeu (to + 24, z);
    simd::storeu (to + 28, z);
}
} // namespace detail

inline int Rate4::take (const float* in, int n)
{
    if (base + shaper::history + n + 16 > span)
    {
        // base is then past 64, so the history never overlaps its new place.
        static_assert (shaper::history == 32, "the history moves as 32 floats");
        detail::copy32 (x, x + base);
        for (auto& row : y)
            detail::copy32 (row, row + base);
        base = 0;
    }
    const int at = base + shaper::history;
    // A full sub-block in eight vector moves (a copy of unknown length would become a library
    // call that costs more than the copy).
    if (n == maxBlock)
    {
        detail::copy32 (x + at, in);
    }
    else if (n == 1)
    {
        x[at] = in[0];
    }
    else
    {
        int j = 0;
        for (; j + 4 <= n; j += 4)
            simd::storeu (x + at + j, simd::loadu (in + j));
        for (; j < n; ++j)
            x[at + j] = in[j];
    }
    base += n;
    return at;
}

// Silence into the decimator's rows for the n samples from slot `at`: one slot for a single
// sample, else 32 slots at once wherever they fit, else four at a time. The slots past the block that this also clears are the next
// block's, written before they are read.
inline void Rate4::silence (int at, int n)
{
    if (n == 1)
    {
        // A host sending one sample at a time: one slot a row.
        y[0][at] = y[1][at] = y[2][at] = y[3][at] = 0.0f;
        return;
    }
    if (at + maxBlock <= span)
    {
        for (auto& row : y)
            detail::clear32 (row + at);
        return;
    }
    const simd::f4 zero = simd::zero();
    for (auto& row : y)
        for (int j = 0; j < n; j += 4)
            simd::storeu (row + at + j, zero);
}

inline void Rate4::render (const float* in, const float* drive, float* out, int n, const Kernel& kernel, int mode)
{
    const int at = take (in, n);
    if (mode != static_cast<int> (Mode::clip))
    {
        quiet = 0;
        kernel.block (x, y[0], at, drive, out, n, kernel.folded, mode, false);
        return;
    }
    const bool mayRest = kernel.skips && quiet >= 32;
    if (mayRest)
    {
        // max |x| over the window, four at a time (a last vector reaching past the block only
        // makes the bound stricter); a sample that is not finite rules the skip out.
        using namespace simd;
        f4 peak4 = zero(), bad = zero();
        auto take4 = [&] (int i) {
            const f4 a = abs (loadu (x + i));
            peak4 = max (peak4, a);
            bad = bitOr (bad, notGreaterEqual (set1 (3.4028235e38f), a));
        };
        // (A single sample's window is eight whole vectors: a loop of fixed length.)
        if (n == 1)
            for (int v = 0; v < 8; ++v)
                take4 (at - 31 + 4 * v);
        else
            for (int i = at - 31; i < at + n; i += 4)
                take4 (i);
        float lanes[4];
        toArray (max (max (peak4, splat<1> (peak4)), max (splat<2> (peak4), splat<3> (peak4))), lanes);
        const float peak = anyTrue (bad) ? INFINITY : lanes[0];
        float threshold = drive[0] * curves::clipKnee;
        for (int j = 1; j < n; ++j)
            threshold = drive[j] * curves::clipKnee < threshold ? drive[j] * curves::clipKnee : threshold;
        if (4.0f * peak * kernel.peakGain * skipMargin <= threshold)
        {
            silence (at, n);
            for (int j = 0; j < n; ++j)
                out[j] = kernel.silence;
            rest (n);
            return;
        }
    }
    if (! kernel.block (x, y[0], at, drive, out, n, kernel.folded, mode, mayRest))
    {
        // Shaped, but every sub-sample was +0: the decimator's window holds nothing else.
        for (int j = 0; j < n; ++j)
            out[j] = kernel.silence;
        rest (n);
        return;
    }
    // The run of samples at the end of the block whose four sub-samples are all +0.
    int run = 0;
    while (run < n)
    {
        const int i = at + n - 1 - run;
        std::uint32_t bits = 0;
        for (const auto& row : y)
        {
            std::uint32_t b;
            std::memcpy (&b, &row[i], sizeof b);
            bits |= b;
        }
        if (bits != 0)
            break;
        ++run;
    }
    if (run == n)
        rest (n);
    else
        quiet = run;
}

inline void Rate4::idle (const float* in, int n)
{
    silence (take (in, n), n);
    rest (n);
}

} // namespace ov
