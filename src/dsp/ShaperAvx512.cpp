// The shaper's block in AVX-512: sixteen host samples per vector, fused multiply-adds as in the
// AVX2 file, so the two give the same bits. Built with -mavx512f -mavx2 -mfma
// -ffp-contract=off (CMakeLists.txt) and run only where the CPU has them (Kernel::isa).
// Everything here sits in a namespace of its own.

#include "dsp/CurveConstants.h"
#include "dsp/ShaperIsa.h"

#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__FMA__)

#include <immintrin.h>

namespace ov
{
namespace shaper
{
namespace
{
namespace avx512
{

#include "dsp/VectorsX86.inl"

#include "dsp/VectorsAvx512.inl"

#include "dsp/CurveBody.inl"
#include "dsp/ShaperBody.inl"

} // namespace avx512
} // namespace

bool blockAvx512 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                  bool quiet)
{
    if (n == 1)
        return avx512::one<avx512::Fused4, avx512::Fused1> (x, y, at, drive, out, taps, mode);
    return avx512::block<avx512::Fused16, avx512::Fused4, avx512::Fused1> (x, y, at, drive, out, n, taps, mode, quiet);
}

} // namespace shaper
} // namespace ov

#endif
