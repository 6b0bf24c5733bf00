#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "shell/ParameterIndex.h"

// The editor's undo history. Every change gesture the editor makes on a parameter (a knob drag,
// a click, a box choice, a typed value, a band drag, each step of a preset or an A/B swap)
// becomes one undoable change from the value before the gesture to the value after it. Only
// gestures count: the host never makes one on the plug-in's parameters, so host automation,
// host restores and other outside changes never enter the history, and nothing they do
// accumulates. A gesture outside a group is an undo step of its own; the gestures between
// beginGroup and endGroup share one step. Message thread only.
class History : private juce::AudioProcessorParameter::Listener
{
public:
    History (juce::UndoManager& undoManager, const juce::Array<juce::AudioProcessorParameter*>& parameters);
    ~History() override;

    // Starts an undo step that takes in every gesture until endGroup.
    void beginGroup();
    void endGroup();

private:
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int index, bool starting) override;

    juce::UndoManager& manager;
    juce::Array<juce::AudioProcessorParameter*> all;
    int depth[params::count] {};    // open gestures per parameter
    float before[params::count] {}; // normalised value when the outermost gesture began
    bool grouping = false;

    JUCE_DECLARE_NON_COPYABLE (History)
};
