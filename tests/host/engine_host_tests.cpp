// The render pipeline as a DAW sees it: the built VST3 module loaded through the framework's
// hosting code, parameters set through the hosted parameters, audio through processBlock and
// processBlockBypassed.

#include "HostFixture.h"
#include "TestSignals.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
using testSignals::noise;
using testSignals::Signal;
using testSignals::sine;

// A hosted instance, prepared, with parameters set by their texts as a host's generic editor
// would (the plug-in turns the text into the normalised value).
struct Hosted
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::MidiBuffer midi;
    // Sets the channel count of the buffer in `run`; the signal passed there needs at least this
    // many channels, all as long as the first.
    int channels;

    // A failed load or a refused prepare both end with `plugin` null. Each test checks the
    // instance right after making it, because `set`, `latency` and `run` dereference the pointer
    // unconditionally.
    Hosted (int numChannels, double rate, int block) : channels (numChannels)
    {
        plugin = loadPlugin (rate, block);
        if (plugin != nullptr && ! host::prepare (*plugin, channels, rate, block))
            plugin.reset();
    }

    ~Hosted()
    {
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    explicit operator bool() const { return plugin != nullptr; }

    // Returns the instance so that calls chain. An unknown id is recorded as a failure carrying
    // its name and then skipped, so the rest of the chain still applies.
    Hosted& set (const char* id, const char* text)
    {
        auto* p = host::parameter (*plugin, id);
        EXPECT_NE (p, nullptr) << id;
        if (p != nullptr)
            p->setValueNotifyingHost (p->getValueForText (text));
        return *this;
    }

    int latency() const { return plugin->getLatencySamples(); }

    // Feeds the signal through in host blocks and returns as many samples as went in, so the
    // output keeps the plug-in's latency and the last `latency()` input samples stay inside. The
    // instance is not reset between calls: a second `run` continues the same stream, which the
    // tests that switch something halfway rely on.
    Signal run (const Signal& in, int block, bool bypassed = false)
    {
        const int length = (int) in[0].size();
        // Copied for its shape; the loop overwrites each processed channel completely.
        Signal out = in;
        juce::AudioBuffer<float> buffer (channels, block);
        for (int start = 0; start < length; start += block)
        {
            // The last block may be short: 2000 samples at block 256 make seven full blocks and
            // one of 208.
            const int count = std::min (block, length - start);
            // The final flag keeps the existing allocation when the block shrinks. Old contents
            // need not survive, as the copy below fills every channel.
            buffer.setSize (channels, count, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, in[(size_t) c].data() + start, count);
            if (bypassed)
                plugin->processBlockBypassed (buffer, midi);
            else
                plugin->processBlock (buffer, midi);
            for (int c = 0; c < channels; ++c)
                std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + count,
                           out[(size_t) c].data() + start);
        }
        return out;
    }
};

// Lane A silent, lane B off, no level matching: the effect is a pure delay.
void transparent (Hosted& h) { h.set ("amountA", "0").set ("enableB", "Off").set ("match", "Off"); }

