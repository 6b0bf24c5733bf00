#include "dsp/Ladder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/Curves.h"
#include "dsp/Kernel.h"
#include "dsp/LadderCurves.h"
#include "dsp/Simd.h"

// Wider sums where the CPU has them, on x86-64 with GCC or clang (target attributes).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OV_LADDER_X86 1
#include <immintrin.h>
#else
#define OV_LADDER_X86 0
#endif

namespace ov
{
namespace simd
{
#include "dsp/MeanBody.inl"
} // namespace simd

namespace
{
constexpr double pi = 3.141592653589793;

// Kaiser's estimates: the window's beta and the filter order for an attenuation of A dB over a
// transition of `width` cycles per sample.
double kaiserBeta (double A)
{
    return A > 50.0 ? 0.1102 * (A - 8.7) : 0.5842 * std::pow (A - 21.0, 0.4) + 0.07886 * (A - 21.0);
}
int kaiserOrder (double A, double width) { return (int) std::ceil ((A - 7.95) / (2.285 * 2.0 * pi * width)); }

double sinc (double x) { return x == 0.0 ? 1.0 : std::sin (pi * x) / (pi * x); }

// The window at tap offset t from the centre of a filter whose half length is m.
double kaiser (double t, double m, double beta)
{
    const double r = t / m;
    return besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
}

// The first step's attenuation and the half-bands': the upper steps are short, so they get a
// margin that keeps their images well under the first step's.
constexpr double steepDb = 94.0;
constexpr double halfDb = 110.0;

// out[i] = Σ (k = 0..L−1) r[k]·x[i + k] for i = 0..n−1, each output summed over k in rising
// order: sixteen outputs at a time in four vectors, then four, then one by one, all with the
// same arithmetic, so the output does not depend on how the block was cut.
void firBaseline (const float* r, int L, const float* x, float* out, int n)
{
    using namespace simd;
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        f4 a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
        const float* p = x + i;
        for (int k = 0; k < L; ++k, ++p)
        {
            const f4 t = set1 (r[k]);
            a0 = add (a0, mul (t, loadu (p)));
            a1 = add (a1, mul (t, loadu (p + 4)));
            a2 = add (a2, mul (t, loadu (p + 8)));
            a3 = add (a3, mul (t, loadu (p + 12)));
        }
        storeu (out + i, a0);
        storeu (out + i + 4, a1);
        storeu (out + i + 8, a2);
        storeu (out + i + 12, a3);
    }
    for (; i + 4 <= n; i += 4)
    {
        f4 a = zero();
        for (int k = 0; k < L; ++k)
            a = add (a, mul (set1 (r[k]), loadu (x + i + k)));
        storeu (out + i, a);
    }
    for (; i < n; ++i)
    {
        float a = 0.0f;
        for (int k = 0; k < L; ++k)
            a += r[k] * x[i + k];
        out[i] = a;
    }
}

#if OV_LADDER_X86
// The same sums on wider vectors, where the CPU has them: every output still takes its taps one
// by one with a product and a sum (no fused multiply-add), so it gets the same bits; what is
// left after the wide groups goes through the baseline.
__attribute__ ((target ("avx512f"))) void firAvx512 (const float* r, int L, const float* x, float* out, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32)
    {
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
        const float* p = x + i;
        for (int k = 0; k < L; ++k, ++p)
        {
            const __m512 t = _mm512_set1_ps (r[k]);
            a0 = _mm512_add_ps (a0, _mm512_mul_ps (t, _mm512_loadu_ps (p)));
            a1 = _mm512_add_ps (a1, _mm512_mul_ps (t, _mm512_loadu_ps (p + 16)));
        }
        _mm512_storeu_ps (out + i, a0);
        _mm512_storeu_ps (out + i + 16, a1);
    }
    for (; i + 16 <= n; i += 16)
    {
        __m512 a = _mm512_setzero_ps();
        for (int k = 0; k < L; ++k)
            a = _mm512_add_ps (a, _mm512_mul_ps (_mm512_set1_ps (r[k]), _mm512_loadu_ps (x + i + k)));
        _mm512_storeu_ps (out + i, a);
    }
    if (i < n)
        firBaseline (r, L, x + i, out + i, n - i);
}

