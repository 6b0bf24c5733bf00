#pragma once

// The numbers of the shaper's curves, shared by their plain forms (Curves.h, the clip stage at
// the base rate) and their vector forms on every instruction set (CurveBody.inl). Plain
// constants: nothing here can carry one instruction set's code into another's.
namespace ov
{
namespace curves
{
constexpr float warmBias = 0.6f;
constexpr float warmOffset = 0.5370496f;      // tanh(0.6)
constexpr float foldScale = 1.0471976f;       // π/3
constexpr float foldLowTail = -1.7484555e-7f; // sin(−6·1.0471976) in single precision
constexpr float clipKnee = 0.70794576f;       // −3 dB: the clip stage's threshold T = clipKnee × ceiling
} // namespace curves
} // namespace ov
