#include "dsp/Kernel.h"

#include "dsp/Rate4.h"

#include <cmath>

namespace ov {

double besselI0(double x) {
    // t = 1, s = 1; for k = 2, 4, 6, ...: t = t·(x/k)², s = s + t; stop after the step in which
    // t < 1e-19, and in any case after the step with k = 98.
    double t = 1.0, s = 1.0;
    for (int k = 2; k <= 98; k += 2) {
        const double q = x / k;
        t = t * (q * q);
        s = s + t;
        if (t < 1e-19)
            break;
    }
    return s;
}

namespace {

// The window w and the ideal response c of tap l (n = l − 64).
void designTap(int l, double bessel, double& w, double& c) {
    const int n = l - 64;
    const double r = n / 64.0;
    w = besselI0(6.8 * std::sqrt(std::fma(-r, r, 1.0))) / bessel;
    c = n == 0 ? 0.25 : std::sin(n * 0.7853981633974483) / (n * 3.141592653589793);
}

} // namespace

double kernelSum() {
    const double bessel = besselI0(6.8);
    double sum = 0.0;
    for (int l = 0; l <= 128; ++l) {
        double w, c;
        designTap(l, bessel, w, c);
        sum = std::fma(c, w, sum);
    }
    return sum;
}

Kernel::Kernel() {
    const double bessel = besselI0(6.8);
    double sum = 0.0;
    for (int l = 0; l <= 128; ++l) {
        double w, c;
        designTap(l, bessel, w, c);
        taps[l] = static_cast<float>(w * c);
        sum = std::fma(c, w, sum);
    }
    taps[129] = taps[130] = taps[131] = 0.0f;
    for (float& t : taps)
        t = static_cast<float>(static_cast<double>(t) / sum);
    for (int p = 0; p < 4; ++p) {
        for (int j = 0; j < 24; ++j)
            branches[p][j] = taps[4 * (j + 2) + p];
        branches[p][24] = 0.0f;
        for (int j = 25; j < 32; ++j)
            branches[p][j] = taps[4 * (j + 1) + p];
    }
#if OV_RATE4_WIDE
    wide = detail::wideSumsSupported();
#else
    wide = false;
#endif
}

} // namespace ov