__attribute__ ((target ("avx2"))) void firAvx2 (const float* r, int L, const float* x, float* out, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32)
    {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        const float* p = x + i;
        for (int k = 0; k < L; ++k, ++p)
        {
            const __m256 t = _mm256_set1_ps (r[k]);
            a0 = _mm256_add_ps (a0, _mm256_mul_ps (t, _mm256_loadu_ps (p)));
            a1 = _mm256_add_ps (a1, _mm256_mul_ps (t, _mm256_loadu_ps (p + 8)));
            a2 = _mm256_add_ps (a2, _mm256_mul_ps (t, _mm256_loadu_ps (p + 16)));
            a3 = _mm256_add_ps (a3, _mm256_mul_ps (t, _mm256_loadu_ps (p + 24)));
        }
        _mm256_storeu_ps (out + i, a0);
        _mm256_storeu_ps (out + i + 8, a1);
        _mm256_storeu_ps (out + i + 16, a2);
        _mm256_storeu_ps (out + i + 24, a3);
    }
    for (; i + 8 <= n; i += 8)
    {
        __m256 a = _mm256_setzero_ps();
        for (int k = 0; k < L; ++k)
            a = _mm256_add_ps (a, _mm256_mul_ps (_mm256_set1_ps (r[k]), _mm256_loadu_ps (x + i + k)));
        _mm256_storeu_ps (out + i, a);
    }
    if (i < n)
        firBaseline (r, L, x + i, out + i, n - i);
}
#endif

using Fir = void (*) (const float*, int, const float*, float*, int);
Fir firFor (Isa isa)
{
#if OV_LADDER_X86
    if (isa == Isa::avx512)
        return firAvx512;
    if (isa == Isa::avx2)
        return firAvx2;
#endif
    (void) isa;
    return firBaseline;
}

Fir fir = firFor (fastestIsa());
#if OV_LADDER_X86
const bool wideCurves = fastestIsa() == Isa::avx512;
#endif

// The taps of a reversed, front-padded array from its first non-zero one on.
struct Taps
{
    const float* r;
    int length, lead;
};
Taps trimmed (const float* r, int padded)
{
    int lead = 0;
    while (lead < padded && r[lead] == 0.0f)
        ++lead;
    return { r + lead, padded - lead, lead };
}

int padToFour (int n) { return (n + 3) & ~3; }
} // namespace

double LadderKernel::passEdge (double sampleRate) { return std::min (20000.0, sampleRate * (20000.0 / 44100.0)); }

