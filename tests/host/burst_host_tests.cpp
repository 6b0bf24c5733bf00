// Level match on, settings changed while a kick-and-bass loop plays, through the built module:
// the output's short-term peak (10 ms windows) after the change stays within a bound of the
// louder of the two settings' steady peaks. The output gain, which the matcher follows exactly,
// within 0.5 dB; every other change within 3 dB.

#include "Playback.h"

#include <cmath>
#include <functional>
#include <vector>

namespace
{
using namespace playback;

constexpr int block = 512;

// Peaks of consecutive 10 ms windows of a run of blocks.
std::vector<float> run (juce::AudioPluginInstance& plugin, Loop& loop, double seconds)
{
    std::vector<float> peaks;
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    const int window = (int) (0.01 * rate);
    float peak = 0.0f;
    int inWindow = 0;
    for (int n = 0; n < (int) (seconds * rate / block); ++n)
    {
        loop.fill (buffer);
        plugin.processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
        {
            peak = std::max ({ peak, std::abs (buffer.getSample (0, i)), std::abs (buffer.getSample (1, i)) });
            if (++inWindow == window)
            {
                peaks.push_back (peak);
                peak = 0.0f;
                inWindow = 0;
            }
        }
    }
    return peaks;
}

float highest (const std::vector<float>& v, size_t from = 0)
{
    float p = 0.0f;
    for (size_t i = from; i < v.size(); ++i)
        p = std::max (p, v[i]);
    return p;
}

std::unique_ptr<juce::AudioPluginInstance> playing (const Setting& setting)
{
    auto plugin = loadPlugin (rate, block);
    if (plugin == nullptr || ! host::prepare (*plugin, 2, rate, block))
        return nullptr;
    apply (*plugin, setting);
    return plugin;
}

// The steady peak of a setting: the loudest 10 ms window of its last second after 5 s.
float steadyPeak (const Setting& setting)
{
    auto plugin = playing (setting);
    if (plugin == nullptr)
        return 0.0f;
    Loop loop;
    const auto peaks = run (*plugin, loop, 6.0);
    return highest (peaks, peaks.size() - 100);
}

struct Case
{
    const char* name;
    Setting from, to;
    double bound;          // dB over the louder steady peak
    bool viaState = false; // the second setting arrives as a host state saved while it played
};

} // namespace

TEST (HostLevelMatch, NoBurstWhenSettingsChangeDuringPlayback)
{
    const Setting grit { { "modeA", "Grit" }, { "amountA", "100" } };
    // clang-format off
    const Case cases[] = {
        { "output -24 to 0 dB", { { "output", "-24" } }, { { "output", "0" } }, 0.5 },
        { "output -12 to 0 dB", { { "output", "-12" } }, { { "output", "0" } }, 0.5 },
        { "output 0 to +12 dB", { { "output", "0" } }, { { "output", "12" } }, 0.5 },
        { "output 0 to -24 dB", { { "output", "0" } }, { { "output", "-24" } }, 0.5 },
        { "output -24 to +12 dB, lane B and clip off", { { "output", "-24" }, { "enableB", "On" } }, { { "output", "12" } }, 0.5 },
        { "input 0 to +12 dB", { { "input", "0" } }, { { "input", "12" } }, 3.0 },
        { "input +12 to -12 dB", { { "input", "12" } }, { { "input", "-12" } }, 3.0 },
        { "dry -60 to +6 dB", { { "dry", "-60" } }, { { "dry", "6" } }, 3.0 },
        { "wet A -30 to +6 dB", { { "wetA", "-30" } }, { { "wetA", "6" } }, 3.0 },
        { "drive A 5 to 100 %", { { "amountA", "5" } }, { { "amountA", "100" } }, 3.0 },
        { "Smooth to Grit at full drive", { { "amountA", "100" } }, grit, 3.0 },
        { "many at once, as an A/B swap", { { "output", "-18" }, { "amountA", "20" } },
          { { "output", "6" }, { "amountA", "90" }, { "modeA", "Fold" }, { "enableB", "On" }, { "amountB", "80" }, { "input", "6" } }, 3.0 },
        { "preset \"Pressure\" after Grit at full drive", grit, preset ("Pressure"), 3.0 },
        { "preset \"Sub octave\" after \"Bus dirt\"", preset ("Bus dirt"), preset ("Sub octave"), 3.0 },
        { "host state: Grit to output -24 dB", grit, { { "output", "-24" } }, 3.0, true },
        { "host state: output -24 dB to Grit, input +12 dB", { { "output", "-24" } },
          { { "modeA", "Grit" }, { "amountA", "100" }, { "input", "12" } }, 3.0, true },
    };
    // clang-format on

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        Setting both = k.from;
        both.insert (both.end(), k.to.begin(), k.to.end());
        const float before = steadyPeak (k.from), after = steadyPeak (both);
        ASSERT_GT (before, 0.01f);
        ASSERT_GT (after, 0.01f);

        juce::MemoryBlock state;
        if (k.viaState)
        {
            auto other = playing (both);
            ASSERT_NE (other, nullptr);
            Loop loop;
            run (*other, loop, 4.0);
            other->getStateInformation (state);
        }

        auto plugin = playing (k.from);
        ASSERT_NE (plugin, nullptr);
        Loop loop;
        run (*plugin, loop, 4.0);
        if (k.viaState)
            plugin->setStateInformation (state.getData(), (int) state.getSize());
        else
            apply (*plugin, k.to);
        const float transient = highest (run (*plugin, loop, 4.0));
        const float louder = std::max (before, after);
        EXPECT_LE (decibels (transient) - decibels (louder), k.bound)
            << "steady peaks " << decibels (before) << " and " << decibels (after) << " dBFS, after the change "
            << decibels (transient) << " dBFS";
    }
}
