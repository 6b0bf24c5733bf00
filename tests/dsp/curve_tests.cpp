// Accuracy of the vectorised tanh and sin against the single-precision library functions, and
// the five curves (plus the clipper) in both their scalar and four-lane forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/Curves.h"
#include "dsp/Simd.h"

namespace
{
using ov::simd::f4;

float fromBits (uint32_t b)
{
    float x;
    std::memcpy (&x, &b, 4);
    return x;
}

void apply4 (f4 (*fn) (f4), const float in[4], float out[4]) { ov::simd::toArray (fn (ov::simd::loadu (in)), out); }

// Relative error of `value` against the library's `reference` (exact agreement on zeros).
double relativeError (float value, float reference)
{
    if (reference == 0.0f)
        return value == 0.0f ? 0.0 : 1.0;
    return std::fabs (static_cast<double> (value) - reference) / std::fabs (static_cast<double> (reference));
}

struct Worst
{
    double error = 0;
    float at = 0;
    void take (double e, float x)
    {
        if (! (e <= error))
        { // also catches a NaN error
            error = e;
            at = x;
        }
    }
};

// Runs fn on x and −x (and two more points) at once; checks both signs against ref.
template <typename Ref> void sweepPoint (f4 (*fn) (f4), Ref ref, float x, Worst& worst)
{
    const float in[4] = { x, -x, x * 0.5f, -x * 0.5f };
    float out[4];
    apply4 (fn, in, out);
    for (int i = 0; i < 4; ++i)
        worst.take (relativeError (out[i], ref (in[i])), in[i]);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
} // namespace

TEST (CurveTanh, RelativeErrorDenseSweep)
{
    Worst worst;
    auto ref = [] (float v) { return std::tanh (v); };
    // Every 61st bit pattern of the non-negative finite floats: denormals, tiny values (where tanh
    // must keep its relative accuracy), the polynomial/exponential seam at 0.625 and saturation.
    for (uint32_t b = 0; b < 0x7f800000u; b += 61)
        sweepPoint (ov::simd::tanh4, ref, fromBits (b), worst);
    // Plus a fine linear grid over the working range.
    for (int i = 0; i <= 2000000; ++i)
        sweepPoint (ov::simd::tanh4, ref, i * 6e-6f, worst);
    // And every float around the branch seam.
    for (uint32_t b = 0x3f1f0000u; b < 0x3f210000u; ++b)
        sweepPoint (ov::simd::tanh4, ref, fromBits (b), worst);
    std::printf ("tanh4: max relative error %.3g at %.9g\n", worst.error, worst.at);
    EXPECT_LE (worst.error, 1e-6) << "at " << worst.at;
}

TEST (CurveTanh, SpecialValues)
{
    const float in[4] = { kInf, -kInf, kNaN, -0.0f };
    float out[4];
    apply4 (ov::simd::tanh4, in, out);
    EXPECT_EQ (out[0], 1.0f);
    EXPECT_EQ (out[1], -1.0f);
    EXPECT_TRUE (std::isnan (out[2]));
    EXPECT_EQ (out[3], 0.0f);
    EXPECT_TRUE (std::signbit (out[3]));

    const float big[4] = { 9.5f, -20.0f, 1e30f, -std::numeric_limits<float>::max() };
    apply4 (ov::simd::tanh4, big, out);
    EXPECT_EQ (out[0], 1.0f);
    EXPECT_EQ (out[1], -1.0f);
    EXPECT_EQ (out[2], 1.0f);
    EXPECT_EQ (out[3], -1.0f);

    const float tiny[4] = { 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min(), 0.0f };
    apply4 (ov::simd::tanh4, tiny, out);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (out[i], tiny[i]);

    const float six[4] = { 0.6f, 0.6f, 0.6f, 0.6f };
    apply4 (ov::simd::tanh4, six, out);
    EXPECT_NEAR (out[0], std::tanh (0.6f), 1e-6f * std::tanh (0.6f));
    EXPECT_EQ (std::tanh (0.6f), ov::curves::warmOffset); // the stored constant is the library's tanh(0.6f)
}

TEST (CurveTanh, SaturatesCleanly)
{
    // Never beyond ±1, and exactly ±1 from the clamp point 7.9008994 on (every float up to 12).
    const float clampAt = 0x1.f9a856p+2f;
    for (float x = 5.0f; x < 12.0f; x = std::nextafter (x, 100.0f))
    {
        const float in[4] = { x, -x, x, -x };
        float out[4];
        apply4 (ov::simd::tanh4, in, out);
        ASSERT_LE (out[0], 1.0f) << x;
        ASSERT_EQ (out[1], -out[0]) << x;
        if (x >= clampAt)
        {
            ASSERT_EQ (out[0], 1.0f) << x;
        }
    }
}

TEST (CurveSin, RelativeErrorDenseSweep)
{
    Worst worst;
    auto ref = [] (float v) { return std::sin (v); };
    const uint32_t top = 0x40C90FDBu + 64; // a little past the float nearest 2π
    for (uint32_t b = 0; b <= top; b += 127)
        sweepPoint (ov::simd::sin4, ref, fromBits (b), worst);
    for (int i = 0; i <= 2000000; ++i)
        sweepPoint (ov::simd::sin4, ref, i * 3.2e-6f, worst);
    // Every float within 4096 steps of the zeros at π and 2π, where only an accurate reduction
    // keeps the relative error small.
    for (float zero : { 3.14159274f, 6.28318548f })
    {
        uint32_t centre;
        std::memcpy (&centre, &zero, 4);
        for (uint32_t b = centre - 4096; b <= centre + 4096; ++b)
            sweepPoint (ov::simd::sin4, ref, fromBits (b), worst);
    }
    // The fold curve's arguments 1.0471976·v near v = 3 and 6.
    for (float v0 : { 3.0f, 6.0f })
    {
        uint32_t centre;
        std::memcpy (&centre, &v0, 4);
        for (uint32_t b = centre - 4096; b <= centre + 4096; ++b)
            sweepPoint (ov::simd::sin4, ref, ov::curves::foldScale * std::fmin (fromBits (b), 6.0f), worst);
    }
    std::printf ("sin4: max relative error %.3g at %.9g\n", worst.error, worst.at);
    EXPECT_LE (worst.error, 1e-6) << "at " << worst.at;
}

TEST (CurveSin, SpecialValues)
{
    const float tail = ov::curves::foldScale * 6.0f;
    const float in[4] = { tail, -tail, kNaN, -0.0f };
    float out[4];
    apply4 (ov::simd::sin4, in, out);
    EXPECT_FLOAT_EQ (out[0], 1.7484555e-7f);
    EXPECT_FLOAT_EQ (out[1], -1.7484555e-7f);
    EXPECT_TRUE (std::isnan (out[2]));
    EXPECT_EQ (out[3], 0.0f);
    EXPECT_TRUE (std::signbit (out[3]));
    const float infs[4] = { kInf, -kInf, 0.0f, 0.0f };
    apply4 (ov::simd::sin4, infs, out);
    EXPECT_TRUE (std::isnan (out[0]));
    EXPECT_TRUE (std::isnan (out[1]));
}

namespace
{
// shape4 on one sub-sample value u (in all four lanes).
float shapeOne (float u, int mode, float drive)
{
    float out[4];
    ov::simd::toArray (ov::shape4 (ov::simd::set1 (u), mode, drive), out);
    for (int i = 1; i < 4; ++i)
    {
        if (! (out[i] == out[0] || (std::isnan (out[i]) && std::isnan (out[0]))))
            ADD_FAILURE() << "lanes differ";
    }
    return out[0];
}
} // namespace

TEST (CurveShapes, WarmConstantsAndAsymmetry)
{
    EXPECT_EQ (ov::curves::warmOffset, 0.5370496f);
    EXPECT_EQ (ov::curve (0.0f, 1, 1.0f), 0.0f);
    EXPECT_EQ (shapeOne (0.0f, 1, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ (shapeOne (100.0f, 1, 1.0f), 1.0f - 0.5370496f);
    EXPECT_FLOAT_EQ (shapeOne (-100.0f, 1, 1.0f), -1.0f - 0.5370496f);
    EXPECT_FLOAT_EQ (ov::curve (100.0f, 1, 1.0f), 0.4629504f);
    EXPECT_FLOAT_EQ (ov::curve (-100.0f, 1, 1.0f), -1.5370496f);
    // Slope at 0: 1 − tanh²(0.6).
    const float u = 1e-4f;
    EXPECT_NEAR (shapeOne (u, 1, 1.0f) / (4 * u), 0.7116, 2e-3);
}

TEST (CurveShapes, GritComparisonOrder)
{
    EXPECT_EQ (shapeOne (0.3f, 2, 1.0f), 1.0f); // v = 1.2
    EXPECT_EQ (shapeOne (-0.3f, 2, 1.0f), -1.0f);
    EXPECT_EQ (shapeOne (0.25f, 2, 1.0f), 1.0f); // v = 1 exactly passes
    EXPECT_EQ (shapeOne (0.1f, 2, 1.0f), (1.0f * 0.1f) * 4.0f);
    EXPECT_EQ (shapeOne (-0.1f, 2, 1.0f), (1.0f * -0.1f) * 4.0f);
    EXPECT_TRUE (std::isnan (shapeOne (kNaN, 2, 1.0f)));
    EXPECT_TRUE (std::isnan (ov::curve (kNaN, 2, 1.0f)));
    EXPECT_TRUE (std::signbit (shapeOne (-0.0f, 2, 1.0f)));
    EXPECT_EQ (shapeOne (kInf, 2, 1.0f), 1.0f);
    EXPECT_EQ (shapeOne (-kInf, 2, 1.0f), -1.0f);
    for (float u = -1.0f; u <= 1.0f; u += 0.001f)
        EXPECT_EQ (shapeOne (u, 2, 3.0f), ov::curve (u, 2, 3.0f)) << u;
}

TEST (CurveShapes, OctaveRectifies)
{
    for (float u : { 0.01f, 0.1f, 0.3f, 2.0f })
    {
        const float t = std::tanh (4 * u);
        EXPECT_NEAR (shapeOne (u, 3, 1.0f), t, 1e-6f * t + 1e-7f);
        EXPECT_NEAR (shapeOne (-u, 3, 1.0f), 0.6f * t, 1e-6f * t + 1e-7f);
        EXPECT_GT (shapeOne (-u, 3, 1.0f), 0.0f);
        EXPECT_EQ (ov::curve (u, 3, 1.0f), 0.8f * t + 0.2f * t);
    }
    EXPECT_TRUE (std::isnan (shapeOne (kNaN, 3, 1.0f)));
}

TEST (CurveShapes, FoldShapeAndTails)
{
    EXPECT_EQ (ov::curves::foldLowTail, -1.7484555e-7f);
    EXPECT_FLOAT_EQ (shapeOne (1.5f / 4, 4, 1.0f), 1.0f); // v = 1.5: the peak
    EXPECT_FLOAT_EQ (shapeOne (-1.5f / 4, 4, 1.0f), -1.0f);
    EXPECT_FLOAT_EQ (shapeOne (4.5f / 4, 4, 1.0f), -1.0f);    // v = 4.5
    EXPECT_LT (std::fabs (shapeOne (0.75f, 4, 1.0f)), 1e-6f); // v = 3: through 0
    for (float u : { 1.5f, 2.0f, 100.0f, kInf })
    { // v >= 6: sin of the clamped argument
        EXPECT_FLOAT_EQ (shapeOne (u, 4, 1.0f), 1.7484555e-7f) << u;
        EXPECT_FLOAT_EQ (ov::curve (u, 4, 1.0f), 1.7484555e-7f) << u;
    }
    for (float u : { -1.6f, -2.0f, -100.0f, -kInf })
    { // v < −6: the stored constant
        EXPECT_EQ (shapeOne (u, 4, 1.0f), -1.7484555e-7f) << u;
        EXPECT_EQ (ov::curve (u, 4, 1.0f), -1.7484555e-7f) << u;
    }
    EXPECT_TRUE (std::isnan (shapeOne (kNaN, 4, 1.0f)));
    EXPECT_TRUE (std::isnan (ov::curve (kNaN, 4, 1.0f)));
}

TEST (CurveShapes, ClipperReturnsTheCorrection)
{
    const float c = 0.8f;
    const float T = c * 0.70794576f;
    // Exactly zero within ±T.
    for (float a = -T; a <= T; a += T / 1000)
        EXPECT_EQ (shapeOne (a / 4, 5, c), 0.0f) << a;
    EXPECT_EQ (shapeOne (T / 4, 5, c), 0.0f);
    // Above: s − a with s bending towards c.
    for (float a : { 0.6f, 0.9f, 1.5f, 10.0f, -0.6f, -3.0f })
    {
        const float expect = ov::curve (a / 4, 5, c);
        EXPECT_NEAR (shapeOne (a / 4, 5, c), expect, 1e-6f * std::fabs (a)) << a;
        const float s = shapeOne (a / 4, 5, c) + a;
        EXPECT_LE (std::fabs (s), c * 1.000001f);
        EXPECT_GT (std::fabs (s), T);
        EXPECT_EQ (std::signbit (s), std::signbit (a));
    }
    EXPECT_TRUE (std::isnan (shapeOne (kNaN, 5, c)));
    EXPECT_TRUE (std::isnan (ov::curve (kNaN, 5, c)));
}

TEST (CurveShapes, VectorMatchesScalarEverywhere)
{
    // Within the tanh/sin accuracy bound (relative to the larger of the curve's terms).
    for (int mode = -1; mode <= 6; ++mode)
    {
        const float drive = mode == 5 ? 0.9f : 2.5f;
        for (int i = -40000; i <= 40000; ++i)
        {
            const float u = i * 5e-5f;
            const float scalar = ov::curve (u, mode, drive);
            const float vector = shapeOne (u, mode, drive);
            const float scale = mode == 1 ? 1.6f : (mode == 5 ? std::fabs (4 * u) : std::fabs (scalar));
            ASSERT_NEAR (vector, scalar, 1.5e-6f * scale + 1e-12f) << "mode " << mode << " u " << u;
        }
    }
}

TEST (CurveShapes, UnknownModesShapeLikeSmooth)
{
    for (int mode : { -1, 6, 7, 42, -100 })
        for (float u : { -0.7f, -0.01f, 0.0f, 0.2f, 3.0f })
            EXPECT_EQ (shapeOne (u, mode, 1.3f), shapeOne (u, 0, 1.3f));
}