void LadderKernel::design (double sampleRate)
{
    *this = LadderKernel {};
    rate = sampleRate;

    // The first step, at 2·fs: flat to the pass edge, closed from fs/2.
    {
        const double rate2 = 2.0 * sampleRate;
        const double pass = passEdge (sampleRate), stop = 0.5 * sampleRate;
        const double width = (stop - pass) / rate2;
        const double cutoff = 0.5 * (pass + stop) / rate2;
        int order = kaiserOrder (steepDb, width);
        order = (order + 3) & ~3; // a multiple of four: the centre falls on a whole base sample
        order = std::min (order, maxSteep - 1);
        steepTaps = order + 1;
        const double m = 0.5 * order, beta = kaiserBeta (steepDb);
        double h[maxSteep] {}, sum = 0.0;
        for (int i = 0; i < steepTaps; ++i)
        {
            h[i] = 2.0 * cutoff * sinc (2.0 * cutoff * (i - m)) * kaiser (i - m, m, beta);
            sum += h[i];
        }
        for (int i = 0; i < steepTaps; ++i)
            steep[i] = (float) (h[i] / sum);

        const int branch = (steepTaps + 1) / 2; // the even branch; the odd one is one shorter
        steepLength = padToFour (branch);
        for (int k = 0; 2 * k < steepTaps; ++k)
        {
            steepUp[0][steepLength - 1 - k] = 2.0f * steep[2 * k];
            steepEven[steepLength - 1 - k] = steep[2 * k];
        }
        for (int k = 0; 2 * k + 1 < steepTaps; ++k)
        {
            steepUp[1][steepLength - 1 - k] = 2.0f * steep[2 * k + 1];
            steepOdd[steepLength - 1 - k] = steep[2 * k + 1];
        }
    }

    // The half-bands: step k at 2^(k+1)·fs keeps 0..fs/2 and closes from 2^k·fs − fs/2, where the
    // images of the step below begin.
    for (int k = 1; k < maxSteps; ++k)
    {
        const double below = std::ldexp (sampleRate, k), here = 2.0 * below;
        const double width = (below - sampleRate) / here;
        const int order = kaiserOrder (halfDb, width);
        int K = std::max (1, (order - 2 + 3) / 4); // taps 4K + 3 >= order + 1
        K = std::min (K, (maxHalf - 3) / 4);
        Half& s = half[k];
        s.K = K;
        s.taps = 4 * K + 3;
        const int c = 2 * K + 1;
        const double beta = kaiserBeta (halfDb);
        double h[maxHalf] {}, sum = 0.0;
        for (int i = 0; i < s.taps; i += 2) // the even taps, at odd distances from the centre
        {
            h[i] = 0.5 * sinc (0.5 * (i - c)) * kaiser (i - c, c + 1.0, beta);
            sum += h[i];
        }
        for (int i = 0; i < s.taps; i += 2)
            s.h[i] = (float) (0.5 * h[i] / sum);
        s.h[c] = 0.5f;
        s.denseLength = padToFour (2 * K + 2);
        for (int j = 0; j <= 2 * K + 1; ++j)
            s.dense[s.denseLength - 1 - j] = s.h[2 * j];
    }

    // Delays, in top-rate samples for S steps: 2·c at each step's own rate, both ways.
    for (int S = 1; S <= maxSteps; ++S)
    {
        long total = (long) (steepTaps - 1) / 2 * 2 * (1L << (S - 1));
        for (int k = 1; k < S; ++k)
            total += 2L * (2 * half[k].K + 1) * (1L << (S - 1 - k));
        const long unit = 1L << S;
        pad[S] = (int) ((unit - total % unit) % unit);
        lag[S] = (int) ((total + pad[S]) / unit);
    }
}

namespace ladder
{
void means (const float* u, const float* gain, float* y, int total, int mode)
{
    using V = simd::Plain4;
    for (int t = 0; t < total; t += 4)
        V::storeu (y + t, simd::meanOf<V> (V::loadu (u + t - 1), V::loadu (u + t), mode, V::loadu (gain + t)));
}
} // namespace ladder

template <int H, int N> void Ladder::Line<H, N>::roll (int n) { std::memmove (d, d + n, sizeof (float) * H); }
template <int H, int N> void Ladder::Line<H, N>::silence() { std::fill (d, d + H, 0.0f); }

void Ladder::reset (const LadderKernel* k, Steps s)
{
    std::memset (static_cast<void*> (this), 0, sizeof (*this));
    kernel = k;
    steps = static_cast<int> (s);
}

bool Ladder::within (float floor) const
{
    // Above the first step, a ladder that idled holds nothing it will read (warm clears it).
    if (! in0.within (floor))
        return false;
    if (cold)
        return true;
    return up1.within (floor) && up2.within (floor) && up3.within (floor) && up4.within (floor) && top.within (floor)
        && even1.within (floor) && odd1.within (floor) && even2.within (floor) && odd2.within (floor)
        && even3.within (floor) && odd3.within (floor) && even4.within (floor) && odd4.within (floor)
        && even5.within (floor) && odd5.within (floor);
}