::testing::AssertionResult delayedBy (const std::vector<float>& out, const std::vector<float>& in, int lag,
                                      int from = 0)
{
    // The comparison is exact, with no tolerance. `in` must reach as far as `out` does less the
    // lag, and samples before `from` are not looked at.
    for (size_t i = (size_t) from; i < out.size(); ++i)
    {
        // With a lag of 80, output sample 90 must be input sample 10, and samples 0 to 79 must be
        // silence.
        const float expected = (int) i >= lag ? in[i - (size_t) lag] : 0.0f;
        if (! (out[i] == expected))
            return ::testing::AssertionFailure() << "sample " << i << ": " << out[i] << " instead of " << expected;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near (const std::vector<float>& a, const std::vector<float>& b, float tolerance,
                                 size_t from = 0)
{
    // Written as "not within tolerance" so that a NaN, which fails every comparison, counts as a
    // miss. `b` must be at least as long as `a`.
    for (size_t i = from; i < a.size(); ++i)
        if (! (std::fabs (a[i] - b[i]) <= tolerance))
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

// Largest magnitude from `from` on, or 0 when the range is empty, so the "is there any signal"
// checks fail on an empty result.
float peak (const std::vector<float>& v, size_t from = 0)
{
    float p = 0.0f;
    for (size_t i = from; i < v.size(); ++i)
        p = std::max (p, std::fabs (v[i]));
    return p;
}
} // namespace

TEST (HostRender, AnImpulseLeavesExactlyOneLatencyLate)
{
    struct Row
    {
        double rate;
        int channels, block, latency;
    };
    // The expected latency is in samples and differs with the rate, so each rate pins its own
    // figure.
    const Row rows[] = {
        { 48000.0, 2, 256, 80 }, { 44100.0, 2, 512, 76 }, { 96000.0, 1, 1024, 128 }, { 22050.0, 2, 64, 54 }
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, " << row.channels << " ch");
        Hosted h (row.channels, row.rate, row.block);
        ASSERT_TRUE (h);
        transparent (h);
        EXPECT_EQ (h.latency(), row.latency);
        Signal in ((size_t) row.channels, std::vector<float> (2000, 0.0f));
        // At 48000 Hz the only non-zero output sample must be number 90, which is 10 plus 80, and
        // it must be exactly 0.8. Anything before or after it fails the exact comparison.
        for (auto& ch : in)
            ch[10] = 0.8f;
        const auto out = h.run (in, row.block);
        for (int c = 0; c < row.channels; ++c)
            EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], h.latency()));
    }
}

TEST (HostRender, BypassSettlesOnTheInputDelayedByTheLatency)
{
    for (bool hostBypass : { false, true })
    {
        SCOPED_TRACE (hostBypass ? "processBlockBypassed" : "the \"bypass\" parameter");
        Hosted h (2, 48000.0, 256);
        ASSERT_TRUE (h);
        h.set ("enableB", "On").set ("clip", "On").set ("amountA", "85");
        // 5120 samples, a whole number of 256-sample blocks, so the switch falls on a block
        // boundary.
        const int before = 20 * 256;
        const auto in = noise (2, before + 6000, 0.7f, 3);
        Signal head, rest;
        for (const auto& ch : in)
        {
            head.emplace_back (ch.begin(), ch.begin() + before);
            rest.emplace_back (ch.begin() + before, ch.end());
        }
        auto out = h.run (head, 256);
        if (! hostBypass)
            h.set ("bypass", "On");
        // Same instance, so the delay line still holds the end of `head` when the bypass begins.
        const auto second = h.run (rest, 256, hostBypass);
        for (int c = 0; c < 2; ++c)
        {
            // Joined again because the first samples after the switch are delayed input from
            // before it; the check needs one continuous time line.
            out[(size_t) c].insert (out[(size_t) c].end(), second[(size_t) c].begin(), second[(size_t) c].end());
            // 40 ms: the 1920th sample after the switch is the first that is the input alone.
            EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], h.latency(), before + 1919));
            // From 1000 samples after the switch the output must still differ somewhere: this
            // shows that the effect was audible and that the bypass fades instead of jumping.
            EXPECT_FALSE (delayedBy (out[(size_t) c], in[(size_t) c], h.latency(), before + 1000));
        }
    }
}

TEST (HostRender, OneLongBlockEqualsEightShortOnes)
{
    // The framework's VST3 wrapper copies each host block into buffers of the prepared maximum,
    // so a host never hands over more than it prepared; both instances are prepared for 4096.
    const auto in = noise (2, 4 * 4096, 0.6f, 5);
    Signal outs[2];
    // The same 16384 samples go through as 4 blocks of 4096, then as 32 blocks of 512, each in a
    // fresh instance.
    for (int k = 0; k < 2; ++k)
    {
        Hosted h (2, 48000.0, 4096);
        ASSERT_TRUE (h);
        h.set ("enableB", "On").set ("clip", "On").set ("match", "Off").set ("widthA", "150").set ("modeB", "Fold");
        outs[k] = h.run (in, k == 0 ? 4096 : 512);
    }
    EXPECT_EQ (outs[0], outs[1]);
    // Two silent outputs would also be equal, so some signal is required.
    EXPECT_GT (peak (outs[0][0]), 0.1f);
}

