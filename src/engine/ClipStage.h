#pragma once

#include <cmath>

// The clip stage's curve. Below the threshold T (3 dB under the ceiling) the signal passes
// untouched; above it, it bends smoothly towards T + K, the ceiling, without ever reaching it.
namespace clipCurve
{
constexpr float knee = 0.70794576f; // T = knee × ceiling

inline float soft (float u, float T, float K)
{
    const float a = std::fabs (u);
    if (a <= T)
        return u;
    const float s = T + K * std::tanh ((a - T) / K);
    return u < 0.0f ? -s : s;
}
} // namespace clipCurve
