// The four-lane recursions in AVX-512. Built with -mavx512f -ffp-contract=off (CMakeLists.txt),
// so no product is fused with a sum, and run only where the CPU has AVX-512 (Kernel::isa).
//
// The front's four sections in series run software-pipelined in one 16-float vector: lanes
// 4s..4s + 3 hold section s of the four lanes, and step t takes section s over sample t − s, its
// input the previous step's output of section s − 1 (the vector moved up by four floats, the new
// sample in the bottom four). Each section sees the same inputs and the same operations as in
// series, so the bits do not change; the four recursions share one chain of instructions
// instead of four. In the first and last three steps the sections without a sample keep their
// state.

#include "dsp/LanePass.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>
#include <type_traits>

namespace ov
{
namespace lanepass
{
namespace
{
namespace avx512
{
#include "dsp/LanePassBody.inl"

// The 16 floats of one field of the four sections, section s in lanes 4s..4s + 3.
inline __m512 gather (const Rows (&sections)[4], const float (Rows::*field)[4])
{
    __m512 v = _mm512_castps128_ps512 (_mm_load_ps (sections[0].*field));
    v = _mm512_insertf32x4 (v, _mm_load_ps (sections[1].*field), 1);
    v = _mm512_insertf32x4 (v, _mm_load_ps (sections[2].*field), 2);
    return _mm512_insertf32x4 (v, _mm_load_ps (sections[3].*field), 3);
}

inline void front16 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre)
{
    // Without a pre bell the fourth section passes its input through, from rest; its output is
    // not used and its state is not kept.
    Rows through[4] = { sections[0], sections[1], sections[2], Rows {} };
    for (int k = 0; k < 4; ++k)
        through[3].b0[k] = 1.0f;
    const Rows (&rows)[4] = anyPre ? sections : through;
    const __m512 b0 = gather (rows, &Rows::b0), b1 = gather (rows, &Rows::b1), b2 = gather (rows, &Rows::b2),
                 a1 = gather (rows, &Rows::a1), a2 = gather (rows, &Rows::a2);
    __m512 z1 = gather (rows, &Rows::z1), z2 = gather (rows, &Rows::z2);
    const __m128 where = _mm_load_ps (reinterpret_cast<const float*> (pre.bits));
    __m512 y = _mm512_setzero_ps();

    // Step t: section s takes sample t − s where 0 <= t − s < n. `live` has the lanes of the
    // sections that take a sample; the others keep their state.
    auto step = [&] (int t, __m128 x, __mmask16 live, auto masked) {
        const __m512 in = _mm512_castsi512_ps (
            _mm512_alignr_epi32 (_mm512_castps_si512 (y), _mm512_castps_si512 (_mm512_broadcast_f32x4 (x)), 12));
        y = _mm512_add_ps (_mm512_mul_ps (b0, in), z1);
        const __m512 n1 = _mm512_sub_ps (_mm512_add_ps (z2, _mm512_mul_ps (b1, in)), _mm512_mul_ps (a1, y));
        const __m512 n2 = _mm512_sub_ps (_mm512_mul_ps (b2, in), _mm512_mul_ps (a2, y));
        if constexpr (decltype (masked)::value)
        {
            z1 = _mm512_mask_mov_ps (z1, live, n1);
            z2 = _mm512_mask_mov_ps (z2, live, n2);
        }
        else
        {
            (void) live;
            z1 = n1;
            z2 = n2;
        }
        // The low-pass's output of sample t − 2 is the band, and the bell's of sample t − 3
        // the belled band where the lane has the bell.
        if (t >= 2 && t - 2 < n)
            scatter (_mm512_extractf32x4_ps (y, 2), band, t - 2);
        if (anyPre && t >= 3)
            scatter (choose (where, _mm512_extractf32x4_ps (y, 3), collect (band, t - 3)), belled, t - 3);
    };
    using Masked = std::true_type;
    using Whole = std::false_type;
    // The sections that take a sample at step t: from section max(0, t − n + 1) to min(3, t).
    auto liveAt = [n] (int t) {
        const int first = t - n + 1 > 0 ? t - n + 1 : 0;
        const int last = t < 3 ? t : 3;
        return static_cast<__mmask16> (((1u << (4 * (last + 1))) - 1u) & ~((1u << (4 * first)) - 1u));
    };
    // n >= 4: the first three steps fill the pipe, the last ones empty it.
    for (int t = 0; t < 3; ++t)
        step (t, collect (in, t), liveAt (t), Masked {});
    for (int t = 3; t < n; ++t)
        step (t, collect (in, t), 0xFFFF, Whole {});
    const int end = n + (anyPre ? 3 : 2);
    for (int t = n; t < end; ++t)
        step (t, _mm_setzero_ps(), liveAt (t), Masked {});

    alignas (64) float k1[16], k2[16];
    _mm512_store_ps (k1, z1);
    _mm512_store_ps (k2, z2);
    const int kept = anyPre ? 4 : 3;
    for (int s = 0; s < kept; ++s)
    {
        _mm_store_ps (sections[s].z1, _mm_load_ps (k1 + 4 * s));
        _mm_store_ps (sections[s].z2, _mm_load_ps (k2 + 4 * s));
    }
}
} // namespace avx512
} // namespace

void frontAvx512 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre)
{
    avx512::front16 (sections, in, band, belled, n, pre, anyPre);
}

void backAvx512 (Out io, int n, Blocker& dc, Rows& post, Rows& body, const Mask& postWhere, bool anyPost, bool allPost)
{
    avx512::back4 (io, n, dc, post, body, postWhere, anyPost, allPost);
}

} // namespace lanepass
} // namespace ov

#endif
