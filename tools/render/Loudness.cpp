/*
 * Measures the integrated loudness of audio that arrives in pieces, and the sample peak of whole
 * buffers. add() gathers samples into 100 ms steps and keeps one power figure per step beside a
 * running energy sum. integrated() joins the steps into overlapping blocks, gates them twice and
 * falls back to the ungated mean when no block is left. One detector serves the whole stream,
 * because its filter state has to carry over from step to step.
 */
#include "Loudness.h"

#include <cmath>
#include <limits>
#include <vector>

#include "levelmatch/Detector.h"

namespace render
{
namespace
{
double lufs (double power) { return -0.691 + 10.0 * std::log10 (power); }
} // namespace

// At 48 kHz a step is 4800 samples. Only the first two channels count; with none, add() gathers
// nothing, yet `pending` still gets one channel.
LoudnessMeter::LoudnessMeter (double sampleRate, int numChannels)
    : channels (juce::jmin (2, numChannels)), step (juce::jmax (1, (int) std::lround (0.1 * sampleRate)))
{
    detector.tune (sampleRate);
    pending.setSize (juce::jmax (1, channels), step);
}

void LoudnessMeter::add (const float* const* in, int numSamples)
{
    // Mean K-weighted power (summed over the channels) of each whole 100 ms step; the filters
    // run on across steps.
    for (int done = 0; done < numSamples && channels > 0;)
    {
        const int n = juce::jmin (numSamples - done, step - filled);
        for (int c = 0; c < channels; ++c)
            pending.copyFrom (c, filled, in[c] + done, n);
        filled += n;
        done += n;
        if (filled == step)
        {
            stepPower.push_back (
                detector.measure (pending.getArrayOfWritePointers(), channels, step, 0.0, 0.0, 1e300, nullptr, 0.0));
            energy += stepPower.back() * step;
            samples += step;
            filled = 0;
        }
    }
}

double LoudnessMeter::integrated (bool* ungated) const
{
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    if (ungated != nullptr)
        *ungated = false;
    if (channels == 0)
        return minusInfinity;

    // What no gated block can stand for: the mean power of everything, the step still being
    // gathered included (measured on a copy, so that more audio may follow).
    auto whole = [&] {
        double sum = energy;
        juce::int64 n = samples;
        if (filled > 0)
        {
            // measure() moves the filters on and takes writable pointers, so it works on copies of
            // both the detector and the samples.
            auto rest = detector;
            juce::AudioBuffer<float> part (pending);
            sum +=
                rest.measure (part.getArrayOfWritePointers(), channels, filled, 0.0, 0.0, 1e300, nullptr, 0.0) * filled;
            n += filled;
        }
        // The negated test catches NaN as well as zero, and *ungated stays false.
        if (n == 0 || ! (sum > 0))
            return minusInfinity;
        if (ungated != nullptr)
            *ungated = true;
        return lufs (sum / (double) n);
    };

    const int steps = (int) stepPower.size();
    if (steps < 4)
        return whole();

    // 400 ms blocks overlapping by 75 %.
    std::vector<double> blocks;
    // Ten steps, one second of audio, give seven blocks, starting at steps 0 to 6.
    for (int s = 0; s + 4 <= steps; ++s)
        blocks.push_back (
            (stepPower[(size_t) s] + stepPower[(size_t) s + 1] + stepPower[(size_t) s + 2] + stepPower[(size_t) s + 3])
            / 4.0);

    auto gatedMean = [&] (double thresholdLufs, double& mean) {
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
        return whole();
    double relative = 0;
    // The second gate depends on the first mean: with a mean of -20 LUFS, blocks at -30 LUFS or
    // below are dropped.
    if (! gatedMean (lufs (absolute) - 10.0, relative))
        return whole();
    return lufs (relative);
}

double integratedLoudness (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    LoudnessMeter meter (sampleRate, audio.getNumChannels());
    meter.add (audio.getArrayOfReadPointers(), audio.getNumSamples());
    return meter.integrated();
}

double samplePeak (const juce::AudioBuffer<float>& audio)
{
    float peak = 0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        peak = juce::jmax (peak, audio.getMagnitude (c, 0, audio.getNumSamples()));
    // A peak of 0.5 gives about -6.0; zero never reaches the logarithm.
    return peak > 0 ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

juce::String decibels (double value, const char* unit)
{
    return (std::isfinite (value) ? juce::String (value, 1) : juce::String ("-inf")) + " " + unit;
}
}
