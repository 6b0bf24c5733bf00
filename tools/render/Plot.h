#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

namespace render
{
constexpr int plotWidth = 1200, plotHeight = 760;

struct PlotText
{
    juce::String title;    // e.g. "in.wav → out.wav"
    juce::String settings; // e.g. "preset Kick body"
    double inLoudness = 0, outLoudness = 0, inPeak = 0, outPeak = 0;
};

// Input and output waveforms overlaid (the tail shaded), and both long-term spectra on the
// editor's log-frequency axis from 20 Hz to 20 kHz, in the editor's colours.
juce::Image plot (const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out, double sampleRate,
                  const PlotText& text);

// Long-term power spectrum (Hann-windowed, half-overlapping frames, averaged over frames and
// channels), scaled so that a full-scale sine reads 1 in its bin. Size is a power of two.
std::vector<double> powerSpectrum (const juce::AudioBuffer<float>& audio, int size);
}
