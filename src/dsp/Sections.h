#pragma once

// Coefficient design for the lane's second-order sections all in
// single precision: ω = f·6.2831855/sampleRate, sin ω and cos ω from one sincos, coefficients
// divided by a0. Only the five coefficients are written; the state z1, z2 is left alone.

#include "dsp/Biquad.h"

namespace ov
{

// High-pass, Q = 1/√2.
void setHighPass (Biquad& section, float frequency, float sampleRate);
// Low-pass, Q = 1/√2.
void setLowPass (Biquad& section, float frequency, float sampleRate);
// Bell with amplitude A; alphaDivisor is 2Q (α = sin ω / alphaDivisor).
void setBell (Biquad& section, float frequency, float sampleRate, float alphaDivisor, float amplitude);

} // namespace ov
