#pragma once

// ov::Colour and ov::Lane — one drive path for one channel.
//
// A lane runs hp1 → hp2 → lp → the active colour slot (plus the fading one during a 20 ms
// crossfade) → body. tune() runs once per sub-block of n <= 32 samples; then either tick() once
// per sample or renderTogether() once for the whole sub-block, of one lane or of two or four
// lanes side by side, which give every sample the same arithmetic.
//
// The glides of the drive and the cuts have a 20 ms time constant whatever the sub-block length:
// a tune of n samples moves by the step 1 − e^(−n/(0.02·fs)) (cached per n). `glide` is the
// step of a full 32-sample sub-block.

#include <utility>

#include "dsp/Biquad.h"
#include "dsp/Kernel.h"
#include "dsp/Ladder.h"
#include "dsp/Memo.h"
#include "dsp/Mode.h"
#include "dsp/Rate4.h"
#include "dsp/Simd.h"
#include "dsp/Wide.h"

namespace ov
{

struct Colour
{
    Biquad pre;             // bell before the shaper, where the mode has one
    Biquad post;            // low-pass after the DC blocker, where the mode has one
    Rate4 shaper;           // the oversampled curve
    float dcPrev = 0;       // the shaper's previous output
    float dcState = 0;      // the DC blocker's previous output
    float trim = 1;         // linear output gain of the mode
    float driveDb = 0;      // modeDrive of the slot's mode
    float driveStart = 1;   // drive gain before the first sample of the sub-block
    float driveStep = 0;    // change of the drive gain across the sub-block
    Mode mode = Mode::none; // the mode the slot is set up for
    Memo driveGain;         // the drive gain of the last drive value (for driveDb)

    // In High and Ultra, the curve's shaper in place of `shaper` (the engine's, attached by it).
    Ladder* ladder = nullptr;

    // The state of pre, post and the DC blocker while the lane runs fine (see Lane::fine);
    // dcPrev, an output of the curve, is a float either way.
    Held finePre, finePost;
    double fineDc = 0;

    // One sample through the slot; ramp = (j + 1)/n.
    inline float tick (float x, float ramp, float dcPole, const Kernel& kernel);

    // The pre bell (where the mode has one) and the curve of a whole sub-block of n <= 32
    // samples into `shaped`; ramp[j] = (j + 1)/n.
    inline void shape (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel);
    // The curve alone, for an x that has been through the pre bell already where the mode has one.
    inline void curve (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel);
    // The slot's shaper takes n samples into its history while silent.
    void idle (const float* x, int n)
    {
        if (ladder != nullptr)
            ladder->idle (x, n);
        else
            shaper.idle (x, n);
    }
    void idle (float x) { idle (&x, 1); }

    // One shaped sample through the DC blocker, the post filter (where the mode has one) and the trim.
    inline float finish (float y, float dcPole)
    {
        const float e = blockDc (y, dcPrev, dcState, dcPole);
        return (hasPostFilter (mode) ? post.tick (e) : e) * trim;
    }

    // Sets the slot up for mode m at the given sample rate, with frequencies limited to
    // fmax = 0.49·fs. pre's state and the shaper are left as they are.
    void setup (Mode m, float fmax, double sampleRate);

    // The initial state: pass-through sections, zeroed shaper, trim 1, driveStart 1, mode none.
    void reset();

    // The DC blocker, one recursion per lane: e = (y − previous) + pole·state.
    template <class T> static inline T blockDc (T y, T& previous, T& state, T pole)
    {
        const T e = (y - previous) + pole * state;
        state = e;
        previous = y;
        return e;
    }

