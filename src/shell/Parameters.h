#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "shell/ParameterIndex.h"

extern const char* const ids[params::count];
extern const juce::StringArray modeNames;
extern const juce::StringArray monitorNames;

// Whether the host is FL Studio. Asked of the framework once per process, at the first
// parameter construction; every instance sees the same answer afterwards.
bool inFlStudio();
// Test hook: replaces the process-wide answer (the next layout built uses it).
void setInFlStudio (bool isFl);

// The "clip" switch. A bool whose normalised range snaps strictly above one half to on,
// so that its raw value, its text and every conversion agree (0.5 itself is off).
class ClipSwitch : public juce::AudioParameterBool
{
public:
    ClipSwitch();
    ~ClipSwitch() override = default;

    juce::String getText (float value, int maximumLength) const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return switchRange; }

    juce::NormalisableRange<float> switchRange;
};

juce::AudioProcessorValueTreeState::ParameterLayout layout();
