#pragma once

// ov::Rate4 — one stream through a memoryless curve at four times the host rate:
// 129-tap polyphase interpolation into four sub-samples, the mode's curve, and decimation back
// with the same filter, 32 host samples late (16 in each filter).
//
// Both rings run downwards and hold every entry twice (up: i and i + 33; down: j and j + 132),
// so up[upPos + k] is the input of k calls ago (k = 0..32) and down[downPos + m] the sub-sample
// written m steps ago (m = 0..131), without wrap-around arithmetic in the filter loops.
//
// Implementation notes (only the order of the additions in the two sums, and how they are
// vectorised, differ from the plain scalar form in Rate4Reference.h):
// - Interpolation: 33 four-wide multiply-adds over the grouped taps, u = Σ taps[4k..4k+3]·up[k],
//   in eight accumulators (a short dependency chain: the curve waits for this sum). The newest
//   input (k = 0) is taken from the register rather than read back from the ring it was just
//   stored to.
// - The four sub-samples are shaped together (ov::shape4, Curves.h).
// - The plain form writes u[0]'s value, takes the output and then writes u[1..3]. The output
//   sum Σ (m = 0..128) taps[m]·down[...] reads u[0] and the 128 sub-samples before it, and the
//   slots u[1..3] land in are the three it does not read. So the 128 older terms are summed
//   first, straight from the ring as it stands before the call (down[downPos + m − 1],
//   m = 1..128: 32 four-wide multiply-adds over aligned blocks), all four sub-samples are then
//   written as one reversed vector, and the m = 0 term, taps[0]·u[0] from the register, is
//   added last: the same sum.
// - render and idle always move downPos by four, so from the zeroed state it stays a multiple of
//   four and the block writes are aligned; any other position takes a slot-by-slot write.
// - On CPUs with AVX2 and FMA (found once, when the Kernel is built: Kernel::wide) the two sums
//   run as eight-wide multiply-adds in one out-of-line call (Rate4.cpp); otherwise, and on
//   builds without SSE2, in the four-wide forms below. The curve and the ring writes are the
//   same code on both paths, and the results differ only by rounding in the two sums.

#include "dsp/Curves.h"
#include "dsp/Kernel.h"
#include "dsp/Simd.h"

#if OV_SIMD_SSE2 && (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define OV_RATE4_WIDE 1
#else
#define OV_RATE4_WIDE 0
#endif

namespace ov {

#if OV_RATE4_WIDE
namespace detail {
// Whether this CPU (and its operating system) runs AVX2 and FMA code.
bool wideSumsSupported();
// Both filter sums of one render in AVX2/FMA; call only when wideSumsSupported(). h = up +
// upPos (after the push; h[0] = newest is not read), d = down + downPos (before the write).
// Returns u[0..3] and sets *older to the decimator's sum over d[0..127] against taps[1..128].
simd::f4 wideSums(const Kernel& kernel, const float* h, float newest, const float* d, float* older);
} // namespace detail
#endif

struct Rate4 {
    alignas(16) float up[66] {};
    alignas(16) float down[264] {};
    int upPos {};
    int downPos {};

    // One host-rate sample in, one out (32 samples late). Modes 0..4: drive is the linear gain
    // before the curve; mode 5: drive is the ceiling (> 0) and the result is the decimated
    // correction of the soft clipper. Other modes shape like 0.
    inline float render(float x, const Kernel& kernel, int mode, float drive);

    // Pushes x into the interpolator ring and four zeros into the decimator ring.
    inline void idle(float x);

    // n samples of one stream: y[j] = render(x[j], kernel, mode, drive[j]), and idle(x[j]).
    inline void render(const float* x, const float* drive, float* y, int n, const Kernel& kernel, int mode) {
        for (int j = 0; j < n; ++j)
            y[j] = render(x[j], kernel, mode, drive[j]);
    }
    inline void idle(const float* x, int n) {
        for (int j = 0; j < n; ++j)
            idle(x[j]);
    }

    // All zero (the initial state).
    void reset() { *this = Rate4 {}; }

private:
    inline void push(float x) {
        upPos = upPos == 0 ? 32 : upPos - 1;
        up[upPos] = up[upPos + 33] = x;
    }

    // Writes the four sub-samples y[0..3] (y[0] the earliest) in that order.
    inline void write4(simd::f4 y) {
        if ((downPos & 3) == 0) {
            const int d = downPos == 0 ? 128 : downPos - 4;
            const simd::f4 r = simd::reverse(y); // down[d + 3] = y0, ..., down[d] = y3
            simd::store(down + d, r);
            simd::store(down + d + 132, r);
            downPos = d;
        } else {
            float v[4];
            simd::toArray(y, v);
            for (float s : v) {
                downPos = downPos == 0 ? 131 : downPos - 1;
                down[downPos] = down[downPos + 132] = s;
            }
        }
    }

    // u[p] = Σ (k = 0..32) taps[4k + p]·up[upPos + k]; `newest` is up[upPos].
    inline simd::f4 interpolate(const float* taps, float newest) const {
        using namespace simd;
        const float* h = up + upPos;
        f4 a[8];
        a[0] = mul(load(taps), set1(newest));
        for (int j = 1; j < 8; ++j) a[j] = zero();
        for (int k = 1; k < 33; k += 8) {
            const f4 x = loadu(h + k), y = loadu(h + k + 4);
            a[1] = add(a[1], mul(load(taps + 4 * k), splat<0>(x)));
            a[2] = add(a[2], mul(load(taps + 4 * k + 4), splat<1>(x)));
            a[3] = add(a[3], mul(load(taps + 4 * k + 8), splat<2>(x)));
            a[4] = add(a[4], mul(load(taps + 4 * k + 12), splat<3>(x)));
            a[5] = add(a[5], mul(load(taps + 4 * k + 16), splat<0>(y)));
            a[6] = add(a[6], mul(load(taps + 4 * k + 20), splat<1>(y)));
            a[7] = add(a[7], mul(load(taps + 4 * k + 24), splat<2>(y)));
            a[0] = add(a[0], mul(load(taps + 4 * k + 28), splat<3>(y)));
        }
        return add(add(add(a[0], a[1]), add(a[2], a[3])), add(add(a[4], a[5]), add(a[6], a[7])));
    }

    // Σ (m = 1..128) taps[m]·down[downPos + m − 1], taken before the write (the output sum
    // without its newest term).
    inline float decimateOlder(const float* taps) const {
        using namespace simd;
        const float* d = down + downPos;
        f4 a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
        for (int m = 0; m < 128; m += 16) {
            a0 = add(a0, mul(loadu(taps + 1 + m), loadu(d + m)));
            a1 = add(a1, mul(loadu(taps + 5 + m), loadu(d + m + 4)));
            a2 = add(a2, mul(loadu(taps + 9 + m), loadu(d + m + 8)));
            a3 = add(a3, mul(loadu(taps + 13 + m), loadu(d + m + 12)));
        }
        return sum(add(add(a0, a1), add(a2, a3)));
    }
};

inline float Rate4::render(float x, const Kernel& kernel, int mode, float drive) {
    push(x);
    simd::f4 u;
    float older;
#if OV_RATE4_WIDE
    if (kernel.wide) {
        u = detail::wideSums(kernel, up + upPos, x, down + downPos, &older);
    } else
#endif
    {
        u = interpolate(kernel.taps, x);
        older = decimateOlder(kernel.taps);
    }
    const simd::f4 y = shape4(u, mode, drive);
    write4(y);
    return older + kernel.taps[0] * simd::first(y);
}

inline void Rate4::idle(float x) {
    push(x);
    write4(simd::zero());
}

} // namespace ov
