#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

#include "levelmatch/LevelMatch.h"

// Engine state owned by the processor. Everything the audio thread touches is either a fixed
// array in here or sized by `prepare`.
struct Engine
{
    int delay = 48;
    LevelMatch levelMatch;
    juce::AudioBuffer<float> dryCopy;
    std::vector<float> ceilingGain, gainedIn[2], laneBOut[2], widthARamp, widthBRamp;

    bool firstBlock = true;
    bool inFlStudio = false;
    float highAAtStart = 0.0f, highBAtStart = 0.0f;
    bool highAMoved = false, highBMoved = false;

    // Construction state of everything the engine owns.
    void construct();
    // Sizes the work buffers for chunks of up to n samples.
    void prepare (int n);
    // The engine's part of the processor reset.
    void reset();
};
