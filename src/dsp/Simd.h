#pragma once

// A minimal four-lane single-precision vector layer for the shaper's hot path.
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

#if !defined(OV_SIMD_FORCE_PORTABLE) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define OV_SIMD_SSE2 1
#include <emmintrin.h>
#include <xmmintrin.h>
#else
#define OV_SIMD_SSE2 0
#endif

namespace ov {
namespace simd {

#if OV_SIMD_SSE2

using f4 = __m128;
using i4 = __m128i;

inline f4 zero() { return _mm_setzero_ps(); }
inline f4 set1(float x) { return _mm_set1_ps(x); }
inline f4 load(const float* p) { return _mm_load_ps(p); } // 16-byte aligned
inline f4 loadu(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, f4 v) { _mm_store_ps(p, v); } // 16-byte aligned
inline void storeu(float* p, f4 v) { _mm_storeu_ps(p, v); }

inline f4 add(f4 a, f4 b) { return _mm_add_ps(a, b); }
inline f4 sub(f4 a, f4 b) { return _mm_sub_ps(a, b); }
inline f4 mul(f4 a, f4 b) { return _mm_mul_ps(a, b); }
inline f4 div(f4 a, f4 b) { return _mm_div_ps(a, b); }
inline f4 min(f4 a, f4 b) { return _mm_min_ps(a, b); }
inline f4 max(f4 a, f4 b) { return _mm_max_ps(a, b); }

inline f4 bitAnd(f4 a, f4 b) { return _mm_and_ps(a, b); }
inline f4 bitOr(f4 a, f4 b) { return _mm_or_ps(a, b); }
inline f4 bitXor(f4 a, f4 b) { return _mm_xor_ps(a, b); }
inline f4 andNot(f4 a, f4 b) { return _mm_andnot_ps(a, b); } // ~a & b

inline f4 equal(f4 a, f4 b) { return _mm_cmpeq_ps(a, b); }
inline f4 lessThan(f4 a, f4 b) { return _mm_cmplt_ps(a, b); }
inline f4 greaterThan(f4 a, f4 b) { return _mm_cmpgt_ps(a, b); }
inline f4 notGreaterEqual(f4 a, f4 b) { return _mm_cmpnge_ps(a, b); } // !(a >= b), true for NaN
inline f4 select(f4 mask, f4 a, f4 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline bool anyTrue(f4 mask) { return _mm_movemask_ps(mask) != 0; }

inline i4 truncate(f4 a) { return _mm_cvttps_epi32(a); }
inline f4 toFloat(i4 a) { return _mm_cvtepi32_ps(a); }
inline i4 set1i(int32_t x) { return _mm_set1_epi32(x); }
inline i4 addi(i4 a, i4 b) { return _mm_add_epi32(a, b); }
inline i4 andi(i4 a, i4 b) { return _mm_and_si128(a, b); }
inline i4 equali(i4 a, i4 b) { return _mm_cmpeq_epi32(a, b); }
template <int n> inline i4 shiftLeft(i4 a) { return _mm_slli_epi32(a, n); }
inline f4 asFloat(i4 a) { return _mm_castsi128_ps(a); }

// All four lanes set to lane i of v.
template <int i> inline f4 splat(f4 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(i, i, i, i)); }
// Lanes in reverse order.
inline f4 reverse(f4 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
// Sum of the four lanes.
inline float sum(f4 v) {
    const f4 high = _mm_movehl_ps(v, v);
    const f4 pair = _mm_add_ps(v, high);
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(1, 1, 1, 1))));
}
inline void toArray(f4 v, float out[4]) { _mm_storeu_ps(out, v); }
inline float first(f4 v) { return _mm_cvtss_f32(v); }

#else

struct f4 { float v[4]; };
struct i4 { int32_t v[4]; };