    // tick, shape and finish of the fine path (see Lane::fine), in double precision up to the
    // lane's body. The DC blocker's input and previous input are floats (the curve's), their
    // difference exact in double; its state is fineDc.
    inline double tickFine (float x, float ramp, double dcPole, const Kernel& kernel);
    inline void shapeFine (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel);
    inline double finishFine (float y, double dcPole);
};

struct Lane
{
    Biquad hp1, hp2;        // high-pass pair at the low cut (24 dB/octave)
    Biquad lp;              // low-pass at the high cut
    Biquad body;            // 361 Hz bell with the dip gain
    Colour colours[2];      // the two slots
    int activeSlot = 0;     // the slot that is heard
    int fadeLeft = 0;       // crossfade samples still to run
    int fadeLength = 1;     // crossfade length in samples
    int n = 1;              // length of the current sub-block
    float currentDrive = 0; // smoothed drive, 0..1
    float currentLow = 0;   // smoothed low cut in Hz
    float currentHigh = 0;  // smoothed high cut in Hz
    float dcPole = 0;       // pole of the DC blockers
    float glide = 0;        // smoothing step of a 32-sample sub-block
    bool tuned = false;     // false until the first tune after a reset

    // In High and Ultra the lane runs fine: every recursion of it (the cuts, the bells, the
    // post filters and the DC blockers) in double precision on the same coefficients, its state
    // in the Held words below and the Colours' fine ones, while the float sections' z1, z2 and
    // dcState stand at zero. With its poles near z = 1 the low cut would otherwise raise its own
    // rounding into a floor some 90 dB down, above what the finer curves leave. The engine
    // sets it through refine (as it attaches the ladders); a reset keeps it.
    bool fine = false;
    Held fineHp1, fineHp2, fineLp, fineBody;

    // Once per sub-block, before its samples: sampleRate in Hz, low/high cut targets in Hz, mode
    // the saved choice index (ov::modeOf), drive in percent 0..100, dip in dB, n = 1..32 samples
    // in the sub-block.
    void tune (double sampleRate, float low, float high, int mode, float drive, float dip, int n);

    // One sample; j = 0..n − 1 is its index inside the sub-block.
    inline float tick (float x, const Kernel& kernel, int j);

    // W = 1, 2 or 4 lanes over their whole sub-block (all tuned to the same length n), stage by
    // stage over the block: the high-passes, the low-pass and the pre bells side by side, each
    // slot's curve, then the DC blockers, post filters, trims and bodies side by side. Every
    // sample of every lane sees the same arithmetic as n calls of tick would give it; only the
    // order in which the independent recursions take their turns differs. Lanes that cannot go
    // side by side (a crossfade, which is rare and each lane's own, or too few samples to repay
    // the packing) go in halves; a lane on its own takes a crossfade in its stride.
    // from and length (from + length <= n) give a piece of the sub-block: the samples from..
    // from + length − 1 of it, as ticks with those indices would take them (a host block
    // shorter than a sub-block); in and out then hold the piece's samples alone.
    template <int W>
    static inline void renderTogether (Lane* const (&lanes)[W], const float* const (&in)[W], float* const (&out)[W],
                                       const Kernel& kernel, int from = 0, int length = -1);

    // This lane alone over its sub-block (or the piece of it from `from` on).
    void render (const float* x, float* out, const Kernel& kernel, int from = 0, int length = -1)
    {
        renderTogether<1> ({ this }, { x }, { out }, kernel, from, length);
    }

    // Back to the initial state.
    void reset();

    // Runs fine (on = true) or in single precision from now on; the state carries over, rounded
    // to float on the way back.
    void refine (bool on);
    // The fine path's state that the next samples read (the filters, and the heard slot's as
    // the engine's silence check takes them) within floor; and that state set to zero.
    bool fineWithin (double floor) const;
    void hushFine();

