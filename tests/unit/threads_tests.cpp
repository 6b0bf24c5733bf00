/*
 * Runs the plug-in's audio processing on one thread while the test's own thread restores and saves
 * state or changes parameters on the same instance. The audio thread only counts what goes wrong,
 * in atomics; the test uses the block count to decide how long to keep going, then stops and joins
 * the thread before it expects both error counts to be zero. The processor is prepared before the
 * thread starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "shell/Plugin.h"

namespace
{
// Runs an audio thread that processes a loud two-tone signal in 256-sample blocks until told to
// stop, checking on its own thread what only it may look at: the matcher's gains and the output.
struct AudioThread
{
    explicit AudioThread (Halvrin& p) : h (p) {}

    void start()
    {
        // The lambda captures this, so the object must stay in place until finish() has joined the
        // thread.
        worker = std::thread ([this] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            int64_t t = 0;
            while (! stop.load())
            {
                // processBlock overwrites the buffer with its output, so the input is written
                // afresh for each block; t runs on across blocks and keeps the tones continuous.
                // The two peaks add up to at most 0.8.
                for (int i = 0; i < 256; ++i, ++t)
                {
                    const float s = 0.5f * std::sin (0.031f * (float) t) + 0.3f * std::sin (0.17f * (float) t);
                    buffer.setSample (0, i, s);
                    buffer.setSample (1, i, -s);
                }
                h.processBlock (buffer, midi);
                const auto& lm = h.engine.levelMatch;
                // The boost only raises, by up to 24 dB; the cut only lowers, by up to 36 dB. The
                // limits are single-precision numbers, and a gain at its limit is exactly that.
                const bool gainsSane = std::isfinite (lm.boost) && std::isfinite (lm.cut) && lm.boost >= 1.0
                    && lm.boost <= LevelMatch::highestGain && lm.cut >= LevelMatch::lowestGain && lm.cut <= 1.0;
                if (! gainsSane)
                    badGains.fetch_add (1);
                // NaN compares false with any limit, so isfinite has to be asked separately.
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        if (! std::isfinite (buffer.getSample (c, i)) || std::abs (buffer.getSample (c, i)) > 1.0e4f)
                            badSamples.fetch_add (1);
                blocks.fetch_add (1);
            }
        });
    }

    void finish()
    {
        // The flag is read between blocks, so a block under way is still completed and counted.
        stop.store (true);
        worker.join();
    }

    Halvrin& h;
    std::thread worker;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, badGains { 0 }, badSamples { 0 };
};

juce::MemoryBlock stateWithFigures (Halvrin& h, double input, double before, double after)
{
    auto xml = h.parameters.copyState().createXml();
    xml->setAttribute ("matchInput", input);
    xml->setAttribute ("matchBefore", before);
    xml->setAttribute ("matchAfter", after);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    return block;
}
} // namespace

TEST (Threads, StateSavedAndRestoredWhileAudioRuns)
{
    Halvrin h;
    h.prepareToPlay (48000.0, 256);
    std::vector<juce::MemoryBlock> states;
    std::mt19937 random (3);
    std::uniform_real_distribution<double> figure (0.0, 2.0);
    // The order in which the three draws are made is unspecified, which does no harm as all come
    // from 0 to 2.
    for (int i = 0; i < 16; ++i)
        states.push_back (stateWithFigures (h, figure (random), figure (random), figure (random)));

    AudioThread audio (h);
    audio.start();
    int rounds = 0;
    // Both minimums must be met: 3000 blocks are 16 s of audio at 48 kHz.
    while (audio.blocks.load() < 3000 || rounds < 2000)
    {
        const auto& s = states[(size_t) rounds % states.size()];
        h.setStateInformation (s.getData(), (int) s.getSize());
        juce::MemoryBlock saved;
        h.getStateInformation (saved);
        auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        for (auto* name : { "matchInput", "matchBefore", "matchAfter" })
        {
            // A missing attribute reads as -1 and so fails the check below.
            const double v = xml->getDoubleAttribute (name, -1.0);
            ASSERT_TRUE (std::isfinite (v) && v >= 0.0) << name << " " << v;
        }
        ++rounds;
    }
    audio.finish();
    EXPECT_EQ (audio.badGains.load(), 0);
    EXPECT_EQ (audio.badSamples.load(), 0);
}

TEST (Threads, ParameterChangesFromTheMessageThreadWhileAudioRuns)
{
    Halvrin h;
    h.prepareToPlay (48000.0, 256);
    AudioThread audio (h);
    audio.start();
    std::mt19937 random (11);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    for (int round = 0; audio.blocks.load() < 2000 || round < 20000; ++round)
    {
        auto* p = h.parameters.getParameter (params::ids[random() % params::count]);
        // Bypass keeps its initial value; the skipped round still counts towards the 20000.
        if (p->getParameterID() == "bypass")
            continue;
        p->beginChangeGesture();
        p->setValueNotifyingHost (unit (random));
        p->endChangeGesture();
    }
    audio.finish();
    EXPECT_EQ (audio.badGains.load(), 0);
    EXPECT_EQ (audio.badSamples.load(), 0);
}
