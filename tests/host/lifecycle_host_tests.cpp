// Processing switched off and on from a thread of the host's own while its audio thread
// processes, straight on the module's VST3 interface (the framework's hosting code would
// serialise the calls): each switch resets the engine, which waits for the block in progress,
// so every sample that comes out is finite.
//
// Activation and bus changes racing the audio thread are covered by the in-process test of the
// same name: with them the framework's VST3 wrapper itself rebuilds its channel mapping and
// scratch buffers outside any lock, which no code of the plug-in can guard.

#include "HostFixture.h"

#include "Direct.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

TEST (HostLifecycle, CallsFromAnotherThreadWhileProcessing)
{
    auto plugin = loadPlugin (48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 256));
    setNormalised (*plugin, "enableB", 1.0f);
    setNormalised (*plugin, "clip", 1.0f);
    setPlain (*plugin, "modeA", 4.0f, 0.0f, 4.0f);
    setPlain (*plugin, "amountA", 90.0f, 0.0f, 100.0f);
    auto* processor = host::audioProcessor (*plugin);
    ASSERT_NE (processor, nullptr);

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, badSamples { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        long t = 0;
        while (! stop.load())
        {
            for (int i = 0; i < 256; ++i, ++t)
                for (int c = 0; c < 2; ++c)
                    buffer.setSample (
                        c, i, 0.6f * std::sin (0.013f * (float) t + (float) c) + 0.2f * std::sin (0.21f * (float) t));
            plugin->processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (! (std::abs (buffer.getSample (c, i)) < 16.0f)) // finite, and no burst either
                        badSamples.fetch_add (1);
            blocks.fetch_add (1);
        }
    });

    // For half a second, a switch at a random moment every few tens of microseconds, so that
    // most of them land inside a block.
    std::mt19937 random (9);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);
    while (std::chrono::steady_clock::now() < end)
    {
        processor->setProcessing (false);
        processor->setProcessing (true);
        std::this_thread::sleep_for (std::chrono::microseconds (random() % 50));
    }
    stop.store (true);
    audio.join();
    processor->release();
    EXPECT_GT (blocks.load(), 20);
    EXPECT_EQ (badSamples.load(), 0);
    plugin->releaseResources();
}
