#pragma once

// The memoryless curves of the oversampled shaper, in two forms:
// - ov::curve(): one sub-sample, the plain formula, on std::tanh and std::sin.
//   It is the reference for the tests and the scalar benchmark loop.
// - ov::shape4(): four sub-samples at once on the baseline's four lanes: the vector curves of
//   CurveBody.inl, which Rate4 runs at every width (tanh and sin within 1e-6 relative error of
//   the library functions); everything else is the same single-precision arithmetic in the
//   same order.
//
// Modes 0..4 apply v = (drive·u)·4 first; mode 5 is the clip stage's soft clipper, where drive
// is the ceiling c and the value is the correction s − a that the clipper makes to a = 4·u.
// Any other mode shapes like mode 0.

#include <cmath>

#include "dsp/Mode.h"
#include "dsp/Simd.h"

namespace ov
{

// The clip stage's soft clipper on one value: a itself up to the threshold T in magnitude,
// beyond it bending towards T + K (the ceiling) without reaching it.
inline float softClip (float a, float T, float K)
{
    return simd::softClipOf<simd::Scalar> (a, T, K, [] (float x) { return std::tanh (x); });
}

inline float curve (float u, int mode, float drive)
{
    if (mode == static_cast<int> (Mode::clip))
    {
        const float c = drive;
        const float T = c * curves::clipKnee;
        const float K = c - T;
        const float a = 4.0f * u;
        return softClip (a, T, K) - a;
    }
    const float v = (drive * u) * 4.0f;
    switch (static_cast<Mode> (mode))
    {
        case Mode::warm:
            return std::tanh (v + curves::warmBias) - curves::warmOffset;
        case Mode::grit:
            if (v > 1.0f)
                return 1.0f;
            if (v < -1.0f)
                return -1.0f;
            return v;
        case Mode::octave:
        {
            const float t = std::tanh (v);
            return 0.8f * std::fabs (t) + 0.2f * t;
        }
        case Mode::fold:
            if (v < -6.0f)
                return curves::foldLowTail;
            return std::sin (curves::foldScale * (6.0f < v ? 6.0f : v)); // std::min(v, 6): NaN passes
        default:
            return std::tanh (v);
    }
}

inline simd::f4 shape4 (simd::f4 u, int mode, float drive)
{
    return simd::shapeOf<simd::Plain4> (u, mode, simd::set1 (drive));
}

} // namespace ov
