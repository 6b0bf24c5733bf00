// The sound against recorded output: a few settings rendered in-process and compared with
// fixtures in tests/golden/ that were rendered by an earlier build. Each fixture holds the last
// quarter second of a 2.5 s render with the settings held, when the level matcher has settled,
// so that changes to how the engine gets there (ramps, the matcher's cadence, guards) show up
// only if they change the settled sound. The comparison is a relative RMS error, not bit
// equality: reordered arithmetic may move the last bits.
//
// HALVRIN_GOLDEN_WRITE=1 writes the fixtures from the current build instead of comparing.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "engine_fixture.h"

namespace
{
using engineTest::Rig;
using engineTest::Signal;

constexpr double rate = 48000.0;
constexpr int length = 120000;     // 2.5 s
constexpr int kept = 12000;        // the last 0.25 s is the fixture
constexpr double tolerance = 1e-4; // relative RMS

// A kick every 0.4 s over a saw bass, with a little noise; the channels not quite alike.
Signal material (int channels)
{
    Signal s ((size_t) channels, std::vector<float> ((size_t) length));
    juce::Random noise (11);
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int c = 0; c < channels; ++c)
    {
        double phase = 0, saw = 0;
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            const double inBeat = std::fmod (t, 0.4);
            phase += twoPi * (45.0 + 120.0 * std::exp (-inBeat / 0.03)) / rate;
            saw = std::fmod (saw + 55.0 * (1.0 + 0.003 * c) / rate, 1.0);
            const double kick = std::sin (phase) * std::exp (-inBeat / 0.2) + 0.3 * std::exp (-inBeat / 0.003);
            s[(size_t) c][(size_t) i] = (float) (0.6 * kick + 0.15 * (2 * saw - 1) + 0.01 * (noise.nextDouble() - 0.5));
        }
    }
    return s;
}

struct Case
{
    const char* name;
    int channels;
    std::function<void (Rig&)> settings;
};

// clang-format off
const Case cases[] = {
    { "defaults", 2, [] (Rig&) {} },
    { "busy", 2, [] (Rig& r) { engineTest::busy (r); } },
    { "busy-unmatched", 2, [] (Rig& r) { engineTest::busy (r); r.set ("match", 0.0f); } },
    { "grit-loud-matched", 2, [] (Rig& r) {
          r.set ("modeA", 2.0f).set ("amountA", 100.0f).set ("input", 9.0f).set ("output", -6.0f).set ("dry", -4.0f);
      } },
    { "mono-quiet-matched", 1, [] (Rig& r) {
          r.set ("modeA", 1.0f).set ("amountA", 30.0f).set ("wetA", -12.0f).set ("output", -15.0f).set ("enableB", 1.0f)
              .set ("amountB", 60.0f).set ("modeB", 0.0f);
      } },
};
// clang-format on

juce::File fixture (const char* name)
{
    return juce::File (HALVRIN_SOURCE_DIR).getChildFile ("tests/golden").getChildFile (juce::String (name) + ".wav");
}

juce::AudioBuffer<float> render (const Case& k)
{
    Rig rig;
    juce::AudioProcessor::BusesLayout layout;
    const auto set = k.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    EXPECT_TRUE (rig->setBusesLayout (layout));
    rig.prepare (rate, 512);
    k.settings (rig);
    const Signal out = rig.run (material (k.channels), 512);
    juce::AudioBuffer<float> tail (k.channels, kept);
    for (int c = 0; c < k.channels; ++c)
        tail.copyFrom (c, 0, out[(size_t) c].data() + length - kept, kept);
    return tail;
}
} // namespace

TEST (Golden, SettledOutputMatchesTheFixtures)
{
    const bool write = std::getenv ("HALVRIN_GOLDEN_WRITE") != nullptr;
    juce::WavAudioFormat wav;
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        const auto out = render (k);
        const auto file = fixture (k.name);
        if (write)
        {
            file.getParentDirectory().createDirectory();
            file.deleteFile();
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) k.channels, 32, {}, 0));
            ASSERT_NE (writer, nullptr);
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (out, 0, kept));
            continue;
        }

        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
        ASSERT_NE (reader, nullptr) << file.getFullPathName();
        ASSERT_EQ ((int) reader->numChannels, k.channels);
        ASSERT_EQ ((int) reader->lengthInSamples, kept);
        juce::AudioBuffer<float> expected (k.channels, kept);
        reader->read (&expected, 0, kept, 0, true, true);

        double error = 0, energy = 0;
        for (int c = 0; c < k.channels; ++c)
            for (int i = 0; i < kept; ++i)
            {
                const double d = (double) out.getSample (c, i) - expected.getSample (c, i);
                error += d * d;
                energy += (double) expected.getSample (c, i) * expected.getSample (c, i);
            }
        ASSERT_GT (energy, 1.0) << "a fixture of near silence proves nothing";
        std::printf ("  %-20s relative RMS %.3g\n", k.name, std::sqrt (error / energy));
        EXPECT_LE (std::sqrt (error / energy), tolerance);
    }
}