namespace detail {
inline uint32_t bits(float x) { uint32_t u; std::memcpy(&u, &x, 4); return u; }
inline float fromBits(uint32_t u) { float x; std::memcpy(&x, &u, 4); return x; }
template <typename F> inline f4 map(f4 a, f4 b, F f) { f4 r; for (int i = 0; i < 4; ++i) r.v[i] = f(a.v[i], b.v[i]); return r; }
template <typename F> inline f4 mapBits(f4 a, f4 b, F f) {
    f4 r; for (int i = 0; i < 4; ++i) r.v[i] = fromBits(f(bits(a.v[i]), bits(b.v[i]))); return r;
}
inline float mask(bool c) { return fromBits(c ? 0xffffffffu : 0u); }
} // namespace detail

inline f4 zero() { return f4 {{0, 0, 0, 0}}; }
inline f4 set1(float x) { return f4 {{x, x, x, x}}; }
inline f4 load(const float* p) { f4 r; std::memcpy(r.v, p, 16); return r; }
inline f4 loadu(const float* p) { return load(p); }
inline void store(float* p, f4 v) { std::memcpy(p, v.v, 16); }
inline void storeu(float* p, f4 v) { store(p, v); }

inline f4 add(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x + y; }); }
inline f4 sub(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x - y; }); }
inline f4 mul(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x * y; }); }
inline f4 div(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x / y; }); }
inline f4 min(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x < y ? x : y; }); }
inline f4 max(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return x > y ? x : y; }); }

inline f4 bitAnd(f4 a, f4 b) { return detail::mapBits(a, b, [](uint32_t x, uint32_t y) { return x & y; }); }
inline f4 bitOr(f4 a, f4 b) { return detail::mapBits(a, b, [](uint32_t x, uint32_t y) { return x | y; }); }
inline f4 bitXor(f4 a, f4 b) { return detail::mapBits(a, b, [](uint32_t x, uint32_t y) { return x ^ y; }); }
inline f4 andNot(f4 a, f4 b) { return detail::mapBits(a, b, [](uint32_t x, uint32_t y) { return ~x & y; }); }

inline f4 equal(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return detail::mask(x == y); }); }
inline f4 lessThan(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return detail::mask(x < y); }); }
inline f4 greaterThan(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return detail::mask(x > y); }); }
inline f4 notGreaterEqual(f4 a, f4 b) { return detail::map(a, b, [](float x, float y) { return detail::mask(!(x >= y)); }); }
inline f4 select(f4 mask, f4 a, f4 b) { return bitOr(bitAnd(mask, a), andNot(mask, b)); }
inline bool anyTrue(f4 mask) { for (float m : mask.v) if (detail::bits(m) != 0) return true; return false; }

inline i4 truncate(f4 a) {
    i4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] > -2147483648.0f && a.v[i] < 2147483648.0f) ? static_cast<int32_t>(a.v[i]) : INT32_MIN;
    return r;
}
inline f4 toFloat(i4 a) { f4 r; for (int i = 0; i < 4; ++i) r.v[i] = static_cast<float>(a.v[i]); return r; }
inline i4 set1i(int32_t x) { return i4 {{x, x, x, x}}; }
inline i4 addi(i4 a, i4 b) { i4 r; for (int i = 0; i < 4; ++i) r.v[i] = static_cast<int32_t>(static_cast<uint32_t>(a.v[i]) + static_cast<uint32_t>(b.v[i])); return r; }
inline i4 andi(i4 a, i4 b) { i4 r; for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] & b.v[i]; return r; }
inline i4 equali(i4 a, i4 b) { i4 r; for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] == b.v[i] ? -1 : 0; return r; }
template <int n> inline i4 shiftLeft(i4 a) { i4 r; for (int i = 0; i < 4; ++i) r.v[i] = static_cast<int32_t>(static_cast<uint32_t>(a.v[i]) << n); return r; }
inline f4 asFloat(i4 a) { f4 r; std::memcpy(r.v, a.v, 16); return r; }

template <int i> inline f4 splat(f4 v) { return set1(v.v[i]); }
inline f4 reverse(f4 v) { return f4 {{v.v[3], v.v[2], v.v[1], v.v[0]}}; }
inline float sum(f4 v) { return (v.v[0] + v.v[2]) + (v.v[1] + v.v[3]); }
inline void toArray(f4 v, float out[4]) { std::memcpy(out, v.v, 16); }
inline float first(f4 v) { return v.v[0]; }

#endif

// |a| (sign bit cleared).
inline f4 abs(f4 a) { return andNot(set1(-0.0f), a); }

