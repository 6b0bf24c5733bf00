#include "engine/Engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "dsp/Decibels.h"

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
// that its filters overflowed) restarts untuned, as after a reset.
void heal (ov::Lane& lane, float lastOutput)
{
    if (! std::isfinite (lastOutput))
        lane.reset();
}
} // namespace

void Engine::input (float* const* P, int C, int count, const Settings& s, bool laneBRun,
                    const ov::Kernel& kernel, double sampleRate, float& peakIn)
{
    const int lag = delay + laneDelay;
    if (smoothingRate != sampleRate)
    {
        smoothingRate = sampleRate;
        for (int m = 1; m <= subBlock; ++m)
            smoothingStep[m] = (float) (1.0 - std::exp (-m / (0.004 * sampleRate)));
    }
    float peak = peakIn;

    for (int first = 0; first < count; first += subBlock)
    {
        const int m = std::min (subBlock, count - first);

        // 4 ms smoothing of the values that are only needed once per sub-block.
        const float k = smoothingStep[m];
        auto smooth = [k] (float& value, float towards)
        {
            value = value + k * (towards - value);
            if (std::fabs (towards - value) < 0.005f)
                value = towards;
        };
        smooth (widthASmooth, s.widthA);
        smooth (widthBSmooth, s.widthB);
        smooth (dipSmooth, s.dip);
        smooth (ceilingSmooth, s.ceiling);

        // The right channel takes the left's tune while the two stand exactly alike.
        auto tune = [&] (ov::Lane Strand::*lane, float low, float high, int mode, float amount)
        {
            ov::Lane& left = strands[0].*lane;
            ov::Lane& right = strands[1].*lane;
            const bool twins = C == 2 && right.twin (left);
            const int slot = left.activeSlot;
            left.tune (sampleRate, low, high, mode, amount, dipSmooth, m);
            if (twins && left.activeSlot == slot)
                right.take (left);
            else if (C == 2)
                right.tune (sampleRate, low, high, mode, amount, dipSmooth, m);
        };
        tune (&Strand::laneA, s.lowA, s.highA, s.modeA, s.amountA);
        if (laneBRun)
            tune (&Strand::laneB, s.lowB, s.highB, s.modeB, s.amountB);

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
            float* dry = dryCopy.getWritePointer (c, first);
            float* gained = gainedIn[c].data() + first;
            int pos = ringPos;
            for (int j = 0; j < m; ++j)
            {
                const float x = p[j];
                st.rawRing[pos] = x;
                dry[j] = st.rawRing[(pos - lag) & mask];
                const float gx = gain[j] * x;
                // The dry path hears a sample that is not a number as silence, like the lanes.
                st.gainedRing[pos] = finiteOrZero (gx);
                peak = peakOf (peak, gx);
                gained[j] = st.gainedRing[(pos - laneDelay) & mask];
                laneIn[c][j] = finiteOrZero (gx);
                pos = (pos + 1) & mask;
            }
        }
        float* laneB[2] = { laneBOut[0].data() + first, laneBOut[1].data() + first };
        // Every lane that runs goes side by side with the others in one vector: the same
        // arithmetic as one lane after the other.
        if (C == 2 && laneBRun)
            ov::Lane::renderQuad ({ &strands[0].laneA, &strands[1].laneA, &strands[0].laneB, &strands[1].laneB },
                                  { laneIn[0], laneIn[1], laneIn[0], laneIn[1] },
                                  { P[0] + first, P[1] + first, laneB[0], laneB[1] }, kernel);
        else if (C == 2)
            ov::Lane::renderPair (strands[0].laneA, strands[1].laneA, laneIn[0], laneIn[1], P[0] + first,
                                  P[1] + first, kernel);
        else if (laneBRun)
            ov::Lane::renderPair (strands[0].laneA, strands[0].laneB, laneIn[0], laneIn[0], P[0] + first, laneB[0],
                                  kernel);
        else
            strands[0].laneA.render (laneIn[0], P[0] + first, kernel);
        if (! laneBRun)
            for (int c = 0; c < C; ++c)
                std::fill (laneB[c], laneB[c] + m, 0.0f);

        const float ceiling = ceilingDb (ceilingSmooth, [] (float dB) { return decibelGain (dB); });
        std::fill (widthARamp.begin() + first, widthARamp.begin() + first + m, widthASmooth);
        std::fill (widthBRamp.begin() + first, widthBRamp.begin() + first + m, widthBSmooth);
        std::fill (ceilingGain.begin() + first, ceilingGain.begin() + first + m, ceiling);
        ringPos = (ringPos + m) & mask;
    }

    for (int c = 0; c < C; ++c)
    {
        heal (strands[c].laneA, P[c][count - 1]);
        if (laneBRun)
            heal (strands[c].laneB, laneBOut[c][(size_t) count - 1]);
    }
    peakIn = peak;
}

