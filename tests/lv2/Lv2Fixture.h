#pragma once

// Shared pieces of the LV2 suite: the built LV2 through our lilv host, the built VST3 through the
// framework's VST3 hosting, rendering the same signal through either, and the plug-in's
// parameters read back from a saved state (the only place an LV2 host can read them all).

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

#include <map>
#include <string>

#include "Controls.h"
#include "HostFixture.h"
#include "Lv2Host.h"
#include "TestSignals.h"
#include "shell/ParameterIndex.h"

namespace lv2test
{
constexpr const char* pluginUri = "https://ovaudio.com/plugins/halvrin";
inline const std::string stateKey = std::string (pluginUri) + ":StateString";

inline std::string parameterUri (int index) { return std::string (pluginUri) + ":" + params::ids[index]; }

// The folder the build writes Halvrin.lv2 (and the preset bundle) into: the only LV2 search path
// the suite's hosts look at.
inline std::string folder() { return HALVRIN_LV2_FOLDER; }

// Parameter values in their own units by ID, and the three loudness figures, from the plug-in's
// state block.
struct Values
{
    std::map<std::string, double> parameters;
    double figures[3] {};
    bool ok = false;
};

inline Values valuesOf (const void* block, size_t size)
{
    Values v;
    auto xml = juce::AudioProcessor::getXmlFromBinary (block, (int) size);
    if (xml == nullptr || xml->getTagName() != "Halvrin")
        return v;
    for (auto* e : xml->getChildWithTagNameIterator ("PARAM"))
        v.parameters[e->getStringAttribute ("id").toStdString()] = e->getDoubleAttribute ("value");
    v.figures[0] = xml->getDoubleAttribute ("matchInput", -1);
    v.figures[1] = xml->getDoubleAttribute ("matchBefore", -1);
    v.figures[2] = xml->getDoubleAttribute ("matchAfter", -1);
    v.ok = true;
    return v;
}

// The state the LV2 saves through its state interface, decoded as the wrapper encoded it.
inline Values valuesOf (lv2host::Instance& instance)
{
    const auto properties = instance.save();
    const auto found = properties.find (stateKey);
    if (found == properties.end())
        return {};
    juce::MemoryBlock block;
    // The wrapper stores the text with its terminating zero.
    if (! block.fromBase64Encoding (juce::String::fromUTF8 (found->second.value.c_str())))
        return {};
    return valuesOf (block.getData(), block.getSize());
}

// The VST3 component's state, as a host saves it (the plug-in's block comes first).
// Calls `f` with the hosted instance's VST3 side (the framework's extension visitor).
template <typename F> void visitVst3 (juce::AudioPluginInstance& plugin, F&& f)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        explicit Visitor (F& g) : call (g) {}
        void visitVST3Client (const VST3Client& client) override { call (client); }
        F& call;
    } visitor { f };
    plugin.getExtensions (visitor);
}

inline juce::MemoryBlock componentState (juce::AudioPluginInstance& plugin)
{
    Steinberg::Vst::IComponent* component = nullptr;
    visitVst3 (plugin, [&] (const juce::ExtensionsVisitor::VST3Client& c) { component = c.getIComponentPtr(); });
    Steinberg::MemoryStream stream;
    if (component == nullptr || component->getState (&stream) != Steinberg::kResultOk)
        return {};
    return juce::MemoryBlock (stream.getData(), (size_t) stream.getSize());
}

inline Values valuesOf (juce::AudioPluginInstance& plugin)
{
    const auto state = componentState (plugin);
    if (state.getSize() < 9)
        return {};
    const auto length = juce::ByteOrder::littleEndianInt (state.getData()) == 0x21324356
        ? juce::ByteOrder::littleEndianInt (static_cast<const char*> (state.getData()) + 4)
        : 0;
    return valuesOf (state.getData(), juce::jmin ((size_t) length + 9, state.getSize()));
}

using testSignals::Signal;

// Stereo through the LV2 in blocks of `block` frames.
inline Signal play (lv2host::Instance& instance, const Signal& in, uint32_t block)
{
    const auto length = in[0].size();
    Signal out (2, std::vector<float> (length));
    for (size_t at = 0; at < length; at += block)
    {
        const auto n = (uint32_t) std::min<size_t> (block, length - at);
        const float* ins[2] = { in[0].data() + at, in[1].data() + at };
        float* outs[2] = { out[0].data() + at, out[1].data() + at };
        instance.run (ins, outs, n);
    }
    return out;
}

// Stereo through the hosted VST3 in blocks of `block` frames.
inline Signal play (juce::AudioPluginInstance& plugin, const Signal& in, int block)
{
    const auto length = (int) in[0].size();
    Signal out (2, std::vector<float> ((size_t) length));
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int at = 0; at < length; at += block)
    {
        const int n = std::min (block, length - at);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
        for (int c = 0; c < 2; ++c)
            std::copy_n (in[(size_t) c].data() + at, n, view.getWritePointer (c));
        plugin.processBlock (view, midi);
        for (int c = 0; c < 2; ++c)
            std::copy_n (view.getReadPointer (c), n, out[(size_t) c].data() + at);
    }
    return out;
}

inline float largestDifference (const Signal& a, const Signal& b)
{
    float d = 0;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i)
            d = std::max (d, std::abs (a[c][i] - b[c][i]));
    return d;
}

// One setting in parameter units, for both formats.
struct Setting
{
    int index;
    float value;
};

inline void configure (lv2host::Instance& instance, const std::vector<Setting>& settings)
{
    for (const auto& s : settings)
        instance.set (parameterUri (s.index), s.value);
}

inline void configure (juce::AudioPluginInstance& plugin, const std::vector<Setting>& settings)
{
    render::Controls controls (plugin);
    for (const auto& s : settings)
    {
        auto& p = controls.parameter (s.index);
        p.beginChangeGesture();
        p.setValueNotifyingHost (controls.normalisedFor (s.index, s.value));
        p.endChangeGesture();
    }
}

inline std::unique_ptr<juce::AudioPluginInstance> preparedVst3 (double rate = 48000.0, int block = 512)
{
    auto plugin = loadPlugin (rate, block);
    if (plugin != nullptr && ! host::prepare (*plugin, 2, rate, block))
        return nullptr;
    return plugin;
}
}
