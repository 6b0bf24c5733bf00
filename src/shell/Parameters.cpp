#include "shell/Parameters.h"

#include <atomic>
#include <cmath>
#include <iterator>

#include "dsp/Mode.h"
#include "engine/Monitor.h"

// The choices list as many states as the engine's encodings have (their order is the encodings' own).
static_assert (std::size (params::modeTexts) == ov::characterCount, "one text per character");
static_assert (std::size (params::monitorTexts) == monitorCount, "one text per monitor mode");

namespace
{
// -1 until first asked; then 0 or 1 for the rest of the process.
std::atomic<int> flStudioAnswer { -1 };

// The version hint a host sees: FL Studio gets each parameter's position counted from 1,
// every other host 1 throughout.
int hint (int index) { return inFlStudio() ? index + 1 : 1; }
}

bool inFlStudio()
{
    int answer = flStudioAnswer.load (std::memory_order_acquire);
    if (answer < 0)
    {
        int fresh = juce::PluginHostType().isFruityLoops() ? 1 : 0;
        // The first asker wins; a racing second one adopts its answer.
        if (! flStudioAnswer.compare_exchange_strong (answer, fresh, std::memory_order_acq_rel))
            return answer == 1;
        answer = fresh;
    }
    return answer == 1;
}

void setInFlStudio (bool isFl) { flStudioAnswer.store (isFl ? 1 : 0, std::memory_order_release); }

namespace
{
// A copy of a range whose conversions are the plain range's own while the value is finite; a
// non-finite value converts to the parameter's current value instead. `current` gives that value
// in the parameter's units.
template <typename Current>
juce::NormalisableRange<float> guard (const juce::NormalisableRange<float>& plain, Current current)
{
    juce::NormalisableRange<float> result (
        plain.start, plain.end,
        [&plain, current] (float, float, float v) { return std::isfinite (v) ? plain.convertFrom0to1 (v) : current(); },
        [&plain, current] (float, float, float v) { return plain.convertTo0to1 (std::isfinite (v) ? v : current()); },
        [&plain, current] (float, float, float v) {
            return plain.snapToLegalValue (std::isfinite (v) ? v : current());
        });
    result.interval = plain.interval;
    result.skew = plain.skew;
    result.symmetricSkew = plain.symmetricSkew;
    return result;
}

// A finite value converts exactly as the guarded range would convert it.
float fromNormalised (const juce::NormalisableRange<float>& plain, float v)
{
    return plain.snapToLegalValue (plain.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, v)));
}
} // namespace

FiniteFloat::FiniteFloat (const juce::ParameterID& id, const juce::String& name,
                          juce::NormalisableRange<float> plainRange, float defaultValue)
    : juce::AudioParameterFloat (id, name, plainRange, defaultValue), current (defaultValue),
      guarded (guard (range, [this] { return get(); }))
{}

void FiniteFloat::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;
    current.store (fromNormalised (plain(), newValue), std::memory_order_relaxed);
    valueChanged (get());
}

FiniteChoice::FiniteChoice (const juce::ParameterID& id, const juce::String& name, const juce::StringArray& choices,
                            int defaultIndex)
    : juce::AudioParameterChoice (id, name, choices, defaultIndex), current ((float) defaultIndex),
      guarded (guard (juce::AudioParameterChoice::getNormalisableRange(), [this] { return (float) getIndex(); }))
{}

void FiniteChoice::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;
    current.store (fromNormalised (plain(), newValue), std::memory_order_relaxed);
    valueChanged (getIndex());
}

Switch::Switch (const juce::ParameterID& id, const juce::String& name, bool defaultValue)
    : juce::AudioParameterBool (id, name, defaultValue), state (defaultValue ? 1.0f : 0.0f),
      guarded (guard (juce::AudioParameterBool::getNormalisableRange(), [this] { return getValue(); }))
{}

juce::String Switch::getText (float value, int) const
{
    return params::toggleTexts[(std::isfinite (value) ? value : getValue()) >= 0.5f ? 1 : 0];
}

void Switch::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;
    const auto& r = getNormalisableRange();
    state.store (r.snapToLegalValue (r.convertFrom0to1 (newValue)) >= 0.5f ? 1.0f : 0.0f, std::memory_order_relaxed);
    valueChanged (get());
}

ClipSwitch::ClipSwitch (const juce::ParameterID& id, const juce::String& name, bool defaultValue)
    : Switch (id, name, defaultValue),
      switchRange (
          0.0f, 1.0f, [this] (float, float, float v) { return std::isfinite (v) ? v : getValue(); },
          [this] (float, float, float v) { return std::isfinite (v) ? v : getValue(); },
          [this] (float, float, float v) { return (std::isfinite (v) ? v : getValue()) > 0.5f ? 1.0f : 0.0f; })
{
    switchRange.interval = 1.0f;
}

juce::String ClipSwitch::getText (float value, int) const
{
    return params::toggleTexts[(std::isfinite (value) ? value : getValue()) > 0.5f ? 1 : 0];
}

juce::StringArray textsOf (int index)
{
    const auto& entry = params::table[index];
    juce::StringArray texts;
    for (int k = 0; k < entry.textCount; ++k)
        texts.add (entry.texts[k]);
    return texts;
}

juce::AudioProcessorValueTreeState::ParameterLayout layout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;
    for (int i = 0; i < params::count; ++i)
    {
        const auto& entry = params::table[i];
        const juce::ParameterID id { entry.id, hint (i) };
        switch (entry.kind)
        {
            case params::Kind::knob:
            {
                juce::NormalisableRange<float> range (entry.minimum, entry.maximum, entry.step, 1.0f, false);
                // Put the centre value at the middle of the knob's travel.
                if (entry.skewed())
                    range.skew = params::skewOf (entry);
                result.add (std::make_unique<FiniteFloat> (id, entry.name, range, entry.defaultValue));
                break;
            }
            case params::Kind::choice:
                result.add (std::make_unique<FiniteChoice> (id, entry.name, textsOf (i), (int) entry.defaultValue));
                break;
            case params::Kind::toggle:
                // The clip switch counts one half as off (see ClipSwitch).
                if (i == params::clip)
                    result.add (std::make_unique<ClipSwitch> (id, entry.name, entry.defaultValue > 0.5f));
                else
                    result.add (std::make_unique<Switch> (id, entry.name, entry.defaultValue > 0.5f));
                break;
        }
    }
    return result;
}
