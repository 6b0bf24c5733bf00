#pragma once

namespace ov {

// The 4x interpolation and decimation filter: a 129-tap Kaiser-windowed sinc
// (beta 6.8, cutoff at one eighth of the 4x rate) normalised by its raw sum, followed by three
// zeros. taps[0..128] are read linearly by the decimator; taps[4k + p] (k = 0..32, p = 0..3)
// are the four polyphase branches of the interpolator. Built once, then read-only.
struct Kernel {
    alignas(16) float taps[132];

    Kernel();
};

// Construction helpers, exposed for the tests: the modified Bessel function I0 by its
// power series, and the raw sum S of c·w over the 129 taps (0.99992463), both in double.
double besselI0(double x);
double kernelSum();

} // namespace ov
