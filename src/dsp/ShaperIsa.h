#pragma once

// What the shaper's instruction-set files share with the rest of the code: the folded filter
// taps and one block function per instruction set. Deliberately nothing inline in here: these
// files are compiled for different instruction sets, and an inline function they shared could
// be kept by the linker in its AVX copy and then run on a CPU without AVX.

namespace ov
{
namespace shaper
{

// The slots of one stream's buffer (ov::Rate4): 32 values of history in front of the block.
constexpr int history = 32;
constexpr int span = 144;

// The 129-tap filter folded along its symmetry (taps[i] = taps[128 − i]) with the zero taps
// at 64 ± 4k (k ≠ 0) dropped; see Rate4.h for where each table is used.
struct Folded
{
    float centre;       // taps[64]
    float pairs[16];    // taps[4k + 2], k = 0..15 (partner taps[4(31 − k) + 2])
    float evenHalf[16]; // (taps[4k + 1] + taps[4k + 3]) / 2, k = 0..15
    float oddHalf[16];  // (taps[4k + 1] − taps[4k + 3]) / 2, k = 0..15
    float sides[32];    // taps[4q + 1], q = 0..31
};

// One block of n = 1..32 samples of one stream. x and y (four rows of `span`) are the stream's
// buffers, `at` the slot of the block's first sample (history in the 32 slots before it);
// in[0..n) is already stored at x[at..], drive[0..n) the per-sample drive (the ceiling in mode
// 5). Writes the shaped sub-samples y[p][at..at + n) and out[0..n), and returns true; except
// when `quiet` says the 32 samples before the block left only +0 sub-samples behind and the
// block's own come out +0 too (mode 5, n > 1): then the decimator's whole window is zeros, out
// is left alone for the caller to fill with what the decimator makes of zeros, and it returns
// false.
using Block = bool (*) (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps,
                        int mode, bool quiet);
bool blockSse2 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                bool quiet);
bool blockAvx2 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                bool quiet);
bool blockAvx512 (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& taps, int mode,
                  bool quiet);

} // namespace shaper
} // namespace ov
