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

ClipSwitch::ClipSwitch()
    : juce::AudioParameterBool (juce::ParameterID { "clip", hint (params::clip) }, "Clip", false),
      switchRange (0.0f, 1.0f,
                   [] (float, float, float v) { return v; },
                   [] (float, float, float v) { return v; },
                   [] (float, float, float v) { return v > 0.5f ? 1.0f : 0.0f; })
{
    switchRange.interval = 1.0f;
}

juce::String ClipSwitch::getText (float value, int) const
{
    return value > 0.5f ? "On" : "Off";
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
        result.add (std::make_unique<juce::AudioParameterFloat> (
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
    result.add (std::make_unique<juce::AudioParameterChoice> (id (params::modeA), "A Mode", modeNames, 1));
    result.add (std::make_unique<juce::AudioParameterChoice> (id (params::modeB), "B Mode", modeNames, 2));
    result.add (std::make_unique<juce::AudioParameterBool> (id (params::enableB), "Enable B", false));
    result.add (std::make_unique<juce::AudioParameterBool> (id (params::match), "Level Match", true));
    result.add (std::make_unique<ClipSwitch>());
    result.add (std::make_unique<juce::AudioParameterChoice> (id (params::monitor), "Monitor", monitorNames, 0));
    result.add (std::make_unique<juce::AudioParameterBool> (id (params::bypass), "Bypass", false));
    return result;
}
