#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

#include "shell/ParameterIndex.h"

// The editor's undo history. Every change gesture the editor makes on a parameter (a knob drag,
// a click, a box choice, a typed value, a band drag, each step of a preset or an A/B swap)
// becomes one undoable change from the value before the gesture to the value after it. Only
// gestures count: the host never makes one on the plug-in's parameters, so host automation,
// host restores and other outside changes never enter the history, and nothing they do
// accumulates. A gesture outside a group is an undo step of its own; the gestures between
// beginGroup and endGroup share one step. Message thread only.
//
// The same listener puts the editor's controls right after a refused value: a parameter keeps
// its value when it is sent a non-finite one, but every listener is still told the value it was
// sent, so a control would show a range end for an infinity. Such a delivery is noted (on
// whatever thread it happens, without locking or allocating), and shortly after, on the message
// thread, the parameter's real value is sent to all its listeners again.
class History : private juce::AudioProcessorParameter::Listener, private juce::Timer
{
public:
    History (juce::UndoManager& undoManager, const juce::Array<juce::AudioProcessorParameter*>& parameters);
    ~History() override;

    // Starts an undo step that takes in every gesture until endGroup.
    void beginGroup();
    void endGroup();

private:
    void parameterValueChanged (int index, float value) override;
    void parameterGestureChanged (int index, bool starting) override;
    void timerCallback() override;

    juce::UndoManager& manager;
    juce::Array<juce::AudioProcessorParameter*> all;
    int depth[params::count] {};    // open gestures per parameter
    float before[params::count] {}; // normalised value when the outermost gesture began
    bool grouping = false;
    std::atomic<juce::uint32> refused { 0 }; // one bit per parameter sent a non-finite value

    JUCE_DECLARE_NON_COPYABLE (History)
};
