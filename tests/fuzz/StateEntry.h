#pragma once

// The host-state entry point as a fuzzer and the seed replay drive it: arbitrary bytes go to
// setStateInformation of a prepared processor, then it saves and processes a block, whose
// output must stay finite.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "shell/Plugin.h"

inline void fuzzState (Halvrin& h, const uint8_t* data, size_t size)
{
    h.setStateInformation (data, (int) size);

    // Whatever came in, the saved state is canonical: one finite value per parameter, and the
    // parameters survive being restored and saved again unchanged.
    juce::MemoryBlock saved;
    h.getStateInformation (saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    if (xml == nullptr || xml->getNumChildElements() != params::count)
        std::abort();
    for (auto* child : xml->getChildIterator())
        if (! std::isfinite (child->getDoubleAttribute ("value", std::nan (""))))
            std::abort();
    h.setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    h.getStateInformation (again);
    auto second = juce::AudioProcessor::getXmlFromBinary (again.getData(), (int) again.getSize());
    xml->removeAllAttributes(); // the loudness figures may have moved on with the audio
    second->removeAllAttributes();
    if (! xml->isEquivalentTo (second.get(), false))
        std::abort();

    juce::AudioBuffer<float> buffer (2, 64);
    for (int i = 0; i < 64; ++i)
    {
        buffer.setSample (0, i, 0.5f * std::sin (0.1f * (float) i));
        buffer.setSample (1, i, 0.25f * std::cos (0.07f * (float) i));
    }
    juce::MidiBuffer midi;
    h.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                std::abort();
}
