#include "HostFixture.h"

#include <cmath>
#include <random>

namespace
{
// Every sample finite and none subnormal: what a host's mixer needs from a plug-in.
::testing::AssertionResult clean (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float v = buffer.getSample (c, i);
            if (! std::isfinite (v))
                return ::testing::AssertionFailure() << "non-finite sample " << v << " at " << c << ":" << i;
            if (v != 0.0f && std::fpclassify (v) == FP_SUBNORMAL)
                return ::testing::AssertionFailure() << "subnormal sample at " << c << ":" << i;
        }
    return ::testing::AssertionSuccess();
}

// A kick-and-bass-like test signal: a decaying low sine burst every 0.5 s over a bass tone.
void fill (juce::AudioBuffer<float>& buffer, double rate, int64_t& t)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++t)
    {
        const double s = (double) t / rate;
        const double beat = std::fmod (s, 0.5);
        const double kick = std::exp (-beat * 18.0)
            * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 120.0 * std::exp (-beat * 40.0)) * beat);
        const double bass = 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * s);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i, (float) (0.8 * kick + bass * (c == 0 ? 1.0 : 0.7)));
    }
}

} // namespace

TEST (HostLifecycle, HundredCreateDestroyCycles)
{
    for (int i = 0; i < 100; ++i)
    {
        auto plugin = loadPlugin();
        ASSERT_NE (plugin, nullptr) << "cycle " << i;
        if (i % 10 == 0)
        {
            ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 256));
            juce::AudioBuffer<float> buffer (2, 256);
            int64_t t = 0;
            fill (buffer, 48000.0, t);
            juce::MidiBuffer midi;
            plugin->processBlock (buffer, midi);
            EXPECT_TRUE (clean (buffer));
            plugin->releaseResources();
        }
    }
}

// A VST3 host never sends more samples than it declared in setupProcessing (the framework's
// wrapper copies each block into scratch buffers of that size), so through the module every
// block stays within the prepared size; longer blocks are covered in-process, where the engine
// cuts them into chunks.
TEST (HostLifecycle, EveryRateAndBlockSize)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    setNormalised (*plugin, "enableB", 1.0f);
    setNormalised (*plugin, "clip", 1.0f);
    juce::MidiBuffer midi;
    for (double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 768000.0 })
        for (int block : { 0, 1, 7, 64, 512, 4096, 8192 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block));
            const int channels = block % 2 == 0 ? 2 : 1; // alternate layouts between prepares
            ASSERT_TRUE (host::prepare (*plugin, channels, rate, juce::jmax (1, block)));
            EXPECT_EQ (plugin->getLatencySamples(), juce::jlimit (1, 470, (int) std::nearbyint (rate * 0.001)) + 32);
            int64_t t = 0;
            // The prepared size, a shorter odd block, then an empty one.
            for (int size : { block, block / 2 + 1, 0 })
            {
                juce::AudioBuffer<float> buffer (channels, size);
                fill (buffer, rate, t);
                plugin->processBlock (buffer, midi);
                ASSERT_TRUE (clean (buffer));
            }
            plugin->reset();
            juce::AudioBuffer<float> after (channels, juce::jlimit (1, 32, block));
            fill (after, rate, t);
            plugin->processBlock (after, midi);
            ASSERT_TRUE (clean (after));
        }
    plugin->releaseResources();
}

TEST (HostParameterStorm, RandomValuesEveryBlockStayFinite)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    const float fixed[] = { 0.0f, 1.0f, 0.5f };
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto plugin = loadPlugin (rate, 256);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (host::prepare (*plugin, 2, rate, 256));
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int64_t t = 0;
        const int blocks = (int) (20.0 * rate / 256.0); // twenty seconds of audio per rate
        for (int b = 0; b < blocks; ++b)
        {
            for (auto* id : params::ids)
            {
                const int pick = (int) (random() % 4);
                setNormalised (*plugin, id, pick < 3 ? fixed[pick] : unit (random));
            }
            fill (buffer, rate, t);
            plugin->processBlock (buffer, midi);
            ASSERT_TRUE (clean (buffer)) << "block " << b;
        }
        plugin->releaseResources();
    }
}

