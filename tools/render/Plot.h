#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <vector>

namespace render
{
constexpr int plotWidth = 1200, plotHeight = 760;

struct PlotText
{
    juce::String title;    // e.g. "in.wav → out.wav"
    juce::String settings; // e.g. "preset Kick body"
    double inLoudness = 0, outLoudness = 0, inPeak = 0, outPeak = 0;
};

// Long-term power spectrum gathered frame by frame: Hann-windowed, half-overlapping frames of
// `size` samples, the running sum of their power over frames and channels.
class SpectrumFeed
{
public:
    SpectrumFeed (int channels, int size);
    void add (const float* const* channels, int numSamples);
    // Scaled so that a full-scale sine reads 1 in its bin.
    std::vector<double> power() const;

private:
    void frame (const float* const* channels, int offset, bool padded);

    int size, hop, channels;
    juce::int64 received = 0, nextFrameEnd;
    int frames = 0;
    std::vector<double> window, sum;
    std::vector<float> windowFloat, twiddleRe, twiddleIm, re, im; // the transform's factors and work space
    double scale = 1;
    juce::AudioBuffer<float> ring; // the last `size` samples, in order (shifted by a hop at a time)
    int ringFill = 0;
};

// What the picture needs of a whole render, gathered while it streams: per-pixel envelopes of
// input and output, both spectra, and 150 ms of both around the input's loudest sample.
class PlotFeed
{
public:
    // inputLength and totalLength (input plus tail) in samples; lag is how far the output may
    // trail the input when both are fed (the latency plus one block).
    PlotFeed (int channels, double sampleRate, juce::int64 inputLength, juce::int64 totalLength, int lag);
    ~PlotFeed();

    // The input in order, then (aligned with it, as it becomes available) the output.
    void input (const float* const* channels, int numSamples);
    void output (const float* const* channels, int numSamples);

    struct Stream;
    struct Parts;
    const Parts& parts() const { return *state; }

private:
    std::unique_ptr<Parts> state;
};

// Input and output waveforms overlaid (the tail shaded), and both long-term spectra on the
// editor's log-frequency axis from 20 Hz to 20 kHz, in the editor's colours.
juce::Image plot (const PlotFeed& feed, const PlotText& text);

// Long-term power spectrum (Hann-windowed, half-overlapping frames, averaged over frames and
// channels), scaled so that a full-scale sine reads 1 in its bin. Size is a power of two.
std::vector<double> powerSpectrum (const juce::AudioBuffer<float>& audio, int size);
}
