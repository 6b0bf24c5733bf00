#pragma once

#include <gtest/gtest.h>

#include "Host.h"

// Loads the built bundle through the VST3 hosting code, as a DAW does.
inline juce::String bundlePath()
{
    // The build names the folder of the module's binary; the bundle is two levels up.
    return juce::File (HALVRIN_VST3_BINARY_DIR).getParentDirectory().getParentDirectory().getFullPathName();
}

inline std::unique_ptr<juce::AudioPluginInstance> loadPlugin (double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto plugin = host::load (bundlePath(), rate, block, error);
    EXPECT_NE (plugin, nullptr) << error;
    return plugin;
}

// Sets a parameter by ID to a normalised value, as host automation would.
inline void setNormalised (juce::AudioPluginInstance& plugin, const juce::String& id, float value)
{
    auto* p = host::parameter (plugin, id);
    ASSERT_NE (p, nullptr) << id;
    p->setValueNotifyingHost (value);
}

// Sets a parameter to a value in its own units, through the hosted parameter's text-free mapping.
inline void setPlain (juce::AudioPluginInstance& plugin, const juce::String& id, float value, float minimum, float maximum)
{
    setNormalised (plugin, id, (value - minimum) / (maximum - minimum));
}