// tanh on four lanes, within a relative error of 1e-6 of std::tanh(float) everywhere (the tests
// sweep it; over every float the worst case is 4.2e-7). A rational minimax form (the one Eigen
// uses for float, with P's constant term set equal to Q's): tanh(x) = x · (P(x²) / Q(x²)) with
// P of degree 6 and Q of degree 3 in x², P split into a low and a high part for a shorter
// dependency chain. x is first clamped to ±7.9008994 (0x1.f9a856p+2), a point where this
// evaluation gives exactly 1 and below which it never exceeds 1, so every |x| beyond it
// saturates to exactly ±1 (the library's tanh is within 3.5e-7 of 1 there). P(0) = Q(0) and
// multiplying x by the ratio last make tanh(x) = x exactly for tiny and denormal x (no
// underflow), so the relative error holds down to 0. The clamp lets NaN through (max(−c, x),
// then min(c, ·)), so NaN stays NaN, tanh(±inf) = ±1 and tanh(±0) = ±0. About 20 vector
// operations with one division; no branches.
inline f4 tanh4(f4 x) {
    const float clampAt = 0x1.f9a856p+2f;
    x = min(set1(clampAt), max(set1(-clampAt), x));
    const f4 z = mul(x, x);
    const f4 z2 = mul(z, z);
    const f4 z4 = mul(z2, z2);
    f4 high = set1(-2.76076847742355e-16f);
    high = add(mul(high, z), set1(2.00018790482477e-13f));
    high = add(mul(high, z), set1(-8.60467152213735e-11f));
    f4 low = set1(5.12229709037114e-08f);
    low = add(mul(low, z), set1(1.48572235717979e-05f));
    low = add(mul(low, z), set1(6.37261928875436e-04f));
    low = add(mul(low, z), set1(4.89352518554385e-03f));
    const f4 p = add(low, mul(high, z4));
    f4 q = set1(1.19825839466702e-06f);
    q = add(mul(q, z), set1(1.18534705686654e-04f));
    q = add(mul(q, z), set1(2.26843463243900e-03f));
    q = add(mul(q, z), set1(4.89352518554385e-03f));
    return mul(x, div(p, q));
}

// sin on four lanes for |x| up to about 8 (the fold curve uses |x| <= 6.2831855), within a
// relative error of 1e-6 of std::sin(float) there, including near the zeros at ±π and ±2π
// (Cephes sinf: reduction by π/4 with a three-part constant, then the sine or cosine
// polynomial; the worst case over every float in [−2π, 2π] is about 1.2e-7). NaN and ±inf
// give NaN.
inline f4 sin4(f4 x) {
    const f4 signMask = set1(-0.0f);
    f4 sign = bitAnd(x, signMask);
    const f4 a = andNot(signMask, x);

    i4 j = truncate(mul(a, set1(1.27323954473516f))); // |x|·4/π
    j = andi(addi(j, set1i(1)), set1i(~1));
    const f4 y = toFloat(j);
    sign = bitXor(sign, asFloat(shiftLeft<29>(andi(j, set1i(4)))));
    const f4 useSine = asFloat(equali(andi(j, set1i(2)), set1i(0)));

    f4 r = sub(a, mul(y, set1(0.78515625f)));
    r = sub(r, mul(y, set1(2.4187564849853515625e-4f)));
    r = sub(r, mul(y, set1(3.77489497744594108e-8f)));
    const f4 z = mul(r, r);

    f4 c = set1(2.443315711809948e-5f);
    c = add(mul(c, z), set1(-1.388731625493765e-3f));
    c = add(mul(c, z), set1(4.166664568298827e-2f));
    c = mul(mul(c, z), z);
    c = sub(c, mul(z, set1(0.5f)));
    c = add(c, set1(1.0f));

    f4 s = set1(-1.9515295891e-4f);
    s = add(mul(s, z), set1(8.3321608736e-3f));
    s = add(mul(s, z), set1(-1.6666654611e-1f));
    s = add(mul(mul(s, z), r), r);

    return bitXor(select(useSine, s, c), sign);
}

} // namespace simd
} // namespace ov
