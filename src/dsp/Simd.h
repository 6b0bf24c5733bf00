#pragma once

// The four-lane single-precision vector layer of the signal code, in three layers: free
// functions on f4 (one to one onto the instructions), Vec (f4 with the operators of a float,
// in which the lanes, their sections and the mix are written once for floats and vectors,
// with Lanes<W> packing one, two or four of them side by side), and the Plain4 and Scalar
// traits that the shaper's curve and block bodies are written against (each instruction set's
// file brings its own such traits; see ShaperBody.inl).
//
// On x86 it maps one to one onto SSE2 intrinsics (the baseline of x86-64, so no run-time
// dispatch and no -march flag is needed). Elsewhere (for example an arm64 build) it falls back
// to plain four-element arrays with the same semantics, which compilers vectorise on their own
// (defining OV_SIMD_FORCE_PORTABLE selects that fallback on x86 too, for testing it).
//
// Semantics that the curves rely on, identical in both implementations:
// - min(a, b) is a < b ? a : b and max(a, b) is a > b ? a : b, lane by lane; so when either
//   operand is NaN the second operand is returned (the SSE minps/maxps rule).
// - truncate() converts towards zero; NaN and out-of-range values give INT32_MIN.
// - masks are all-ones or all-zeros lanes, as the SSE compares produce.

#include <cstdint>
#include <cstring>

#include "dsp/CurveConstants.h"

#if ! defined(OV_SIMD_FORCE_PORTABLE)                                                                                  \
    && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define OV_SIMD_SSE2 1
#include <emmintrin.h>
#include <xmmintrin.h>
#else
#define OV_SIMD_SSE2 0
#endif

