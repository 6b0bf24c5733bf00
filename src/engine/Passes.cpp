#include "engine/Engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "dsp/Decibels.h"
#include "engine/Monitor.h"

// The three sample loops of a chunk that surround the clip stage: the input pass that feeds the
// lanes, the mix, and the bypass fade with the output feed.
//
// Guarding against samples that are not numbers: the lanes and the all-passes are recursive, so
// one infinite or NaN sample entering them would stay in their state until the next reset and
// silence the track. Those inputs take 0 in place of such a sample. Everything else the bad
// sample reaches (rings, the 4x clipper, the level matcher, which rebuilds its own filters)
// forgets it within one latency, so the output is clean again a few milliseconds after the
// input is. Finite samples pass every guard untouched. As a last resort, a lane or all-pass
// whose state has overflowed all the same (a finite but absurdly large input) is restarted at
// the end of the chunk.

namespace
{
constexpr int mask = Strand::ringMask;

// x itself when finite, else 0; compiles to a compare and a mask, no branch.
inline float finiteOrZero (float x) { return std::fabs (x) <= FLT_MAX ? x : 0.0f; }
// The same lane by lane: |x| < inf is false for ±inf and NaN.
inline ov::simd::f4 finiteOrZero4 (ov::simd::f4 x)
{
    using namespace ov::simd;
    return bitAnd (lessThan (abs (x), set1 (INFINITY)), x);
}

// A peak of magnitudes; an infinite sample would hold the decaying meter at infinity for good,
// so only finite magnitudes count.
inline float peakOf (float peak, float x)
{
    const float a = finiteOrZero (std::fabs (x));
    return a > peak ? a : peak;
}

// A lane whose output is no longer a number despite its guarded input (a finite sample so large
// that its filters overflowed) restarts untuned, as after a reset; returns whether it did.
bool heal (ov::Lane& lane, float lastOutput)
{
    if (std::isfinite (lastOutput))
        return false;
    lane.reset();
    return true;
}

// The lanes side by side as renderTogether runs them, in the encoding of the CPUs whose shaper
// runs on AVX-512: the same four-lane single-precision operations, but with three operands
// (no copies ahead of each one) and 32 vector registers, so the sections' coefficients and
// states of a loop stay in registers instead of going back and forth through the stack. The
// loops are bound by how many instructions they issue, and this cuts them down. No fused
// multiply-add is allowed in (nor any other contraction), so every lane rounds as it does
// in the baseline encoding, bit for bit. Built by GCC for x86 (elsewhere the baseline runs).
#if OV_SIMD_SSE2 && defined(__GNUC__) && ! defined(__clang__)
#define HALVRIN_WIDE_ENCODING 1
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl,no-fma")
#pragma GCC optimize("fp-contract=off")
template <int W>
[[gnu::flatten, gnu::noinline]] void renderWide (ov::Lane* const (&lanes)[W], const float* const (&in)[W],
                                                 float* const (&out)[W], const ov::Kernel& kernel, int from, int length)
{
    ov::Lane::renderTogether<W> (lanes, in, out, kernel, from, length);
}
#pragma GCC pop_options

// Whether this CPU takes the wide encoding: AVX-512 with its 128-bit forms. Asked while the
// library loads, so the audio thread never meets the guard of a first use.
const bool wideCpu = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl");
}();
#else
#define HALVRIN_WIDE_ENCODING 0
template <int W>
void renderWide (ov::Lane* const (&lanes)[W], const float* const (&in)[W], float* const (&out)[W],
                 const ov::Kernel& kernel, int from, int length)
{
    ov::Lane::renderTogether<W> (lanes, in, out, kernel, from, length);
}
const bool wideCpu = false;
#endif

// renderTogether, in the wide encoding where the engine takes it.
template <int W>
void renderLanes (bool wide, ov::Lane* const (&lanes)[W], const float* const (&in)[W], float* const (&out)[W],
                  const ov::Kernel& kernel, int from, int length)
{
    if (wide)
        renderWide<W> (lanes, in, out, kernel, from, length);
    else
        ov::Lane::renderTogether<W> (lanes, in, out, kernel, from, length);
}
} // namespace

bool Engine::wideEncoding() { return wideCpu; }