TEST (HostRender, MonoIsEitherSideOfTwinStereo)
{
    const auto one = noise (1, 8192, 0.5f, 7);
    // Identical channels have no side signal, so the width setting has nothing to change and both
    // stereo outputs must equal the mono one exactly.
    const Signal twin { one[0], one[0] };
    Hosted mono (1, 44100.0, 512), stereo (2, 44100.0, 512);
    ASSERT_TRUE (mono);
    ASSERT_TRUE (stereo);
    for (Hosted* h : { &mono, &stereo })
        h->set ("enableB", "On").set ("match", "Off").set ("widthB", "0");
    const auto a = mono.run (one, 512);
    const auto b = stereo.run (twin, 512);
    EXPECT_EQ (a[0], b[0]);
    EXPECT_EQ (a[0], b[1]);
    EXPECT_GT (peak (a[0]), 0.1f);
}

TEST (HostRender, MonitorModesSplitTheMix)
{
    const auto in = noise (2, 8192, 0.5f, 9);
    Signal out[5];
    // A fresh instance per mode with the same input, so the monitor setting is the only
    // difference. The index follows `monitorTexts`: 0 full mix, 1 solo A, 2 solo B, 3 wet only, 4
    // dry only. Matching is off because a gain that depends on the mode's loudness would break the
    // sums below.
    for (int mode = 0; mode < 5; ++mode)
    {
        Hosted h (2, 48000.0, 512);
        ASSERT_TRUE (h);
        h.set ("enableB", "On").set ("match", "Off").set ("monitor", params::monitorTexts[mode]);
        out[mode] = h.run (in, 512);
    }
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float> wet (in[0].size()), full (in[0].size());
        // The tolerance in the checks that follow allows for rounding, as the sums are formed here
        // in another order than inside the plug-in.
        for (size_t i = 0; i < wet.size(); ++i)
        {
            wet[i] = out[1][(size_t) c][i] + out[2][(size_t) c][i];
            full[i] = out[3][(size_t) c][i] + out[4][(size_t) c][i];
        }
        EXPECT_TRUE (near (out[3][(size_t) c], wet, 2e-6f)) << "Wet only = Solo A + Solo B";
        EXPECT_TRUE (near (out[0][(size_t) c], full, 2e-6f)) << "Full mix = Wet only + Dry only";
        // Silence in all modes would satisfy both sums, so each part must be heard.
        for (int mode = 1; mode < 5; ++mode)
            EXPECT_GT (peak (out[mode][(size_t) c]), 0.01f) << mode;
    }
}

TEST (HostRender, WidthZeroMakesALaneMonoAndTwoHundredDoublesItsSide)
{
    const auto in = noise (2, 8192, 0.5f, 11);
    auto wetOnly = [&] (const char* width) {
        Hosted h (2, 48000.0, 512);
        // A non-fatal check, since the fatal kind returns without a value and cannot be used in a
        // lambda that returns a signal.
        EXPECT_TRUE (h);
        h.set ("match", "Off").set ("monitor", "Wet only").set ("widthA", width);
        return h.run (in, 512);
    };
    const auto w0 = wetOnly ("0"), w100 = wetOnly ("100"), w200 = wetOnly ("200");
    EXPECT_TRUE (near (w0[0], w0[1], 2e-6f));
    float side = 0.0f;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // Left minus right is the side, left plus right the middle. If width 100 gives 0.3 and
        // 0.1, width 200 must give 0.4 and 0.0: the difference doubles from 0.2 to 0.4 while the
        // sum stays 0.4.
        const float s100 = w100[0][i] - w100[1][i];
        ASSERT_NEAR (w200[0][i] - w200[1][i], 2.0f * s100, 4e-6f) << i;
        ASSERT_NEAR (w200[0][i] + w200[1][i], w100[0][i] + w100[1][i], 4e-6f) << i;
        side = std::max (side, std::fabs (s100));
    }
    // Without a real side signal at width 100, the doubling would hold trivially.
    EXPECT_GT (side, 0.05f);
}

