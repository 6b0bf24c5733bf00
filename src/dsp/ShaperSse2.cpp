// The shaper's block on the baseline of every build: four host samples per vector in SSE2 (or
// the portable four-lane form off x86), a product and a sum where the wider instruction sets
// fuse them. Built with -ffp-contract=off (CMakeLists.txt), so no compiler fuses them either.

#include "dsp/ShaperIsa.h"

#include <cstdint>
#include <type_traits>
#include <utility>
#include "dsp/Simd.h"

namespace ov
{
namespace shaper
{
namespace
{
namespace sse2
{

using simd::shapeOf;

// The baseline's four lanes loading and storing only the first: one host sample at a time.
struct Plain1 : simd::Plain4
{
    static f loadu (const float* p) { return simd::loadFirst (p); }
    static void storeu (float* p, f v) { *p = simd::first (v); }
    static f load4 (const float* p) { return simd::loadu (p); }
    static f reverse (f v) { return simd::reverse (v); }
    static f pairSum (f v) { return simd::pairSum (v); }
    static f newestFirst (const float* older, float newest) { return simd::newestFirst (older, newest); }
    static f gather (f a, f b, f c, f d) { return simd::firstOfEach (a, b, c, d); }
};
#if OV_SIMD_SSE2
// The four lanes of a block that can also build a window between two aligned vectors: lanes
// s..3 of a, then b's first s, in one or two shuffles.
struct Shifted4 : simd::Plain4
{
    static constexpr bool shifts = true;
    static f load (const float* p) { return _mm_load_ps (p); }
    template <int s> static f shift (f a, f b)
    {
        if constexpr (s == 2)
            return _mm_shuffle_ps (a, b, _MM_SHUFFLE (1, 0, 3, 2));
        const f t = _mm_shuffle_ps (a, b, _MM_SHUFFLE (0, 0, 3, 3)); // [a3, a3, b0, b0]
        if constexpr (s == 1)
            return _mm_shuffle_ps (a, t, _MM_SHUFFLE (2, 0, 2, 1));
        else
            return _mm_shuffle_ps (t, b, _MM_SHUFFLE (2, 1, 2, 0));
    }
};
using Wide = Shifted4;
#else
using Wide = simd::Plain4;
#endif

#include "dsp/ShaperBody.inl"

} // namespace sse2
} // namespace

bool blockSse2 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                bool quiet)
{
    if (n == 1)
        return sse2::one<simd::Plain4, sse2::Plain1> (x, y, at, drive, out, taps, mode);
    return sse2::block<sse2::Wide, simd::Plain4, sse2::Plain1> (x, y, at, drive, out, n, taps, mode, quiet);
}

} // namespace shaper
} // namespace ov