void Engine::input (float* const* P, int C, int count, const Settings& s, bool laneARun, bool laneBRun,
                    const ov::Kernel& kernel, double sampleRate, float& peakIn)
{
    const int dryLag = delay + lag, laneLag = lag;
    // A lane that starts to run again after standing still starts from its initial state (its
    // wet gain fades it in from 0), tuned where it starts; lane B's all-passes with it (they
    // stand still while its gate stands at 0).
    if (laneARun && ! laneARan)
    {
        for (auto& st : strands)
            st.laneA.reset();
        restartLadders (0);
        laneAInGrid = false;
    }
    if (laneBRun && ! laneBRan)
    {
        for (auto& st : strands)
        {
            st.laneB.reset();
            for (int k = 1; k < 5; ++k)
                st.silenceAlign (k);
        }
        restartLadders (1);
        laneBInGrid = false;
    }
    // A lane's reset leaves it on its own 4x shapers: a restarted lane takes the quality's back
    // (every other restart goes through setQuality, which attaches them).
    if ((laneARun && ! laneARan) || (laneBRun && ! laneBRan))
        attachShapers();
    laneARan = laneARun;
    laneBRan = laneBRun;
    wide = wideAllowed && kernel.isa == ov::Isa::avx512 && wideCpu;
    if (smoothingRate != sampleRate)
    {
        smoothingRate = sampleRate;
        for (int m = 1; m <= subBlock; ++m)
            smoothingStep[m] = (float) (1.0 - std::exp (-m / (0.004 * sampleRate)));
    }
    float peak = peakIn;

    // Sub-blocks lie on a grid that runs on across chunks and host blocks: the values tuned once
    // per sub-block move at the same samples however the host cuts its blocks. A sub-block the
    // chunk holds whole goes through the lanes' block path; a piece of one (a host block shorter
    // than a sub-block, or one that ends inside it) sample by sample, the same arithmetic.
    for (int first = 0, m = 0; first < count; first += m)
    {
        m = std::min (subBlock - gridPhase, count - first);
        const int at = gridPhase;
        gridPhase = (gridPhase + m) % subBlock;

        if (at == 0)
        {
            // 4 ms smoothing of the values that are only needed once per sub-block.
            const float k = smoothingStep[subBlock];
            auto smooth = [k] (float& value, float towards) {
                value = value + k * (towards - value);
                if (std::fabs (towards - value) < 0.005f)
                    value = towards;
            };
            smooth (widthASmooth, s.widthA);
            smooth (widthBSmooth, s.widthB);
            smooth (dipSmooth, s.dip);
            smooth (ceilingSmooth, s.ceiling);
        }

        // The right channel takes the left's tune while the two stand exactly alike.
        auto tune = [&] (ov::Lane Strand::*lane, float low, float high, int mode, float amount) {
            ov::Lane& left = strands[0].*lane;
            ov::Lane& right = strands[1].*lane;
            const bool twins = C == 2 && right.twin (left);
            const int slot = left.activeSlot;
            left.tune (sampleRate, low, high, mode, amount, dipSmooth, subBlock);
            if (twins && left.activeSlot == slot)
                right.take (left);
            else if (C == 2)
                right.tune (sampleRate, low, high, mode, amount, dipSmooth, subBlock);
        };
        // A lane is tuned where its sub-block opens, or where it starts to run inside one.
        if (at == 0)
            laneAInGrid = laneBInGrid = false;
        if (laneARun && ! laneAInGrid)
        {
            tune (&Strand::laneA, s.lowA, s.highA, s.modeA, s.amountA);
            laneAInGrid = true;
        }
        if (laneBRun && ! laneBInGrid)
        {
            tune (&Strand::laneB, s.lowB, s.highB, s.modeB, s.amountB);
            laneBInGrid = true;
        }

        float gain[subBlock];
        for (int j = 0; j < m; ++j)
            gain[j] = inputGain.next();

        // The channels do not depend on each other: the rings of each first, then each lane
        // over the whole sub-block, the two channels of a lane side by side (both lanes of a
        // channel take the same gained input).
        float laneIn[2][subBlock];
        for (int c = 0; c < C; ++c)
        {
            Strand& st = strands[c];
            const float* p = P[c] + first;
            float* dry = dryCopy[c].data() + first;
            float* gained = gainedIn[c].data() + first;
            int pos = ringPos;
            int j = 0;
            if (m >= 4)
            {
                // Four at a time wherever the written and the two delayed slots are each one
                // stretch of their rings; the same operations lane by lane. Both delays reach
                // back past the sub-block, so no read meets a slot written here.
                using namespace ov::simd;
                f4 peak4 = set1 (peak);
                for (; j + 4 <= m; j += 4)
                {
                    const int dryAt = (pos - dryLag) & mask, laneAt = (pos - laneLag) & mask;
                    if (pos > mask - 3 || dryAt > mask - 3 || laneAt > mask - 3)
                        break;
                    const f4 x = loadu (p + j);
                    storeu (st.rawRing + pos, x);
                    storeu (dry + j, loadu (st.rawRing + dryAt));
                    const f4 gx = mul (loadu (gain + j), x);
                    const f4 clean = finiteOrZero4 (gx);
                    storeu (st.gainedRing + pos, clean);
                    peak4 = max (peak4, abs (clean));
                    storeu (gained + j, loadu (st.gainedRing + laneAt));
                    storeu (laneIn[c] + j, clean);
                    pos = (pos + 4) & mask;
                }
                float lanes[4];
                toArray (peak4, lanes);
                for (float v : lanes)
                    peak = v > peak ? v : peak;
            }
            for (; j < m; ++j)
            {
                const float x = p[j];
                st.rawRing[pos] = x;
                dry[j] = st.rawRing[(pos - dryLag) & mask];
                const float gx = gain[j] * x;
                // The dry path hears a sample that is not a number as silence, like the lanes.
                st.gainedRing[pos] = finiteOrZero (gx);
                peak = peakOf (peak, gx);
                gained[j] = st.gainedRing[(pos - laneLag) & mask];
                laneIn[c][j] = finiteOrZero (gx);
                pos = (pos + 1) & mask;
            }
        }
        float* laneB[2] = { laneBOut[0].data() + first, laneBOut[1].data() + first };
        // Every lane that runs goes side by side with the others in one vector: the same
        // arithmetic as one lane after the other. A piece of a sub-block (a host block shorter
        // than one, or one that ends inside it) takes the samples at..at + m − 1 of it.
        if (! laneARun)
        {
            if (C == 2 && laneBRun)
                renderLanes<2> (wide, { &strands[0].laneB, &strands[1].laneB }, { laneIn[0], laneIn[1] },
                                { laneB[0], laneB[1] }, kernel, at, m);
            else if (laneBRun)
                strands[0].laneB.render (laneIn[0], laneB[0], kernel, at, m);
        }
        else if (C == 2 && laneBRun)
            renderLanes<4> (wide, { &strands[0].laneA, &strands[1].laneA, &strands[0].laneB, &strands[1].laneB },
                            { laneIn[0], laneIn[1], laneIn[0], laneIn[1] },
                            { P[0] + first, P[1] + first, laneB[0], laneB[1] }, kernel, at, m);
        else if (C == 2)
            renderLanes<2> (wide, { &strands[0].laneA, &strands[1].laneA }, { laneIn[0], laneIn[1] },
                            { P[0] + first, P[1] + first }, kernel, at, m);
        else if (laneBRun)
            renderLanes<2> (wide, { &strands[0].laneA, &strands[0].laneB }, { laneIn[0], laneIn[0] },
                            { P[0] + first, laneB[0] }, kernel, at, m);
        else
            strands[0].laneA.render (laneIn[0], P[0] + first, kernel, at, m);
        if (! laneARun)
            for (int c = 0; c < C; ++c)
                std::fill (P[c] + first, P[c] + first + m, 0.0f);
        if (! laneBRun)
            for (int c = 0; c < C; ++c)
                std::fill (laneB[c], laneB[c] + m, 0.0f);

        const float ceiling = ceilingDb (ceilingSmooth, [] (float dB) { return decibelGain (dB); });
        float* const wA = widthARamp.data() + first;
        float* const wB = widthBRamp.data() + first;
        float* const ceil = ceilingGain.data() + first;
        for (int j = 0; j < m; ++j)
        {
            wA[j] = widthASmooth;
            wB[j] = widthBSmooth;
            ceil[j] = ceiling;
        }
        ringPos = (ringPos + m) & mask;
    }

    bool healed = false;
    for (int c = 0; c < C; ++c)
    {
        if (laneARun)
            healed |= heal (strands[c].laneA, P[c][count - 1]);
        if (laneBRun)
            healed |= heal (strands[c].laneB, laneBOut[c][(size_t) count - 1]);
    }
    if (healed)
        attachShapers();
    peakIn = peak;
}

