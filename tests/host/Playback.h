#pragma once

// Playing music through the built module as a host does: settings by the parameters' own texts,
// host state saved and restored, and a render of a whole signal in host blocks of a chosen size
// with changes at given samples. Shared by the host-level level-match tests.

#include "HostFixture.h"
#include "TestSignals.h"

#include "editor/PresetTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace playback
{
using testSignals::Signal;

constexpr double rate = 48000.0;

// A kick every 0.5 s over a bass line, the channels not quite alike. Repeats every second.
struct Loop
{
    int64_t t = 0;

    std::pair<float, float> next()
    {
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        const double s = (double) t++ / rate, beat = std::fmod (s, 0.5);
        const double kick =
            std::exp (-beat * 14.0) * std::sin (twoPi * (48.0 * beat + 90.0 * (1.0 - std::exp (-beat * 30.0)) / 30.0));
        const double bass = 0.25 * std::sin (twoPi * 55.0 * s) + 0.08 * std::sin (twoPi * 110.0 * s + 0.5);
        return { (float) (0.7 * kick + bass), (float) (0.7 * kick + bass * 0.8) };
    }

    void fill (juce::AudioBuffer<float>& buffer)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto [left, right] = next();
            buffer.setSample (0, i, left);
            for (int c = 1; c < buffer.getNumChannels(); ++c)
                buffer.setSample (c, i, right);
        }
    }
};

inline Signal kickAndBass (double seconds)
{
    Signal s (2, std::vector<float> ((size_t) (seconds * rate)));
    Loop loop;
    for (size_t i = 0; i < s[0].size(); ++i)
        std::tie (s[0][i], s[1][i]) = loop.next();
    return s;
}

// An 808 line: long decaying sines that drop in pitch, struck 0.5 to 1 s apart. Repeats every 4 s.
inline Signal eightOhEight (double seconds)
{
    const double hits[] = { 0.0, 0.75, 1.25, 2.25, 3.0, 4.0 };
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    Signal s (2, std::vector<float> ((size_t) (seconds * rate)));
    for (size_t i = 0; i < s[0].size(); ++i)
    {
        const double t = std::fmod ((double) i / rate, 4.0);
        int h = 0;
        while (hits[h + 1] <= t)
            ++h;
        const double u = t - hits[h];
        // Frequency 45 Hz plus a 40 Hz drop that fades in 60 ms; its phase is the integral.
        const double phase = twoPi * (45.0 * u + 40.0 * 0.06 * (1.0 - std::exp (-u / 0.06)));
        const double x = 0.8 * std::exp (-u / 0.7) * std::min (1.0, u / 0.002) * std::sin (phase);
        s[0][i] = (float) x;
        s[1][i] = (float) (0.9 * x);
    }
    return s;
}

// A bass line of eighth notes with a few harmonics and a plucked envelope. Repeats every 2 s.
inline Signal bassLine (double seconds)
{
    const double notes[8] = { 41.20, 41.20, 49.00, 55.00, 41.20, 61.74, 55.00, 36.71 };
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    Signal s (2, std::vector<float> ((size_t) (seconds * rate)));
    for (size_t i = 0; i < s[0].size(); ++i)
    {
        const double t = std::fmod ((double) i / rate, 2.0);
        const int n = (int) (t / 0.25);
        const double u = t - n * 0.25, f = notes[n];
        const double env =
            std::min (1.0, u / 0.004) * (0.35 + 0.65 * std::exp (-u / 0.08)) * std::min (1.0, (0.25 - u) / 0.004);
        const double x = 0.5 * env
            * (std::sin (twoPi * f * u) + 0.4 * std::sin (twoPi * 2.0 * f * u) + 0.2 * std::sin (twoPi * 3.0 * f * u));
        s[0][i] = (float) x;
        s[1][i] = (float) (0.85 * x + 0.05 * env * std::sin (twoPi * 4.0 * f * u));
    }
    return s;
}

// The signal with `seconds` of silence inserted at sample `at`.
inline Signal withPause (const Signal& music, int64_t at, double seconds)
{
    Signal s = music;
    for (auto& channel : s)
        channel.insert (channel.begin() + at, (size_t) (seconds * rate), 0.0f);
    return s;
}

inline Signal scaled (Signal s, float gain, int64_t from = 0, int64_t to = -1)
{
    for (auto& channel : s)
        for (int64_t i = from; i < (to < 0 ? (int64_t) channel.size() : to); ++i)
            channel[(size_t) i] *= gain;
    return s;
}

inline void setText (juce::AudioPluginInstance& plugin, const char* id, const juce::String& text)
{
    auto* p = host::parameter (plugin, id);
    ASSERT_NE (p, nullptr) << id;
    p->setValueNotifyingHost (p->getValueForText (text));
}

