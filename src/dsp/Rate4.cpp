#include "dsp/Rate4.h"

#if OV_RATE4_WIDE

#include <immintrin.h>

namespace ov {
namespace detail {

bool wideSumsSupported() {
    // Safe to call during static initialisation (a Kernel may be a static object).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Compiled for AVX2 and FMA only; reached only when the Kernel found both at construction.
// Only the two sums are in here: the curve stays in the caller, in the same SSE2 arithmetic
// on every CPU, so the sound does not depend on which path runs.
__attribute__((target("avx2,fma"))) simd::f4 wideSums(const Kernel& kernel, const float* h, float newest,
                                                     const float* d, float* older) {
    // Interpolation. k = 2..32: four rows of taps (Kernel::branches) against the same inputs,
    // each row in two accumulators of eight lanes, folded by three horizontal additions.
    // k = 0 and k = 1 are four-wide: the newest input comes in a register, and the one before
    // is loaded on its own, as the single float the previous call stored, so that the load can
    // take it straight from that store instead of waiting for it to reach the cache (as a wide
    // load over it would); the same goes for not reading the mirrored slot h[33].
    const __m256 x0 = _mm256_loadu_ps(h + 2), x1 = _mm256_loadu_ps(h + 10);
    const __m256 x2 = _mm256_loadu_ps(h + 18), x3 = _mm256_loadu_ps(h + 25);
    __m256 s[4];
    for (int p = 0; p < 4; ++p) {
        const float* row = kernel.branches[p];
        __m256 lo = _mm256_mul_ps(_mm256_loadu_ps(row), x0);
        __m256 hi = _mm256_mul_ps(_mm256_loadu_ps(row + 8), x1);
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(row + 16), x2, lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(row + 24), x3, hi);
        s[p] = _mm256_add_ps(lo, hi);
    }
    // [row0 row1 row2 row3] partial sums in each 128-bit half, then the halves added.
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(s[0], s[1]), _mm256_hadd_ps(s[2], s[3]));
    __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    const __m128 recent = _mm_fmadd_ps(_mm_load_ps(kernel.taps + 4), _mm_broadcast_ss(h + 1),
                                       _mm_mul_ps(_mm_load_ps(kernel.taps), _mm_set1_ps(newest)));
    u = _mm_add_ps(u, recent);

    // Decimation over the 128 older sub-samples, d[i] against taps[1 + i]: sixteen eight-wide
    // multiply-adds in four accumulators. d[0..3] is the block the previous call stored; it is
    // read as that same 16-byte block so the load can take it straight from the store.
    const float* w = kernel.taps + 1;
    const __m256 newestBlock =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(d)), _mm_loadu_ps(d + 4), 1);
    __m256 b0 = _mm256_mul_ps(_mm256_loadu_ps(w), newestBlock);
    __m256 b1 = _mm256_mul_ps(_mm256_loadu_ps(w + 8), _mm256_loadu_ps(d + 8));
    __m256 b2 = _mm256_mul_ps(_mm256_loadu_ps(w + 16), _mm256_loadu_ps(d + 16));
    __m256 b3 = _mm256_mul_ps(_mm256_loadu_ps(w + 24), _mm256_loadu_ps(d + 24));
    for (int m = 32; m < 128; m += 32) {
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + m), _mm256_loadu_ps(d + m), b0);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + m + 8), _mm256_loadu_ps(d + m + 8), b1);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + m + 16), _mm256_loadu_ps(d + m + 16), b2);
        b3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + m + 24), _mm256_loadu_ps(d + m + 24), b3);
    }
    const __m256 b = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    q = _mm_add_ps(q, _mm_movehl_ps(q, q));
    q = _mm_add_ss(q, _mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)));
    *older = _mm_cvtss_f32(q);
    return u;
}

} // namespace detail
} // namespace ov

#endif
