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
        const double kick = std::exp (-beat * 18.0) * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 120.0 * std::exp (-beat * 40.0)) * beat);
        const double bass = 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * s);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i, (float) (0.8 * kick + bass * (c == 0 ? 1.0 : 0.7)));
    }
}

const char* const allIds[] = { "amountA", "lowA", "highA", "wetA", "widthA", "amountB", "lowB", "highB",
                               "wetB", "widthB", "input", "dry", "dip", "output", "ceiling", "modeA",
                               "modeB", "enableB", "match", "clip", "monitor", "bypass" };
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
            for (auto* id : allIds)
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