namespace
{
// Ramps and all-pass sections are copied into locals for the chunk: the channel pointers are
// plain floats too, and the compiler would otherwise have to reload the filter state after
// every store into the buffer. `steady` is the usual case of every gain standing still for the
// whole chunk: the gains and the dry path's weights are then worked out once, which frees the
// registers for the all-passes.
template <bool stereo, bool laneBRun, bool steady>
void mixChunk (Engine& e, float* const* P, int count, int monitor, const ScopeFeed& feed)
{
    constexpr int C = stereo ? 2 : 1;

    // Monitor modes mute instantly; the gains' ramps keep running underneath.
    const float keepA = monitor == 4 || monitor == 2 ? 0.0f : 1.0f;
    const float keepB = monitor == 4 || monitor == 1 ? 0.0f : 1.0f;
    const float keepDry = monitor == 1 || monitor == 2 || monitor == 3 ? 0.0f : 1.0f;

    Ramp wetA = e.wetAGain, wetB = e.wetBGain, dryGain = e.dryGain, outputGain = e.outputGain;
    Ramp gateA = e.gateA, gateB = e.gateB;
    Biquad al[C][5];
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < 5; ++k)
            al[c][k] = e.strands[c].align[k];
    // In stereo the two channels' sections run as pairs, unless the chunk is too short to
    // repay packing them (the same arithmetic either way).
    const bool vectorPairs = stereo && count >= 4;
    ov::SectionPair pair[5];
    if (vectorPairs)
        for (int k = 0; k < 5; ++k)
            pair[k] = ov::SectionPair (al[0][k], al[C - 1][k]);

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

    struct Gains
    {
        float wA, wB, d, o, gA, gB, throughNone, throughA, throughB, throughBoth;
    };
    auto nextGains = [&]
    {
        Gains g;
        g.wA = wetA.next() * keepA;
        g.wB = wetB.next() * keepB;
        g.d = dryGain.next() * keepDry;
        g.o = outputGain.next();
        g.gA = gateA.next();
        g.gB = gateB.next();
        // The dry path takes each lane's all-pass only as far as that lane is gated in.
        g.throughNone = (1.0f - g.gA) * (1.0f - g.gB);
        g.throughA = g.gA * (1.0f - g.gB);
        g.throughB = (1.0f - g.gA) * g.gB;
        g.throughBoth = g.gA * g.gB;
        return g;
    };
    const Gains held = nextGains(); // in a steady chunk every sample's gains

