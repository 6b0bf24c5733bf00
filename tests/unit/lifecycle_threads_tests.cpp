// Lifecycle calls made from another thread while audio runs, as some hosts make them against
// the rules: new rates and block sizes, releases, resets and layout changes. The audio thread
// processes under the processor's callback lock, as the framework's wrappers do; every such
// call waits for the block in progress, so nothing crashes and every sample stays finite.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "shell/Plugin.h"

TEST (Lifecycle, CallsFromAnotherThreadWhileProcessing)
{
    Halvrin h;
    for (auto* id : { "enableB", "clip", "match" })
        h.parameters.getParameter (id)->setValueNotifyingHost (1.0f);
    h.prepareToPlay (48000.0, 512);

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, badSamples { 0 };
    std::thread audio ([&] {
        const int sizes[] = { 512, 64, 1, 777, 4096 };
        juce::AudioBuffer<float> buffer (2, 4096);
        juce::MidiBuffer midi;
        long t = 0;
        for (long n = 0; ! stop.load(); ++n)
        {
            const int count = sizes[n % 5];
            buffer.setSize (2, count, false, false, true);
            for (int i = 0; i < count; ++i, ++t)
                for (int c = 0; c < 2; ++c)
                    buffer.setSample (
                        c, i, 0.6f * std::sin (0.013f * (float) t + (float) c) + 0.2f * std::sin (0.21f * (float) t));
            {
                const juce::ScopedLock lock (h.getCallbackLock());
                h.processBlock (buffer, midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < count; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        badSamples.fetch_add (1);
            blocks.fetch_add (1);
        }
    });

    std::mt19937 random (5);
    const double rates[] = { 44100.0, 48000.0, 96000.0, 22050.0, 192000.0 };
    const int maximumBlocks[] = { 512, 32, 1, 4096, 1000 };
    juce::AudioProcessor::BusesLayout mono, stereo;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::mono());
    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());
    for (int round = 0; round < 400; ++round)
    {
        switch (random() % 4)
        {
            case 0:
                h.prepareToPlay (rates[random() % 5], maximumBlocks[random() % 5]);
                break;
            case 1:
                h.releaseResources();
                break;
            case 2:
                h.reset();
                break;
            default:
                h.setBusesLayout (random() % 2 == 0 ? mono : stereo);
                break;
        }
        if (round % 8 == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    stop.store (true);
    audio.join();
    EXPECT_GT (blocks.load(), 20);
    EXPECT_EQ (badSamples.load(), 0);
}
