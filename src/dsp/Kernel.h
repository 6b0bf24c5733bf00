#pragma once

#include "dsp/ShaperIsa.h"

namespace ov
{

// The instruction sets the shaper has a block for, in rising order.
enum class Isa
{
    sse2,
    avx2,
    avx512
};
const char* isaName (Isa isa);
// The widest of them this CPU and its operating system run (asked once, then cached).
Isa fastestIsa();

// The 4x interpolation and decimation filter: a 129-tap Kaiser-windowed sinc
// (beta 6.8, cutoff at one eighth of the 4x rate) normalised by its raw sum, followed by three
// zeros. taps[0..128] in the plain order (taps[4k + p], k = 0..32, p = 0..3, are the four
// polyphase branches of the interpolator); `folded` the same filter folded along its symmetry
// as Rate4 runs it. Built once, then read-only.
struct Kernel
{
    alignas (16) float taps[132];
    shaper::Folded folded;
    // The instruction set Rate4 runs on, and its block: the fastest the CPU has, unless
    // `use` picked another (the tests and the benchmark force each in turn).
    Isa isa;
    shaper::Block block;
    // For the clip stage's exact skip (Rate4.h): the largest L1 norm of the four polyphase
    // branches, and what the decimator gives for a window of zeros on this instruction set.
    float peakGain;
    float silence;
    // Whether the clip stage takes those exact skips at all; off only where the tests compare
    // them with the full sums.
    bool skips = true;

    Kernel();

    // Runs Rate4 on `set` from now on if this CPU has it; returns whether it does.
    bool use (Isa set);
};

// Construction helpers, exposed for the tests: the modified Bessel function I0 by its
// power series, and the raw sum S of c·w over the 129 taps (0.99992463), both in double.
double besselI0 (double x);
double kernelSum();

} // namespace ov
