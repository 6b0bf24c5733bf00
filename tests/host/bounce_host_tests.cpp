// A bounce equals playback: with the parameters held, the built module gives the same output
// whatever block size the host runs it at, level matching included. Each instance is prepared
// for the block size it gets, as a host does when its buffer size changes.

#include "HostFixture.h"
#include "TestSignals.h"

#include <cmath>
#include <vector>

namespace
{
using testSignals::Signal;

constexpr double rate = 48000.0;

// Kicks over a bass line with a pause long enough to close the matcher's silence gate, so that
// the figures start, settle, hold and resume within the run; the channels not quite alike.
Signal loop (int length)
{
    Signal s (2, std::vector<float> ((size_t) length));
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate, beat = std::fmod (t, 0.3);
        const bool paused = t > 0.62 && t < 0.85;
        const double kick =
            std::exp (-beat * 14.0) * std::sin (twoPi * (48.0 * beat + 90.0 * (1.0 - std::exp (-beat * 30.0)) / 30.0));
        const double bass = 0.25 * std::sin (twoPi * 55.0 * t) + 0.08 * std::sin (twoPi * 110.0 * t + 0.5);
        for (int c = 0; c < 2; ++c)
            s[(size_t) c][(size_t) i] = paused ? 0.0f : (float) (0.7 * kick + bass * (c == 0 ? 1.0 : 0.8));
    }
    return s;
}

Signal render (const Signal& in, int block, const std::vector<std::pair<const char*, const char*>>& settings)
{
    auto plugin = loadPlugin (rate, block);
    if (plugin == nullptr || ! host::prepare (*plugin, 2, rate, block))
        return {};
    setByText (*plugin, settings);
    const int length = (int) in[0].size();
    Signal out = in;
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int start = 0; start < length; start += block)
    {
        const int count = std::min (block, length - start);
        buffer.setSize (2, count, false, false, true);
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in[(size_t) c].data() + start, count);
        plugin->processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + count, out[(size_t) c].data() + start);
    }
    plugin->releaseResources();
    return out;
}

// RMS of the difference over RMS of the reference, both channels.
double relativeRms (const Signal& a, const Signal& reference)
{
    double difference = 0, energy = 0;
    for (size_t c = 0; c < reference.size(); ++c)
        for (size_t i = 0; i < reference[c].size(); ++i)
        {
            const double d = (double) a[c][i] - reference[c][i];
            difference += d * d;
            energy += (double) reference[c][i] * reference[c][i];
        }
    return energy > 0 ? std::sqrt (difference / energy) : 0.0;
}
} // namespace

TEST (HostBounce, LevelMatchedOutputIsTheSameAtEveryBlockSize)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    // clang-format off
    const Case cases[] = {
        { "match on", { { "match", "On" }, { "modeA", "Grit" }, { "amountA", "80" }, { "output", "-6" } } },
        { "match and clip on", { { "match", "On" }, { "clip", "On" }, { "amountA", "100" }, { "input", "9" } } },
        { "match and lane B on", { { "match", "On" }, { "enableB", "On" }, { "modeB", "Fold" }, { "amountB", "60" },
                                   { "wetA", "-12" }, { "dry", "-4" } } },
    };
    // clang-format on
    const auto in = loop (60000);
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        const Signal reference = render (in, 512, k.settings);
        ASSERT_EQ (reference.size(), 2u);
        float peak = 0.0f;
        for (const auto& ch : reference)
            for (float x : ch)
                peak = std::max (peak, std::abs (x));
        ASSERT_GT (peak, 0.1f);
        for (int block : { 1, 7, 32, 4096 })
        {
            SCOPED_TRACE (testing::Message() << "block " << block);
            const Signal out = render (in, block, k.settings);
            ASSERT_EQ (out.size(), 2u);
            // The matcher's figures and gains move on a grid of samples counted from prepare,
            // so nothing depends on where the host's blocks begin and end: bit for bit.
            EXPECT_TRUE (out == reference) << "relative RMS difference " << relativeRms (out, reference);
        }
    }
}