namespace ov
{
namespace simd
{

#if OV_SIMD_SSE2

using f4 = __m128;
using i4 = __m128i;

inline f4 zero() { return _mm_setzero_ps(); }
inline f4 set1 (float x) { return _mm_set1_ps (x); }
inline f4 load (const float* p) { return _mm_load_ps (p); } // 16-byte aligned
inline f4 loadu (const float* p) { return _mm_loadu_ps (p); }
inline void store (float* p, f4 v) { _mm_store_ps (p, v); } // 16-byte aligned
inline void storeu (float* p, f4 v) { _mm_storeu_ps (p, v); }

inline f4 add (f4 a, f4 b) { return _mm_add_ps (a, b); }
inline f4 sub (f4 a, f4 b) { return _mm_sub_ps (a, b); }
inline f4 mul (f4 a, f4 b) { return _mm_mul_ps (a, b); }
inline f4 div (f4 a, f4 b) { return _mm_div_ps (a, b); }
inline f4 min (f4 a, f4 b) { return _mm_min_ps (a, b); }
inline f4 max (f4 a, f4 b) { return _mm_max_ps (a, b); }

inline f4 bitAnd (f4 a, f4 b) { return _mm_and_ps (a, b); }
inline f4 bitOr (f4 a, f4 b) { return _mm_or_ps (a, b); }
inline f4 bitXor (f4 a, f4 b) { return _mm_xor_ps (a, b); }
inline f4 andNot (f4 a, f4 b) { return _mm_andnot_ps (a, b); } // ~a & b

inline f4 equal (f4 a, f4 b) { return _mm_cmpeq_ps (a, b); }
inline f4 lessThan (f4 a, f4 b) { return _mm_cmplt_ps (a, b); }
inline f4 greaterThan (f4 a, f4 b) { return _mm_cmpgt_ps (a, b); }
inline f4 notGreaterEqual (f4 a, f4 b) { return _mm_cmpnge_ps (a, b); } // !(a >= b), true for NaN
inline f4 select (f4 mask, f4 a, f4 b) { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); }
inline bool anyTrue (f4 mask) { return _mm_movemask_ps (mask) != 0; }

inline i4 truncate (f4 a) { return _mm_cvttps_epi32 (a); }
inline f4 toFloat (i4 a) { return _mm_cvtepi32_ps (a); }
inline i4 set1i (int32_t x) { return _mm_set1_epi32 (x); }
inline i4 addi (i4 a, i4 b) { return _mm_add_epi32 (a, b); }
inline i4 andi (i4 a, i4 b) { return _mm_and_si128 (a, b); }
inline i4 equali (i4 a, i4 b) { return _mm_cmpeq_epi32 (a, b); }
template <int n> inline i4 shiftLeft (i4 a) { return _mm_slli_epi32 (a, n); }
inline f4 asFloat (i4 a) { return _mm_castsi128_ps (a); }

// All four lanes set to lane i of v.
template <int i> inline f4 splat (f4 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (i, i, i, i)); }
// Lanes in reverse order.
inline f4 reverse (f4 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (0, 1, 2, 3)); }
inline void toArray (f4 v, float out[4]) { _mm_storeu_ps (out, v); }
inline float first (f4 v) { return _mm_cvtss_f32 (v); }
// [a, b, 0, 0] and the second lane.
inline f4 two (float a, float b) { return _mm_setr_ps (a, b, 0.0f, 0.0f); }
inline float second (f4 v) { return _mm_cvtss_f32 (_mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 1, 1, 1))); }
// [a, b, c, d].
inline f4 four (float a, float b, float c, float d) { return _mm_setr_ps (a, b, c, d); }
// [v0, v1, v0, v1].
inline f4 lowTwice (f4 v) { return _mm_movelh_ps (v, v); }
// Rows to columns: lane k of a, b, c, d becomes lanes 0..3 of the k-th result.
inline void transpose (f4& a, f4& b, f4& c, f4& d) { _MM_TRANSPOSE4_PS (a, b, c, d); }
// p[0] in the first lane, zeros in the others.
inline f4 loadFirst (const float* p) { return _mm_load_ss (p); }
// The first lanes of a, b, c and d.
inline f4 firstOfEach (f4 a, f4 b, f4 c, f4 d)
{
    return _mm_movelh_ps (_mm_unpacklo_ps (a, b), _mm_unpacklo_ps (c, d));
}
// (v0 + v1) + (v2 + v3) in the first lane.
inline f4 pairSum (f4 v)
{
    const f4 t = _mm_add_ps (v, _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)));
    return _mm_add_ss (t, _mm_movehl_ps (t, t));
}
// [newest, older[3], older[2], older[1]].
inline f4 newestFirst (const float* older, float newest)
{
    const f4 o = _mm_loadu_ps (older);
    const f4 t = _mm_shuffle_ps (_mm_set_ss (newest), o, _MM_SHUFFLE (3, 3, 0, 0));
    return _mm_shuffle_ps (t, o, _MM_SHUFFLE (1, 2, 2, 0));
}

#else

struct f4
{
    float v[4];
};
struct i4
{
    int32_t v[4];
};

namespace detail
{
inline uint32_t bits (float x)
{
    uint32_t u;
    std::memcpy (&u, &x, 4);
    return u;
}
inline float fromBits (uint32_t u)
{
    float x;
    std::memcpy (&x, &u, 4);
    return x;
}
template <typename F> inline f4 map (f4 a, f4 b, F f)
{
    f4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = f (a.v[i], b.v[i]);
    return r;
}
template <typename F> inline f4 mapBits (f4 a, f4 b, F f)
{
    f4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = fromBits (f (bits (a.v[i]), bits (b.v[i])));
    return r;
}
inline float mask (bool c) { return fromBits (c ? 0xffffffffu : 0u); }
} // namespace detail

inline f4 zero() { return f4 { { 0, 0, 0, 0 } }; }
inline f4 set1 (float x) { return f4 { { x, x, x, x } }; }
inline f4 load (const float* p)
{
    f4 r;
    std::memcpy (r.v, p, 16);
    return r;
}
inline f4 loadu (const float* p) { return load (p); }
inline void store (float* p, f4 v) { std::memcpy (p, v.v, 16); }
inline void storeu (float* p, f4 v) { store (p, v); }

