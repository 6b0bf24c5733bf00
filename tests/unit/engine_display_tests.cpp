#include "engine_fixture.h"

#include "dsp/Decibels.h"

using namespace engineTest;

namespace
{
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
    const auto in = noise (2, 8192, 0.5f, 31);
    Rig base;
    base.set ("enableB", 1.0f).set ("match", 0.0f).set ("widthA", 150.0f).prepare (48000.0, 512);
    base.run (in, 512);
    const auto dry = scope (base->dryScope), wet = scope (base->wetScope), out = scope (base->outputScope);

    // With unity output gain and nothing after the mix, each output slot is the sum of the dry
    // and wet slots of the same instant, exactly.
    for (size_t k = 0; k < 4096; ++k)
        ASSERT_EQ (out[k], dry[k] + wet[k]) << k;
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
        rig.set ("enableB", 1.0f).set ("match", 0.0f).set ("widthA", 150.0f).set ("ceiling", -12.0f);
        rig.set (row.id, row.value).prepare (48000.0, 512);
        rig.run (in, 512);
        EXPECT_EQ (scope (rig->dryScope), dry);
        EXPECT_EQ (scope (rig->wetScope), wet);
        EXPECT_NE (scope (rig->outputScope), out);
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
        const auto dry = scope (rig->dryScope), wet = scope (rig->wetScope);
        EXPECT_EQ (peak (dry) == 0.0f, row.dryMuted);
        EXPECT_EQ (peak (wet) == 0.0f, row.wetMuted);
    }
}

TEST (Display, BypassShowsTheDelayedInputAtTheOutputOnly)
{
    Rig rig;
    rig.set ("bypass", 1.0f).prepare (48000.0, 512);
    const auto in = noise (1, 8192, 0.5f, 41);
    rig.run (in, 512);
    const auto out = scope (rig->outputScope);
    // 8192 samples: slot k holds sample 4096 + k.
    for (size_t k = 0; k < 4096; ++k)
        ASSERT_EQ (out[k], in[0][4096 + k - 80]) << k;
    // With the fade done no lane runs: the dry scope shows the delayed input, the wet one nothing.
    EXPECT_GT (peak (scope (rig->dryScope)), 0.1f);
    EXPECT_EQ (peak (scope (rig->wetScope)), 0.0f);
}

TEST (Display, WritePositionFollowsEverySample)
{
    Rig rig;
    rig.prepare (48000.0, 512);
    fill (rig->outputScope, std::nanf (""));
    fill (rig->dryScope, std::nanf (""));
    juce::AudioBuffer<float> buffer (2, 5000);
    const auto in = noise (2, 5000, 0.5f, 43);
    for (int k = 1; k <= 3; ++k)
    {
        buffer.setSize (2, 300, false, false, true);
        buffer.clear();
        rig.block (buffer);
        EXPECT_EQ (rig->scopeWrite.load(), 300 * k);
    }

    // A block longer than the scopes overwrites every slot; the position ends just past it.
    buffer.setSize (2, 5000, false, false, true);
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, in[(size_t) c].data(), 5000);
    rig.block (buffer);
    const int w = rig->scopeWrite.load();
    EXPECT_EQ (w, (900 + 5000) % 4096);
    const auto out = scope (rig->outputScope), dry = scope (rig->dryScope);
    EXPECT_TRUE (allFinite (out));
    EXPECT_TRUE (allFinite (dry));
    EXPECT_EQ (out[(size_t) ((w + 4095) % 4096)], buffer.getSample (0, 4999));
    EXPECT_EQ (out[(size_t) w], buffer.getSample (0, 5000 - 4096));
}

TEST (Display, LevelsArePeaksThatDecayPerBlock)
{
    Rig rig;
    rig.set ("input", 6.0f).set ("bypass", 1.0f).prepare (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    buffer.setSample (1, 100, -0.5f); // channel 1 counts too
    buffer.setSample (0, 200, 0.25f);
    rig.block (buffer);
    // The input level is taken after the input gain, the output level at the very end (here
    // the bypassed, merely delayed input).
    const float gained = decibelGain (6.0f) * 0.5f;
    EXPECT_EQ (rig->inputLevel.load(), gained);
    EXPECT_EQ (rig->outputLevel.load(), 0.5f);

    float inputExpected = gained, outputExpected = 0.5f;
    for (int k = 0; k < 20; ++k)
    {
        buffer.clear();
        rig.block (buffer);
        inputExpected *= 0.95f;
        outputExpected *= 0.95f;
        ASSERT_EQ (rig->inputLevel.load(), inputExpected) << k;
        ASSERT_EQ (rig->outputLevel.load(), outputExpected) << k;
    }
    EXPECT_NEAR (rig->outputLevel.load() / 0.5f, 0.358f, 0.001f);

    // An empty block republishes the position and lets both levels shrink.
    const int w = rig->scopeWrite.load();
    const float inputBefore = rig->inputLevel.load(), outputBefore = rig->outputLevel.load();
    buffer.setSize (2, 0, false, false, true);
    rig.block (buffer);
    EXPECT_EQ (rig->scopeWrite.load(), w);
    EXPECT_EQ (rig->inputLevel.load(), 0.95f * inputBefore);
    EXPECT_EQ (rig->outputLevel.load(), 0.95f * outputBefore);

    // Mono: the one channel.
    Rig mono;
    mono.set ("match", 0.0f).prepare (48000.0, 64);
    juce::AudioBuffer<float> one (1, 64);
    one.clear();
    one.setSample (0, 3, -0.3f);
    mono.block (one);
    EXPECT_EQ (mono->inputLevel.load(), 0.3f);
}

TEST (Display, NothingIsPublishedOnAnEarlyReturn)
{
    auto mark = [] (Halvrin& h) {
        h.scopeWrite.store (7);
        h.inputLevel.store (0.25f);
        h.outputLevel.store (0.5f);
        fill (h.outputScope, 2.0f);
    };
    auto unchanged = [] (Halvrin& h) {
        EXPECT_EQ (h.scopeWrite.load(), 7);
        EXPECT_EQ (h.inputLevel.load(), 0.25f);
        EXPECT_EQ (h.outputLevel.load(), 0.5f);
        EXPECT_EQ (h.outputScope[7].load(), 2.0f);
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
        mark (*rig);
        juce::AudioBuffer<float> buffer (0, 256);
        rig.block (buffer);
        unchanged (*rig);
    }
}
