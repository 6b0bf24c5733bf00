#pragma once

#include <cmath>

// Decibels to linear gain in single precision: 0 at or below −60 dB, otherwise 10^(dB/20)
// evaluated as std::pow(10, 0.05·dB). NaN stays NaN.
inline float decibelGain (float dB) { return dB <= -60.0f ? 0.0f : std::pow (10.0f, 0.05f * dB); }
