#pragma once

// One input rendered to one output by its own plug-in instance, and what came of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <string>

#include "Options.h"

namespace render
{
// Job::bits of a 32-bit integer output (32 itself is float).
constexpr int pcm32 = 33;

struct Job
{
    juce::File input, output, plot; // plot: only in the one-file form
    juce::String shown;             // the name in the summary: the path relative to its folder
    bool planned = false;           // the input passed its checks and the output format is known
    int bits = 24;                  // output: 16, 24, 32 (float) or pcm32
    juce::String container;         // "WAV", "AIFF", "FLAC"

    // What came of it.
    bool ok = false;
    std::string error;
    double rate = 0;
    int channels = 0, latency = 0, inputBits = 0;
    bool inputFloat = false;
    juce::int64 length = 0, claimed = 0, tail = 0;
    double inputLoudness = 0, outputLoudness = 0, inputPeak = 0, outputPeak = 0;
    juce::int64 clipped = 0, nonFinite = 0;
    double primedSeconds = 0; // how much of the input primed the level matcher
    double seconds = 0;       // wall time of the render itself

    double duration() const { return rate > 0 ? (double) length / rate : 0.0; }
    bool truncated() const { return length < claimed; }
};

// The plug-in's class as scanned once; every instance comes from it.
struct Module
{
    juce::PluginDescription description;
    juce::String bundle;
};

// Runs `work` on the message thread and waits for it; exceptions come back to the caller.
void onMessageThread (const std::function<void()>& work);

// A fresh instance of the module with the settings applied, prepared for the layout and rate.
// Message thread only; settle() afterwards.
std::unique_ptr<juce::AudioPluginInstance> instance (const Module& module, const Options& o, int channels, double rate);

// Waits until the message thread has delivered what instances posted so far.
void settle();

// Renders the job on the calling (worker) thread; instances are made and dropped on the
// message thread. Fills in the figures or `error`. samplesDone advances as input is rendered.
void renderJob (Job& job, const Module& module, const Options& o, std::atomic<juce::int64>& samplesDone);

// Output format names: "24-bit", "32-bit" (pcm32), "32-bit float".
juce::String formatName (int bits);
}
