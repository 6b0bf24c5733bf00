#pragma once

namespace ov
{

// One second-order section in transposed direct form II, single precision, shared by every
// filter of the engine. Coefficients are stored already divided by a0. T is a float for one
// section, or a simd::Vec for sections side by side, one in each lane: lane by lane the same
// arithmetic, so the bits do not depend on how many run at once. The pass-through state is
// b0 = 1 with the other six words 0, which is also the default and what reset() restores.
template <class T> struct Section
{
    T b0 = T (1.0f), b1 = T (0.0f), b2 = T (0.0f), a1 = T (0.0f), a2 = T (0.0f), z1 = T (0.0f), z2 = T (0.0f);

    // y = b0·x + z1; z1 = z2 + b1·x − a1·y; z2 = b2·x − a2·y.
    inline T tick (T x)
    {
        const T y = b0 * x + z1;
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }

    // The five coefficients of another section, this one's state kept.
    void takeCoefficients (const Section& from)
    {
        b0 = from.b0;
        b1 = from.b1;
        b2 = from.b2;
        a1 = from.a1;
        a2 = from.a2;
    }

    // Pass-through with zero state.
    void reset() { *this = Section {}; }

    // Zero state, the coefficients kept: the section starts again from silence.
    void silence() { z1 = z2 = T (0.0f); }
};

} // namespace ov

using Biquad = ov::Section<float>;
