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

// A section's state in double precision: the lanes' fine path (High and Ultra) runs the float
// section's coefficients, widened, on it. The pass-through and rest state is zero, as for z1, z2.
struct Held
{
    double z1 = 0.0, z2 = 0.0;

    bool within (double floor) const { return (z1 < 0 ? -z1 : z1) <= floor && (z2 < 0 ? -z2 : z2) <= floor; }
};

// A float section's coefficients, each widened exactly, with a double state: one section on D
// (a double; the lanes' side-by-side form builds its own from Held words the same way).
template <class D> inline Section<D> heldSection (const Section<float>& q, const Held& h)
{
    Section<D> s;
    s.b0 = D (static_cast<double> (q.b0));
    s.b1 = D (static_cast<double> (q.b1));
    s.b2 = D (static_cast<double> (q.b2));
    s.a1 = D (static_cast<double> (q.a1));
    s.a2 = D (static_cast<double> (q.a2));
    s.z1 = D (h.z1);
    s.z2 = D (h.z2);
    return s;
}

} // namespace ov

using Biquad = ov::Section<float>;