TEST (HostRender, LaneBOnOffAndSolo)
{
    const auto in = noise (2, 16384, 0.5f, 13);
    auto run = [&] (const char* enable, const char* monitor) {
        Hosted h (2, 48000.0, 512);
        EXPECT_TRUE (h);
        h.set ("match", "Off").set ("enableB", enable).set ("monitor", monitor).set ("amountB", "70");
        return h.run (in, 512);
    };
    // Soloing lane B runs it whether or not it is switched on.
    const auto soloOff = run ("Off", "Solo B"), soloOn = run ("On", "Solo B");
    EXPECT_EQ (soloOff, soloOn);
    EXPECT_GT (peak (soloOff[0]), 0.05f);
    // In the full mix it is heard only when on.
    const auto off = run ("Off", "Full mix"), on = run ("On", "Full mix");
    EXPECT_NE (off, on);

    // Switched off while playing: after its 20 ms fade the output is that of an instance that
    // never had it.
    Hosted h (2, 48000.0, 512);
    ASSERT_TRUE (h);
    h.set ("match", "Off").set ("enableB", "On").set ("amountB", "70");
    Signal head, rest;
    for (const auto& ch : in)
    {
        // 8192 is 16 blocks of 512, so the split run has the same block boundaries as the unbroken
        // `off` run it is compared with.
        head.emplace_back (ch.begin(), ch.begin() + 8192);
        rest.emplace_back (ch.begin() + 8192, ch.end());
    }
    auto out = h.run (head, 512);
    h.set ("enableB", "Off");
    const auto second = h.run (rest, 512);
    for (int c = 0; c < 2; ++c)
    {
        // 1536 samples are three blocks, or 32 ms: past the 960 samples of the fade plus the
        // latency of 80.
        const std::vector<float> after (second[(size_t) c].begin() + 1536, second[(size_t) c].end());
        // `off` counts from the start of the input, hence the extra 8192 to reach the same moment.
        const std::vector<float> never (off[(size_t) c].begin() + 8192 + 1536, off[(size_t) c].end());
        EXPECT_EQ (after, never);
        // The first block after the switch must differ, or the lane was inaudible and the equality
        // above proves nothing.
        EXPECT_NE (std::vector<float> (second[(size_t) c].begin(), second[(size_t) c].begin() + 512),
                   std::vector<float> (off[(size_t) c].begin() + 8192, off[(size_t) c].begin() + 8192 + 512));
    }
}

TEST (HostRender, ClipPassesASineTwelveDecibelsUnderTheCeilingBitForBit)
{
    struct Row
    {
        double rate;
        const char* ceiling;
        float ceilingDb;
    };
    // The ceiling appears twice: as text for the parameter and as a number for the arithmetic
    // here.
    const Row rows[] = { { 48000.0, "-0.3", -0.3f }, { 44100.0, "-6", -6.0f }, { 22050.0, "-0.3", -0.3f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, ceiling " << row.ceiling);
        Hosted h (2, row.rate, 512);
        ASSERT_TRUE (h);
        transparent (h);
        h.set ("clip", "On").set ("ceiling", row.ceiling);
        // For a ceiling of -0.3 dB this is -12.3 dB, an amplitude of about 0.243.
        const float amplitude = std::pow (10.0f, (row.ceilingDb - 12.0f) / 20.0f);
        const auto quiet = sine (2, 12000, amplitude, 440.0, row.rate);
        const auto out = h.run (quiet, 512);
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE (delayedBy (out[(size_t) c], quiet[(size_t) c], h.latency()));

        // And a loud one is held under the ceiling.
        const auto loud = sine (2, 12000, 4.0f * amplitude * 4.0f, 60.0, row.rate);
        const auto limited = h.run (loud, 512);
        const float cg = std::pow (10.0f, row.ceilingDb / 20.0f);
        for (int c = 0; c < 2; ++c)
        {
            // The upper bound holds from the first sample, onset included. The lower one starts at
            // sample 4000 and shows that the level is held close to the ceiling, not merely turned
            // down.
            EXPECT_LE (peak (limited[(size_t) c]), cg);
            EXPECT_GT (peak (limited[(size_t) c], 4000), 0.9f * cg);
        }
    }
}