    for (int i = 0; i < count; ++i)
    {
        const Gains g = steady || i == 0 ? held : nextGains();
        const float wA = g.wA, wB = g.wB, d = g.d, o = g.o, gA = g.gA, gB = g.gB;
        const float throughNone = g.throughNone, throughA = g.throughA, throughB = g.throughB,
                    throughBoth = g.throughBoth;

        float dry[C], A[C], B[C];
        if (stereo && vectorPairs)
        {
            // Both channels in the two lanes of one vector: lane by lane the scalar arithmetic.
            using namespace ov::simd;
            const f4 x = two (gained[0][i], gained[C - 1][i]);
            const f4 xa = finiteOrZero4 (x);
            const f4 y0 = pair[0].tick (xa);
            const f4 y1 = pair[1].tick (xa);
            const f4 y2 = pair[2].tick (y0);
            const f4 d4 = add (add (add (mul (set1 (throughNone), x), mul (set1 (throughA), y0)), mul (set1 (throughB), y1)),
                               mul (set1 (throughBoth), y2));
            const f4 a = two (out[0][i], out[C - 1][i]);
            const f4 a4 = add (a, mul (set1 (gB), sub (pair[3].tick (finiteOrZero4 (a)), a)));
            dry[0] = first (d4);
            dry[C - 1] = second (d4);
            A[0] = first (a4);
            A[C - 1] = second (a4);
            if constexpr (laneBRun)
            {
                const f4 b = two (laneB[0][i], laneB[C - 1][i]);
                const f4 b4 = add (b, mul (set1 (gA), sub (pair[4].tick (finiteOrZero4 (b)), b)));
                B[0] = first (b4);
                B[C - 1] = second (b4);
            }
            else
                for (float& b : B)
                    b = 0.0f;
        }
        else
            for (int c = 0; c < C; ++c)
            {
                const float x = gained[c][i];
                const float xa = finiteOrZero (x);
                const float y0 = al[c][0].tick (xa);
                const float y1 = al[c][1].tick (xa);
                const float y2 = al[c][2].tick (y0);
                dry[c] = throughNone * x + throughA * y0 + throughB * y1 + throughBoth * y2;

                const float a = out[c][i];
                A[c] = a + gB * (al[c][3].tick (finiteOrZero (a)) - a);
                if constexpr (laneBRun)
                {
                    const float b = laneB[c][i];
                    B[c] = b + gA * (al[c][4].tick (finiteOrZero (b)) - b);
                }
                else
                    B[c] = 0.0f;
            }

        // Width in mid/side: (width − 100) % of each lane's side signal goes to the left and
        // comes off the right.
        float side = 0.0f;
        if constexpr (stereo)
            side = 0.005f * (wA * (A[0] - A[1]) * (widthA[i] - 100.0f) + wB * (B[0] - B[1]) * (widthB[i] - 100.0f));

        const float dry0 = d * dry[0];
        const float wet0 = wA * A[0] + wB * B[0] + side;
        out[0][i] = o * (dry0 + wet0);
        if constexpr (stereo)
        {
            const float wet1 = wA * A[1] + wB * B[1] - side;
            out[1][i] = o * (d * dry[1] + wet1);
        }

        // The dry and wet scopes lag by the clip stage's delay, so they line up with the output.
        e.dryRing[pos] = dry0;
        e.wetRing[pos] = wet0;
        const int lagged = (pos - delay) & mask;
        feed.dry[scope].store (e.dryRing[lagged], std::memory_order_relaxed);
        feed.wet[scope].store (e.wetRing[lagged], std::memory_order_relaxed);
        scope = (scope + 1) & Engine::scopeMask;
        pos = (pos + 1) & mask;
    }

    e.wetAGain = wetA;
    e.wetBGain = wetB;
    e.dryGain = dryGain;
    e.outputGain = outputGain;
    e.gateA = gateA;
    e.gateB = gateB;
    if (vectorPairs)
        for (int k = 0; k < 5; ++k)
            pair[k].store (al[0][k], al[C - 1][k]);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < 5; ++k)
            e.strands[c].align[k] = al[c][k];
    e.ringPos = pos;
    e.scopePos = scope;
}
} // namespace

void Engine::mix (float* const* P, int C, int count, int monitor, bool laneBRun, const ScopeFeed& feed)
{
    if (count <= 0)
        return;
    const bool steady = wetAGain.settled() && wetBGain.settled() && dryGain.settled() && outputGain.settled()
                     && gateA.settled() && gateB.settled();
    auto run = [&] (auto stereo, auto laneB)
    {
        if (steady)
            mixChunk<decltype (stereo)::value, decltype (laneB)::value, true> (*this, P, count, monitor, feed);
        else
            mixChunk<decltype (stereo)::value, decltype (laneB)::value, false> (*this, P, count, monitor, feed);
    };
    using yes = std::true_type;
    using no = std::false_type;
    if (C == 2)
        laneBRun ? run (yes {}, yes {}) : run (yes {}, no {});
    else
        laneBRun ? run (no {}, yes {}) : run (no {}, no {});
}

void Engine::fade (float* const* P, int C, int count, const ScopeFeed& feed, float& peakOut)
{
    const int first = (scopePos - count) & scopeMask;
    float peak = peakOut;

    // Last guard before the host: a stage that overflowed all the same (the clipper or the
    // matcher's gains on an absurdly loud but finite input) is heard as silence, never passed on
    // as infinity or NaN, which would poison everything after this plug-in on the bus.
    if (! (bypassMix.settled() && bypassMix.current >= 1.0f))
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < count; ++i)
                P[c][i] = finiteOrZero (P[c][i]);

    if (bypassMix.settled() && bypassMix.current == 0.0f)
    {
        // Not bypassed: the output is the engine's.
    }
    else if (bypassMix.settled() && bypassMix.current >= 1.0f)
    {
        // Fully bypassed: the delayed input itself, whatever state the engine is in.
        for (int c = 0; c < C; ++c)
            std::copy (dryCopy.getReadPointer (c), dryCopy.getReadPointer (c) + count, P[c]);
    }
    else
    {
        const float* dry[2] = { dryCopy.getReadPointer (0), dryCopy.getReadPointer (1) };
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
