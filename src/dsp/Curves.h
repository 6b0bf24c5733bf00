#pragma once

// The memoryless curves of the oversampled shaper, in two forms:
// - ov::curve(): one sub-sample, the plain formula, on std::tanh and std::sin.
//   It is the reference for the tests and the scalar benchmark loop.
// - ov::shape4(): the four sub-samples of one input sample at once, as Rate4::render uses it,
//   on the vectorised tanh4/sin4 of Simd.h (within 1e-6 relative error of the library
//   functions); everything else is the same single-precision arithmetic in the same order.
//
// Modes 0..4 apply v = (drive·u)·4 first; mode 5 is the clip stage's soft clipper, where drive
// is the ceiling c and the value is the correction s − a that the clipper makes to a = 4·u.
// Any other mode shapes like mode 0.

#include <cmath>

#include "dsp/Simd.h"

namespace ov {

namespace curves {
constexpr float warmBias = 0.6f;
constexpr float warmOffset = 0.5370496f;        // tanh(0.6)
constexpr float foldScale = 1.0471976f;         // π/3
constexpr float foldLowTail = -1.7484555e-7f;   // sin(−6·1.0471976) in single precision
constexpr float clipKnee = 0.70794576f;         // −3 dB
} // namespace curves

inline float curve(float u, int mode, float drive) {
    if (mode == 5) {
        const float c = drive;
        const float T = c * curves::clipKnee;
        const float K = c - T;
        const float a = 4.0f * u;
        float s = a;
        if (std::fabs(a) > T) {
            s = T + K * std::tanh((std::fabs(a) - T) / K);
            if (a < 0.0f)
                s = -s;
        }
        return s - a;
    }
    const float v = (drive * u) * 4.0f;
    switch (mode) {
        case 1:
            return std::tanh(v + curves::warmBias) - curves::warmOffset;
        case 2:
            if (v > 1.0f)
                return 1.0f;
            if (v < -1.0f)
                return -1.0f;
            return v;
        case 3: {
            const float t = std::tanh(v);
            return 0.8f * std::fabs(t) + 0.2f * t;
        }
        case 4:
            if (v < -6.0f)
                return curves::foldLowTail;
            return std::sin(curves::foldScale * (6.0f < v ? 6.0f : v)); // std::min(v, 6): NaN passes
        default:
            return std::tanh(v);
    }
}

inline simd::f4 shape4(simd::f4 u, int mode, float drive) {
    using namespace simd;
    if (mode == 5) {
        const float T = drive * curves::clipKnee;
        const float K = drive - T;
        const f4 a = mul(set1(4.0f), u);
        const f4 magnitude = abs(a);
        const f4 over = greaterThan(magnitude, set1(T));
        // Below the threshold (nearly always) there is no tanh to evaluate.
        if (!anyTrue(over))
            return sub(a, a);
        f4 s = add(set1(T), mul(set1(K), tanh4(div(sub(magnitude, set1(T)), set1(K)))));
        s = bitOr(s, bitAnd(a, set1(-0.0f))); // the sign of a (s > 0)
        // Within ±T the correction is a − a: exactly 0, NaN for a non-finite a as in the plain formula.
        return select(over, sub(s, a), sub(a, a));
    }
    const f4 v = mul(mul(set1(drive), u), set1(4.0f));
    switch (mode) {
        case 1: {
            // Where the argument is exactly 0.6 (v = 0, or v too small to move it) the plain
            // std::tanh(0.6f) − 0.5370496 is exactly 0; tanh4 may differ there by one unit in the
            // last place, so that case is pinned to 0 (silence stays silent, no DC).
            const f4 w = add(v, set1(curves::warmBias));
            const f4 t = sub(tanh4(w), set1(curves::warmOffset));
            return andNot(equal(w, set1(curves::warmBias)), t);
        }
        case 2:
            // max(−1, v) then min(1, ·): the second operand wins on NaN, so NaN passes.
            return min(set1(1.0f), max(set1(-1.0f), v));
        case 3: {
            const f4 t = tanh4(v);
            return add(mul(set1(0.8f), abs(t)), mul(set1(0.2f), t));
        }
        case 4: {
            const f4 clamped = max(set1(-6.0f), min(set1(6.0f), v)); // NaN passes
            const f4 s = sin4(mul(set1(curves::foldScale), clamped));
            return select(lessThan(v, set1(-6.0f)), set1(curves::foldLowTail), s);
        }
        default:
            return tanh4(v);
    }
}

} // namespace ov
