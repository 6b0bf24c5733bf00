// The four-lane recursions in AVX2's encoding of 128-bit vectors. Built with -mavx2
// -ffp-contract=off (CMakeLists.txt), so no product is fused with a sum, and run only where the
// CPU has AVX2 (Kernel::isa).

#include "dsp/LanePass.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

namespace ov
{
namespace lanepass
{
namespace
{
namespace avx2
{
#include "dsp/LanePassBody.inl"
} // namespace avx2
} // namespace

void frontAvx2 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre)
{
    avx2::front4 (sections, in, band, belled, n, pre, anyPre);
}

void backAvx2 (Out io, int n, Blocker& dc, Rows& post, Rows& body, const Mask& postWhere, bool anyPost, bool allPost)
{
    avx2::back4 (io, n, dc, post, body, postWhere, anyPost, allPost);
}

} // namespace lanepass
} // namespace ov

#endif