inline f4 add (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x + y; });
}
inline f4 sub (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x - y; });
}
inline f4 mul (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x * y; });
}
inline f4 div (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x / y; });
}
inline f4 min (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x < y ? x : y; });
}
inline f4 max (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return x > y ? x : y; });
}

inline f4 bitAnd (f4 a, f4 b)
{
    return detail::mapBits (a, b, [] (uint32_t x, uint32_t y) { return x & y; });
}
inline f4 bitOr (f4 a, f4 b)
{
    return detail::mapBits (a, b, [] (uint32_t x, uint32_t y) { return x | y; });
}
inline f4 bitXor (f4 a, f4 b)
{
    return detail::mapBits (a, b, [] (uint32_t x, uint32_t y) { return x ^ y; });
}
inline f4 andNot (f4 a, f4 b)
{
    return detail::mapBits (a, b, [] (uint32_t x, uint32_t y) { return ~x & y; });
}

inline f4 equal (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return detail::mask (x == y); });
}
inline f4 lessThan (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return detail::mask (x < y); });
}
inline f4 greaterThan (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return detail::mask (x > y); });
}
inline f4 notGreaterEqual (f4 a, f4 b)
{
    return detail::map (a, b, [] (float x, float y) { return detail::mask (! (x >= y)); });
}
inline f4 select (f4 mask, f4 a, f4 b) { return bitOr (bitAnd (mask, a), andNot (mask, b)); }
inline bool anyTrue (f4 mask)
{
    for (float m : mask.v)
        if (detail::bits (m) != 0)
            return true;
    return false;
}

inline i4 truncate (f4 a)
{
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] > -2147483648.0f && a.v[i] < 2147483648.0f) ? static_cast<int32_t> (a.v[i]) : INT32_MIN;
    return r;
}
inline f4 toFloat (i4 a)
{
    f4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = static_cast<float> (a.v[i]);
    return r;
}
inline i4 set1i (int32_t x) { return i4 { { x, x, x, x } }; }
inline i4 addi (i4 a, i4 b)
{
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = static_cast<int32_t> (static_cast<uint32_t> (a.v[i]) + static_cast<uint32_t> (b.v[i]));
    return r;
}
inline i4 andi (i4 a, i4 b)
{
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] & b.v[i];
    return r;
}
inline i4 equali (i4 a, i4 b)
{
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] == b.v[i] ? -1 : 0;
    return r;
}
template <int n> inline i4 shiftLeft (i4 a)
{
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = static_cast<int32_t> (static_cast<uint32_t> (a.v[i]) << n);
    return r;
}
inline f4 asFloat (i4 a)
{
    f4 r;
    std::memcpy (r.v, a.v, 16);
    return r;
}

template <int i> inline f4 splat (f4 v) { return set1 (v.v[i]); }
inline f4 reverse (f4 v) { return f4 { { v.v[3], v.v[2], v.v[1], v.v[0] } }; }
inline void toArray (f4 v, float out[4]) { std::memcpy (out, v.v, 16); }
inline float first (f4 v) { return v.v[0]; }
inline f4 loadFirst (const float* p) { return f4 { { p[0], 0, 0, 0 } }; }
inline f4 two (float a, float b) { return f4 { { a, b, 0, 0 } }; }
inline float second (f4 v) { return v.v[1]; }
inline f4 four (float a, float b, float c, float d) { return f4 { { a, b, c, d } }; }
inline f4 lowTwice (f4 v) { return f4 { { v.v[0], v.v[1], v.v[0], v.v[1] } }; }
inline void transpose (f4& a, f4& b, f4& c, f4& d)
{
    const f4 r[4] = { a, b, c, d };
    for (int k = 0; k < 4; ++k)
    {
        a.v[k] = r[k].v[0];
        b.v[k] = r[k].v[1];
        c.v[k] = r[k].v[2];
        d.v[k] = r[k].v[3];
    }
}
inline f4 firstOfEach (f4 a, f4 b, f4 c, f4 d) { return f4 { { a.v[0], b.v[0], c.v[0], d.v[0] } }; }
inline f4 pairSum (f4 v) { return f4 { { (v.v[0] + v.v[1]) + (v.v[2] + v.v[3]), 0, 0, 0 } }; }
inline f4 newestFirst (const float* older, float newest) { return f4 { { newest, older[3], older[2], older[1] } }; }

