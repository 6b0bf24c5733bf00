#include "editor/History.h"

#include <cmath>

namespace
{
// One edited parameter, from one normalised value to another. Undo and redo set the value as the
// editor does, as a complete gesture, so that the host records them as the user's edits too.
struct Change : juce::UndoableAction
{
    Change (juce::AudioProcessorParameter& p, float from, float to) : parameter (p), from (from), to (to) {}

    bool perform() override { return set (to); }
    bool undo() override { return set (from); }
    int getSizeInUnits() override { return (int) sizeof (*this); }

    bool set (float v)
    {
        if (parameter.getValue() != v)
        {
            parameter.beginChangeGesture();
            parameter.setValueNotifyingHost (v);
            parameter.endChangeGesture();
        }
        return true;
    }

    juce::AudioProcessorParameter& parameter;
    const float from, to;
};
} // namespace

History::History (juce::UndoManager& undoManager, const juce::Array<juce::AudioProcessorParameter*>& parameters)
    : manager (undoManager), all (parameters)
{
    jassert (all.size() == params::count);
    for (auto* p : all)
        p->addListener (this);
    startTimerHz (20);
}

History::~History()
{
    stopTimer();
    for (auto* p : all)
        p->removeListener (this);
}

void History::beginGroup()
{
    manager.beginNewTransaction();
    grouping = true;
}

void History::endGroup() { grouping = false; }

void History::parameterGestureChanged (int index, bool starting)
{
    // Undo and redo replay changes as gestures of their own; those are not new edits. Gestures
    // only ever start on the message thread (the editor's own code).
    if (index < 0 || index >= params::count || manager.isPerformingUndoRedo()
        || ! juce::MessageManager::existsAndIsCurrentThread())
        return;

    auto& p = *all[index];
    if (starting)
    {
        if (depth[index]++ == 0)
            before[index] = p.getValue();
        return;
    }
    if (depth[index] == 0 || --depth[index] > 0)
        return;

    const float after = p.getValue();
    if (after == before[index])
        return;
    if (! grouping)
        manager.beginNewTransaction();
    manager.perform (new Change (p, before[index], after));
}

void History::parameterValueChanged (int index, float value)
{
    if (! std::isfinite (value) && index >= 0 && index < params::count)
        refused.fetch_or (1u << index, std::memory_order_relaxed);
}

void History::timerCallback()
{
    const auto mask = refused.exchange (0, std::memory_order_relaxed);
    for (int i = 0; i < params::count; ++i)
        if ((mask >> i) & 1u)
            all[i]->sendValueChangedMessageToListeners (all[i]->getValue());
}