namespace
{
using ov::simd::Vec;

// One sample's gains of the mix, or four consecutive samples' side by side: the wet, dry and
// output gains as heard, the lanes' gates, and the dry path's weights for each pair of lanes'
// all-passes.
template <class T> struct GainsOf
{
    T wA, wB, d, o, gA, gB, none, onlyA, onlyB, both;
};
using MixGains = GainsOf<float>;

// The mix's gain ramps, copied into locals for a chunk (the channel pointers are plain floats
// too, and the compiler would otherwise have to reload them after every store into the buffer).
struct MixRamps
{
    Ramp wetA, wetB, dry, output, gateA, gateB;
    float keepA, keepB, keepDry;

    // Monitor modes mute instantly; the gains' ramps keep running underneath.
    MixRamps (const Engine& e, Monitor monitor)
        : wetA (e.wetAGain), wetB (e.wetBGain), dry (e.dryGain), output (e.outputGain), gateA (e.gateA),
          gateB (e.gateB), keepA (hearsLaneA (monitor) ? 1.0f : 0.0f), keepB (hearsLaneB (monitor) ? 1.0f : 0.0f),
          keepDry (hearsDry (monitor) ? 1.0f : 0.0f)
    {}

    MixGains next()
    {
        MixGains g;
        g.wA = wetA.next() * keepA;
        g.wB = wetB.next() * keepB;
        g.d = dry.next() * keepDry;
        g.o = output.next();
        g.gA = gateA.next();
        g.gB = gateB.next();
        // The dry path takes each lane's all-pass only as far as that lane is gated in.
        g.none = (1.0f - g.gA) * (1.0f - g.gB);
        g.onlyA = g.gA * (1.0f - g.gB);
        g.onlyB = (1.0f - g.gA) * g.gB;
        g.both = g.gA * g.gB;
        return g;
    }

