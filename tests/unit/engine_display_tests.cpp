/*
 * Checks what the processor publishes for its display: three 4096-slot rings holding the dry, wet
 * and output signals, a write position, and decaying input and output levels. Most tests set
 * parameters on a Rig, prepare it, run blocks through it and read the rings back through the
 * atomics. Rings are compared slot by slot, so those runs use whole multiples of 4096 samples,
 * which bring the write position back to slot 0 and make slot order time order. The last test
 * drives a feed by hand, without a processor, to pin down the order in which a reader gets its
 * samples.
 */
#include "engine_fixture.h"

#include "dsp/Decibels.h"

using namespace engineTest;

namespace
{
// Copies in slot order, not from the write position, so the result is oldest first only when that
// position is 0.
std::vector<float> scope (const std::atomic<float>* slots)
{
    std::vector<float> v (4096);
    for (int i = 0; i < 4096; ++i)
        v[(size_t) i] = slots[i].load (std::memory_order_acquire);
    return v;
}

void fill (std::atomic<float>* slots, float value)
{
    for (int i = 0; i < 4096; ++i)
        slots[i].store (value);
}
} // namespace

TEST (Display, TheThreeScopesHoldMatchingInstants)
{
    // 8192 samples go round the ring exactly twice, so slot k of every scope holds the value for
    // sample 4096 + k.
    const auto in = noise (2, 8192, 0.5f, 31);
    Rig base;
    base.set ("enableB", 1.0f).set ("match", 0.0f).set ("widthA", 150.0f).prepare (48000.0, 512);
    base.run (in, 512);
    const auto dry = scope (base->feed.dryScope), wet = scope (base->feed.wetScope),
               out = scope (base->feed.outputScope);

    // With unity output gain and nothing after the mix, each output slot is the sum of the dry
    // and wet slots of the same instant, exactly.
    for (size_t k = 0; k < 4096; ++k)
        ASSERT_EQ (out[k], dry[k] + wet[k]) << k;
    // Without these two, silent scopes would pass the sum above as 0 = 0 + 0.
    EXPECT_GT (peak (dry), 0.1f);
    EXPECT_GT (peak (wet), 0.1f);

    // What follows the mix changes the output scope only.
    struct Row
    {
        const char* what;
        const char* id;
        float value;
    };
    const Row rows[] = { { "output gain", "output", -6.0f },
                         { "level matching", "match", 1.0f },
                         { "clip stage", "clip", 1.0f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig rig;
        // The -12 dB ceiling is a gain of about 0.25, under the 0.5 noise, so the clip row has
        // peaks to bend; in the other rows it has nothing to act on.
        rig.set ("enableB", 1.0f).set ("match", 0.0f).set ("widthA", 150.0f).set ("ceiling", -12.0f);
        rig.set (row.id, row.value).prepare (48000.0, 512);
        rig.run (in, 512);
        EXPECT_EQ (scope (rig->feed.dryScope), dry);
        EXPECT_EQ (scope (rig->feed.wetScope), wet);
        EXPECT_NE (scope (rig->feed.outputScope), out);
    }
}

TEST (Display, MonitorModesMuteTheirScope)
{
    const auto in = noise (2, 4096, 0.5f, 37);
    struct Row
    {
        int monitor;
        bool dryMuted, wetMuted;
    };
    const Row rows[] = {
        { 0, false, false }, { 1, true, false }, { 2, true, false }, { 3, true, false }, { 4, false, true }
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (params::monitorTexts[row.monitor]);
        Rig rig;
        rig.set ("enableB", 1.0f).set ("monitor", (float) row.monitor).prepare (48000.0, 512);
        rig.run (in, 512);
        const auto dry = scope (rig->feed.dryScope), wet = scope (rig->feed.wetScope);
        // Comparing two booleans tests both directions: a muted scope must be exactly zero
        // throughout, and one that is not muted must hold some signal.
        EXPECT_EQ (peak (dry) == 0.0f, row.dryMuted);
        EXPECT_EQ (peak (wet) == 0.0f, row.wetMuted);
    }
}

TEST (Display, BypassShowsTheDelayedInputAtTheOutputOnly)
{
    Rig rig;
    rig.set ("bypass", 1.0f).prepare (48000.0, 512);
    // One channel, so the scope can be compared directly with the input samples.
    const auto in = noise (1, 8192, 0.5f, 41);
    rig.run (in, 512);
    // The delay here is 80 samples, so slot 0 must hold input sample 4096 - 80 = 4016.
    const auto out = scope (rig->feed.outputScope);
    // 8192 samples: slot k holds sample 4096 + k.
    for (size_t k = 0; k < 4096; ++k)
        ASSERT_EQ (out[k], in[0][4096 + k - 80]) << k;
    // With the fade done no lane runs: the dry scope shows the delayed input, the wet one nothing.
    EXPECT_GT (peak (scope (rig->feed.dryScope)), 0.1f);
    EXPECT_EQ (peak (scope (rig->feed.wetScope)), 0.0f);
}

TEST (Display, WritePositionFollowsEverySample)
{
    Rig rig;
    rig.prepare (48000.0, 512);
    // NaN marks every slot after prepare; any slot the blocks fail to overwrite then shows up in
    // the finite checks below.
    fill (rig->feed.outputScope, std::nanf (""));
    fill (rig->feed.dryScope, std::nanf (""));
    juce::AudioBuffer<float> buffer (2, 5000);
    const auto in = noise (2, 5000, 0.5f, 43);
    for (int k = 1; k <= 3; ++k)
    {
        // The last argument lets the buffer keep its 5000-sample allocation while it shrinks and
        // grows again.
        buffer.setSize (2, 300, false, false, true);
        buffer.clear();
        rig.block (buffer);
        EXPECT_EQ (rig->feed.scopeWrite.load(), 300 * k);
    }

    // A block longer than the scopes overwrites every slot; the position ends just past it.
    buffer.setSize (2, 5000, false, false, true);
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, in[(size_t) c].data(), 5000);
    rig.block (buffer);
    const int w = rig->feed.scopeWrite.load();
    // 5900 - 4096 = 1804: the next slot to write, and so also the oldest one.
    EXPECT_EQ (w, (900 + 5000) % 4096);
    const auto out = scope (rig->feed.outputScope), dry = scope (rig->feed.dryScope);
    EXPECT_TRUE (allFinite (out));
    EXPECT_TRUE (allFinite (dry));
    // Processing is in place, so the buffer now holds the output. The newest sample, 4999, sits
    // one slot before w; adding 4095 instead of subtracting 1 keeps the index from going negative
    // when w is 0. The oldest survivor is sample 5000 - 4096 = 904, at w itself.
    EXPECT_EQ (out[(size_t) ((w + 4095) % 4096)], buffer.getSample (0, 4999));
    EXPECT_EQ (out[(size_t) w], buffer.getSample (0, 5000 - 4096));
}

