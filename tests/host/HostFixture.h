#pragma once

#include <gtest/gtest.h>

#include "Host.h"
#include "shell/ParameterTable.h"

#include <utility>
#include <vector>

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

// Sets parameters by their own texts ("On" and "Off" for switches), as a host's generic editor
// does; a missing parameter fails the test.
inline void setByText (juce::AudioPluginInstance& plugin,
                       const std::vector<std::pair<const char*, const char*>>& settings)
{
    for (const auto& [id, text] : settings)
    {
        auto* p = host::parameter (plugin, id);
        EXPECT_NE (p, nullptr) << id;
        if (p != nullptr)
            p->setValueNotifyingHost (juce::String (text) == "On"        ? 1.0f
                                          : juce::String (text) == "Off" ? 0.0f
                                                                         : p->getValueForText (text));
    }
}

// Sets a parameter to a value in its own units, through the hosted parameter's text-free mapping.
inline void setPlain (juce::AudioPluginInstance& plugin, const juce::String& id, float value, float minimum,
                      float maximum)
{
    setNormalised (plugin, id, (value - minimum) / (maximum - minimum));
}

// The component's own state block inside the state the VST3 hosting code saves: the host keeps
// it base64-encoded under "IComponent", followed by the wrapper's private trailer.
inline juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());
    return component;
}

// A host state that carries the given component state, as the VST3 hosting code writes one.
inline juce::MemoryBlock hostStateWith (const juce::MemoryBlock& component)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (state, out);
    return out;
}

// The plug-in's block at the front of a component state: magic, length, text, zero byte.
inline std::unique_ptr<juce::XmlElement> pluginXml (const juce::MemoryBlock& component, size_t* blockSize = nullptr)
{
    if (component.getSize() < 9)
        return nullptr;
    const auto length = juce::ByteOrder::littleEndianInt (static_cast<const char*> (component.getData()) + 4);
    if (blockSize != nullptr)
        *blockSize = (size_t) length + 9;
    return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) length + 9);
}
