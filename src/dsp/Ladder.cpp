#include "dsp/Ladder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/Curves.h"
#include "dsp/Kernel.h"
#include "dsp/Simd.h"

namespace ov
{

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

// Σ a[i]·b[i] for n a multiple of four: four floats at a time, alternating between two partial
// sums, then ((s0 + s2) + (s1 + s3)) of their sum. The same order on every CPU.
inline float dot (const float* a, const float* b, int n)
{
    using namespace simd;
    f4 s0 = zero(), s1 = zero();
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        s0 = add (s0, mul (loadu (a + i), loadu (b + i)));
        s1 = add (s1, mul (loadu (a + i + 4), loadu (b + i + 4)));
    }
    if (i < n)
        s0 = add (s0, mul (loadu (a + i), loadu (b + i)));
    float l[4];
    toArray (add (s0, s1), l);
    return (l[0] + l[2]) + (l[1] + l[3]);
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

template <int H, int N> void Ladder::Line<H, N>::roll (int n) { std::memmove (d, d + n, sizeof (float) * H); }
template <int H, int N> void Ladder::Line<H, N>::silence() { std::fill (d, d + H, 0.0f); }

void Ladder::reset (const LadderKernel* k, Steps s)
{
    std::memset (static_cast<void*> (this), 0, sizeof (*this));
    kernel = k;
    steps = static_cast<int> (s);
}

void Ladder::warm()
{
    up1.silence();
    up2.silence();
    up3.silence();
    even1.silence();
    odd1.silence();
    even2.silence();
    odd2.silence();
    even3.silence();
    odd3.silence();
    even4.silence();
    odd4.silence();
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
    const int L = s.denseLength;
    for (int i = 0; i < n; ++i)
    {
        to[2 * i] = 2.0f * dot (s.dense, from + i - (L - 1), L);
        to[2 * i + 1] = from[i - s.K];
    }
}

// One half-band step down: the even and odd halves of a stream (history in front, reading
// `shift` samples further back) into n samples of the stream below it, natural order.
void halfDown (const LadderKernel::Half& s, const float* even, const float* odd, int shift, float* to, int n)
{
    const int L = s.denseLength;
    for (int i = 0; i < n; ++i)
        to[i] = dot (s.dense, even + i - shift - (L - 1), L) + 0.5f * odd[i - shift - s.K - 1];
}

// A natural-order block into its even and odd samples.
void split (const float* from, float* even, float* odd, int n2)
{
    for (int i = 0; i < n2; ++i)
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
    float* u1 = S == 1 ? top : up1.now();
    const int L = k.steepLength;
    for (int i = 0; i < n; ++i)
    {
        const float* w = x + i - (L - 1);
        u1[2 * i] = dot (k.steepUp[0], w, L);
        u1[2 * i + 1] = dot (k.steepUp[1], w, L);
    }
    halfUp (k.half[1], up1.now(), S == 2 ? top : up2.now(), 2 * n);
    halfUp (k.half[2], up2.now(), S == 3 ? top : up3.now(), 4 * n);
    if (S == 4)
        halfUp (k.half[3], up3.now(), top, 8 * n);

    // The curve at the top rate, four sub-samples at a time (all of one base sample), its
    // output split into the even and odd halves the first step down reads. The curves take
    // their sub-samples at a quarter of their level (Rate4's branches have a quarter's gain):
    // the drive's quarter, or the sub-sample's for the clipper, both exact.
    const int per = 1 << S, total = n * per;
    float* evenTop = S == 3 ? even3.now() : even4.now();
    float* oddTop = S == 3 ? odd3.now() : odd4.now();
    const bool clipper = mode == static_cast<int> (Mode::clip);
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
    float stream[256];
    const int shift = k.pad[S] / 2;
    if (S == 4)
    {
        halfDown (k.half[3], even4.now(), odd4.now(), shift, stream, 8 * n);
        split (stream, even3.now(), odd3.now(), 4 * n);
    }
    halfDown (k.half[2], even3.now(), odd3.now(), S == 3 ? shift : 0, stream, 4 * n);
    split (stream, even2.now(), odd2.now(), 2 * n);
    halfDown (k.half[1], even2.now(), odd2.now(), 0, stream, 2 * n);
    split (stream, even1.now(), odd1.now(), n);
    const float* e = even1.now();
    const float* o = odd1.now();
    for (int i = 0; i < n; ++i)
        out[i] = dot (k.steepEven, e + i - (L - 1), L) + dot (k.steepOdd, o + i - L, L);

    in0.roll (n);
    up1.roll (2 * n);
    up2.roll (4 * n);
    if (S == 4)
    {
        up3.roll (8 * n);
        even4.roll (8 * n);
        odd4.roll (8 * n);
    }
    even3.roll (4 * n);
    odd3.roll (4 * n);
    even2.roll (2 * n);
    odd2.roll (2 * n);
    even1.roll (n);
    odd1.roll (n);
}

} // namespace ov