    void store (Engine& e) const
    {
        e.wetAGain = wetA;
        e.wetBGain = wetB;
        e.dryGain = dry;
        e.outputGain = output;
        e.gateA = gateA;
        e.gateB = gateB;
    }
};

// What the mix takes of one channel, for one sample or four: the dry input x and its all-passes
// at lane A's low cut (y0), at lane B's (y1) and at both (y2); each lane's output (a, b) and the
// same through the all-pass at the other lane's low cut (t3, t4).
template <class T> struct MixChannel
{
    T x, y0, y1, y2, a, t3, b, t4;
};

// The mix of one sample (T = float) or of four consecutive samples at once (T = simd::Vec, lane
// by lane the same operations): the dry path, each lane's wet signal, the width and the output
// gain. Writes each channel's output, and the dry and wet signals of channel 0 for the scopes.
template <bool stereo, bool laneBRun, class T>
inline void mixOne (const MixChannel<T> (&in)[stereo ? 2 : 1], T widthA, T widthB, const GainsOf<T>& g,
                    T (&out)[stereo ? 2 : 1], T& dryHeard, T& wet)
{
    constexpr int C = stereo ? 2 : 1;
    T dry[C], A[C], B[C];
    for (int c = 0; c < C; ++c)
    {
        const MixChannel<T>& x = in[c];
        dry[c] = g.none * x.x + g.onlyA * x.y0 + g.onlyB * x.y1 + g.both * x.y2;
        // Each lane is heard through the other's all-pass as far as the other is gated in.
        A[c] = x.a + g.gB * (x.t3 - x.a);
        B[c] = laneBRun ? x.b + g.gA * (x.t4 - x.b) : T (0.0f);
    }

    // Width in mid/side: (width − 100) % of each lane's side signal goes to the left and comes
    // off the right.
    T side = T (0.0f);
    if constexpr (stereo)
        side =
            T (0.005f) * (g.wA * (A[0] - A[1]) * (widthA - T (100.0f)) + g.wB * (B[0] - B[1]) * (widthB - T (100.0f)));

    dryHeard = g.d * dry[0];
    wet = g.wA * A[0] + g.wB * B[0] + side;
    out[0] = g.o * (dryHeard + wet);
    if constexpr (stereo)
    {
        const T wet1 = g.wA * A[1] + g.wB * B[1] - side;
        out[1] = g.o * (g.d * dry[1] + wet1);
    }
}

// The dry and wet scopes lag by the clip stage's delay, so they line up with the output.
inline void feedScopes (Engine& e, const ScopeFeed& feed, int delay, float dry, float wet, int& pos, int& scope)
{
    e.dryRing[pos] = dry;
    e.wetRing[pos] = wet;
    const int lagged = (pos - delay) & mask;
    feed.dry[scope].store (e.dryRing[lagged], std::memory_order_relaxed);
    feed.wet[scope].store (e.wetRing[lagged], std::memory_order_relaxed);
    scope = (scope + 1) & Engine::scopeMask;
    pos = (pos + 1) & mask;
}

// The dry path's all-passes as the mix runs them. Standard: the float sections themselves. High
// and Ultra (fine): the same coefficients widened to double with the Held state; in the stereo
// mix, the five sections of both channels side by side in double lanes as the float ones are
// in float lanes ([0 L, 0 R, 1 L, 1 R], [2 L, 2 R], [3 L, 3 R, 4 L, 4 R]), each tile's outputs
// rounded once into the same rows.
template <bool fine> struct FineAlign
{
    static Biquad load (const Strand& s, int k) { return s.align[k]; }
    static void store (Strand& s, int k, const Biquad& q) { s.align[k] = q; }
    explicit FineAlign (Engine&) {}
    template <bool laneBRun>
    void tile (const float* const*, const float* const*, const float* const*, int, int, float (*)[4], float (*)[4],
               float (*)[4])
    {}
    template <bool laneBRun> void keep() const {}
};

template <> struct FineAlign<true>
{
    static ov::Section<double> load (const Strand& s, int k)
    {
        return ov::heldSection<double> (s.align[k], s.alignHeld[k]);
    }
    static void store (Strand& s, int k, const ov::Section<double>& q) { s.alignHeld[k] = { q.z1, q.z2 }; }

    using Four = ov::simd::Wide<4>;
    using Two = ov::simd::Wide<2>;
    Strand* const L;
    Strand* const R;
    ov::Section<Four::T> first, third;
    ov::Section<Two::T> second;

    static constexpr int firstOf[4][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } }; // [lane] { channel, section }
    static constexpr int thirdOf[4][2] = { { 0, 3 }, { 1, 3 }, { 0, 4 }, { 1, 4 } };

    explicit FineAlign (Engine& e)
        : L (&e.strands[0]), R (&e.strands[1]), first (together<4> (firstOf)), third (together<4> (thirdOf)),
          second (ov::lanes::fineTogether<2> ([this] (int k) -> const Biquad& { return side (k)->align[2]; },
                                              [this] (int k) -> const ov::Held& { return side (k)->alignHeld[2]; }))
    {}

    Strand* side (int channel) const { return channel == 0 ? L : R; }

    template <int W> ov::Section<typename ov::simd::Wide<W>::T> together (const int (&of)[4][2]) const
    {
        return ov::lanes::fineTogether<W> (
            [&] (int k) -> const Biquad& { return side (of[k][0])->align[of[k][1]]; },
            [&] (int k) -> const ov::Held& { return side (of[k][0])->alignHeld[of[k][1]]; });
    }

    // Samples start .. start + m − 1 of both channels' dry input (gained) and lanes (a, b)
    // through the sections, into ap01, ap2 and ap34 row by row, as the float tile writes them
    // (ap2's last two lanes zero rather than a repeat of the first two).
    template <bool laneBRun>
    void tile (const float* const* gained, const float* const* a, const float* const* b, int start, int m,
               float (*ap01)[4], float (*ap2)[4], float (*ap34)[4])
    {
        using namespace ov::simd;
        for (int j = 0; j < m; ++j)
        {
            const int i = start + j;
            const f4 xa = finiteOrZero4 (four (gained[0][i], gained[1][i], gained[0][i], gained[1][i]));
            const Four::T y01 = first.tick (Four::widen (Vec (xa)));
            ov::simd::store (ap01[j], Four::narrow (y01).v);
            if constexpr (laneBRun)
            {
                ov::simd::store (ap2[j], ov::simd::narrow (second.tick (y01.low)));
                const f4 ab = finiteOrZero4 (four (a[0][i], a[1][i], b[0][i], b[1][i]));
                ov::simd::store (ap34[j], Four::narrow (third.tick (Four::widen (Vec (ab)))).v);
            }
        }
    }

    // The states back into the strands; without lane B only the first vector's sections at lane
    // A's low cut ran.
    template <bool laneBRun> void keep() const
    {
        auto at = [this] (const int (&of)[4][2]) {
            return [this, &of] (int k) -> ov::Held& { return side (of[k][0])->alignHeld[of[k][1]]; };
        };
        ov::lanes::fineApart<4> (first, at (firstOf), [] (int k) { return laneBRun || k < 2; });
        if constexpr (laneBRun)
        {
            ov::lanes::fineApart<2> (
                second, [this] (int k) -> ov::Held& { return side (k)->alignHeld[2]; }, [] (int) { return true; });
            ov::lanes::fineApart<4> (third, at (thirdOf), [] (int) { return true; });
        }
    }
};

