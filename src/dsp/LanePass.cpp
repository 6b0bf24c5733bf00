#include "dsp/LanePass.h"

// The AVX2 and AVX-512 files exist on x86-64 builds with GCC or clang (CMakeLists.txt builds
// them with those instruction sets).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OV_LANEPASS_X86 1
#else
#define OV_LANEPASS_X86 0
#endif

namespace ov
{
namespace lanepass
{

Front frontFor (Isa isa)
{
#if OV_LANEPASS_X86
    if (isa == Isa::avx512)
        return frontAvx512;
    if (isa == Isa::avx2)
        return frontAvx2;
#endif
    (void) isa;
    return nullptr;
}

Back backFor (Isa isa)
{
#if OV_LANEPASS_X86
    if (isa == Isa::avx512)
        return backAvx512;
    if (isa == Isa::avx2)
        return backAvx2;
#endif
    (void) isa;
    return nullptr;
}

} // namespace lanepass
} // namespace ov
