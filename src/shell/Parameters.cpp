#include "shell/Parameters.h"

#include <atomic>
#include <cmath>

const char* const ids[params::count] = {
    "amountA", "lowA", "highA", "wetA", "widthA",
    "amountB", "lowB", "highB", "wetB", "widthB",
    "input", "dry", "dip", "output", "ceiling",
    "modeA", "modeB", "enableB", "match", "clip", "monitor", "bypass",
};

const juce::StringArray modeNames { "Smooth", "Warm", "Grit", "Octave", "Fold" };
const juce::StringArray monitorNames { "Full mix", "Solo A", "Solo B", "Wet only", "Dry only" };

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

void setInFlStudio (bool isFl)
{
    flStudioAnswer.store (isFl ? 1 : 0, std::memory_order_release);
}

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
        [&plain, current] (float, float, float v) { return plain.snapToLegalValue (std::isfinite (v) ? v : current()); });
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
    : juce::AudioParameterFloat (id, name, plainRange, defaultValue),
      current (defaultValue),
      guarded (guard (range, [this] { return get(); }))
{
}

void FiniteFloat::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;
    current.store (fromNormalised (plain(), newValue), std::memory_order_relaxed);
    valueChanged (get());
}

FiniteChoice::FiniteChoice (const juce::ParameterID& id, const juce::String& name, const juce::StringArray& choices,
                            int defaultIndex)
    : juce::AudioParameterChoice (id, name, choices, defaultIndex),
      current ((float) defaultIndex),
      guarded (guard (juce::AudioParameterChoice::getNormalisableRange(), [this] { return (float) getIndex(); }))
{
}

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
{
}

juce::String Switch::getText (float value, int) const
{
    return (std::isfinite (value) ? value : getValue()) >= 0.5f ? "On" : "Off";
}

void Switch::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;
    const auto& r = getNormalisableRange();
    state.store (r.snapToLegalValue (r.convertFrom0to1 (newValue)) >= 0.5f ? 1.0f : 0.0f, std::memory_order_relaxed);
    valueChanged (get());
}

ClipSwitch::ClipSwitch()
    : Switch (juce::ParameterID { "clip", hint (params::clip) }, "Clip", false),
      switchRange (0.0f, 1.0f,
                   [this] (float, float, float v) { return std::isfinite (v) ? v : getValue(); },
                   [this] (float, float, float v) { return std::isfinite (v) ? v : getValue(); },
                   [this] (float, float, float v) { return (std::isfinite (v) ? v : getValue()) > 0.5f ? 1.0f : 0.0f; })
{
    switchRange.interval = 1.0f;
}

juce::String ClipSwitch::getText (float value, int) const
{
    return (std::isfinite (value) ? value : getValue()) > 0.5f ? "On" : "Off";
}

juce::AudioProcessorValueTreeState::ParameterLayout layout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;

    auto addFloat = [&result] (int i, const juce::String& name, float minimum, float maximum,
                               float defaultValue, float centre, float step)
    {
        juce::NormalisableRange<float> range (minimum, maximum, step, 1.0f, false);
        // Put the centre value at the middle of the knob's travel.
        if (centre < maximum)
            range.skew = -0.6931472f / std::log ((centre - minimum) / (maximum - minimum));
        result.add (std::make_unique<FiniteFloat> (
            juce::ParameterID { ids[i], hint (i) }, name, range, defaultValue));
    };

    constexpr float linear = 999.0f;
    for (int lane = 0; lane < 2; ++lane)
    {
        const int k = lane * 5;
        const juce::String prefix = lane == 0 ? "A " : "B ";
        addFloat (k + 0, prefix + "Drive", 0.0f, 100.0f, 50.0f, linear, 0.1f);
        addFloat (k + 1, prefix + "Low Cut", 20.0f, 500.0f, lane == 0 ? 80.0f : 150.0f, 100.0f, 0.1f);
        addFloat (k + 2, prefix + "High Cut", 1000.0f, 20000.0f, 16000.0f, 4500.0f, 1.0f);
        addFloat (k + 3, prefix + "Wet", -60.0f, 6.0f, 0.0f, 0.0f, 0.1f);
        addFloat (k + 4, prefix + "Width", 0.0f, 200.0f, 100.0f, linear, 0.1f);
    }
    addFloat (params::input, "Input", -24.0f, 24.0f, 0.0f, linear, 0.1f);
    addFloat (params::dry, "Dry", -60.0f, 6.0f, 0.0f, 0.0f, 0.1f);
    addFloat (params::dip, "Body 361 Hz", -12.0f, 0.0f, -7.9f, linear, 0.1f);
    addFloat (params::output, "Output", -24.0f, 12.0f, 0.0f, linear, 0.1f);
    addFloat (params::ceiling, "Ceiling", -12.0f, 0.0f, -0.3f, linear, 0.1f);

    auto id = [] (int i) { return juce::ParameterID { ids[i], hint (i) }; };
    result.add (std::make_unique<FiniteChoice> (id (params::modeA), "A Mode", modeNames, 1));
    result.add (std::make_unique<FiniteChoice> (id (params::modeB), "B Mode", modeNames, 2));
    result.add (std::make_unique<Switch> (id (params::enableB), "Enable B", false));
    result.add (std::make_unique<Switch> (id (params::match), "Level Match", true));
    result.add (std::make_unique<ClipSwitch>());
    result.add (std::make_unique<FiniteChoice> (id (params::monitor), "Monitor", monitorNames, 0));
    result.add (std::make_unique<Switch> (id (params::bypass), "Bypass", false));
    return result;
}