// One sample at a time, for mono and for stereo chunks too short for mixStereo's vectors. The
// all-pass sections are copied into locals for the chunk, as the ramps are. `steady` is the
// usual case of every gain standing still for the whole chunk: the gains and the dry path's
// weights are then worked out once, which frees the registers for the all-passes.
template <bool stereo, bool laneBRun, bool steady, bool fine>
[[gnu::noinline]] void mixChunk (Engine& e, float* const* P, int count, Monitor monitor, const ScopeFeed& feed)
{
    constexpr int C = stereo ? 2 : 1;
    MixRamps r (e, monitor);
    // (fine: in double precision, each output rounded once to float)
    using Section = std::conditional_t<fine, ov::Section<double>, Biquad>;
    // A stereo chunk here is at most three samples long (longer ones take mixStereo): its float
    // sections run where they are, which costs less than copying ten of them in and out.
    constexpr bool inPlace = stereo && ! fine;
    Section copies[inPlace ? 1 : C][5];
    Section* al[C];
    for (int c = 0; c < C; ++c)
    {
        if constexpr (inPlace)
        {
            al[c] = e.strands[c].align;
        }
        else
        {
            al[c] = copies[c];
            for (int k = 0; k < 5; ++k)
                al[c][k] = FineAlign<fine>::load (e.strands[c], k);
        }
    }

    const float* gained[C];
    const float* laneB[C];
    float* out[C];
    for (int c = 0; c < C; ++c)
    {
        gained[c] = e.gainedIn[c].data();
        laneB[c] = e.laneBOut[c].data();
        out[c] = P[c];
    }
    const float* widthA = e.widthARamp.data();
    const float* widthB = e.widthBRamp.data();
    const int delay = e.delay;
    int pos = e.ringPos;
    int scope = e.scopePos;

    const MixGains held = r.next(); // in a steady chunk every sample's gains

    for (int i = 0; i < count; ++i)
    {
        const MixGains g = steady || i == 0 ? held : r.next();
        MixChannel<float> in[C] {};
        for (int c = 0; c < C; ++c)
        {
            MixChannel<float>& x = in[c];
            x.x = gained[c][i];
            const float xa = finiteOrZero (x.x);
            const auto y0 = al[c][0].tick (xa);
            x.y0 = static_cast<float> (y0);
            x.a = out[c][i];
            if constexpr (laneBRun)
            {
                x.y1 = static_cast<float> (al[c][1].tick (xa));
                x.y2 = static_cast<float> (al[c][2].tick (y0));
                x.t3 = static_cast<float> (al[c][3].tick (finiteOrZero (x.a)));
                x.b = laneB[c][i];
                x.t4 = static_cast<float> (al[c][4].tick (finiteOrZero (x.b)));
            }
            else
            {
                x.t3 = x.a; // (lane B's gate stands at 0: nothing goes through its all-passes)
            }
        }
        float o[C], dry, wet;
        mixOne<stereo, laneBRun> (in, widthA[i], widthB[i], g, o, dry, wet);
        for (int c = 0; c < C; ++c)
            out[c][i] = o[c];
        feedScopes (e, feed, delay, dry, wet, pos, scope);
    }

    r.store (e);
    if constexpr (! inPlace)
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < 5; ++k)
                FineAlign<fine>::store (e.strands[c], k, al[c][k]);
    e.ringPos = pos;
    e.scopePos = scope;
}

// A tile's gains, sample by sample.
struct GainTile
{
    float wA[32], wB[32], d[32], o[32], gA[32], gB[32], none[32], onlyA[32], onlyB[32], both[32];

    void put (int j, const MixGains& m)
    {
        wA[j] = m.wA;
        wB[j] = m.wB;
        d[j] = m.d;
        o[j] = m.o;
        gA[j] = m.gA;
        gB[j] = m.gB;
        none[j] = m.none;
        onlyA[j] = m.onlyA;
        onlyB[j] = m.onlyB;
        both[j] = m.both;
    }
    // The gains of one sample as floats, or of four consecutive samples as vectors, as `read`
    // takes them from each row.
    template <class T, class Read> GainsOf<T> at (Read read) const
    {
        return { read (wA), read (wB),   read (d),     read (o),     read (gA),
                 read (gB), read (none), read (onlyA), read (onlyB), read (both) };
    }
};