#endif

// |a| (sign bit cleared).
inline f4 abs (f4 a) { return andNot (set1 (-0.0f), a); }

// Four lanes with the operators of a float: lane by lane the same single IEEE operations (no
// fused multiply-add on the baseline), so code written once over its value type T (a float, or
// a Vec) gives the same bits on both. The lanes, their sections and the mix are written so.
struct Vec
{
    f4 v;
    Vec() = default;
    explicit Vec (f4 x) : v (x) {}
    explicit Vec (float x) : v (set1 (x)) {}
};
inline Vec operator+ (Vec a, Vec b) { return Vec (add (a.v, b.v)); }
inline Vec operator- (Vec a, Vec b) { return Vec (sub (a.v, b.v)); }
inline Vec operator* (Vec a, Vec b) { return Vec (mul (a.v, b.v)); }
inline Vec operator- (Vec a) { return Vec (bitXor (a.v, set1 (-0.0f))); } // the sign flipped, as −x on a float
// Masks, all-ones in the lanes where the comparison holds (false for NaN, as on floats).
inline Vec operator<(Vec a, Vec b) { return Vec (lessThan (a.v, b.v)); }
inline Vec operator> (Vec a, Vec b) { return Vec (greaterThan (a.v, b.v)); }
// a in the lanes where `where` is set, b in the others; for one float a plain choice.
inline Vec select (Vec where, Vec a, Vec b) { return Vec (select (where.v, a.v, b.v)); }
inline float select (bool where, float a, float b) { return where ? a : b; }

// W = 1, 2 or 4 values side by side as one value: a float for one, the first W lanes of a Vec
// for more (the lanes past W hold zeros). of(f) packs f(0) .. f(W − 1); spread(v, put) hands
// lane k of v to put(k, value).
template <int W> struct Lanes;

template <> struct Lanes<1>
{
    using T = float;
    using Mask = bool;
    template <class F> static T of (F f) { return f (0); }
    template <class F> static Mask where (F yes) { return yes (0); }
    template <class Put> static void spread (T v, Put put) { put (0, v); }
};

template <> struct Lanes<2>
{
    using T = Vec;
    using Mask = Vec;
    template <class F> static T of (F f) { return Vec (two (f (0), f (1))); }
    template <class F> static Mask where (F yes) { return Vec (two (mask (yes (0)), mask (yes (1)))); }
    template <class Put> static void spread (T v, Put put)
    {
        put (0, first (v.v));
        put (1, second (v.v));
    }
    static float mask (bool yes)
    {
        const std::uint32_t bits = yes ? 0xffffffffu : 0u;
        float m;
        std::memcpy (&m, &bits, sizeof m);
        return m;
    }
};

template <> struct Lanes<4>
{
    using T = Vec;
    using Mask = Vec;
    template <class F> static T of (F f) { return Vec (four (f (0), f (1), f (2), f (3))); }
    template <class F> static Mask where (F yes)
    {
        return Vec (four (Lanes<2>::mask (yes (0)), Lanes<2>::mask (yes (1)), Lanes<2>::mask (yes (2)),
                          Lanes<2>::mask (yes (3))));
    }
    template <class Put> static void spread (T v, Put put)
    {
        float a[4];
        toArray (v.v, a);
        for (int k = 0; k < 4; ++k)
            put (k, a[k]);
    }
};