void Ladder::warm()
{
    up1.silence();
    up2.silence();
    up3.silence();
    up4.silence();
    top.silence();
    even1.silence();
    odd1.silence();
    even2.silence();
    odd2.silence();
    even3.silence();
    odd3.silence();
    even4.silence();
    odd4.silence();
    even5.silence();
    odd5.silence();
    cold = false;
}

void Ladder::idle (const float* in, int n)
{
    std::copy (in, in + n, in0.now());
    in0.roll (n);
    cold = true;
}

namespace
{
// One half-band step up: n samples of `from` (history in front) into 2n of `to`.
void halfUp (const LadderKernel::Half& s, const float* from, float* to, int n)
{
    const Taps t = trimmed (s.dense, s.denseLength);
    float dense[512];
    fir (t.r, t.length, from - (s.denseLength - 1) + t.lead, dense, n);
    int i = 0;
    const float* const centre = from - s.K; // read once: the stores below could alias `s`
#if OV_LADDER_X86
    for (; i + 4 <= n; i += 4)
    {
        const __m128 d = _mm_mul_ps (_mm_set1_ps (2.0f), _mm_loadu_ps (dense + i));
        const __m128 c = _mm_loadu_ps (centre + i);
        _mm_storeu_ps (to + 2 * i, _mm_unpacklo_ps (d, c));
        _mm_storeu_ps (to + 2 * i + 4, _mm_unpackhi_ps (d, c));
    }
#endif
    for (; i < n; ++i)
    {
        to[2 * i] = 2.0f * dense[i];
        to[2 * i + 1] = centre[i];
    }
}

// One half-band step down: the even and odd halves of a stream (history in front, reading
// `shift` samples further back) into n samples of the stream below it, natural order.
void halfDown (const LadderKernel::Half& s, const float* even, const float* odd, int shift, float* to, int n)
{
    const Taps t = trimmed (s.dense, s.denseLength);
    fir (t.r, t.length, even - shift - (s.denseLength - 1) + t.lead, to, n);
    const float* centre = odd - shift - s.K - 1;
    for (int i = 0; i < n; ++i)
        to[i] += 0.5f * centre[i];
}

// A natural-order block into its even and odd samples.
void split (const float* from, float* even, float* odd, int n2)
{
    int i = 0;
#if OV_LADDER_X86
    for (; i + 4 <= n2; i += 4)
    {
        const __m128 a = _mm_loadu_ps (from + 2 * i), b = _mm_loadu_ps (from + 2 * i + 4);
        _mm_storeu_ps (even + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
        _mm_storeu_ps (odd + i, _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
    }
#endif
    for (; i < n2; ++i)
    {
        even[i] = from[2 * i];
        odd[i] = from[2 * i + 1];
    }
}
} // namespace

void Ladder::render (const float* in, const float* drive, float* out, int n, int mode)
{
    const LadderKernel& k = *kernel;
    if (cold)
        warm();
    const int S = steps;

    // Up: the first step, then the half-bands; the last step writes the top rate's block.
    float* x = in0.now();
    std::copy (in, in + n, x);
    // Each level's block, natural order; the top one is `top`.
    float* up[LadderKernel::maxSteps + 1] = { x, up1.now(), up2.now(), up3.now(), up4.now(), nullptr };
    float* const top = this->top.now();
    up[S] = top;
    const int L = k.steepLength;
    {
        float phase[2][maxBlock];
        for (int p = 0; p < 2; ++p)
        {
            const Taps t = trimmed (k.steepUp[p], L);
            fir (t.r, t.length, x - (L - 1) + t.lead, phase[p], n);
        }
        for (int i = 0; i < n; ++i)
        {
            up[1][2 * i] = phase[0][i];
            up[1][2 * i + 1] = phase[1][i];
        }
    }
    for (int level = 1; level < S; ++level)
        halfUp (k.half[level], up[level], up[level + 1], n << level);

    // The curve at the top rate, four sub-samples at a time (all of one base sample), its
    // output split into the even and odd halves the first step down reads. The curves take
    // their sub-samples at a quarter of their level (Rate4's branches have a quarter's gain):
    // the drive's quarter, or the sub-sample's for the clipper, both exact.
    const int per = 1 << S, total = n * per;
    float* even[LadderKernel::maxSteps + 1] = {
        nullptr, even1.now(), even2.now(), even3.now(), even4.now(), even5.now()
    };
    float* odd[LadderKernel::maxSteps + 1] = { nullptr, odd1.now(), odd2.now(), odd3.now(), odd4.now(), odd5.now() };
    float* evenTop = even[S];
    float* oddTop = odd[S];
    const bool clipper = mode == static_cast<int> (Mode::clip);
    if (simd::meanFor (mode))
    {
        float gain[1024], shaped[1024];
        // Every base sample has at least eight sub-samples, so each group of four has one drive.
        for (int t = 0; t < total; t += 4)
            simd::storeu (gain + t, simd::set1 (0.25f * drive[t >> S]));
#if OV_LADDER_X86
        if (wideCurves && total % 16 == 0)
            ladder::meansAvx512 (top, gain, shaped, total, mode);
        else
#endif
            ladder::means (top, gain, shaped, total, mode);
        split (shaped, evenTop, oddTop, total / 2);
    }
    else
#if OV_LADDER_X86
        if (wideCurves && total % 16 == 0)
    {
        float gain[1024], shaped[1024];
        for (int t = 0; t < total; t += 4)
            simd::storeu (gain + t, simd::set1 (clipper ? drive[t >> S] : 0.25f * drive[t >> S]));
        if (clipper)
            for (int t = 0; t < total; ++t)
                top[t] *= 0.25f;
        ladder::curvesAvx512 (top, gain, shaped, total, mode);
        split (shaped, evenTop, oddTop, total / 2);
    }
    else
#endif
        for (int t = 0; t < total; t += 4)
        {
            const float g = drive[t >> S];
            simd::f4 u = simd::loadu (top + t);
            if (clipper)
                u = simd::mul (u, simd::set1 (0.25f));
            float y[4];
            simd::toArray (simd::shapeOf<simd::Plain4> (u, mode, simd::set1 (clipper ? g : 0.25f * g)), y);
            evenTop[t / 2] = y[0];
            oddTop[t / 2] = y[1];
            evenTop[t / 2 + 1] = y[2];
            oddTop[t / 2 + 1] = y[3];
        }

    // Down: the half-bands from the top, the first of them reading past the top-rate pad.
    float stream[512];
    const int shift = k.pad[S] / 2;
    for (int level = S - 1; level >= 1; --level)
    {
        halfDown (k.half[level], even[level + 1], odd[level + 1], level == S - 1 ? shift : 0, stream, n << level);
        split (stream, even[level], odd[level], n << (level - 1));
    }
    {
        const Taps te = trimmed (k.steepEven, L), to = trimmed (k.steepOdd, L);
        float late[maxBlock];
        fir (te.r, te.length, even1.now() - (L - 1) + te.lead, out, n);
        fir (to.r, to.length, odd1.now() - L + to.lead, late, n);
        for (int i = 0; i < n; ++i)
            out[i] += late[i];
    }

    this->top.roll (total);
    in0.roll (n);
    up1.roll (2 * n);
    up2.roll (4 * n);
    if (S > 3)
        up3.roll (8 * n);
    if (S > 4)
        up4.roll (16 * n);
    even1.roll (n);
    odd1.roll (n);
    even2.roll (2 * n);
    odd2.roll (2 * n);
    even3.roll (4 * n);
    odd3.roll (4 * n);
    if (S > 3)
    {
        even4.roll (8 * n);
        odd4.roll (8 * n);
    }
    if (S > 4)
    {
        even5.roll (16 * n);
        odd5.roll (16 * n);
    }
}

} // namespace ov
