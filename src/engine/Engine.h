#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/Biquad.h"
#include "dsp/Kernel.h"
#include "dsp/Ladder.h"
#include "dsp/Lane.h"
#include "dsp/Memo.h"
#include "dsp/Rate4.h"
#include "engine/DisplayFeed.h"
#include "engine/Ramp.h"
#include "levelmatch/LevelMatch.h"
#include "shell/ParameterIndex.h"
#include "shell/ParameterReading.h"

// Everything one channel of the engine keeps from sample to sample.
struct Strand
{
    static constexpr int ringSize = 512;
    static constexpr int ringMask = ringSize - 1;

    ov::Lane laneA, laneB;
    // All-passes that keep the paths in phase: 0 and 4 at lane A's low cut (dry path, lane B),
    // 1, 2 and 3 at lane B's (dry path, dry path after 0, lane A).
    Biquad align[5];
    ov::Watch alignAtA, alignAtB; // their frequencies at the last tuning
    // High and Ultra: the all-passes' state in double precision, run on align's coefficients
    // widened (Standard keeps it in align itself). Their poles sit near z = 1 at a low cut of
    // tens of hertz, and in single precision their rounding leaves the dry path a floor some
    // 87 dB down, above what the finer oversampling leaves of everything else.
    ov::Held alignHeld[5];
    ov::Rate4 clipper;              // the clip stage's four-times soft clipper
    float rawRing[ringSize] {};     // unprocessed input
    float gainedRing[ringSize] {};  // input after the input gain
    float clipInRing[ringSize] {};  // clip stage input
    float residueRing[ringSize] {}; // clip stage correction at the base rate
    // Clip off: samples the stage has run settled off, and how many of the latest of them it
    // passed over (only its delay ran; the clipper and the correction ring catch up when the
    // stage comes back on).
    int clipOffFor = 0, clipRested = 0;
    // High and Ultra: the clip stage's riding gain as it rises back and the pace of its next
    // rise, as of the last sample of the last stretch worked out (1 when nothing holds it down;
    // see ClipStage.cpp).
    double clipRise = 1.0, clipPace = 1.0;

    // Silent and untuned, as after construction.
    void reset();
    // Everything back to silence but the raw input ring, which a bypass keeps running.
    void restart();
    // Moves the all-passes' state into alignHeld (fine) or back into align, rounded to nearest.
    void refineAlign (bool fine);
    // All-pass k from silence, in either precision.
    void silenceAlign (int k)
    {
        align[k].silence();
        alignHeld[k] = ov::Held {};
    }
};

// One block's parameter values, read once and conditioned.
struct Settings
{
    float amountA, lowA, highA, wetA, widthA;
    float amountB, lowB, highB, wetB, widthB;
    float input, dry, dip, output, ceiling;
    int modeA, modeB, monitor;
    int quality;      // 0 Standard (4x), 1 High (8x), 2 Ultra (16x)
    bool laneBOn;     // lane B is heard: enabled, or soloed
    bool matchActive; // level matching steers the gains (full mix only)
    bool clipOn;
    bool bypass; // the bypass fade's target
};

// Engine state owned by the processor. Everything the audio thread touches is either a fixed
// array in here or sized by `prepare`.
struct Engine
{
    static constexpr int scopeSize = DisplayFeed::size;
    static constexpr int scopeMask = scopeSize - 1;
    static constexpr int subBlock = 32;  // lanes are tuned once per this many samples
    static constexpr int laneDelay = 32; // the lanes' oversampling delay

    Strand strands[2];
    int ringPos = 0; // shared write position of every ring, 0..511
    // Samples into the lanes' current sub-block (their tuning grid runs on across chunks), and
    // whether each lane has been tuned in it.
    int gridPhase = 0;
    bool laneAInGrid = false, laneBInGrid = false;
    // Whether each lane ran in the last chunk: a lane that starts to run again starts from its
    // initial state, under the fade of its wet gain.
    bool laneARan = false, laneBRan = false;
    int delay = 48;      // the clip stage's delay, 1..470 (baseDelay, plus what High and Ultra add)
    int baseDelay = 48;  // 1 ms at the rate, set by prepare
    int lag = laneDelay; // the lanes' delay in the quality that runs
    int scopePos = 0;    // next scope slot, 0..4095
    float dryRing[Strand::ringSize] {}, wetRing[Strand::ringSize] {};

