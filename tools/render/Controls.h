#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

#include "shell/ParameterTable.h"

namespace render
{
// The factory presets' names, one a line, in the editor's order.
juce::String presetList();

// Drives the hosted plug-in's parameters the way its editor does, but through the host's
// parameter interface only: every change is one gesture (begin, set, end) on the hosted
// parameter, and values in parameter units are converted to normalised by the plug-in itself.
class Controls
{
public:
    // Finds all 22 parameters; throws Failure when the module lacks one.
    explicit Controls (juce::AudioPluginInstance& plugin);

    // A factory preset by name (exact, or ignoring case), in the editor's order of steps.
    void applyPreset (const juce::String& name);
    // A preset file: an .hvrn saved by the editor (every PARAM with a known id, its value in
    // parameter units), or a VST3 preset (.vstpreset) for the component class given in hex,
    // whose component state the instance loads as a host loads it.
    void applyPresetFile (const juce::File& file, const juce::String& componentClass = {});
    // "id=value" with the value in the parameter's own units, a choice name or a switch state.
    void applySet (const juce::String& assignment);

    // One line per parameter: id, normalised value, the plug-in's text for it (tab-separated).
    juce::String describe() const;

    // Normalised value for a value in parameter units (choice index, 0/1 for switches).
    float normalisedFor (int index, float value) const;
    // Normalised value for what a user typed; throws Failure when it is not a legal value.
    float normalisedForText (int index, const juce::String& text) const;

    juce::AudioProcessorParameter& parameter (int index) const { return *parameters[(size_t) index]; }

private:
    bool isDiscrete (int index) const;
    juce::StringArray choices (int index) const;
    void change (int index, float normalised);

    void applyVstPreset (const juce::File& file, const juce::MemoryBlock& bytes, const juce::String& componentClass);

    juce::AudioPluginInstance& plugin;
    std::array<juce::AudioProcessorParameter*, params::count> parameters {};
};
}
