#pragma once

// ov::Rate4 — one stream through a memoryless curve at four times the host rate (Part 2.4):
// 129-tap polyphase interpolation into four sub-samples, the mode's curve, and decimation back
// with the same filter, 32 host samples late (16 in each filter).
//
// Both rings run downwards and hold every entry twice (up: i and i + 33; down: j and j + 132),
// so up[upPos + k] is the input of k calls ago (k = 0..32) and down[downPos + m] the sub-sample
// written m steps ago (m = 0..131), without wrap-around arithmetic in the filter loops.
//
// Implementation notes (all within what the design leaves free):
// - The interpolation is 33 four-wide multiply-adds over the grouped taps (four accumulators),
//   the decimation a 129-tap dot product in four-wide blocks; the order of the additions
//   differs from a plain loop.
// - The four sub-samples are shaped together (ov::shape4). The design writes u[0]'s value,
//   takes the output and then writes u[1..3]; since those three land in the three ring slots
//   that the output sum does not read (the oldest ones), all four are written first, as one
//   reversed vector, and the sum is then taken over down[downPos + 3 ..]. The result is the same.
// - render and idle always move downPos by four, so from the zeroed state it stays a multiple of
//   four and the block write is aligned; any other position takes the slot-by-slot path.

#include "dsp/Curves.h"
#include "dsp/Kernel.h"
#include "dsp/Simd.h"

namespace ov {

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

    inline simd::f4 interpolate(const float* taps) const {
        using namespace simd;
        const float* h = up + upPos;
        f4 a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
        for (int k = 0; k < 32; k += 4) {
            const f4 x = loadu(h + k);
            a0 = add(a0, mul(load(taps + 4 * k), splat<0>(x)));
            a1 = add(a1, mul(load(taps + 4 * k + 4), splat<1>(x)));
            a2 = add(a2, mul(load(taps + 4 * k + 8), splat<2>(x)));
            a3 = add(a3, mul(load(taps + 4 * k + 12), splat<3>(x)));
        }
        a0 = add(a0, mul(load(taps + 128), set1(h[32])));
        return add(add(a0, a1), add(a2, a3));
    }

    // Σ (m = 0..128) taps[m]·down[downPos + 3 + m]: the output phase, taken at the earliest of
    // the four sub-samples just written.
    inline float decimate(const float* taps) const {
        using namespace simd;
        const float* d = down + downPos + 3;
        f4 a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
        for (int m = 0; m < 128; m += 16) {
            a0 = add(a0, mul(load(taps + m), loadu(d + m)));
            a1 = add(a1, mul(load(taps + m + 4), loadu(d + m + 4)));
            a2 = add(a2, mul(load(taps + m + 8), loadu(d + m + 8)));
            a3 = add(a3, mul(load(taps + m + 12), loadu(d + m + 12)));
        }
        return sum(add(add(a0, a1), add(a2, a3))) + taps[128] * d[128];
    }
};

inline float Rate4::render(float x, const Kernel& kernel, int mode, float drive) {
    push(x);
    write4(shape4(interpolate(kernel.taps), mode, drive));
    return decimate(kernel.taps);
}

inline void Rate4::idle(float x) {
    push(x);
    write4(simd::zero());
}

} // namespace ov
