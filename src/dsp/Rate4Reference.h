#pragma once

// A plain scalar rendition of Rate4::render and Rate4::idle, step by step in the plain order:
// push, four interpolation sums over all 33 taps of each branch, shape and write u[0],
// decimate over all 129 taps, shape and write u[1..3], with the curves on std::tanh and
// std::sin (ov::curve). Its state is a pair of mirrored downward rings (up[upPos + k] is the
// input of k calls ago, down[downPos + m] the sub-sample written m steps ago), nothing folded.
// Not used by the engine: it is the tests' reference and the benchmark's scalar baseline.

#include "dsp/Curves.h"
#include "dsp/Kernel.h"

namespace ov
{
namespace reference
{

struct Plain
{
    float up[66] {};
    float down[264] {};
    int upPos = 0;
    int downPos = 0;
};

inline void writeDown (Plain& r, float y)
{
    r.downPos = r.downPos == 0 ? 131 : r.downPos - 1;
    r.down[r.downPos] = r.down[r.downPos + 132] = y;
}

inline float render (Plain& r, float x, const Kernel& kernel, int mode, float drive)
{
    r.upPos = r.upPos == 0 ? 32 : r.upPos - 1;
    r.up[r.upPos] = r.up[r.upPos + 33] = x;

    float u[4];
    for (int p = 0; p < 4; ++p)
    {
        float s = 0.0f;
        for (int k = 0; k <= 32; ++k)
            s += kernel.taps[4 * k + p] * r.up[r.upPos + k];
        u[p] = s;
    }

    writeDown (r, curve (u[0], mode, drive));
    float out = 0.0f;
    for (int m = 0; m <= 128; ++m)
        out += kernel.taps[m] * r.down[r.downPos + m];
    for (int p = 1; p < 4; ++p)
        writeDown (r, curve (u[p], mode, drive));
    return out;
}

inline void idle (Plain& r, float x)
{
    r.upPos = r.upPos == 0 ? 32 : r.upPos - 1;
    r.up[r.upPos] = r.up[r.upPos + 33] = x;
    for (int p = 0; p < 4; ++p)
        writeDown (r, 0.0f);
}

} // namespace reference
} // namespace ov
