#include "shell/Plugin.h"

#include <cmath>

#include "editor/Interface.h"

Halvrin::Halvrin()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "Halvrin", layout())
{
    sampleRate = 48000.0;
    engine.construct();
    engine.inFlStudio = inFlStudio();

    for (int i = 0; i < params::count; ++i)
        raw[(size_t) i] = parameters.getRawParameterValue (ids[i]);

    engine.highAAtStart = raw[params::highA]->load();
    engine.highBAtStart = raw[params::highB]->load();
    for (int i = 0; i < params::count; ++i)
        engine.lastGood[i] = raw[(size_t) i]->load();

    for (int i = 0; i < 4096; ++i)
    {
        outputScope[i].store (0.0f);
        dryScope[i].store (0.0f);
        wetScope[i].store (0.0f);
    }
    scopeWrite.store (0);
    inputLevel.store (0.0f);
    outputLevel.store (0.0f);
}

bool Halvrin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    const auto in = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.getMainInputChannelSet();
    return in == out;
}

void Halvrin::prepareToPlay (double rate, int maximumBlock)
{
    const int n = juce::jmax (1, maximumBlock);
    engine.prepare (n);
    sampleRate = rate;
    // 1 ms of clip-stage delay, rounded half to even, kept inside the rings.
    engine.delay = juce::jlimit (1, 470, (int) std::nearbyint (rate * 0.001));
    setLatencySamples (engine.delay + 32);
    reset();
}

void Halvrin::reset()
{
    engine.reset();
    engine.levelMatch.prepare (sampleRate);
}

juce::AudioProcessorParameter* Halvrin::getBypassParameter() const
{
    return parameters.getParameter ("bypass");
}

juce::AudioProcessorEditor* Halvrin::createEditor()
{
    return new Interface (*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Halvrin();
}
