#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/Mode.h"

// One host block, in place. The block is cut into chunks no longer than the prepared size, and
// each chunk runs the whole chain: level measurement of the untouched input, the lanes, the
// alignment all-passes, the mix, the matcher's boost, the clip stage, the matcher's cut and the
// bypass fade. The input pass writes one ring slot per sample; the mix and the clip stage read
// the same slots, so the ring position is wound back for each and moved on once per chunk.
bool Engine::process (float* const* channels, int numChannels, int total, Settings s, bool moved,
                      const ov::Kernel& kernel, double sampleRate, const ScopeFeed& feed, float& peakIn, float& peakOut)
{
    const int C = std::min (numChannels, 2);

    // Never prepared: the audio passes as it came.
    const int n = blockSize();
    if (n == 0 || C == 0)
    {
        target (s, sampleRate);
        return false;
    }

    // A switch of many values or of the monitor path waits for the dip's silence; so does
    // anything that arrives while the dip falls.
    dip.spacing = (int) (0.1 * sampleRate);
    // Nothing plays yet after a reset: a new quality takes over at once.
    if ((firstBlock || ! appliedValid) && s.quality != quality)
        setQuality (s.quality);
    if (appliedValid && ! firstBlock && (dip.phase == 1 || (moved && switches (applied, s))))
    {
        dipStart (s, sampleRate);
        s = applied;
        moved = false;
    }
    else
    {
        target (s, sampleRate);
        applied = s;
        appliedValid = true;
    }

    // Until the restarted chain has filled the latency, the output stays the delayed input.
    if (primeLeft > 0)
        bypassMix.snap (1.0f);

    stillFor = changes > 0 ? 0 : std::min (stillFor + total, 1 << 30);

    for (int start = 0; start < total;)
    {
        if (bypassSettled (s))
        {
            const int count = std::min (n, total - start);
            float* P[2] = { channels[0] + start, channels[C - 1] + start };
            levelMatch.follow (outputGain, delay, moved || dip.landed);
            moved = dip.landed = false;
            levelMatch.skip (count);
            bypassed (P, C, count, s.monitor, feed, peakIn, peakOut);
            idle = true;
            asleep = false;
            silentFor = 0;
            start += count;
            continue;
        }
        if (idle)
            wake (sampleRate);

        // No longer than the level matcher takes; with the settings held, where a block is cut
        // changes nothing. While a lane's low cut glides, the alignment all-passes that follow it
        // are tuned once per chunk: chunks that end where the lanes' sub-blocks end then keep
        // them with the lanes whatever the host's block size.
        const bool laneARun = laneARuns(), laneBRun = laneBRuns();
        const int longest = lowCutsGlide (s, C, laneARun, laneBRun) ? subBlock - gridPhase : LevelMatch::longestChunk;
        const int falling = dip.phase == 1 ? dip.length - dip.pos : total;
        const int priming = primeLeft > 0 ? primeLeft : total;
        const int count = std::min ({ n, longest, total - start, falling, priming });
        float* P[2] = { channels[0] + start, channels[C - 1] + start };

        // Asleep, a silent chunk with nothing changed passes over the chain; anything else
        // wakes it where it stands.
        const bool silentIn = skipSilence && silent (P, C, count);
        if (asleep)
        {
            if (silentIn && changes == 0 && settled (s, C, laneARun, laneBRun) && levelMatch.still (quietFloor))
            {
                passSilence (count, laneARun, laneBRun, feed);
                start += count;
                continue;
            }
            asleep = false;
        }

        levelMatch.follow (outputGain, delay, moved || dip.landed);
        moved = dip.landed = false;
        levelMatch.holdRestore = dip.phase == 1;
        levelMatch.begin (P, C, count, s.matchActive);
        const int ringStart = ringPos;

        input (P, C, count, s, laneARun, laneBRun, kernel, sampleRate, peakIn);
        align (C, laneARun, laneBRun, s.lowA, s.lowB, sampleRate);

        ringPos = ringStart;
        mix (P, C, count, s.monitor, laneBRun, feed);
        levelMatch.applyBoost (P, C, count);
        ringPos = ringStart;
        clip (P, C, count, s.clipOn, kernel, sampleRate);
        ringPos = (ringStart + count) & Strand::ringMask;
        const float* aligned[2] = { dryCopy[0].data(), dryCopy[C - 1].data() };
        levelMatch.applyCut (P, C, count, aligned);
        // A change of quality moves the latency, and with it the bypass path's delayed input: its
        // dip silences the output after the bypass fade, so the move falls in the silence even
        // while bypassed.
        dip.overBypass = dip.phase != 0 && (dip.overBypass || dip.pending.quality != quality);
        const bool qualityDip = dip.overBypass;
        auto dipAndLand = [&] {
            if (dipRun (P, C, count))
            {
                s = land (sampleRate);
                if (primeLeft > 0)
                    bypassMix.snap (1.0f);
            }
        };
        if (! qualityDip)
            dipAndLand();
        fade (P, C, count, feed, peakOut);
        if (qualityDip)
            dipAndLand();
        if (primeLeft > 0 && (primeLeft -= count) == 0)
        {
            // Primed: the fade back in (or, bypassed again meanwhile, none) starts here.
            const int n40 = (int) (0.04 * sampleRate);
            const float aim = applied.bypass ? 1.0f : 0.0f;
            if (n40 < 1)
                bypassMix.snap (aim);
            else
                bypassMix.setTarget (aim, n40);
        }
        start += count;

        // A whole ring of zeros in: the rings hold nothing else. Once nothing glides and the
        // tails have decayed, the chain falls asleep.
        silentFor = silentIn ? std::min (silentFor + count, 1 << 30) : 0;
        if (silentIn && silentFor >= Strand::ringSize)
        {
            const bool aRuns = laneARuns(), bRuns = laneBRuns();
            if (settled (s, C, aRuns, bRuns) && levelMatch.still (quietFloor) && decayed (C, aRuns, bRuns))
            {
                hush (C, aRuns, bRuns);
                asleep = true;
                scopeZeros = 0;
            }
        }
    }
    return true;
}

