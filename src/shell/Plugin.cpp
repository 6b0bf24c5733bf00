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
    engine.reading.inFlStudio = inFlStudio();

    for (int i = 0; i < params::count; ++i)
        raw[(size_t) i] = parameters.getRawParameterValue (params::ids[i]);

    engine.reading.highAAtStart = raw[params::highA]->load();
    engine.reading.highBAtStart = raw[params::highB]->load();
    for (int i = 0; i < params::count; ++i)
        engine.lastGood[i] = raw[(size_t) i]->load();
    parameters.getParameter (params::ids[params::quality])->addListener (&latencyWatch);
    latencyWatch.startTimerHz (20);
}

int Halvrin::latencyNow() const
{
    const float q = raw[params::quality]->load();
    return engine.latencyFor (std::isfinite (q) ? (int) q : 0);
}

Halvrin::~Halvrin() { parameters.getParameter (params::ids[params::quality])->removeListener (&latencyWatch); }

void Halvrin::LatencyWatch::report (int latency)
{
    if (owner.prepared && owner.getLatencySamples() != latency)
        owner.setLatencySamples (latency);
}

void Halvrin::LatencyWatch::timerCallback()
{
    messageThread.store (std::this_thread::get_id(), std::memory_order_relaxed);
    report (owner.latencyNow());
}

void Halvrin::LatencyWatch::parameterValueChanged (int, float normalised)
{
    // (The raw value may not hold the new one yet: listeners are called in no promised order.)
    if (std::this_thread::get_id() == messageThread.load (std::memory_order_relaxed) && std::isfinite (normalised))
        report (owner.engine.latencyFor (
            (int) owner.parameters.getParameter (params::ids[params::quality])->convertFrom0to1 (normalised)));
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
    int latency = 0;
    {
        const juce::ScopedLock lock (getCallbackLock());
        // A rate that is no rate (0, negative, not a number) would make every filter and the
        // level matcher's figures non-finite: the processor stays as before its first prepare
        // instead, passing the audio untouched.
        if (! (std::isfinite (rate) && rate > 0.0))
        {
            engine.prepare (0);
            return;
        }
        const int n = juce::jmax (1, maximumBlock);
        engine.prepare (n);
        sampleRate = rate;
        // The 1 ms clip-stage delay and the High and Ultra kernels for this rate; the engine
        // starts in the quality now set.
        engine.prepareRate (rate);
        engine.setQuality ((int) raw[params::quality]->load());
        prepared = true;
        latency = latencyNow();
        reset();
    }
    // Outside the lock: the host may answer a latency change on this thread and wait for audio.
    setLatencySamples (latency);
}

void Halvrin::reset()
{
    const juce::ScopedLock lock (getCallbackLock());
    engine.reset();
    engine.levelMatch.prepare (sampleRate);
}

bool Halvrin::applyBusLayouts (const BusesLayout& layouts)
{
    const juce::ScopedLock lock (getCallbackLock());
    return juce::AudioProcessor::applyBusLayouts (layouts);
}

juce::AudioProcessorParameter* Halvrin::getBypassParameter() const { return parameters.getParameter ("bypass"); }

juce::AudioProcessorEditor* Halvrin::createEditor() { return new Interface (*this); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Halvrin(); }

// One block, in place: the parameters are read once, the engine processes the block, and the
// scope position and the meters are published after it.
void Halvrin::render (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::ScopedNoDenormals noDenormals;

    if (buffer.getNumChannels() == 0)
        return;
    const Settings s = engine.read (raw, bypassed);
    float peakIn = 0.0f, peakOut = 0.0f;
    if (! engine.process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), s,
                          engine.othersMoved, kernel, sampleRate, feed.scopes(), peakIn, peakOut))
        return;

    feed.publish (engine.scopePos, peakIn, peakOut);
}
