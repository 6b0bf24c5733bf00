#pragma once

namespace ov {

// The 4x interpolation and decimation filter: a 129-tap Kaiser-windowed sinc
// (beta 6.8, cutoff at one eighth of the 4x rate) normalised by its raw sum, followed by three
// zeros. taps[0..128] are read linearly by the decimator; taps[4k + p] (k = 0..32, p = 0..3)
// are the four polyphase branches of the interpolator. Built once, then read-only.
struct Kernel {
    alignas(16) float taps[132];
    // The interpolator's branches again as rows of 32 for the eight-wide sum: row p holds
    // taps[4k + p] for k = 2..25 in entries 0..23, a zero in entry 24 and k = 26..32 in entries
    // 25..31, matching inputs 2..9, 10..17, 18..25 and 25..32 calls back (the last block reads
    // input 25 a second time, so no load reaches the ring's mirrored slot of the newest input).
    alignas(16) float branches[4][32];
    // Whether Rate4 takes the AVX2/FMA forms of its two filter sums: set once here from what
    // the CPU offers. Clearing it selects the SSE2 forms (the tests compare the two).
    bool wide;

    Kernel();
};

// Construction helpers, exposed for the tests: the modified Bessel function I0 by its
// power series, and the raw sum S of c·w over the 129 taps (0.99992463), both in double.
double besselI0(double x);
double kernelSum();

} // namespace ov