namespace
{
constexpr int mask = Strand::ringMask;

bool small (float v) { return std::fabs (v) <= Engine::quietFloor; }
bool small (const Biquad& b) { return small (b.z1) && small (b.z2); }

// The history a shaper's next block reads: its last 32 inputs and their sub-samples.
bool small (const ov::Rate4& r)
{
    for (int back = 1; back <= ov::shaper::history; ++back)
    {
        if (! small (r.input (back)))
            return false;
        for (int p = 0; p < 4; ++p)
            if (! small (r.subSample (p, back)))
                return false;
    }
    return true;
}

void hushShaper (ov::Rate4& r)
{
    for (int k = 0; k < ov::shaper::history; ++k)
    {
        r.x[r.base + k] = 0.0f;
        for (auto& row : r.y)
            row[r.base + k] = 0.0f;
    }
}

// What a running lane keeps from sample to sample: its band filters and body, the heard slot's
// bell, tone filter (where its mode has them) and DC blocker, and both slots' shaper histories
// (the silent slot's follows the input too). The silent slot's filters stand still; they stay.
bool small (const ov::Lane& l)
{
    const ov::Colour& heard = l.colours[l.activeSlot];
    return small (l.hp1) && small (l.hp2) && small (l.lp) && small (l.body)
        && (! ov::hasPreBell (heard.mode) || small (heard.pre))
        && (! ov::hasPostFilter (heard.mode) || small (heard.post)) && small (heard.dcPrev) && small (heard.dcState)
        && small (heard.shaper) && small (l.colours[1 - l.activeSlot].shaper) && l.fineWithin (Engine::quietFloor);
}

void hushLane (ov::Lane& l)
{
    ov::Colour& heard = l.colours[l.activeSlot];
    for (Biquad* b : { &l.hp1, &l.hp2, &l.lp, &l.body })
        b->silence();
    if (ov::hasPreBell (heard.mode))
        heard.pre.silence();
    if (ov::hasPostFilter (heard.mode))
        heard.post.silence();
    heard.dcPrev = heard.dcState = 0.0f;
    hushShaper (heard.shaper);
    hushShaper (l.colours[1 - l.activeSlot].shaper);
    l.hushFine();
}

// A lane whose every glide has arrived: its next tunes change nothing.
bool arrived (const ov::Lane& l, float low, float high, int mode, float amount)
{
    const ov::Colour& heard = l.colours[l.activeSlot];
    return l.tuned && l.fadeLeft == 0 && heard.mode == ov::modeOf (mode) && l.currentDrive == amount / 100.0f
        && l.currentLow == low && l.currentHigh == high && heard.driveStep == 0.0f;
}
} // namespace

bool Engine::silentRest (float* const* P, int C, int count)
{
    // Bit for bit +0 (a -0 or anything else is sound), eight at a time.
    for (int c = 0; c < C; ++c)
    {
        const float* p = P[c];
        int i = 0;
        for (; i + 8 <= count; i += 8)
        {
            std::uint32_t b[8];
            std::memcpy (b, p + i, sizeof b);
            if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]) != 0)
                return false;
        }
        for (; i < count; ++i)
        {
            std::uint32_t b;
            std::memcpy (&b, p + i, sizeof b);
            if (b != 0)
                return false;
        }
    }
    return true;
}

