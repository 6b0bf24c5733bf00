#pragma once

// A small VST3 host built on the framework's own hosting code: loads a plug-in bundle exactly
// as a DAW does, and reads the module's factory directly for what the framework hides.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host
{
// The bundle's description as the VST3 scanner sees it (first class found), or an error text.
bool describe (const juce::String& bundlePath, juce::PluginDescription& result, juce::String& error);

// A fresh instance of the bundle's plug-in, created through the VST3 format for the given
// rate and block size (the host has not prepared it yet). Null with `error` set on failure.
std::unique_ptr<juce::AudioPluginInstance> load (const juce::String& bundlePath, double rate, int block,
                                                 juce::String& error);

// One class entry of the module's factory.
struct ClassInfo
{
    std::string name, category, vendor, version, sdkVersion, subCategories;
    uint8_t cid[16] {};
    int32_t cardinality = 0;
    uint32_t classFlags = 0;
    bool hasInfo2 = false;

    // The class ID as four 32-bit words, most significant byte first.
    uint32_t word (int i) const;
};

struct FactoryInfo
{
    std::string vendor, url, email;
    int32_t flags = 0;
    std::vector<ClassInfo> classes;
};

// Opens the module inside the bundle and reads its factory's information and classes.
bool readFactory (const juce::String& bundlePath, FactoryInfo& result, juce::String& error);

// The shared library inside a VST3 bundle for this machine.
juce::File moduleFile (const juce::String& bundlePath);

// Prepares the instance with the given layout (mono or stereo on both sides); false when refused.
bool prepare (juce::AudioPluginInstance& plugin, int channels, double rate, int block);

// The VST3 parameter ID a host stores for a plug-in parameter's string ID (the wrapper hashes the
// string, keeping it positive).
juce::String vstId (const juce::String& id);

// Lets the message thread deliver what the plug-in posted (latency changes and the like).
void settle (int milliseconds = 30);

// Finds a parameter by its string ID.
juce::AudioProcessorParameter* parameter (juce::AudioPluginInstance& plugin, const juce::String& id);

// A readable report of identity, buses, latency and parameters (the test host's main output).
juce::String report (const juce::String& bundlePath);

// Everything a host reads about each parameter (ID, name, label, steps, flags, default, the texts
// of five values and the values those texts give back), then the default state as saved: two
// builds' sheets compare line by line.
juce::String parameterSheet (const juce::String& bundlePath);
}