    LevelMatch levelMatch;
    std::vector<float> dryCopy[2]; // per chunk: the input delayed by the full latency
    std::vector<float> ceilingGain, gainedIn[2], laneBOut[2], widthARamp, widthBRamp;

    Ramp inputGain, dryGain, outputGain, wetAGain, wetBGain, gateA, gateB, bypassMix;
    struct
    {
        float on = 0.0f, off = 1.0f;
    } clipMix;
    float widthASmooth = 0.0f, widthBSmooth = 0.0f, dipSmooth = 0.0f, ceilingSmooth = 0.0f;

    bool firstBlock = true;
    // The chunk's lanes and mix run in the wide encoding (Passes.cpp): the kernel's shaper runs
    // on AVX-512 and the CPU has its 128-bit forms. Set by the input pass; wideAllowed = false
    // keeps the baseline encoding everywhere (a reference for the tests: the bits are the same).
    bool wide = false;
    bool wideAllowed = true;
    // Whether this build and CPU have the wide encoding at all.
    static bool wideEncoding();
    // The host's values made the plug-in's: marks snapped to, host quirks undone.
    ParameterReading reading;

    // Values worked out from inputs that mostly stand still, kept until an input moves: the
    // block's gains in dB, the smoothed ceiling, and the 4 ms smoothing step of a sub-block
    // by its length (reset with the rate).
    ov::Memo inputDb, outputDb, dryDb, wetADb, wetBDb, ceilingDb;
    float smoothingStep[subBlock + 1] {};
    double smoothingRate = 0.0;

    // The last finite value read from each parameter; a value that is not a number (which a
    // host can send) is replaced by it, so it never reaches a smoother or a filter's coefficients.
    float lastGood[params::count] {};
    // The bits each parameter held at the last full reading, not-a-number included.
    std::uint32_t rawBits[params::count] {};

    // The last block's settings. While every value stands still (bit for bit) they are the
    // block's settings again and the ramps' targets stay as they are, so a host sending short
    // blocks does not pay for working them out each time.
    Settings held {};
    bool heldValid = false, heldBypassed = false;
    bool settingsHeld = false; // read() gave `held` again
    // Whether read() found a value other than the output gain's changed where it can be heard
    // (the level matcher follows the output gain exactly; any other change restarts its
    // measuring window).
    bool othersMoved = false;
    int changes = 0; // how many values read() found changed
    int jumps = 0;   // how many of them stepped further than automation moves them

    // Switches that change many values at once (a preset, an A/B swap, a host restoring a
    // state) or the monitor path: the output dips to silence for a few milliseconds on the old
    // settings, every gain is snapped to the new ones while silent, and the output comes back.
    // No path is then heard at another path's gains, as gliding gains against a path that
    // changes at once would let it be.
    struct Dip
    {
        int phase = 0; // 0 idle, 1 falling on the old settings, 3 silent, 2 rising on the new
        int pos = 0, length = 0;
        Settings pending {};     // the new settings, waiting for the silence
        bool landed = false;     // the new settings took over at the end of the last chunk
        int spacing = 0;         // the stillness a switch needs before it: a tenth of a second
        int silent = 0;          // how long the silence lasts once landed
        bool overBypass = false; // a change of quality: the dip silences the bypass path too
    } dip;
    Settings applied {}; // the settings the ramps aim at
    int stillFor = 0;    // samples since a value last changed (saturating)
    bool appliedValid = false;

