#pragma once

// The ladder's curves over a block of top-rate sub-samples on the widest vectors the CPU has
// (Ladder.cpp). u, gain and y hold `total` floats, a multiple of 16.
namespace ov
{
namespace ladder
{
void curvesAvx512 (const float* u, const float* gain, float* y, int total, int mode);
} // namespace ladder
} // namespace ov