    // The two channels of a lane are tuned with the same targets; while their tuning state is
    // the same bit for bit, the second can take the first's tune instead of working it out:
    // `twin` tells, before the first is tuned, whether the second's state is the same, and
    // `take` copies what a tune writes (the first must not have switched slots in its tune).
    bool twin (const Lane& other) const;
    void take (const Lane& tuned);

private:
    // renderTogether and tick while fine: the same stages in the same order, the recursions in
    // double precision (the arguments are renderTogether's, checked by it).
    // Kept out of line, so that Standard's render keeps its own shape.
    template <int W>
    [[gnu::noinline]] static void renderFine (Lane* const (&lanes)[W], const float* const (&in)[W],
                                              float* const (&out)[W], const Kernel& kernel, int from, int n, int whole);
    [[gnu::noinline]] inline float tickFine (float x, const Kernel& kernel, int j);

    // The smoothing step for a sub-block of `length` samples.
    float glideStep (int length);

    // The crossfade's weight of the heard slot at sample j of the sub-block, rising linearly
    // to 1 over fadeLength samples; and the fade moved on by a whole sub-block.
    float fadeWeight (int j) const
    {
        const float w = static_cast<float> (j + 1 - fadeLeft + fadeLength) / static_cast<float> (fadeLength);
        return w < 1.0f ? w : 1.0f;
    }
    void fadeOn() { fadeLeft = fadeLeft - n > 0 ? fadeLeft - n : 0; }