TEST (Display, LevelsArePeaksThatDecayPerBlock)
{
    Rig rig;
    rig.set ("input", 6.0f).set ("bypass", 1.0f).prepare (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    // The larger peak is negative and in the second channel, so a level that skipped the absolute
    // value or read channel 0 alone would give 0.25 here.
    buffer.setSample (1, 100, -0.5f); // channel 1 counts too
    buffer.setSample (0, 200, 0.25f);
    rig.block (buffer);
    // The input level is taken after the input gain, the output level at the very end (here
    // the bypassed, merely delayed input).
    const float gained = decibelGain (6.0f) * 0.5f;
    EXPECT_EQ (rig->feed.inputLevel.load(), gained);
    // Delayed by 80 samples, the peak at 100 comes out at 180, still inside this 512-sample block.
    EXPECT_EQ (rig->feed.outputLevel.load(), 0.5f);

    // Multiplied step by step, not taken as a power, so that the float rounding matches the
    // published values exactly.
    float inputExpected = gained, outputExpected = 0.5f;
    for (int k = 0; k < 20; ++k)
    {
        // The previous block's output is still in the buffer and would otherwise be fed back in as
        // input.
        buffer.clear();
        rig.block (buffer);
        inputExpected *= 0.95f;
        outputExpected *= 0.95f;
        ASSERT_EQ (rig->feed.inputLevel.load(), inputExpected) << k;
        ASSERT_EQ (rig->feed.outputLevel.load(), outputExpected) << k;
    }
    // 0.95 to the 20th power is about 0.358.
    EXPECT_NEAR (rig->feed.outputLevel.load() / 0.5f, 0.358f, 0.001f);

    // An empty block republishes the position and lets both levels shrink.
    const int w = rig->feed.scopeWrite.load();
    const float inputBefore = rig->feed.inputLevel.load(), outputBefore = rig->feed.outputLevel.load();
    buffer.setSize (2, 0, false, false, true);
    rig.block (buffer);
    EXPECT_EQ (rig->feed.scopeWrite.load(), w);
    EXPECT_EQ (rig->feed.inputLevel.load(), 0.95f * inputBefore);
    EXPECT_EQ (rig->feed.outputLevel.load(), 0.95f * outputBefore);

    // Mono: the one channel.
    Rig mono;
    mono.set ("match", 0.0f).prepare (48000.0, 64);
    juce::AudioBuffer<float> one (1, 64);
    one.clear();
    one.setSample (0, 3, -0.3f);
    mono.block (one);
    EXPECT_EQ (mono->feed.inputLevel.load(), 0.3f);
}

TEST (Display, NothingIsPublishedOnAnEarlyReturn)
{
    auto mark = [] (Halvrin& h) {
        h.feed.scopeWrite.store (7);
        h.feed.inputLevel.store (0.25f);
        h.feed.outputLevel.store (0.5f);
        fill (h.feed.outputScope, 2.0f);
    };
    // Slot 7 lies within the first 256 slots, so a block of that length written from slot 0 or
    // from the marked position would overwrite its 2.0.
    auto unchanged = [] (Halvrin& h) {
        EXPECT_EQ (h.feed.scopeWrite.load(), 7);
        EXPECT_EQ (h.feed.inputLevel.load(), 0.25f);
        EXPECT_EQ (h.feed.outputLevel.load(), 0.5f);
        EXPECT_EQ (h.feed.outputScope[7].load(), 2.0f);
    };
    {
        SCOPED_TRACE ("never prepared");
        Rig rig;
        mark (*rig);
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        rig.block (buffer);
        unchanged (*rig);
    }
    {
        SCOPED_TRACE ("no channels");
        Rig rig;
        rig.prepare (48000.0, 256);
        // Marked after prepare, so that only the block itself can disturb the values.
        mark (*rig);
        juce::AudioBuffer<float> buffer (0, 256);
        rig.block (buffer);
        unchanged (*rig);
    }
}

// What a reader takes from the feed: each scope's own ring, from the published write position,
// oldest first, wrapping over the ring's end.
TEST (Display, FeedHandsOutTheNewestSamplesOldestFirst)
{
    auto feed = std::make_unique<DisplayFeed>();
    EXPECT_EQ (feed->written(), 0);
    EXPECT_EQ (feed->input(), 0.0f);
    for (int i = 0; i < DisplayFeed::size; ++i)
    {
        // Each ring gets its own range of values, so a read from the wrong scope cannot pass.
        feed->outputScope[i].store ((float) i);
        feed->dryScope[i].store ((float) -i);
        feed->wetScope[i].store (10000.0f + (float) i);
    }
    // Position 5 means slot 5 is written next and slot 4 holds the newest sample.
    feed->publish (5, 0.25f, 0.5f);
    ASSERT_EQ (feed->written(), 5);
    EXPECT_EQ (feed->input(), 0.25f);
    EXPECT_EQ (feed->output(), 0.5f);

    std::vector<float> got (8);
    // Eight samples ending at slot 4 start at 5 - 8 = -3, which wraps to slot 4093.
    feed->newest (DisplayFeed::Scope::output, feed->written(), got.data(), 8);
    EXPECT_EQ (got, (std::vector<float> { 4093, 4094, 4095, 0, 1, 2, 3, 4 }));
    feed->newest (DisplayFeed::Scope::dry, feed->written(), got.data(), 2);
    EXPECT_EQ (got[0], -3.0f);
    EXPECT_EQ (got[1], -4.0f);
    feed->newest (DisplayFeed::Scope::wet, feed->written(), got.data(), 1);
    EXPECT_EQ (got[0], 10004.0f);

    std::vector<float> all (DisplayFeed::size);
    // Asking for the full size must wrap once and return each slot a single time, from slot 5
    // round to slot 4.
    feed->newest (DisplayFeed::Scope::output, feed->written(), all.data(), DisplayFeed::size);
    EXPECT_EQ (all.front(), 5.0f) << "the oldest slot is the one the next sample goes to";
    EXPECT_EQ (all.back(), 4.0f);
}
