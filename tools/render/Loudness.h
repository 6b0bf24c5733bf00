#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

#include "levelmatch/Detector.h"

namespace render
{
// The integrated loudness below, measured as the audio streams past: K-weighted power per
// 100 ms step (ten figures a second are all it keeps), gated when asked for the result.
class LoudnessMeter
{
public:
    LoudnessMeter (double sampleRate, int channels);
    void add (const float* const* channels, int numSamples);
    // The gated integrated loudness. Audio too short for one 400 ms block, or too quiet for
    // any block to pass the gates, is not silence: then it is the loudness of all of it,
    // ungated (the short-term loudness of what there is), and *ungated is set. Minus infinity
    // only for digital silence (or nothing at all).
    double integrated (bool* ungated = nullptr) const;

private:
    int channels, step, filled = 0;
    juce::int64 samples = 0;
    double energy = 0; // K-weighted power times samples, over whole steps
    Detector detector;
    juce::AudioBuffer<float> pending; // the step being gathered
    std::vector<double> stepPower;
};

// Integrated loudness in LUFS: K-weighted power over 400 ms blocks every 100 ms, blocks below
// -70 LUFS dropped, then blocks more than 10 LU below the loudness of the rest dropped; for
// audio no block of which passes, the ungated loudness of all of it (see LoudnessMeter).
double integratedLoudness (const juce::AudioBuffer<float>& audio, double sampleRate);

// Largest absolute sample value in dBFS, minus infinity for digital silence.
double samplePeak (const juce::AudioBuffer<float>& audio);

// "-14.2 LUFS" style text, "-inf" for minus infinity.
juce::String decibels (double value, const char* unit);
}
