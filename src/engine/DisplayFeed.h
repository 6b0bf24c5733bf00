#pragma once

#include <algorithm>
#include <atomic>

// Where the mix and the final output go for the editor's scopes: the feed's three rings, as the
// audio thread's passes write them (one relaxed store per slot).
struct ScopeFeed
{
    std::atomic<float>* output;
    std::atomic<float>* dry;
    std::atomic<float>* wet;
};

// What the audio thread shows the editor: three running histories of channel 0 (the final
// output; the dry contribution, dry gain times the aligned dry signal; the wet contribution of
// both lanes with the width term), the slot the next scope sample goes to, and the decaying peaks
// of the input after its gain and of the final output (linear, 1 = full scale).
//
// The audio thread is the only writer and never waits; readers on the message thread take what
// is there. A reader that loads the write position W sees every sample stored before W was
// published: slot W - 1 holds the newest, slot W the oldest, and the oldest part may already be
// overwritten by the next block's samples while it reads (the picture is a best effort).
struct DisplayFeed
{
    static constexpr int size = 4096;
    static constexpr int mask = size - 1;

    std::atomic<float> outputScope[size];
    std::atomic<float> dryScope[size];
    std::atomic<float> wetScope[size];
    std::atomic<int> scopeWrite;
    std::atomic<float> inputLevel, outputLevel;

    // Everything zero. prepareToPlay and reset leave the feed alone, so the display carries on
    // across transport stops and rate changes.
    DisplayFeed()
    {
        for (int i = 0; i < size; ++i)
        {
            outputScope[i].store (0.0f);
            dryScope[i].store (0.0f);
            wetScope[i].store (0.0f);
        }
        scopeWrite.store (0);
        inputLevel.store (0.0f);
        outputLevel.store (0.0f);
    }

    // ---- the audio thread

    // The rings the engine's passes write into.
    ScopeFeed scopes() { return { outputScope, dryScope, wetScope }; }

    // After a block: the slot the next sample goes to, then the meters, each the block's peak or
    // the last level decayed by 0.95 (per block, whatever its length), whichever is higher.
    void publish (int write, float peakIn, float peakOut)
    {
        scopeWrite.store (write, std::memory_order_release);
        inputLevel.store (std::max (0.95f * inputLevel.load (std::memory_order_relaxed), peakIn),
                          std::memory_order_release);
        outputLevel.store (std::max (0.95f * outputLevel.load (std::memory_order_relaxed), peakOut),
                           std::memory_order_release);
    }

    // ---- readers

    enum class Scope
    {
        output,
        dry,
        wet
    };

    // The published write position; one reading of it gives a paint its matching instants.
    int written() const { return scopeWrite.load (std::memory_order_acquire); }

    // The newest n (up to size) samples of a scope as of write position w, oldest first.
    void newest (Scope scope, int w, float* into, int n) const
    {
        const std::atomic<float>* ring = scope == Scope::output ? outputScope
            : scope == Scope::dry                               ? dryScope
                                                                : wetScope;
        const int first = w + size - n;
        for (int i = 0; i < n; ++i)
            into[i] = ring[(first + i) & mask].load (std::memory_order_relaxed);
    }

    float input() const { return inputLevel.load (std::memory_order_acquire); }
    float output() const { return outputLevel.load (std::memory_order_acquire); }
};