// The stereo mix in tiles of up to 32 samples, each in two passes: first the five all-passes
// of both channels, the only recursions, side by side in three vectors ([0 L, 0 R, 1 L, 1 R],
// [2 L, 2 R] and [3 L, 3 R, 4 L, 4 R]; without lane B only the first runs, and only its lanes
// at lane A's low cut are kept); then mixOne, which depends on nothing but the sample
// itself, four samples at a time (and one at a time for the last few of a tile).
template <bool laneBRun, bool steady, bool fine>
inline void mixStereoBody (Engine& e, float* const* P, int count, Monitor monitor, const ScopeFeed& feed)
{
    using namespace ov::simd;
    MixRamps r (e, monitor);
    Biquad* L = e.strands[0].align;
    Biquad* R = e.strands[1].align;
    // The all-passes side by side, lane k of each vector one section.
    Biquad* const firstOf[4] = { &L[0], &R[0], &L[1], &R[1] };
    Biquad* const secondOf[4] = { &L[2], &R[2], &L[2], &R[2] };
    Biquad* const thirdOf[4] = { &L[3], &R[3], &L[4], &R[4] };
    auto first = ov::lanes::together<4> ([&] (int k) -> Biquad& { return *firstOf[k]; });
    auto second = ov::lanes::together<4> ([&] (int k) -> Biquad& { return *secondOf[k]; });
    auto third = ov::lanes::together<4> ([&] (int k) -> Biquad& { return *thirdOf[k]; });

    const float* gained[2] = { e.gainedIn[0].data(), e.gainedIn[1].data() };
    const float* laneB[2] = { e.laneBOut[0].data(), e.laneBOut[1].data() };
    float* out[2] = { P[0], P[1] };
    const float* widthA = e.widthARamp.data();
    const float* widthB = e.widthBRamp.data();
    const int delay = e.delay;
    int pos = e.ringPos;
    int scope = e.scopePos;

    // Per sample of a tile: the gains (all alike in a steady chunk), the all-passes' outputs
    // sample by sample ([j][lane]), and the dry and wet signals for the scopes.
    GainTile g;
    alignas (16) float ap01[32][4], ap2[32][4], ap34[32][4];
    float dryOut[32], wetOut[32];
    if (steady)
        g.put (0, r.next());
    FineAlign<fine> fineAlign (e);

    for (int start = 0; start < count; start += 32)
    {
        const int m = std::min (32, count - start);
        if (! steady)
            for (int j = 0; j < m; ++j)
                g.put (j, r.next());

        // High and Ultra fill the rows in double precision instead.
        fineAlign.template tile<laneBRun> (gained, out, laneB, start, m, ap01, ap2, ap34);
        for (int j = 0; j < (fine ? 0 : m); ++j)
        {
            const int i = start + j;
            const f4 xa = finiteOrZero4 (two (gained[0][i], gained[1][i]));
            const Vec y01 = first.tick (Vec (lowTwice (xa)));
            store (ap01[j], y01.v);
            if constexpr (laneBRun)
            {
                store (ap2[j], second.tick (Vec (lowTwice (y01.v))).v);
                const f4 ab = four (out[0][i], out[1][i], laneB[0][i], laneB[1][i]);
                store (ap34[j], third.tick (Vec (finiteOrZero4 (ab))).v);
            }
        }

        int j = 0;
        for (; j + 4 <= m; j += 4)
        {
            const int i = start + j;
            f4 y0L = load (ap01[j]), y0R = load (ap01[j + 1]), y1L = load (ap01[j + 2]), y1R = load (ap01[j + 3]);
            transpose (y0L, y0R, y1L, y1R);
            // Without lane B, its gate stands at 0 and its all-passes stand still: lane A is
            // heard as it is.
            f4 y2L = zero(), y2R = zero(), t3L = loadu (out[0] + i), t3R = loadu (out[1] + i), t4L = zero(),
               t4R = zero();
            if constexpr (laneBRun)
            {
                f4 u2, u3;
                y2L = load (ap2[j]), y2R = load (ap2[j + 1]), u2 = load (ap2[j + 2]), u3 = load (ap2[j + 3]);
                transpose (y2L, y2R, u2, u3);
                t3L = load (ap34[j]), t3R = load (ap34[j + 1]), t4L = load (ap34[j + 2]), t4R = load (ap34[j + 3]);
                transpose (t3L, t3R, t4L, t4R);
            }
            const f4 b0 = laneBRun ? loadu (laneB[0] + i) : zero();
            const f4 b1 = laneBRun ? loadu (laneB[1] + i) : zero();
            const MixChannel<Vec> in[2] = {
                { Vec (loadu (gained[0] + i)), Vec (y0L), Vec (y1L), Vec (y2L), Vec (loadu (out[0] + i)), Vec (t3L),
                  Vec (b0), Vec (t4L) },
                { Vec (loadu (gained[1] + i)), Vec (y0R), Vec (y1R), Vec (y2R), Vec (loadu (out[1] + i)), Vec (t3R),
                  Vec (b1), Vec (t4R) },
            };
            Vec o[2], dry, wet;
            mixOne<true, laneBRun> (
                in, Vec (loadu (widthA + i)), Vec (loadu (widthB + i)),
                g.at<Vec> ([j] (const float* gain) { return Vec (steady ? set1 (gain[0]) : loadu (gain + j)); }), o,
                dry, wet);
            storeu (out[0] + i, o[0].v);
            storeu (out[1] + i, o[1].v);
            storeu (dryOut + j, dry.v);
            storeu (wetOut + j, wet.v);
        }
        for (; j < m; ++j)
        {
            const int i = start + j;
            const MixChannel<float> in[2] = {
                { gained[0][i], ap01[j][0], ap01[j][2], laneBRun ? ap2[j][0] : 0.0f, out[0][i],
                  laneBRun ? ap34[j][0] : out[0][i], laneBRun ? laneB[0][i] : 0.0f, laneBRun ? ap34[j][2] : 0.0f },
                { gained[1][i], ap01[j][1], ap01[j][3], laneBRun ? ap2[j][1] : 0.0f, out[1][i],
                  laneBRun ? ap34[j][1] : out[1][i], laneBRun ? laneB[1][i] : 0.0f, laneBRun ? ap34[j][3] : 0.0f },
            };
            float o[2];
            mixOne<true, laneBRun> (in, widthA[i], widthB[i],
                                    g.at<float> ([j] (const float* gain) { return steady ? gain[0] : gain[j]; }), o,
                                    dryOut[j], wetOut[j]);
            out[0][i] = o[0];
            out[1][i] = o[1];
        }

        for (int k = 0; k < m; ++k)
            feedScopes (e, feed, delay, dryOut[k], wetOut[k], pos, scope);
    }

    r.store (e);
    fineAlign.template keep<laneBRun>();
    // Without lane B its all-passes stand still, as in the one-channel loop.
    ov::lanes::apart<4> (
        first, [&] (int k) -> Biquad& { return *firstOf[k]; }, [] (int k) { return laneBRun || k < 2; });
    if constexpr (laneBRun)
    {
        // The second vector's last two lanes repeat its first two.
        ov::lanes::apart<4> (
            second, [&] (int k) -> Biquad& { return *secondOf[k]; }, [] (int k) { return k < 2; });
        ov::lanes::apart<4> (
            third, [&] (int k) -> Biquad& { return *thirdOf[k]; }, [] (int) { return true; });
    }
    e.ringPos = pos;
    e.scopePos = scope;
}