    // Sizes the work buffers for chunks of up to n samples.
    void prepare (int n);
    // The longest chunk prepared for; 0 until the first prepare.
    int blockSize() const { return (int) dryCopy[0].size(); }

    // High and Ultra: the lanes' and the clip stage's shapers climb a ladder of 2x steps
    // (Ladder.h) in place of the 4x shaper. Standard runs none of this. The kernel is designed
    // for the rate in prepare; the ladders are fixed members, so a change of quality allocates
    // nothing. A change while playing waits for the dip's silence (Process.cpp) and lands there.
    int quality = 0;
    ov::LadderKernel ladderKernel;
    ov::Ladder ladders[2][2][2]; // [channel][lane A, B][colour slot]
    ov::Ladder clipLadders[2];
    // Designs the ladders' kernel for the rate and sets the 1 ms delay.
    void prepareRate (double sampleRate);
    // Runs quality q (0..2) from now on, every shaper of it started from silence; sets `lag` and
    // `delay`.
    void setQuality (int q);
    // The delay from input to output that quality q gives at the prepared rate.
    int latencyFor (int q) const;
    // The colour slots' shapers: the ladders in High and Ultra, their own Rate4 in Standard.
    void attachShapers();
    // Lane A's (0) or B's (1) ladders back to silence, as a lane's own reset does to its Rate4.
    void restartLadders (int lane);
    // How long after a restart of the shapers their output is their steady output again.
    int refill() const { return quality == 0 ? delay + laneDelay : delay + 2 * lag; }
    // The engine's part of the processor reset.
    void reset();

    // Loads the parameters once and conditions them for this block.
    Settings read (const std::array<std::atomic<float>*, params::count>& raw, bool bypassed);
    // Sets the ramps' targets (or snaps everything on the first block after a reset).
    void target (const Settings& s, double sampleRate);
    // Snaps every gain and smoothed value to the settings at once (the bypass fade goes on).
    void snap (const Settings& s);
    // Whether going from `from` to `to` is a switch to dip for.
    bool switches (const Settings& from, const Settings& to) const;
    // Starts the dip towards `next` (or, while it falls, makes `next` the settings it lands on).
    void dipStart (const Settings& next, double sampleRate);
    // The dip's gain over a chunk, in place; returns true when the chunk ended in the silence.
    bool dipRun (float* const* P, int C, int count);
    // In the silence: the pending settings take over at once; returns them.
    const Settings& land (double sampleRate);

    // One host block in place: numChannels channel pointers (the first two are processed) of
    // numSamples, the block's settings as read and whether a value that can be heard moved.
    // The scope feed and the peaks collect what the display shows. Returns false when the
    // engine has never been prepared (the audio then passes as it came).
    bool process (float* const* channels, int numChannels, int numSamples, Settings s, bool moved,
                  const ov::Kernel& kernel, double sampleRate, const ScopeFeed& feed, float& peakIn, float& peakOut);

    // The per-chunk passes, in the order process runs them. P holds the chunk's channel
    // pointers, C is 1 or 2.
    void input (float* const* P, int C, int count, const Settings& s, bool laneARun, bool laneBRun,
                const ov::Kernel& kernel, double sampleRate, float& peakIn);
    void align (int C, bool laneARun, bool laneBRun, float lowA, float lowB, double sampleRate);
    void mix (float* const* P, int C, int count, int monitor, bool laneBRun, const ScopeFeed& feed);
    void clip (float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, double sampleRate);
    void fade (float* const* P, int C, int count, const ScopeFeed& feed, float& peakOut);

    // Whether a running lane's low cut has still to reach the block's setting.
    bool lowCutsGlide (const Settings& s, int C, bool laneARun, bool laneBRun) const
    {
        for (int c = 0; c < C; ++c)
            if ((laneARun && strands[c].laneA.currentLow != s.lowA)
                || (laneBRun && strands[c].laneB.currentLow != s.lowB))
                return true;
        return false;
    }

