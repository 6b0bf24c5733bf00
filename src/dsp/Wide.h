#pragma once

// Double-precision lanes for the recursions that single precision leaves too noisy.
//
// A section whose poles sit close to z = 1 (the low cut's high-passes at tens of hertz, the DC
// blocker) amplifies its own rounding by up to 1/|A(1)|, some 80 dB at a 80 Hz cut: in single
// precision that is a floor near −90 dB under the signal, right where the oversampled curves
// of High and Ultra have nothing left to alias. The same sections run on doubles take the floor
// down by the 29 extra bits of the mantissa, while their coefficients stay the float ones, so
// the response is the same filter's.
//
// Pair is two doubles (lanes 0, 1 of a Vec), Quad four; Wide<W> packs 1, 2 or 4 of them side by
// side as Lanes<W> does floats: T is double, Pair or Quad; widen() and narrow() take a
// Lanes<W>::T to it and back (narrow rounds to nearest). Lane by lane the same single IEEE
// double operations, so the bits do not depend on how many run at once.

#include "dsp/Simd.h"

namespace ov
{
namespace simd
{

#if OV_SIMD_SSE2

struct Pair
{
    __m128d v;
    Pair() = default;
    explicit Pair (__m128d x) : v (x) {}
    explicit Pair (double x) : v (_mm_set1_pd (x)) {}
};
inline Pair operator+ (Pair a, Pair b) { return Pair (_mm_add_pd (a.v, b.v)); }
inline Pair operator- (Pair a, Pair b) { return Pair (_mm_sub_pd (a.v, b.v)); }
inline Pair operator* (Pair a, Pair b) { return Pair (_mm_mul_pd (a.v, b.v)); }
inline Pair select (Pair where, Pair a, Pair b)
{
    return Pair (_mm_or_pd (_mm_and_pd (where.v, a.v), _mm_andnot_pd (where.v, b.v)));
}
inline Pair pairOf (double a, double b) { return Pair (_mm_setr_pd (a, b)); }
inline double lane0 (Pair p) { return _mm_cvtsd_f64 (p.v); }
inline double lane1 (Pair p) { return _mm_cvtsd_f64 (_mm_unpackhi_pd (p.v, p.v)); }
inline Pair pairMask (bool a, bool b) { return Pair (_mm_castsi128_pd (_mm_set_epi64x (b ? -1 : 0, a ? -1 : 0))); }
// Lanes 0, 1 of v, and back into lanes 0, 1 (2, 3 zero).
inline Pair widenLow (f4 v) { return Pair (_mm_cvtps_pd (v)); }
inline Pair widenHigh (f4 v) { return Pair (_mm_cvtps_pd (_mm_movehl_ps (v, v))); }
inline f4 narrow (Pair p) { return _mm_cvtpd_ps (p.v); }
inline f4 narrow (Pair low, Pair high) { return _mm_movelh_ps (_mm_cvtpd_ps (low.v), _mm_cvtpd_ps (high.v)); }

#else

struct Pair
{
    double v[2];
    Pair() = default;
    explicit Pair (double x) : v { x, x } {}
};
inline Pair pairOf (double a, double b)
{
    Pair p;
    p.v[0] = a;
    p.v[1] = b;
    return p;
}
inline Pair operator+ (Pair a, Pair b) { return pairOf (a.v[0] + b.v[0], a.v[1] + b.v[1]); }
inline Pair operator- (Pair a, Pair b) { return pairOf (a.v[0] - b.v[0], a.v[1] - b.v[1]); }
inline Pair operator* (Pair a, Pair b) { return pairOf (a.v[0] * b.v[0], a.v[1] * b.v[1]); }
inline double lane0 (Pair p) { return p.v[0]; }
inline double lane1 (Pair p) { return p.v[1]; }
// The portable masks are 1 or 0 in each lane.
inline Pair pairMask (bool a, bool b) { return pairOf (a ? 1.0 : 0.0, b ? 1.0 : 0.0); }
inline Pair select (Pair where, Pair a, Pair b)
{
    return pairOf (where.v[0] != 0.0 ? a.v[0] : b.v[0], where.v[1] != 0.0 ? a.v[1] : b.v[1]);
}
inline Pair widenLow (f4 v) { return pairOf (v.v[0], v.v[1]); }
inline Pair widenHigh (f4 v) { return pairOf (v.v[2], v.v[3]); }
inline f4 narrow (Pair p) { return f4 { { static_cast<float> (p.v[0]), static_cast<float> (p.v[1]), 0.0f, 0.0f } }; }
inline f4 narrow (Pair low, Pair high)
{
    return f4 { { static_cast<float> (low.v[0]), static_cast<float> (low.v[1]), static_cast<float> (high.v[0]),
                  static_cast<float> (high.v[1]) } };
}

#endif

// Four doubles as two pairs.
struct Quad
{
    Pair low, high;
    Quad() = default;
    Quad (Pair l, Pair h) : low (l), high (h) {}
    explicit Quad (double x) : low (x), high (x) {}
};
inline Quad operator+ (Quad a, Quad b) { return Quad (a.low + b.low, a.high + b.high); }
inline Quad operator- (Quad a, Quad b) { return Quad (a.low - b.low, a.high - b.high); }
inline Quad operator* (Quad a, Quad b) { return Quad (a.low * b.low, a.high * b.high); }
inline Quad select (Quad where, Quad a, Quad b)
{
    return Quad (select (where.low, a.low, b.low), select (where.high, a.high, b.high));
}
inline double select (bool where, double a, double b) { return where ? a : b; }

template <int W> struct Wide;

template <> struct Wide<1>
{
    using T = double;
    using Mask = bool;
    template <class F> static T of (F f) { return f (0); }
    template <class F> static Mask where (F yes) { return yes (0); }
    template <class Put> static void spread (T v, Put put) { put (0, v); }
    static T widen (float x) { return x; }
    static float narrow (T x) { return static_cast<float> (x); }
};

template <> struct Wide<2>
{
    using T = Pair;
    using Mask = Pair;
    template <class F> static T of (F f) { return pairOf (f (0), f (1)); }
    template <class F> static Mask where (F yes) { return pairMask (yes (0), yes (1)); }
    template <class Put> static void spread (T v, Put put)
    {
        put (0, lane0 (v));
        put (1, lane1 (v));
    }
    static T widen (Vec x) { return widenLow (x.v); }
    static Vec narrow (T x) { return Vec (simd::narrow (x)); }
};

template <> struct Wide<4>
{
    using T = Quad;
    using Mask = Quad;
    template <class F> static T of (F f) { return Quad (pairOf (f (0), f (1)), pairOf (f (2), f (3))); }
    template <class F> static Mask where (F yes)
    {
        return Quad (pairMask (yes (0), yes (1)), pairMask (yes (2), yes (3)));
    }
    template <class Put> static void spread (T v, Put put)
    {
        put (0, lane0 (v.low));
        put (1, lane1 (v.low));
        put (2, lane0 (v.high));
        put (3, lane1 (v.high));
    }
    static T widen (Vec x) { return Quad (widenLow (x.v), widenHigh (x.v)); }
    static Vec narrow (T x) { return Vec (simd::narrow (x.low, x.high)); }
};

} // namespace simd
} // namespace ov