bool Engine::settled (const Settings& s, int C, bool laneARun, bool laneBRun) const
{
    if (firstBlock || idle || dip.phase != 0 || primeLeft != 0)
        return false;
    for (const Ramp* r : { &inputGain, &dryGain, &outputGain, &wetAGain, &wetBGain, &gateA, &gateB, &bypassMix })
        if (! r->settled())
            return false;
    if (bypassMix.current != 0.0f || widthASmooth != s.widthA || widthBSmooth != s.widthB || dipSmooth != s.dip
        || ceilingSmooth != s.ceiling)
        return false;
    if (clipMix.on != (s.clipOn ? 1.0f : 0.0f) || clipMix.off != (s.clipOn ? 0.0f : 1.0f))
        return false;
    for (int c = 0; c < C; ++c)
    {
        if (laneARun && ! arrived (strands[c].laneA, s.lowA, s.highA, s.modeA, s.amountA))
            return false;
        if (laneBRun && ! arrived (strands[c].laneB, s.lowB, s.highB, s.modeB, s.amountB))
            return false;
    }
    return true;
}

bool Engine::decayed (int C, bool laneARun, bool laneBRun) const
{
    for (int c = 0; c < C; ++c)
    {
        const Strand& st = strands[c];
        if ((laneARun && ! small (st.laneA)) || (laneBRun && ! small (st.laneB)))
            return false;
        for (int k = 0; k < (laneBRun ? 5 : 1); ++k)
            if (! small (st.align[k]) || ! st.alignHeld[k].within (quietFloor))
                return false;
        // A clipper passed over for 32 samples or more holds the ring's last inputs and silence.
        if (st.clipRested < ov::shaper::history && ! small (st.clipper))
            return false;
        // In High and Ultra the ladders of the lanes that run and of the clip stage.
        if (quality != 0)
        {
            for (int lane = 0; lane < 2; ++lane)
                if (lane == 0 ? laneARun : laneBRun)
                    for (const auto& slot : ladders[c][lane])
                        if (! slot.within (quietFloor))
                            return false;
            if (st.clipRested < ov::Ladder::history && ! clipLadders[c].within (quietFloor))
                return false;
        }
        for (int i = 0; i < Strand::ringSize; ++i)
            if (! small (st.clipInRing[i]) || ! small (st.residueRing[i]))
                return false;
    }
    return true;
}

void Engine::hush (int C, bool laneARun, bool laneBRun)
{
    for (int c = 0; c < C; ++c)
    {
        Strand& st = strands[c];
        if (laneARun)
            hushLane (st.laneA);
        if (laneBRun)
            hushLane (st.laneB);
        for (int k = 0; k < (laneBRun ? 5 : 1); ++k)
            st.silenceAlign (k);
        // The clipper's history all zeros, as 32 samples of silence leave it.
        hushShaper (st.clipper);
        st.clipper.quiet = std::max (st.clipper.quiet, ov::shaper::history);
        if (quality != 0)
        {
            const auto steps = quality == 1 ? ov::Steps::high : ov::Steps::ultra;
            for (int lane = 0; lane < 2; ++lane)
                if (lane == 0 ? laneARun : laneBRun)
                    for (auto& slot : ladders[c][lane])
                        slot.reset (&ladderKernel, steps);
            clipLadders[c].reset (&ladderKernel, steps);
        }
        st.clipRested = 0;
        st.clipRise = st.clipPace = 1.0;
        std::fill (std::begin (st.clipInRing), std::end (st.clipInRing), 0.0f);
        std::fill (std::begin (st.residueRing), std::end (st.residueRing), 0.0f);
    }
    std::fill (std::begin (dryRing), std::end (dryRing), 0.0f);
    std::fill (std::begin (wetRing), std::end (wetRing), 0.0f);
    levelMatch.hush();
}

void Engine::passSilence (int count, bool laneARun, bool laneBRun, const ScopeFeed& feed)
{
    // The buffer already holds the zeros that go out. The level matcher's grid and clock, the
    // rings' position and the lanes' sub-block grid move on (a lane that runs is tuned at each
    // sub-block, to the same values).
    levelMatch.silence (count);
    ringPos = (ringPos + count) & mask;
    if (gridPhase + count >= subBlock)
    {
        laneAInGrid = laneARun;
        laneBInGrid = laneBRun;
    }
    gridPhase = (gridPhase + count) % subBlock;

    // The scopes take zeros until a whole scope of them is in.
    if (scopeZeros < scopeSize)
        for (int i = 0; i < count; ++i)
        {
            const int at = (scopePos + i) & scopeMask;
            feed.output[at].store (0.0f, std::memory_order_relaxed);
            feed.dry[at].store (0.0f, std::memory_order_relaxed);
            feed.wet[at].store (0.0f, std::memory_order_relaxed);
        }
    scopeZeros = std::min (scopeZeros + count, scopeSize);
    scopePos = (scopePos + count) & scopeMask;
    silentFor = std::min (silentFor + count, 1 << 30);
}
