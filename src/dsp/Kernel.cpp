#include "dsp/Kernel.h"

#include <algorithm>
#include <cmath>

// The AVX2 and AVX-512 blocks exist on x86-64 builds with GCC or clang (CMakeLists.txt builds
// their files with those instruction sets).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OV_SHAPER_X86 1
#else
#define OV_SHAPER_X86 0
#endif

namespace ov
{

double besselI0 (double x)
{
    // t = 1, s = 1; for k = 2, 4, 6, ...: t = t·(x/k)², s = s + t; stop after the step in which
    // t < 1e-19, and in any case after the step with k = 98.
    double t = 1.0, s = 1.0;
    for (int k = 2; k <= 98; k += 2)
    {
        const double q = x / k;
        t = t * (q * q);
        s = s + t;
        if (t < 1e-19)
            break;
    }
    return s;
}

namespace
{

// The window w and the ideal response c of tap l (n = l − 64).
void designTap (int l, double bessel, double& w, double& c)
{
    const int n = l - 64;
    const double r = n / 64.0;
    w = besselI0 (6.8 * std::sqrt (std::fma (-r, r, 1.0))) / bessel;
    c = n == 0 ? 0.25 : std::sin (n * 0.7853981633974483) / (n * 3.141592653589793);
}

// The 129 raw taps c·w into taps[0..128]; returns their sum S.
double design (float* taps)
{
    const double bessel = besselI0 (6.8);
    double sum = 0.0;
    for (int l = 0; l <= 128; ++l)
    {
        double w, c;
        designTap (l, bessel, w, c);
        taps[l] = static_cast<float> (w * c);
        sum = std::fma (c, w, sum);
    }
    return sum;
}

} // namespace

double kernelSum()
{
    float taps[129];
    return design (taps);
}

Kernel::Kernel()
{
    const double sum = design (taps);
    taps[129] = taps[130] = taps[131] = 0.0f;
    for (float& t : taps)
        t = static_cast<float> (static_cast<double> (t) / sum);
    folded.centre = taps[64];
    for (int k = 0; k < 16; ++k)
    {
        folded.pairs[k] = taps[4 * k + 2];
        folded.evenHalf[k] = static_cast<float> ((static_cast<double> (taps[4 * k + 1]) + taps[4 * k + 3]) / 2.0);
        folded.oddHalf[k] = static_cast<float> ((static_cast<double> (taps[4 * k + 1]) - taps[4 * k + 3]) / 2.0);
    }
    for (int q = 0; q < 32; ++q)
        folded.sides[q] = taps[4 * q + 1];
    double widest = 0.0;
    for (int p = 0; p < 4; ++p)
    {
        double l1 = 0.0;
        for (int k = 0; k < 33; ++k)
            l1 += std::fabs (static_cast<double> (taps[4 * k + p]));
        widest = std::max (widest, l1);
    }
    peakGain = static_cast<float> (widest);
    isa = Isa::sse2;
    block = shaper::blockSse2;
    use (fastestIsa());
}

bool Kernel::use (Isa set)
{
    if (static_cast<int> (set) > static_cast<int> (fastestIsa()))
        return false;
    isa = set;
    switch (set)
    {
#if OV_SHAPER_X86
        case Isa::avx512:
            block = shaper::blockAvx512;
            break;
        case Isa::avx2:
            block = shaper::blockAvx2;
            break;
#endif
        default:
            block = shaper::blockSse2;
            break;
    }
    // One sample of the clipper from silence: all its sub-samples are zero.
    float x[shaper::span] {}, y[4 * shaper::span] {};
    float out = 0.0f;
    const float ceiling = 1.0f;
    block (x, y, shaper::history, &ceiling, &out, 1, folded, 5, false);
    silence = out;
    return true;
}

const char* isaName (Isa isa)
{
    switch (isa)
    {
        case Isa::avx512:
            return "avx512";
        case Isa::avx2:
            return "avx2";
        default:
            return "sse2";
    }
}

Isa fastestIsa()
{
    // Safe during static initialisation (a Kernel may be a static object); asked once.
    static const Isa best = [] {
#if OV_SHAPER_X86
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
        if (avx2 && __builtin_cpu_supports ("avx512f"))
            return Isa::avx512;
        if (avx2)
            return Isa::avx2;
#endif
        return Isa::sse2;
    }();
    return best;
}

} // namespace ov