template <bool laneBRun, bool steady, bool fine>
[[gnu::noinline]] void mixStereo (Engine& e, float* const* P, int count, Monitor monitor, const ScopeFeed& feed)
{
    mixStereoBody<laneBRun, steady, fine> (e, P, count, monitor, feed);
}

// The same in the wide encoding (see renderWide).
#if HALVRIN_WIDE_ENCODING
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl,no-fma")
#pragma GCC optimize("fp-contract=off")
template <bool laneBRun, bool steady, bool fine>
[[gnu::flatten, gnu::noinline]] void mixStereoWide (Engine& e, float* const* P, int count, Monitor monitor,
                                                    const ScopeFeed& feed)
{
    mixStereoBody<laneBRun, steady, fine> (e, P, count, monitor, feed);
}
#pragma GCC pop_options
#else
template <bool laneBRun, bool steady, bool fine>
void mixStereoWide (Engine& e, float* const* P, int count, Monitor monitor, const ScopeFeed& feed)
{
    mixStereo<laneBRun, steady, fine> (e, P, count, monitor, feed);
}
#endif
} // namespace

void Engine::mix (float* const* P, int C, int count, int monitor, bool laneBRun, const ScopeFeed& feed)
{
    if (count <= 0)
        return;
    const Monitor heard = monitorOf (monitor);
    const bool steady = wetAGain.settled() && wetBGain.settled() && dryGain.settled() && outputGain.settled()
        && gateA.settled() && gateB.settled();
    auto run = [&] (auto stereo, auto laneB, auto fine) {
        constexpr bool F = decltype (fine)::value;
        if constexpr (decltype (stereo)::value)
            if (count >= 4)
            {
                constexpr bool B = decltype (laneB)::value;
                if (wide)
                    steady ? mixStereoWide<B, true, F> (*this, P, count, heard, feed)
                           : mixStereoWide<B, false, F> (*this, P, count, heard, feed);
                else
                    steady ? mixStereo<B, true, F> (*this, P, count, heard, feed)
                           : mixStereo<B, false, F> (*this, P, count, heard, feed);
                return;
            }
        if (steady)
            mixChunk<decltype (stereo)::value, decltype (laneB)::value, true, F> (*this, P, count, heard, feed);
        else
            mixChunk<decltype (stereo)::value, decltype (laneB)::value, false, F> (*this, P, count, heard, feed);
    };
    using yes = std::true_type;
    using no = std::false_type;
    // High and Ultra run the all-passes in double precision (FineAlign).
    const bool fine = quality != 0;
    auto precision = [&] (auto stereo, auto laneB) { fine ? run (stereo, laneB, yes {}) : run (stereo, laneB, no {}); };
    if (C == 2)
        laneBRun ? precision (yes {}, yes {}) : precision (yes {}, no {});
    else
        laneBRun ? precision (no {}, yes {}) : precision (no {}, no {});
}

void Engine::fade (float* const* P, int C, int count, const ScopeFeed& feed, float& peakOut)
{
    const int first = (scopePos - count) & scopeMask;
    float peak = peakOut;

    if (bypassMix.settled() && bypassMix.current == 0.0f)
    {
        // Not bypassed (the usual case): the guard and the peak in one pass, four samples at a
        // time. The peak is a maximum of finite magnitudes, the same whatever order it is taken in.
        using namespace ov::simd;
        f4 peak4 = set1 (peak);
        for (int c = 0; c < C; ++c)
        {
            float* p = P[c];
            int i = 0;
            for (; i + 4 <= count; i += 4)
            {
                const f4 v = finiteOrZero4 (loadu (p + i));
                storeu (p + i, v);
                peak4 = max (peak4, abs (v));
            }
            for (; i < count; ++i)
            {
                p[i] = finiteOrZero (p[i]);
                peak = peakOf (peak, p[i]);
            }
        }
        float lanes[4];
        toArray (peak4, lanes);
        for (float v : lanes)
            peak = v > peak ? v : peak;
        for (int i = 0; i < count; ++i)
            feed.output[(first + i) & scopeMask].store (P[0][i], std::memory_order_relaxed);
        peakOut = peak;
        return;
    }

    // Last guard before the host: a stage that overflowed all the same (the clipper or the
    // matcher's gains on an absurdly loud but finite input) is heard as silence, never passed on
    // as infinity or NaN, which would poison everything after this plug-in on the bus.
    if (! (bypassMix.settled() && bypassMix.current >= 1.0f))
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < count; ++i)
                P[c][i] = finiteOrZero (P[c][i]);

    if (bypassMix.settled() && bypassMix.current >= 1.0f)
    {
        // Fully bypassed: the delayed input itself, whatever state the engine is in.
        for (int c = 0; c < C; ++c)
            std::copy (dryCopy[c].data(), dryCopy[c].data() + count, P[c]);
    }
    else
    {
        const float* dry[2] = { dryCopy[0].data(), dryCopy[1].data() };
        for (int i = 0; i < count; ++i)
        {
            const float b = bypassMix.next();
            if (b >= 1.0f)
                for (int c = 0; c < C; ++c)
                    P[c][i] = dry[c][i];
            else if (b > 0.0f)
                for (int c = 0; c < C; ++c)
                    P[c][i] = finiteOrZero ((1.0f - b) * P[c][i] + b * finiteOrZero (dry[c][i]));
        }
    }

    for (int c = 0; c < C; ++c)
        for (int i = 0; i < count; ++i)
            peak = peakOf (peak, P[c][i]);
    for (int i = 0; i < count; ++i)
        feed.output[(first + i) & scopeMask].store (P[0][i], std::memory_order_relaxed);
    peakOut = peak;
}

