#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace render
{
// Integrated loudness in LUFS: K-weighted power over 400 ms blocks every 100 ms, blocks below
// -70 LUFS dropped, then blocks more than 10 LU below the loudness of the rest dropped. Minus
// infinity when no block passes (silence, or shorter than one block).
double integratedLoudness (const juce::AudioBuffer<float>& audio, double sampleRate);

// Largest absolute sample value in dBFS, minus infinity for digital silence.
double samplePeak (const juce::AudioBuffer<float>& audio);

// "-14.2 LUFS" style text, "-inf" for minus infinity.
juce::String decibels (double value, const char* unit);
}
