#pragma once

// ov::Ladder — the High and Ultra shaper: the same curves as Rate4, reached through a ladder
// of 2x steps instead of one 4x filter. High climbs three steps (8x), Ultra four (16x).
//
// The first step carries the whole burden of the top octave: a long Kaiser-windowed low-pass at
// twice the rate that passes up to 20 kHz (or 0.4535 of the rate below 44.1 kHz) and rejects
// everything from the base rate's Nyquist up. Whatever the curve makes between the top rate's
// Nyquist and the base Nyquist is removed before it can fold back, including the octave just
// below the base Nyquist that Rate4's kernel lets through. The higher steps only keep the first
// step's images and the curve's far harmonics apart: short half-band filters, half of whose
// taps are zero.
//
// The kernels depend on the rate (the first step gets shorter as 20 kHz moves away from the
// Nyquist), so they are designed in prepare, into fixed arrays sized for the longest. Every
// filter is linear-phase; the steps' delays add up to a whole number of base samples (`lag`)
// with a short delay at the top rate where they would not.
//
// Filters run as polyphase sums over linear buffers: each step's input keeps the history its
// filter needs in front of the block, moved back to the front after each block. The sums are
// vectorised over time (each lane one output, its taps taken one by one, product then sum) and
// the curves are the shaper's unfused bodies, so the output has the same bits whatever the
// vector width: the baseline's four lanes, or AVX2's eight and AVX-512's sixteen where the CPU
// has them.
//
// The corner characters (Grit's clip, Octave's fold-over at zero, Fold's ends) make harmonics
// that fall off slowly, and those beyond the top rate fold back whatever the rate. There the
// curve's output is its mean over each top-rate step (first-order antiderivative
// anti-aliasing, MeanBody.inl), which puts zeros on every multiple of the top rate; those
// characters come out half a top-rate sample later than the others (at 8x and 48 kHz 1.3 µs,
// a phase of 0.16 rad at 20 kHz against the dry path).

#include "dsp/Mode.h"

namespace ov
{

// The two qualities above the standard 4x path. With the corner curves' means (MeanBody.inl)
// 8x already leaves less aliasing under 20 kHz than the plain curves at 16x.
enum class Steps : int
{
    high = 3,
    ultra = 4
};

struct LadderKernel
{
    static constexpr int maxSteps = 5;
    static constexpr int maxSteep = 271;    // first step taps at most (odd)
    static constexpr int steepBranch = 136; // one polyphase branch of it, padded to four
    static constexpr int maxHalf = 31;      // half-band taps at most (4K + 3)
    static constexpr int halfBranch = 16;   // its dense branch, padded to four

    // The first step, at twice the base rate: `steepTaps` taps with unit DC gain, their centre
    // at (steepTaps − 1)/2. The interpolator's two branches reversed, times two (the gain lost to
    // the zeros put between the samples), and the decimator's even and odd taps reversed; each
    // padded at the front with zeros to `steepLength`.
    int steepTaps = 0;
    int steepLength = 0;
    float steep[maxSteep] {};
    alignas (16) float steepUp[2][steepBranch] {};
    alignas (16) float steepEven[steepBranch] {}, steepOdd[steepBranch] {};

    // Step k (1..3 here, the ladder's second to fourth) is a half-band filter at 2^(k+1) times
    // the base rate: taps 4K + 3, centre tap 2K + 1 exactly 0.5, the other odd-distance taps zero.
    // `dense` holds its even taps reversed, padded to `denseLength`.
    struct Half
    {
        int taps = 0, K = 0, denseLength = 0;
        float h[maxHalf] {};
        alignas (16) float dense[halfBranch] {};
    };
    Half half[maxSteps] {}; // [0] unused: the first step is `steep`

    // For a ladder of S steps (3 or 4): the top-rate delay that makes the whole way up and down
    // a whole number of base samples, and that number.
    int pad[maxSteps + 1] {}, lag[maxSteps + 1] {};

    double rate = 0.0;

    // Designs every step for this base rate (any rate > 0).
    void design (double sampleRate);

    // The passband edge the first step keeps flat, in Hz.
    static double passEdge (double sampleRate);
};

struct Ladder
{
    static constexpr int maxBlock = 32;
    // How many of the last inputs the first step's interpolator can hold.
    static constexpr int history = 136;

    // n = 1..32 samples in, n out, `lag` of the kernel's samples late. Modes 0..4: drive[j] is
    // the linear gain before the curve; mode 5: drive[j] is the ceiling (> 0) and out[j] the
    // decimated correction of the soft clipper, as with Rate4.
    void render (const float* in, const float* drive, float* out, int n, int mode);
    // Takes n samples into the first step's history; everything above it falls silent (a later
    // render starts the upper steps and the way down from zeros).
    void idle (const float* in, int n);

    float render (float in, int mode, float drive)
    {
        float out;
        render (&in, &drive, &out, 1, mode);
        return out;
    }
    void idle (float in) { idle (&in, 1); }

    // All zero, on `kernel` with `steps` steps.
    void reset (const LadderKernel* kernel, Steps steps);
    // Whether everything the next block reads (every step's history) is within ±floor.
    bool within (float floor) const;

    int lag() const { return kernel->lag[steps]; }

    const LadderKernel* kernel = nullptr;
    int steps = 3;

private:
    template <int H, int N> struct Line
    {
        static constexpr int history = H;
        alignas (16) float d[H + N];
        float* now() { return d + H; }
        bool within (float floor) const
        {
            for (int i = 0; i < H; ++i)
                if (! (d[i] <= floor && d[i] >= -floor))
                    return false;
            return true;
        }
        // The last H samples of a block of n become the history of the next.
        void roll (int n);
        void silence();
    };

    // Natural order, level k at 2^k times the base rate (level 0: the input).
    Line<history, 32> in0;
    Line<16, 64> up1;
    Line<16, 128> up2;
    Line<16, 256> up3;
    Line<16, 512> up4;
    // The top rate's block, with the sub-sample before it in front: Grit, Octave and Fold take
    // their curve's mean over each step from the one before (MeanBody.inl).
    Line<1, 1024> top;
    // The way down, level k's stream split into its even and odd samples.
    Line<136, 32> even1, odd1;
    Line<32, 64> even2, odd2;
    Line<32, 128> even3, odd3;
    Line<32, 256> even4, odd4;
    Line<32, 512> even5, odd5;
    bool cold = false; // everything above the first step's history waits to be cleared

    void warm();
};

} // namespace ov
