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

    juce::MemoryBlock saved;
    h.getStateInformation (saved);
    if (juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize()) == nullptr)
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
