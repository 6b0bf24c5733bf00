#include "shell/Plugin.h"

#include <algorithm>

// One block, in place. The parameters are read once; the block is then cut into chunks no
// longer than the prepared size, and each chunk runs the whole chain: level measurement of the
// untouched input, the lanes, the alignment all-passes, the mix, the matcher's boost, the clip
// stage, the matcher's cut and the bypass fade. The scope position and the meters are
// published once, after the last chunk.
void Halvrin::render (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    if (numChannels == 0)
        return;
    const int C = std::min (numChannels, 2);

    Settings s = engine.read (raw, bypassed);
    bool moved = engine.othersMoved;

    // Never prepared: the audio passes as it came and nothing is published.
    const int n = engine.dryCopy.getNumSamples();
    if (n == 0)
    {
        engine.target (s, sampleRate);
        return;
    }

    // A switch of many values or of the monitor path waits for the dip's silence; so does
    // anything that arrives while the dip falls.
    auto& dip = engine.dip;
    dip.spacing = (int) (0.1 * sampleRate);
    if (engine.appliedValid && ! engine.firstBlock && (dip.phase == 1 || (moved && engine.switches (engine.applied, s))))
    {
        engine.dipStart (s, sampleRate);
        s = engine.applied;
        moved = false;
    }
    else
    {
        engine.target (s, sampleRate);
        engine.applied = s;
        engine.appliedValid = true;
    }

    engine.stillFor = engine.changes > 0 ? 0 : std::min (engine.stillFor + buffer.getNumSamples(), 1 << 30);

    const ScopeFeed feed { outputScope, dryScope, wetScope };
    float peakIn = 0.0f, peakOut = 0.0f;
    const int total = buffer.getNumSamples();

    for (int start = 0; start < total;)
    {
        // No longer than the level matcher takes; with the settings held, where a block is cut
        // changes nothing. While a lane's low cut glides, the alignment all-passes that follow it
        // are tuned once per chunk: chunks of one sub-block then keep them with the lanes
        // whatever the host's block size.
        const bool laneBRun = engine.laneBRuns (s.laneBOn);
        const int longest = engine.lowCutsGlide (s, C, laneBRun) ? Engine::subBlock : LevelMatch::longestChunk;
        const int falling = dip.phase == 1 ? dip.length - dip.pos : total;
        const int count = std::min ({ n, longest, total - start, falling });
        float* P[2] = { buffer.getWritePointer (0, start), buffer.getWritePointer (C - 1, start) };

        const Ramp& out = engine.outputGain;
        engine.levelMatch.follow ({ out.current, out.target, out.step, out.remaining }, engine.delay,
                                  moved || dip.landed);
        moved = dip.landed = false;
        engine.levelMatch.holdRestore = dip.phase == 1;
        engine.levelMatch.begin (P, C, count, s.matchActive);
        const int ringStart = engine.ringPos;

        engine.input (P, C, count, s, laneBRun, kernel, sampleRate, peakIn);
        engine.align (C, laneBRun, s.lowB, sampleRate);

        // The mix and the clip stage go over the same ring slots as the input pass did.
        engine.ringPos = ringStart;
        engine.mix (P, C, count, s.monitor, laneBRun, feed);
        engine.levelMatch.apply (P, C, count, false);
        engine.ringPos = ringStart;
        engine.clip (P, C, count, s.clipOn, kernel, sampleRate);
        engine.ringPos = (ringStart + count) & Strand::ringMask;
        const float* aligned[2] = { engine.dryCopy.getReadPointer (0), engine.dryCopy.getReadPointer (C - 1) };
        engine.levelMatch.apply (P, C, count, true, aligned);
        if (engine.dipRun (P, C, count))
            s = engine.land (sampleRate);

        engine.fade (P, C, count, feed, peakOut);
        start += count;
    }

    scopeWrite.store (engine.scopePos, std::memory_order_release);
    inputLevel.store (std::max (0.95f * inputLevel.load (std::memory_order_relaxed), peakIn), std::memory_order_release);
    outputLevel.store (std::max (0.95f * outputLevel.load (std::memory_order_relaxed), peakOut), std::memory_order_release);
}
