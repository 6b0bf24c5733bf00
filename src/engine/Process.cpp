#include "engine/Engine.h"

#include <algorithm>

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
            start += count;
            continue;
        }
        if (idle)
            wake (sampleRate);

        // No longer than the level matcher takes; with the settings held, where a block is cut
        // changes nothing. While a lane's low cut glides, the alignment all-passes that follow it
        // are tuned once per chunk: chunks that end where the lanes' sub-blocks end then keep
        // them with the lanes whatever the host's block size.
        const bool laneBRun = laneBRuns (s.laneBOn);
        const int longest = lowCutsGlide (s, C, laneBRun) ? subBlock - gridPhase : LevelMatch::longestChunk;
        const int falling = dip.phase == 1 ? dip.length - dip.pos : total;
        const int priming = primeLeft > 0 ? primeLeft : total;
        const int count = std::min ({ n, longest, total - start, falling, priming });
        float* P[2] = { channels[0] + start, channels[C - 1] + start };

        levelMatch.follow (outputGain, delay, moved || dip.landed);
        moved = dip.landed = false;
        levelMatch.holdRestore = dip.phase == 1;
        levelMatch.begin (P, C, count, s.matchActive);
        const int ringStart = ringPos;

        input (P, C, count, s, laneBRun, kernel, sampleRate, peakIn);
        align (C, laneBRun, s.lowB, sampleRate);

        ringPos = ringStart;
        mix (P, C, count, s.monitor, laneBRun, feed);
        levelMatch.applyBoost (P, C, count);
        ringPos = ringStart;
        clip (P, C, count, s.clipOn, kernel, sampleRate);
        ringPos = (ringStart + count) & Strand::ringMask;
        const float* aligned[2] = { dryCopy[0].data(), dryCopy[C - 1].data() };
        levelMatch.applyCut (P, C, count, aligned);
        if (dipRun (P, C, count))
        {
            s = land (sampleRate);
            if (primeLeft > 0)
                bypassMix.snap (1.0f);
        }

        fade (P, C, count, feed, peakOut);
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
    }
    return true;
}