void Engine::dryDelay (float* const* P, int C, int count, float& peakIn, float& peakOut)
{
    // Each sample goes into the raw ring and the one a full latency older comes out, as in the
    // input pass. In stretches that lie in one piece of the ring both where they are written
    // and where they are read, no longer than the lag (so that no read meets a slot written in
    // the same stretch) and short enough that the two never share a slot across the wrap; four
    // at a time, with the peaks of what goes in and what comes out.
    using namespace ov::simd;
    const int lag = delay + this->lag;
    const int longest = std::min (lag, Strand::ringSize - lag);
    f4 in4 = set1 (peakIn), out4 = set1 (peakOut);
    float in = peakIn, out = peakOut;
    for (int c = 0; c < C; ++c)
    {
        float* ring = strands[c].rawRing;
        float* p = P[c];
        int pos = ringPos;
        for (int i = 0; i < count;)
        {
            const int from = (pos - lag) & mask;
            const int n = std::min ({ count - i, Strand::ringSize - pos, Strand::ringSize - from, longest });
            float* q = p + i;
            int k = 0;
            for (; k + 4 <= n; k += 4)
            {
                const f4 x = loadu (q + k), y = loadu (ring + from + k);
                storeu (ring + pos + k, x);
                storeu (q + k, y);
                in4 = max (in4, abs (finiteOrZero4 (x)));
                out4 = max (out4, abs (finiteOrZero4 (y)));
            }
            for (; k < n; ++k)
            {
                const float x = q[k], y = ring[from + k];
                ring[pos + k] = x;
                q[k] = y;
                in = peakOf (in, x);
                out = peakOf (out, y);
            }
            i += n;
            pos = (pos + n) & mask;
        }
    }
    ringPos = (ringPos + count) & mask;
    float lanes[4];
    toArray (in4, lanes);
    for (float v : lanes)
        in = v > in ? v : in;
    toArray (out4, lanes);
    for (float v : lanes)
        out = v > out ? v : out;
    peakIn = in;
    peakOut = out;
}

void Engine::bypassed (float* const* P, int C, int count, int monitor, const ScopeFeed& feed, float& peakIn,
                       float& peakOut)
{
    // The output is the delayed input itself, as the settled fade makes it. The input meter
    // reads the input at the input gain, as when the chain runs.
    float in = 0.0f;
    dryDelay (P, C, count, in, peakOut);
    peakIn = peakOf (peakIn, in * std::fabs (inputGain.current));

    // The scopes: the output, the dry path as the monitor mode lets it through, and no wet
    // signal, since no lane runs (once a whole scope's length of zeros is in, it holds them).
    const float dryHeard = hearsDry (monitorOf (monitor)) ? dryGain.current * outputGain.current : 0.0f;
    const bool wetWritten = wetSilentFor >= scopeSize;
    for (int i = 0; i < count; ++i)
    {
        feed.output[scopePos].store (P[0][i], std::memory_order_relaxed);
        feed.dry[scopePos].store (dryHeard * finiteOrZero (P[0][i]), std::memory_order_relaxed);
        if (! wetWritten)
            feed.wet[scopePos].store (0.0f, std::memory_order_relaxed);
        scopePos = (scopePos + 1) & scopeMask;
    }
    wetSilentFor = std::min (wetSilentFor + count, scopeSize);
}

void Engine::wake (double sampleRate)
{
    // Everything but the dry delay restarts from silence, as after a reset; the lanes and the
    // all-passes are tuned again with the next chunk. The mix's dry path reads the gained ring
    // one lane delay back: it is rebuilt from the raw ring at the input gain, so that the dry
    // path picks up where the input is rather than where it was before the bypass.
    idle = false;
    wetSilentFor = 0;
    for (auto& st : strands)
    {
        st.restart();
        for (int i = 0; i < Strand::ringSize; ++i)
            st.gainedRing[i] = finiteOrZero (inputGain.current * st.rawRing[i]);
    }
    std::fill (std::begin (dryRing), std::end (dryRing), 0.0f);
    std::fill (std::begin (wetRing), std::end (wetRing), 0.0f);
    setQuality (quality); // the quality's shapers from silence too
    // The reset lanes start a sub-block of their own, tuned with its first sample.
    gridPhase = 0;
    laneAInGrid = laneBInGrid = false;
    silentFor = 0;
    // The output stays the delayed input until the restarted chain has filled the latency, and
    // 10 ms longer: the lanes' steep low cuts, started from silence on a note already sounding,
    // ring at their corner for a few milliseconds, and a held low note would carry that ring
    // into the first part of the fade, steeper than the note itself.
    primeLeft = refill() + (int) (0.01 * sampleRate);
    bypassMix.snap (1.0f);
}
