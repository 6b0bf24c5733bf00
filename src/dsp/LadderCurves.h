#pragma once

// The ladder's curves over a block of top-rate sub-samples on the widest vectors the CPU has
// (Ladder.cpp). u, gain and y hold `total` floats, a multiple of 16.
// The modes are those of CurveBody.inl's shapeOf.
namespace ov
{
namespace ladder
{
void curvesAvx512 (const float* u, const float* gain, float* y, int total, int mode);

// The corner curves' means over each step (MeanBody.inl), modes 2..4: y[t] from u[t − 1] to
// u[t] for t = 0..total − 1, so u[−1] is read; gain[t] is the drive before the curve. The
// baseline's four lanes (total a multiple of 4), and sixteen where the CPU has AVX-512 (a
// multiple of 16), with the same bits.
void means (const float* u, const float* gain, float* y, int total, int mode);
void meansAvx512 (const float* u, const float* gain, float* y, int total, int mode);
} // namespace ladder
} // namespace ov