namespace
{
// Renders `seconds` of a quiet 110 Hz sine in 64-sample blocks; `automate` may change parameters
// before each block. Returns the largest sample-to-sample step of channel 0 after the first 0.2 s.
template <typename Automate>
float largestStep (juce::AudioPluginInstance& plugin, double rate, double seconds, Automate automate)
{
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    float previous = 0.0f, largest = 0.0f;
    const int blocks = (int) (seconds * rate / 64.0);
    int64_t t = 0;
    for (int b = 0; b < blocks; ++b)
    {
        automate (b);
        for (int i = 0; i < 64; ++i, ++t)
        {
            const float s =
                0.01f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * (double) t / rate);
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, s);
        }
        plugin.processBlock (buffer, midi);
        for (int i = 0; i < 64; ++i)
        {
            const float y = buffer.getSample (0, i);
            if ((double) (b * 64 + i) > 0.2 * rate)
                largest = std::max (largest, std::abs (y - previous));
            previous = y;
        }
    }
    return largest;
}
} // namespace

// Fast automation of every gain, drive and band must glide: the output's steps stay within
// what the loudest of the settings produces when held still, so no change is heard as a click.
TEST (HostParameterStorm, FastGainAutomationMakesNoClicks)
{
    const double rate = 48000.0;
    auto setUp = [&] (juce::AudioPluginInstance& p) {
        setNormalised (p, "enableB", 1.0f);
        setNormalised (p, "match", 0.0f);
    };
    // The loudest corner of the automated ranges, held still.
    auto loud = loadPlugin (rate, 64);
    ASSERT_NE (loud, nullptr);
    ASSERT_TRUE (host::prepare (*loud, 2, rate, 64));
    setUp (*loud);
    setPlain (*loud, "input", 6.0f, -24.0f, 24.0f);
    setPlain (*loud, "output", 6.0f, -24.0f, 12.0f);
    for (auto* id : { "amountA", "amountB" })
        setNormalised (*loud, id, 1.0f);
    const float held = largestStep (*loud, rate, 1.0, [] (int) {});
    ASSERT_GT (held, 0.0f);

    auto plugin = loadPlugin (rate, 64);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, rate, 64));
    setUp (*plugin);
    std::mt19937 random (9);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    const float moving = largestStep (*plugin, rate, 10.0, [&] (int b) {
        if (b % 2 != 0)
            return;
        // Each gain jumps anywhere within its automated range, every 2.7 ms.
        setPlain (*plugin, "input", -6.0f + 12.0f * unit (random), -24.0f, 24.0f);
        setPlain (*plugin, "output", -12.0f + 18.0f * unit (random), -24.0f, 12.0f);
        // The level knobs are skewed so that the middle of their travel is 0 dB: -60..0 dB.
        for (auto* id : { "dry", "wetA", "wetB" })
            setNormalised (*plugin, id, 0.5f * unit (random));
        for (auto* id : { "amountA", "amountB", "lowA", "highA", "lowB", "highB", "widthA", "widthB", "dip" })
            setNormalised (*plugin, id, unit (random));
    });
    EXPECT_LE (moving, 1.5f * held) << "held still " << held << ", automated " << moving;
}

// With "clip" on and settled, nothing leaves the plug-in above the ceiling, however hard every
// other parameter is driven (bypass, which brings back the unclipped input, stays off).
TEST (HostParameterStorm, ClipHoldsTheCeilingUnderAStorm)
{
    std::mt19937 random (13);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    for (double rate : { 22050.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto plugin = loadPlugin (rate, 256);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (host::prepare (*plugin, 2, rate, 256));
        setNormalised (*plugin, "clip", 1.0f);
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int64_t t = 0;
        float ceilingDb = -0.3f;
        int settledFrom = (int) (0.05 * rate / 256.0) + 1;
        const int blocks = (int) (15.0 * rate / 256.0);
        for (int b = 0; b < blocks; ++b)
        {
            for (auto* id : params::ids)
            {
                const juce::String name (id);
                if (name == "clip" || name == "bypass" || name == "ceiling")
                    continue;
                setNormalised (*plugin, id, unit (random));
            }
            // The ceiling moves now and then; its 4 ms smoothing then needs a moment to settle.
            if (b % 200 == 0)
            {
                ceilingDb = -12.0f + 12.0f * unit (random);
                setPlain (*plugin, "ceiling", ceilingDb, -12.0f, 0.0f);
                settledFrom = b + (int) (0.05 * rate / 256.0) + 1;
            }
            fill (buffer, rate, t);
            buffer.applyGain (4.0f); // well above any ceiling
            plugin->processBlock (buffer, midi);
            ASSERT_TRUE (clean (buffer));
            if (b < settledFrom)
                continue;
            const float ceiling = std::pow (10.0f, std::round (ceilingDb * 10.0f) / 200.0f);
            for (int c = 0; c < 2; ++c)
                ASSERT_LE (buffer.getMagnitude (c, 0, 256), ceiling * 1.0001f) << "block " << b;
        }
    }
}
