// The ladder's curves at the top rate on sixteen lanes, where the CPU has AVX-512: the same
// curve bodies as every other width (unfused, so the same bits as the baseline's four lanes),
// and the corner curves' means over each step (MeanBody.inl) likewise.
// Built with -mavx512f -mavx2 -mfma -ffp-contract=off (CMakeLists.txt); called only where the
// CPU has them (Ladder.cpp asks Kernel's fastestIsa).

#include "dsp/CurveConstants.h"
#include "dsp/LadderCurves.h"

#if defined(__x86_64__) && defined(__AVX512F__)

#include <immintrin.h>

namespace ov
{
namespace ladder
{
namespace
{
namespace avx512
{
#include "dsp/VectorsX86.inl"

#include "dsp/VectorsAvx512.inl"

#include "dsp/CurveBody.inl"

#include "dsp/MeanBody.inl"
} // namespace avx512
} // namespace

void curvesAvx512 (const float* u, const float* gain, float* y, int total, int mode)
{
    using V = avx512::Fused16;
    for (int t = 0; t < total; t += 16)
        V::storeu (y + t, avx512::shapeOf<V> (V::loadu (u + t), mode, V::loadu (gain + t)));
}

void meansAvx512 (const float* u, const float* gain, float* y, int total, int mode)
{
    using V = avx512::Fused16;
    for (int t = 0; t < total; t += 16)
        V::storeu (y + t, avx512::meanOf<V> (V::loadu (u + t - 1), V::loadu (u + t), mode, V::loadu (gain + t)));
}
} // namespace ladder
} // namespace ov

#endif
