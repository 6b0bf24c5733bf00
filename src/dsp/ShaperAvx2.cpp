// The shaper's block in AVX2 with fused multiply-adds: eight host samples per vector.
// Built with -mavx2 -mfma -ffp-contract=off (CMakeLists.txt) and run only where the CPU has
// both (Kernel::isa). Everything here sits in a namespace of its own.

#include "dsp/CurveConstants.h"
#include "dsp/ShaperIsa.h"

#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

namespace ov
{
namespace shaper
{
namespace
{
namespace avx2
{

#include "dsp/VectorsX86.inl"

struct Fused8
{
    using f = __m256;
    using i = __m256i;
    using m = __m256;
    static constexpr int width = 8;
    static f set1 (float x) { return _mm256_set1_ps (x); }
    static f loadu (const float* p) { return _mm256_loadu_ps (p); }
    static constexpr bool shifts = true;
    static f load (const float* p) { return _mm256_load_ps (p); }
    // Lanes s..7 of a, then b's first s: the middle pair of halves [a's upper, b's lower], then
    // a byte shift within each half against a or b.
    template <int s> static f shift (f a, f b)
    {
        const f mid = _mm256_permute2f128_ps (a, b, 0x21);
        if constexpr (s == 4)
            return mid;
        else if constexpr (s < 4)
            return _mm256_castsi256_ps (_mm256_alignr_epi8 (_mm256_castps_si256 (mid), _mm256_castps_si256 (a), 4 * s));
        else
            return _mm256_castsi256_ps (
                _mm256_alignr_epi8 (_mm256_castps_si256 (b), _mm256_castps_si256 (mid), 4 * (s - 4)));
    }
    static void storeu (float* p, f v) { _mm256_storeu_ps (p, v); }
    static f add (f a, f b) { return _mm256_add_ps (a, b); }
    static f sub (f a, f b) { return _mm256_sub_ps (a, b); }
    static f mul (f a, f b) { return _mm256_mul_ps (a, b); }
    static f div (f a, f b) { return _mm256_div_ps (a, b); }
    static f min (f a, f b) { return _mm256_min_ps (a, b); }
    static f max (f a, f b) { return _mm256_max_ps (a, b); }
    static f madd (f a, f b, f c) { return _mm256_fmadd_ps (a, b, c); }
    static f bitAnd (f a, f b) { return _mm256_and_ps (a, b); }
    static f bitOr (f a, f b) { return _mm256_or_ps (a, b); }
    static f bitXor (f a, f b) { return _mm256_xor_ps (a, b); }
    static f andNot (f a, f b) { return _mm256_andnot_ps (a, b); }
    static m greater (f a, f b) { return _mm256_cmp_ps (a, b, _CMP_GT_OS); }
    static m less (f a, f b) { return _mm256_cmp_ps (a, b, _CMP_LT_OS); }
    static m equal (f a, f b) { return _mm256_cmp_ps (a, b, _CMP_EQ_OQ); }
    static f select (m k, f a, f b) { return _mm256_or_ps (_mm256_and_ps (k, a), _mm256_andnot_ps (k, b)); }
    static bool any (m k) { return _mm256_movemask_ps (k) != 0; }
    static f zeroWhere (m k, f a) { return _mm256_andnot_ps (k, a); }
    static i truncate (f a) { return _mm256_cvttps_epi32 (a); }
    static f toFloat (i a) { return _mm256_cvtepi32_ps (a); }
    static i set1i (int x) { return _mm256_set1_epi32 (x); }
    static i addi (i a, i b) { return _mm256_add_epi32 (a, b); }
    static i andi (i a, i b) { return _mm256_and_si256 (a, b); }
    static i shiftLeft29 (i a) { return _mm256_slli_epi32 (a, 29); }
    static f asFloat (i a) { return _mm256_castsi256_ps (a); }
    static m zeroi (i a) { return _mm256_castsi256_ps (_mm256_cmpeq_epi32 (a, _mm256_setzero_si256())); }
};

#include "dsp/CurveBody.inl"
#include "dsp/ShaperBody.inl"

} // namespace avx2
} // namespace

bool blockAvx2 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                bool quiet)
{
    if (n == 1)
        return avx2::one<avx2::Fused4, avx2::Fused1> (x, y, at, drive, out, taps, mode);
    return avx2::block<avx2::Fused8, avx2::Fused4, avx2::Fused1> (x, y, at, drive, out, n, taps, mode, quiet);
}

} // namespace shaper
} // namespace ov

#endif
