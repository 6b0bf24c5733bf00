#pragma once

// One second-order section in transposed direct form II, single precision, shared by every
// filter of the engine. Coefficients are stored already divided by a0. The pass-through state is
// b0 = 1 with the other six words 0, which is also the default and what reset() restores.
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

    // y = b0·x + z1; z1 = z2 + b1·x − a1·y; z2 = b2·x − a2·y.
    inline float tick(float x) {
        const float y = b0 * x + z1;
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }

    // Pass-through with zero state.
    void reset() { *this = Biquad {}; }

    // Zero state, the coefficients kept: the section starts again from silence.
    void silence() { z1 = z2 = 0; }
};