// Parameter values by ID in the parameters' own texts ("12", "Grit", "Dry only"), or "On", "Off"
// and "default".
using Setting = std::vector<std::pair<const char*, juce::String>>;

inline void apply (juce::AudioPluginInstance& plugin, const Setting& setting)
{
    for (const auto& [id, text] : setting)
    {
        if (text == "On" || text == "Off")
            setNormalised (plugin, id, text == "On" ? 1.0f : 0.0f);
        else if (text == "default")
        {
            auto* p = host::parameter (plugin, id);
            ASSERT_NE (p, nullptr) << id;
            p->setValueNotifyingHost (p->getDefaultValue());
        }
        else
            setText (plugin, id, text);
    }
}

inline Setting operator+ (Setting a, const Setting& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// A factory preset as the editor applies it, step by step, in the parameters' own terms.
inline Setting preset (const char* name)
{
    int id = 0;
    for (int i = 0; i < presets::count; ++i)
        if (juce::String (presets::table[i].name) == name)
            id = i + 1;
    EXPECT_NE (id, 0) << name;
    presets::Step steps[64];
    const int n = presets::steps (id, steps);
    Setting setting;
    for (int k = 0; k < n; ++k)
    {
        const auto& step = steps[k];
        const char* pid = params::ids[step.index];
        if (step.toDefault)
            setting.push_back ({ pid, "default" });
        else if (params::table[step.index].kind != params::Kind::knob)
            setting.push_back ({ pid, params::table[step.index].texts[(int) step.value] });
        else
            setting.push_back ({ pid, juce::String (step.value) });
    }
    return setting;
}

inline float decibels (float x) { return 20.0f * std::log10 (std::max (x, 1e-9f)); }

// One host-side event: a host state restored, then parameter values set, before the block that
// holds sample `at` (a host hands the plug-in its changes with the next block).
struct Change
{
    int64_t at = 0;
    Setting setting;
    std::shared_ptr<const juce::MemoryBlock> state;
};

// An automation lane moving one parameter from `from` to `to` over [start, end), a value per
// host block as a host's automation reaches the plug-in.
inline std::vector<Change> ramp (const char* id, double from, double to, int64_t start, int64_t end, int block)
{
    std::vector<Change> lane;
    for (int64_t t = start; t < end + block; t += block)
    {
        const double x = std::min (1.0, (double) (t - start) / (double) (end - start));
        lane.push_back ({ t, { { id, juce::String (from + (to - from) * x, 2) } }, nullptr });
    }
    return lane;
}

struct Schedule
{
    Setting start;                                   // set before the first block
    std::shared_ptr<const juce::MemoryBlock> primed; // a host state restored before the first block
    std::vector<Change> changes;                     // in order of `at`
    int block = 512;                                 // the host's block size (also the prepared size)
    std::function<void (juce::AudioPluginInstance&, int64_t end)> afterBlock; // called after each block
};

// Renders the whole signal through a fresh instance (stereo, 48 kHz) following the schedule and
// returns the output. Empty on a failure to load, which the loader reports.
inline Signal render (const Signal& input, const Schedule& schedule)
{
    auto plugin = loadPlugin (rate, schedule.block);
    if (plugin == nullptr || ! host::prepare (*plugin, 2, rate, schedule.block))
        return {};
    if (schedule.primed != nullptr)
        plugin->setStateInformation (schedule.primed->getData(), (int) schedule.primed->getSize());
    apply (*plugin, schedule.start);

    const auto length = (int64_t) input[0].size();
    Signal output (2, std::vector<float> ((size_t) length));
    juce::AudioBuffer<float> buffer (2, schedule.block);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (int64_t begin = 0; begin < length; begin += schedule.block)
    {
        const int n = (int) std::min<int64_t> (schedule.block, length - begin);
        for (; next < schedule.changes.size() && schedule.changes[next].at < begin + n; ++next)
        {
            const auto& change = schedule.changes[next];
            if (change.state != nullptr)
                plugin->setStateInformation (change.state->getData(), (int) change.state->getSize());
            apply (*plugin, change.setting);
        }
        buffer.setSize (2, n, false, false, true);
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + begin, n);
        plugin->processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n, output[(size_t) c].data() + begin);
        if (schedule.afterBlock)
            schedule.afterBlock (*plugin, begin + n);
    }
    return output;
}

// The latency the module reports at this rate (the output lags the input by it).
inline int latency()
{
    auto plugin = loadPlugin (rate, 512);
    return plugin != nullptr && host::prepare (*plugin, 2, rate, 512) ? plugin->getLatencySamples() : 0;
}