    // Bypass settled. While the fade stands at the delayed input alone, only the dry delay runs:
    // the lanes, the all-passes, the mix, the clip stage and the level matcher stand still, and
    // the gain ramps keep where they are. Leaving it restarts the chain from silence; the fade
    // back in then waits (primeLeft) one latency, until what the restarted chain makes has
    // reached the output, and 10 ms more while its filters settle, and runs its 40 ms from there.
    bool idle = false;
    int primeLeft = 0;
    int wetSilentFor = 0; // samples of zeros written into the wet scope since the chain stood still
    // Whether the next chunk is bypassed with the fade done (and no dip or fade back in under way).
    bool bypassSettled (const Settings& s) const
    {
        return s.bypass && bypassMix.settled() && bypassMix.current >= 1.0f && dip.phase == 0 && primeLeft == 0;
    }
    // A settled bypassed chunk in place: the dry delay, the meters and the scopes.
    void bypassed (float* const* P, int C, int count, int monitor, const ScopeFeed& feed, float& peakIn,
                   float& peakOut);
    // The latency-compensated dry delay alone, in place, through the same ring the input pass
    // uses; the peaks take the largest finite magnitudes going in and coming out.
    void dryDelay (float* const* P, int C, int count, float& peakIn, float& peakOut);
    // Leaving a settled bypass: the chain restarts from silence and the fade back in waits.
    void wake (double sampleRate);

    // Whether a lane has to run for the next chunk: unless its wet gain and its gate have both
    // settled at exactly 0 (drive 0, wet at -60 dB, lane B off), when nothing of it can be heard.
    static bool runs (const Ramp& wet, const Ramp& gate)
    {
        return ! (wet.settled() && wet.current == 0.0f && gate.settled() && gate.current == 0.0f);
    }
    bool laneARuns() const { return runs (wetAGain, gateA); }
    bool laneBRuns() const { return runs (wetBGain, gateB); }

    // Digital silence. Once the input has been exact zeros (+0) for a whole ring, nothing glides,
    // and every state the chain keeps from sample to sample has decayed to quietFloor or less
    // (-180 dB: the lanes' and all-passes' filters, the shapers' and the clipper's histories, the
    // clip stage's rings, the level matcher's detectors), that state is set to exact zero and
    // the engine falls asleep: silent chunks then pass over the chain, which on zeros from zero
    // state would make nothing but zeros. The output is the input's zeros; the ring position,
    // the lanes' sub-block grid, the level matcher's grid and clock and the scopes move on. The
    // first chunk holding any other sample, and any change of a value, runs the chain again
    // from where it stands, which is where the silence would have left it.
    static constexpr float quietFloor = 1e-9f;
    bool skipSilence = true; // false runs every chunk through the chain (a reference for the tests)
    bool restClip = true;    // false feeds the clipper while the clip stage is off (the same)
    bool asleep = false;
    int silentFor = 0;  // samples of +0 in a row at the input (saturating)
    int scopeZeros = 0; // zeros written into the scopes since falling asleep (saturating)
    // Whether every sample of the chunk is +0. Sound is told at its first sample, here, before
    // the call that looks at the rest.
    static bool silent (float* const* P, int C, int count)
    {
        for (int c = 0; c < C && count > 0; ++c)
        {
            std::uint32_t first;
            std::memcpy (&first, P[c], sizeof first);
            if (first != 0)
                return false;
        }
        return silentRest (P, C, count);
    }
    static bool silentRest (float* const* P, int C, int count);
    // Whether every smoother, glide and fade stands where the settings put it.
    bool settled (const Settings& s, int C, bool laneARun, bool laneBRun) const;
    // Whether the chain's state has decayed to quietFloor (the lanes that run, and the rest).
    bool decayed (int C, bool laneARun, bool laneBRun) const;
    // Falls asleep: the decayed state set to exact zero.
    void hush (int C, bool laneARun, bool laneBRun);
    // A silent chunk while asleep.
    void passSilence (int count, bool laneARun, bool laneBRun, const ScopeFeed& feed);
};