// The four-lane vectors above as the vector type of the curve and shaper bodies
// (CurveBody.inl, ShaperBody.inl): the baseline of every build, a product and a sum where the
// wider instruction sets fuse them.
struct Plain4
{
    using f = simd::f4;
    using i = simd::i4;
    using m = simd::f4;
    static constexpr int width = 4;
    static f set1 (float x) { return simd::set1 (x); }
    static f loadu (const float* p) { return simd::loadu (p); }
    static void storeu (float* p, f v) { simd::storeu (p, v); }
    static f add (f a, f b) { return simd::add (a, b); }
    static f sub (f a, f b) { return simd::sub (a, b); }
    static f mul (f a, f b) { return simd::mul (a, b); }
    static f div (f a, f b) { return simd::div (a, b); }
    static f min (f a, f b) { return simd::min (a, b); }
    static f max (f a, f b) { return simd::max (a, b); }
    static f madd (f a, f b, f c) { return simd::add (simd::mul (a, b), c); }
    static f bitAnd (f a, f b) { return simd::bitAnd (a, b); }
    static f bitOr (f a, f b) { return simd::bitOr (a, b); }
    static f bitXor (f a, f b) { return simd::bitXor (a, b); }
    static f andNot (f a, f b) { return simd::andNot (a, b); }
    static m greater (f a, f b) { return simd::greaterThan (a, b); }
    static m less (f a, f b) { return simd::lessThan (a, b); }
    static m equal (f a, f b) { return simd::equal (a, b); }
    static f select (m k, f a, f b) { return simd::select (k, a, b); }
    static bool any (m k) { return simd::anyTrue (k); }
    static f zeroWhere (m k, f a) { return simd::andNot (k, a); }
    static i truncate (f a) { return simd::truncate (a); }
    static f toFloat (i a) { return simd::toFloat (a); }
    static i set1i (int x) { return simd::set1i (x); }
    static i addi (i a, i b) { return simd::addi (a, b); }
    static i andi (i a, i b) { return simd::andi (a, b); }
    static i shiftLeft29 (i a) { return simd::shiftLeft<29> (a); }
    static f asFloat (i a) { return simd::asFloat (a); }
    static m zeroi (i a) { return simd::asFloat (simd::equali (a, simd::set1i (0))); }
};

// One float as the vector type of the curve bodies, for their plain forms (the tests'
// reference and the clip stage at the base rate); masks are bools.
struct Scalar
{
    using f = float;
    using m = bool;
    static f set1 (float x) { return x; }
    static f add (f a, f b) { return a + b; }
    static f sub (f a, f b) { return a - b; }
    static f mul (f a, f b) { return a * b; }
    static f div (f a, f b) { return a / b; }
    static f bitAnd (f a, f b) { return of (bits (a) & bits (b)); }
    static f bitOr (f a, f b) { return of (bits (a) | bits (b)); }
    static f andNot (f a, f b) { return of (~bits (a) & bits (b)); }
    static m greater (f a, f b) { return a > b; }
    static f select (m k, f a, f b) { return k ? a : b; }
    static bool any (m k) { return k; }
    static std::uint32_t bits (float x)
    {
        std::uint32_t u;
        std::memcpy (&u, &x, sizeof u);
        return u;
    }
    static float of (std::uint32_t u)
    {
        float x;
        std::memcpy (&x, &u, sizeof x);
        return x;
    }
};

#include "dsp/CurveBody.inl"

// tanh and sin on four lanes (CurveBody.inl has their accuracy).
inline f4 tanh4 (f4 x) { return tanhOf<Plain4> (x); }
inline f4 sin4 (f4 x) { return sinOf<Plain4> (x); }

} // namespace simd
} // namespace ov
