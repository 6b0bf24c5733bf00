#include <gtest/gtest.h>

#include <cmath>

#include "shell/Plugin.h"

namespace
{
::testing::AssertionResult clean (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float v = buffer.getSample (c, i);
            // NaN and infinity fail the first half, subnormals the second; zero of either sign
            // passes.
            if (! std::isfinite (v) || (v != 0.0f && std::fpclassify (v) == FP_SUBNORMAL))
                return ::testing::AssertionFailure() << "sample " << v << " at " << c << ":" << i;
        }
    return ::testing::AssertionSuccess();
}

// A decaying low tone: its tail runs down towards the subnormal range, where filters that do
// not flush would start producing subnormals.
void fill (juce::AudioBuffer<float>& buffer, int64_t& t)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++t)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i,
                              (float) (0.9 * std::exp (-1e-4 * (double) (t % 200000)) * std::sin (0.01 * (double) t)));
}
} // namespace

// The host life cycle in-process, where a host may hand over blocks longer than it announced.
TEST (Lifecycle, EveryRatePreparedSizeAndLongerBlocks)
{
    Halvrin h;
    juce::MidiBuffer midi;
    int64_t t = 0;
    {
        // Before any prepare the audio passes untouched.
        juce::AudioBuffer<float> before (2, 300);
        fill (before, t);
        // processBlock works in place, so the reference has to be taken first.
        juce::AudioBuffer<float> copy (before);
        h.processBlock (before, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 300; ++i)
                ASSERT_EQ (before.getSample (c, i), copy.getSample (c, i));
    }
    h.parameters.getParameter ("enableB")->setValueNotifyingHost (1.0f);
    h.parameters.getParameter ("clip")->setValueNotifyingHost (1.0f);
    for (double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 768000.0 })
        for (int prepared : { 0, 1, 7, 64, 512, 4096, 8192 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, prepared " + juce::String (prepared));
            // 1 and 7 run mono, the other sizes, 0 included, stereo.
            const int channels = prepared % 2 == 0 ? 2 : 1;
            h.setPlayConfigDetails (channels, channels, rate, juce::jmax (1, prepared));
            h.prepareToPlay (rate, prepared);
            // Prepared 512 gives blocks of 512, 1027 and 0; prepared 0 gives 1, 3 and 0.
            for (int size : { juce::jmax (1, prepared), 2 * prepared + 3, 0 })
            {
                juce::AudioBuffer<float> buffer (channels, size);
                fill (buffer, t);
                h.processBlock (buffer, midi);
                ASSERT_TRUE (clean (buffer)) << "block of " << size;
            }
            // Processing resumes after the reset without another prepare.
            h.reset();
            juce::AudioBuffer<float> after (channels, 100);
            fill (after, t);
            h.processBlock (after, midi);
            ASSERT_TRUE (clean (after));
        }
}