    // The section inputs of the last tune: a section whose input stands still keeps its
    // coefficients instead of working out the same ones again.
    Watch lowCut, highCut, dipGain;
    double glideRate = 0; // the sample rate glide was set up for
    int stepLength = 0;   // the sub-block length `step` belongs to, 0 when none
    float step = 0;       // the cached step for stepLength
};

namespace lanes
{
// W sections side by side, section(k) giving lane k's; and their state handed back to them.
template <int W, class Get> inline Section<typename simd::Lanes<W>::T> together (Get section)
{
    using P = simd::Lanes<W>;
    Section<typename P::T> s;
    s.b0 = P::of ([&] (int k) { return section (k).b0; });
    s.b1 = P::of ([&] (int k) { return section (k).b1; });
    s.b2 = P::of ([&] (int k) { return section (k).b2; });
    s.a1 = P::of ([&] (int k) { return section (k).a1; });
    s.a2 = P::of ([&] (int k) { return section (k).a2; });
    s.z1 = P::of ([&] (int k) { return section (k).z1; });
    s.z2 = P::of ([&] (int k) { return section (k).z2; });
    return s;
}
// f (0) .. f (W − 1), written out rather than as a loop: stores through W pointers in a loop
// become scatter instructions in the wide encoding, which cost more than the stores.
template <class F, int... k> inline void eachOf (F&& f, std::integer_sequence<int, k...>) { (f (k), ...); }
template <int W, class F> inline void each (F&& f) { eachOf (f, std::make_integer_sequence<int, W> {}); }
template <int W, class Get, class Keep>
inline void apart (const Section<typename simd::Lanes<W>::T>& s, Get section, Keep keep)
{
    using P = simd::Lanes<W>;
    float z1[W], z2[W];
    P::spread (s.z1, [&] (int k, float z) { z1[k] = z; });
    P::spread (s.z2, [&] (int k, float z) { z2[k] = z; });
    each<W> ([&] (int k) {
        if (keep (k))
        {
            auto& q = section (k);
            q.z1 = z1[k];
            q.z2 = z2[k];
        }
    });
}

// Four lanes' rows of n samples turned into one vector of the four lanes per sample (to[j][k] =
// rows[k][j]), and back: four samples of each row at a time through one 4 × 4 transpose, the
// last n mod 4 one by one. Only the data moves, so the arithmetic is untouched.
inline void interleave (const float* const (&rows)[4], float (*to)[4], int n)
{
    int j = 0;
    for (; j + 4 <= n; j += 4)
    {
        simd::f4 a = simd::loadu (rows[0] + j), b = simd::loadu (rows[1] + j), c = simd::loadu (rows[2] + j),
                 d = simd::loadu (rows[3] + j);
        simd::transpose (a, b, c, d);
        simd::store (to[j], a);
        simd::store (to[j + 1], b);
        simd::store (to[j + 2], c);
        simd::store (to[j + 3], d);
    }
    for (; j < n; ++j)
        for (int k = 0; k < 4; ++k)
            to[j][k] = rows[k][j];
}
template <class Row> inline void deinterleave (const float (*from)[4], Row (&rows)[4], int n)
{
    int j = 0;
    for (; j + 4 <= n; j += 4)
    {
        simd::f4 a = simd::load (from[j]), b = simd::load (from[j + 1]), c = simd::load (from[j + 2]),
                 d = simd::load (from[j + 3]);
        simd::transpose (a, b, c, d);
        simd::storeu (&rows[0][j], a);
        simd::storeu (&rows[1][j], b);
        simd::storeu (&rows[2][j], c);
        simd::storeu (&rows[3][j], d);
    }
    for (; j < n; ++j)
        for (int k = 0; k < 4; ++k)
            rows[k][j] = from[j][k];
}
} // namespace lanes

inline float Colour::tick (float x, float ramp, float dcPole, const Kernel& kernel)
{
    if (hasPreBell (mode))
        x = pre.tick (x);
    const float drive = driveStart + driveStep * ramp;
    if (ladder != nullptr)
        return finish (ladder->render (x, static_cast<int> (mode), drive), dcPole);
    return finish (shaper.render (x, kernel, static_cast<int> (mode), drive), dcPole);
}

inline void Colour::shape (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel)
{
    float filtered[32];
    if (hasPreBell (mode))
    {
        Biquad q = pre;
        for (int j = 0; j < n; ++j)
            filtered[j] = q.tick (x[j]);
        pre = q;
        x = filtered;
    }
    curve (x, ramp, shaped, n, kernel);
}

inline void Colour::curve (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel)
{
    float drive[32];
    for (int j = 0; j < n; ++j)
        drive[j] = driveStart + driveStep * ramp[j];
    if (ladder != nullptr)
        ladder->render (x, drive, shaped, n, static_cast<int> (mode));
    else
        shaper.render (x, drive, shaped, n, kernel, static_cast<int> (mode));
}

template <int W>
inline void Lane::renderTogether (Lane* const (&lanes)[W], const float* const (&in)[W], float* const (&out)[W],
                                  const Kernel& kernel, int from, int length)
{
    const int whole = lanes[0]->n;
    const int n = length < 0 ? whole : length;
    if constexpr (W > 1)
    {
        if (n >= 1 && n < 4 && from >= 0 && from + n <= whole)
        {
            // Too few samples to repay the packing (a host sending one sample at a time): each
            // lane tick by tick, the same arithmetic.
            for (int k = 0; k < W; ++k)
                for (int j = 0; j < n; ++j)
                    out[k][j] = lanes[k]->tick (in[k][j], kernel, from + j);
            return;
        }
        bool packed = n >= 4 && n <= 32 && from >= 0 && from + n <= whole;
        for (const Lane* l : lanes)
            packed = packed && l->n == whole && l->fadeLeft == 0;
        if (! packed)
        {
            constexpr int H = W / 2;
            Lane* halfLanes[2][H];
            const float* halfIn[2][H];
            float* halfOut[2][H];
            for (int h = 0; h < 2; ++h)
                for (int k = 0; k < H; ++k)
                {
                    halfLanes[h][k] = lanes[h * H + k];
                    halfIn[h][k] = in[h * H + k];
                    halfOut[h][k] = out[h * H + k];
                }
            renderTogether<H> (halfLanes[0], halfIn[0], halfOut[0], kernel, from, length);
            renderTogether<H> (halfLanes[1], halfIn[1], halfOut[1], kernel, from, length);
            return;
        }
    }
    else
    {
        if (n < 1 || n > 32 || from < 0 || from + n > whole)
            return; // never after a tune: n is 1..32
        if (n == 1)
        {
            // A host sending one sample at a time: the per-sample path, the same arithmetic.
            out[0][0] = lanes[0]->tick (in[0][0], kernel, from);
            return;
        }
    }
    if (lanes[0]->fine) // every lane of the engine runs in its quality
    {
        renderFine<W> (lanes, in, out, kernel, from, n, whole);
        return;
    }
    using P = simd::Lanes<W>;
    using T = typename P::T;
    Colour* colour[W];
    bool anyPre = false, anyPost = false, allPost = true;
    for (int k = 0; k < W; ++k)
    {
        colour[k] = &lanes[k]->colours[lanes[k]->activeSlot];
        anyPre = anyPre || hasPreBell (colour[k]->mode);
        anyPost = anyPost || hasPostFilter (colour[k]->mode);
        allPost = allPost && hasPostFilter (colour[k]->mode);
    }
    auto withPre = [&] (int k) { return hasPreBell (colour[k]->mode); };
    auto withPost = [&] (int k) { return hasPostFilter (colour[k]->mode); };
    auto every = [] (int) { return true; };

    // The high-passes, the low-pass and (where the mode has it) the pre bell, each its own
    // recursion, so they overlap.
    float band[W][32], belled[W][32], ramp[32];
    // Four lanes go through the recursions as one vector per sample: their rows are turned
    // into vectors of the four lanes before the loop and back after it.
    constexpr bool four = W == 4;
    alignas (16) float across[four ? 32 : 1][4], acrossBelled[four ? 32 : 1][4];
    {
        auto h1 = lanes::together<W> ([&] (int k) -> Biquad& { return lanes[k]->hp1; });
        auto h2 = lanes::together<W> ([&] (int k) -> Biquad& { return lanes[k]->hp2; });
        auto l = lanes::together<W> ([&] (int k) -> Biquad& { return lanes[k]->lp; });
        auto pre = lanes::together<W> ([&] (int k) -> Biquad& { return colour[k]->pre; });
        const auto preWhere = P::where (withPre);
        if constexpr (four)
        {
            lanes::interleave (in, across, n);
            for (int j = 0; j < n; ++j)
            {
                const T v = l.tick (h2.tick (h1.tick (T (simd::load (across[j])))));
                simd::store (across[j], v.v);
                if (anyPre)
                    simd::store (acrossBelled[j], simd::select (preWhere, pre.tick (v), v).v);
            }
            lanes::deinterleave (across, band, n);
            if (anyPre)
                lanes::deinterleave (acrossBelled, belled, n);
        }
        else
        {
            for (int j = 0; j < n; ++j)
            {
                const T v = l.tick (h2.tick (h1.tick (P::of ([&] (int k) { return in[k][j]; }))));
                P::spread (v, [&] (int k, float y) { band[k][j] = y; });
                if (anyPre)
                    P::spread (simd::select (preWhere, pre.tick (v), v), [&] (int k, float y) { belled[k][j] = y; });
            }
        }
        lanes::apart<W> (
            h1, [&] (int k) -> Biquad& { return lanes[k]->hp1; }, every);
        lanes::apart<W> (
            h2, [&] (int k) -> Biquad& { return lanes[k]->hp2; }, every);
        lanes::apart<W> (
            l, [&] (int k) -> Biquad& { return lanes[k]->lp; }, every);
        // A lane without the pre bell leaves its section as it was.
        lanes::apart<W> (
            pre, [&] (int k) -> Biquad& { return colour[k]->pre; }, withPre);
    }
    for (int j = 0; j < n; ++j)
        ramp[j] = static_cast<float> (from + j + 1) / static_cast<float> (whole);

    // Each slot's curve; the silent slot takes the band into its history, except in a lane on
    // its own that is crossfading, where it is heard too.
    float faded[32];
    Colour* fading = nullptr;
    for (int k = 0; k < W; ++k)
    {
        colour[k]->curve (withPre (k) ? belled[k] : band[k], ramp, out[k], n, kernel);
        Colour& other = lanes[k]->colours[1 - lanes[k]->activeSlot];
        if (W == 1 && lanes[k]->fadeLeft != 0)
        {
            other.shape (band[k], ramp, faded, n, kernel);
            fading = &other;
        }
        else
        {
            other.idle (band[k], n);
        }
    }

    // The DC blocker, the post filter (where the mode has one), the trim, the crossfade and the
    // body: separate recursions, so one sample's post filter overlaps the next one's DC blocker.
    T previous = P::of ([&] (int k) { return colour[k]->dcPrev; });
    T state = P::of ([&] (int k) { return colour[k]->dcState; });
    const T pole = P::of ([&] (int k) { return lanes[k]->dcPole; });
    const T trim = P::of ([&] (int k) { return colour[k]->trim; });
    auto post = lanes::together<W> ([&] (int k) -> Biquad& { return colour[k]->post; });
    auto body = lanes::together<W> ([&] (int k) -> Biquad& { return lanes[k]->body; });
    const auto postWhere = P::where (withPost);
    if constexpr (four)
        lanes::interleave ({ out[0], out[1], out[2], out[3] }, across, n);
    for (int j = 0; j < n; ++j)
    {
        T shaped;
        if constexpr (four)
            shaped = T (simd::load (across[j]));
        else
            shaped = P::of ([&] (int k) { return out[k][j]; });
        T e = Colour::blockDc (shaped, previous, state, pole);
        if (allPost) // the usual case of one mode in every lane: no choice to make
            e = post.tick (e);
        else if (anyPost)
            e = simd::select (postWhere, post.tick (e), e);
        T heard = e * trim;
        if constexpr (W == 1)
            if (fading != nullptr)
            {
                const float w = lanes[0]->fadeWeight (from + j);
                heard = w * heard + (1.0f - w) * fading->finish (faded[j], lanes[0]->dcPole);
            }
        if constexpr (four)
            simd::store (across[j], body.tick (heard).v);
        else
            P::spread (body.tick (heard), [&] (int k, float y) { out[k][j] = y; });
    }
    if constexpr (four)
        lanes::deinterleave (across, out, n);
    float dcPrev[W], dcState[W];
    P::spread (previous, [&] (int k, float v) { dcPrev[k] = v; });
    P::spread (state, [&] (int k, float v) { dcState[k] = v; });
    lanes::each<W> ([&] (int k) {
        colour[k]->dcPrev = dcPrev[k];
        colour[k]->dcState = dcState[k];
    });
    // A lane without a post filter leaves its section as it was.
    lanes::apart<W> (
        post, [&] (int k) -> Biquad& { return colour[k]->post; }, withPost);
    lanes::apart<W> (
        body, [&] (int k) -> Biquad& { return lanes[k]->body; }, every);
    // The fade moves on by the sub-block where its last piece ends, as the ticks would.
    if (fading != nullptr && from + n == whole)
        lanes[0]->fadeOn();
}

inline float Lane::tick (float x, const Kernel& kernel, int j)
{
    if (fine)
        return tickFine (x, kernel, j);
    const float b = lp.tick (hp2.tick (hp1.tick (x)));
    const float ramp = static_cast<float> (j + 1) / static_cast<float> (n);
    float e = colours[activeSlot].tick (b, ramp, dcPole, kernel);
    Colour& other = colours[1 - activeSlot];
    if (fadeLeft != 0)
    {
        const float f = other.tick (b, ramp, dcPole, kernel);
        const float w = fadeWeight (j);
        e = w * e + (1.0f - w) * f;
        if (j + 1 == n)
            fadeOn();
    }
    else
    {
        other.idle (b);
    }
    return body.tick (e);
}

} // namespace ov

#include "dsp/LaneFine.inl"
