#pragma once

#include "dsp/Curves.h"

// The clip stage's curve, the one its 4x clipper runs too (ov::softClip). Below the threshold
// T (3 dB under the ceiling) the signal passes untouched; above it, it bends smoothly towards
// T + K, the ceiling, without ever reaching it.
namespace clipCurve
{
constexpr float knee = ov::curves::clipKnee; // T = knee × ceiling

inline float soft (float u, float T, float K) { return ov::softClip (u, T, K); }
} // namespace clipCurve
