#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace render
{
constexpr double demoRate = 48000.0;

// Four bars of kick and bass at 120 BPM, stereo at 48 kHz (8 s): pitched-down sine kicks with a
// click on every beat, and a sub-plus-saw bass line on the off-beats between them. The
// same every time; peaks at -3 dBFS, leaving the drive some headroom.
juce::AudioBuffer<float> demoLoop();
}
