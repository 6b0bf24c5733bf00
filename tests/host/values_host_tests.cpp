// Parameters driven through the real module the way hosts drive them: non-finite automation,
// switches sent in-between values.

#include "HostFixture.h"

#include <cmath>
#include <limits>

namespace
{

void tone (juce::AudioBuffer<float>& buffer, int64_t& t)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++t)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i, 0.3f * std::sin (0.021f * (float) t) * (c == 0 ? 1.0f : 0.8f));
}

bool finite (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                return false;
    return true;
}

// The plug-in's own saved values, by parameter ID.
std::map<juce::String, juce::String> savedValues (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    std::map<juce::String, juce::String> values;
    if (auto xml = pluginXml (componentState (state)))
        for (auto* child : xml->getChildIterator())
            values[child->getStringAttribute ("id")] = child->getStringAttribute ("value");
    return values;
}
} // namespace

TEST (HostValues, NonFiniteAutomationNeverReachesThePlugin)
{
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity() })
    {
        SCOPED_TRACE (bad);
        auto plugin = loadPlugin (48000.0, 256);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 256));
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int64_t t = 0;
        for (int k = 0; k < params::count; ++k)
            setNormalised (*plugin, params::ids[k],
                           k == params::bypass ? 0.0f : 0.3f + 0.02f * (float) k); // bypass stays off
        for (int b = 0; b < 20; ++b)
        {
            tone (buffer, t);
            plugin->processBlock (buffer, midi);
        }
        host::settle();
        const auto before = savedValues (*plugin);
        ASSERT_EQ (before.size(), (size_t) params::count);

        // The host automates every parameter to the bad value, block after block.
        for (int b = 0; b < 40; ++b)
        {
            for (auto* id : params::ids)
                setNormalised (*plugin, id, bad);
            tone (buffer, t);
            plugin->processBlock (buffer, midi);
            ASSERT_TRUE (finite (buffer)) << "block " << b;
        }
        host::settle();
        const auto after = savedValues (*plugin);
        ASSERT_EQ (after.size(), (size_t) params::count);
        for (const auto& [id, text] : after)
            EXPECT_TRUE (std::isfinite (text.getDoubleValue())) << id << " saved as " << text;
        // The framework's edit controller limits what the host sends it to 0..1 before the
        // processor sees it: an infinity arrives as a range end, a value like any other. A NaN
        // passes that limit and is refused by the parameter.
        if (! std::isnan (bad))
            continue;
        EXPECT_EQ (after, before) << "the processor kept every value";

        // A second instance restored from that state shows what the first held before.
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        auto second = loadPlugin (48000.0, 256);
        ASSERT_NE (second, nullptr);
        ASSERT_TRUE (host::prepare (*second, 2, 48000.0, 256));
        second->setStateInformation (state.getData(), (int) state.getSize());
        host::settle();
        EXPECT_EQ (savedValues (*second), before);
        for (auto* id : params::ids)
            EXPECT_TRUE (std::isfinite (host::parameter (*second, id)->getValue())) << id;
    }
}

TEST (HostValues, SwitchesHoldTheSnappedValue)
{
    struct Row
    {
        const char* id;
        float given;
        const char* saved;
    };
    const Row rows[] = { { "enableB", 0.2327f, "0.0" }, { "enableB", 0.77f, "1.0" }, { "match", 0.398945f, "0.0" },
                         { "clip", 0.5f, "0.0" },       { "clip", 0.51f, "1.0" },    { "bypass", 0.6f, "1.0" } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.id) + " " + juce::String (row.given));
        auto plugin = loadPlugin();
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));
        setNormalised (*plugin, row.id, row.given);
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);
        host::settle();
        EXPECT_EQ (savedValues (*plugin)[row.id], row.saved);

        // What a restore installs is what the host reads back afterwards, in any instance.
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        auto second = loadPlugin();
        ASSERT_NE (second, nullptr);
        second->setStateInformation (state.getData(), (int) state.getSize());
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        host::settle();
        const float expected = juce::String (row.saved).getFloatValue();
        EXPECT_EQ (host::parameter (*second, row.id)->getValue(), expected);
        EXPECT_EQ (host::parameter (*plugin, row.id)->getValue(), expected);
    }
}