// The host state of an instance that played `input` with `setting` from the start: what a host
// saves and restores for a project, a preset or an A/B slot made on that music.
inline std::shared_ptr<const juce::MemoryBlock> stateAfter (const Signal& input, const Setting& setting,
                                                            int block = 512)
{
    auto state = std::make_shared<juce::MemoryBlock>();
    Schedule schedule { setting, nullptr, {}, block, {} };
    const auto end = (int64_t) input[0].size();
    schedule.afterBlock = [&] (juce::AudioPluginInstance& plugin, int64_t at) {
        if (at == end)
            plugin.getStateInformation (*state);
    };
    render (input, schedule);
    return state;
}

// The three loudness figures "matchInput", "matchBefore", "matchAfter" of a host state, read
// as text so that "inf" and "nan" come through as what they say.
inline std::array<double, 3> figures (const juce::MemoryBlock& hostState)
{
    std::array<double, 3> f { -1.0, -1.0, -1.0 };
    if (auto xml = pluginXml (componentState (hostState)))
    {
        const char* const names[] = { "matchInput", "matchBefore", "matchAfter" };
        for (int i = 0; i < 3; ++i)
            f[(size_t) i] = std::strtod (xml->getStringAttribute (names[i], "-1").toRawUTF8(), nullptr);
    }
    return f;
}

// The host state with its loudness figures replaced, the rest of the component's block and the
// wrapper's trailer kept as they were.
inline std::shared_ptr<const juce::MemoryBlock> withFigures (const juce::MemoryBlock& hostState,
                                                             std::array<double, 3> f)
{
    const auto component = componentState (hostState);
    size_t blockSize = 0;
    auto xml = pluginXml (component, &blockSize);
    if (xml == nullptr)
        return nullptr;
    xml->setAttribute ("matchInput", f[0]);
    xml->setAttribute ("matchBefore", f[1]);
    xml->setAttribute ("matchAfter", f[2]);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    block.append (static_cast<const char*> (component.getData()) + blockSize, component.getSize() - blockSize);
    return std::make_shared<juce::MemoryBlock> (hostStateWith (block));
}

#ifdef HALVRIN_VST3_PRESETS
// The host state a host hands over when it loads one of the factory preset files the build
// writes ("Kick body.vstpreset"): the file's component state chunk. Null when the file is
// missing or not a preset file.
inline std::shared_ptr<const juce::MemoryBlock> presetFileState (const juce::String& name)
{
    juce::MemoryBlock file;
    if (! juce::File (HALVRIN_VST3_PRESETS).getChildFile (name + ".vstpreset").loadFileAsData (file)
        || file.getSize() < 48)
        return nullptr;
    const auto* bytes = static_cast<const char*> (file.getData());
    const auto size = (int64_t) file.getSize();
    auto int64At = [&] (int64_t at) { return (int64_t) juce::ByteOrder::littleEndianInt64 (bytes + at); };
    // Header: "VST3", version, 32 characters of class ID, then the offset of the chunk list.
    const auto list = int64At (40);
    if (std::memcmp (bytes, "VST3", 4) != 0 || list < 48 || list + 8 > size
        || std::memcmp (bytes + list, "List", 4) != 0)
        return nullptr;
    const auto entries = (int64_t) juce::ByteOrder::littleEndianInt (bytes + list + 4);
    for (int64_t e = 0; e < entries && list + 8 + (e + 1) * 20 <= size; ++e)
    {
        const auto* entry = bytes + list + 8 + e * 20;
        const auto offset = int64At (entry + 4 - bytes), length = int64At (entry + 12 - bytes);
        if (std::memcmp (entry, "Comp", 4) == 0 && offset >= 0 && length > 0 && offset + length <= size)
            return std::make_shared<juce::MemoryBlock> (
                hostStateWith (juce::MemoryBlock (bytes + offset, (size_t) length)));
    }
    return nullptr;
}
#endif

// Peaks over both channels of consecutive 10 ms windows.
inline std::vector<float> peaks (const Signal& s, int window = (int) (0.01 * rate))
{
    std::vector<float> p;
    for (size_t i = 0; i + (size_t) window <= s[0].size(); i += (size_t) window)
    {
        float m = 0.0f;
        for (const auto& channel : s)
            for (size_t k = i; k < i + (size_t) window; ++k)
                m = std::max (m, std::abs (channel[k]));
        p.push_back (m);
    }
    return p;
}

// The highest sample over both channels in [from, to).
inline float peak (const Signal& s, int64_t from, int64_t to)
{
    float m = 0.0f;
    for (const auto& channel : s)
        for (int64_t i = std::max<int64_t> (from, 0); i < std::min<int64_t> (to, (int64_t) channel.size()); ++i)
            m = std::max (m, std::abs (channel[(size_t) i]));
    return m;
}
} // namespace playback
