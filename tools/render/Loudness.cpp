#include "Loudness.h"

#include <cmath>
#include <limits>
#include <vector>

#include "levelmatch/LevelMatch.h"

namespace render
{
namespace
{
double lufs (double power) { return -0.691 + 10.0 * std::log10 (power); }
} // namespace

double integratedLoudness (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    const int channels = juce::jmin (2, audio.getNumChannels());
    const int step = juce::jmax (1, (int) std::lround (0.1 * sampleRate));
    const int steps = audio.getNumSamples() / step;
    if (channels == 0 || steps < 4)
        return minusInfinity;

    // Mean K-weighted power (summed over the channels) of each 100 ms step; the filters run on
    // across steps.
    LevelMatch::Detector detector;
    detector.tune (sampleRate);
    std::vector<double> stepPower ((size_t) steps);
    for (int s = 0; s < steps; ++s)
    {
        float* at[2] = {};
        for (int c = 0; c < channels; ++c)
            at[c] = const_cast<float*> (audio.getReadPointer (c, s * step)); // measure only reads
        stepPower[(size_t) s] = detector.measure (at, channels, step, 0.0, 0.0, 1e300, nullptr, 0.0);
    }

    // 400 ms blocks overlapping by 75 %.
    std::vector<double> blocks;
    for (int s = 0; s + 4 <= steps; ++s)
        blocks.push_back ((stepPower[(size_t) s] + stepPower[(size_t) s + 1] + stepPower[(size_t) s + 2]
                           + stepPower[(size_t) s + 3]) / 4.0);

    auto gatedMean = [&] (double thresholdLufs, double& mean)
    {
        double sum = 0;
        int n = 0;
        for (double p : blocks)
            if (p > 0 && lufs (p) > thresholdLufs)
            {
                sum += p;
                ++n;
            }
        mean = n > 0 ? sum / n : 0.0;
        return n > 0;
    };

    double absolute = 0;
    if (! gatedMean (-70.0, absolute))
        return minusInfinity;
    double relative = 0;
    if (! gatedMean (lufs (absolute) - 10.0, relative))
        return minusInfinity;
    return lufs (relative);
}

double samplePeak (const juce::AudioBuffer<float>& audio)
{
    float peak = 0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        peak = juce::jmax (peak, audio.getMagnitude (c, 0, audio.getNumSamples()));
    return peak > 0 ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

juce::String decibels (double value, const char* unit)
{
    return (std::isfinite (value) ? juce::String (value, 1) : juce::String ("-inf")) + " " + unit;
}
}
