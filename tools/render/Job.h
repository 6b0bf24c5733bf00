#pragma once

// One input rendered to one output by its own plug-in instance, and what came of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    bool existed = false;           // the output was there before the run
    bool skipped = false;           // --skip-existing found its complete output already there
    bool interrupted = false;       // a signal stopped the run while this file was rendering
    bool started = false;           // a worker took it up

    // What came of it.
    bool ok = false;
    std::string error;
    double rate = 0;
    int channels = 0, latency = 0, inputBits = 0;
    juce::String quality; // the oversampling quality it rendered in, as the plug-in names it
    bool inputFloat = false;
    juce::int64 length = 0, claimed = 0, tail = 0;
    double inputLoudness = 0, outputLoudness = 0, inputPeak = 0, outputPeak = 0;
    bool inputUngated = false, outputUngated = false; // loudness of the whole span: too short (or too
                                                      // quiet) for one gated 400 ms block
    juce::int64 clipped = 0, nonFinite = 0;
    double primedSeconds = 0; // how much of the input primed the level matcher
    double seconds = 0;       // wall time of the render itself

    double duration() const { return rate > 0 ? (double) length / rate : 0.0; }
    bool truncated() const { return length < claimed; }
};

// A prepared, settled rendering instance for one channel layout and rate, waiting for the first
// worker that needs that kind.
struct Spare
{
    std::mutex taking;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    int channels = 0, latency = 0;
    double rate = 0;
};

// The plug-in's class as scanned once; every instance comes from it.
struct Module
{
    juce::PluginDescription description;
    juce::String bundle;
    juce::String componentClass; // the audio component's class ID in hex: what a .vstpreset is for
    // The component's state after the settings, before anything was measured: what every file
    // starts from, restored into a reused instance after its reset.
    juce::MemoryBlock settled;
    double tailSeconds = 0.25; // fed in after the input: --tail, or what the plug-in reports
    std::shared_ptr<Spare> spare;
};

// Runs `work` on the message thread and waits for it; exceptions come back to the caller.
void onMessageThread (const std::function<void()>& work);

// A fresh instance of the module with the settings applied, prepared for the layout, rate and
// largest block. Message thread only; settle() afterwards.
std::unique_ptr<juce::AudioPluginInstance> instance (const Module& module, const Options& o, int channels, double rate,
                                                     int block);

// The component's own state, read and written straight through its VST3 interface (the calling
// thread must be the only one using the instance at the time).
juce::MemoryBlock componentState (juce::AudioPluginInstance& plugin);
void restoreComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state);

// The priming pass always runs in blocks of this many samples, whatever --block is, so that the
// level matcher measures exactly the same sample sequence at every block size.
constexpr int primingBlock = 512;

// Waits until the message thread has delivered what instances posted so far.
void settle();

// One rendering thread's plug-in instances: a rendering and a scratch (priming) instance per
// channel layout and rate, made on the message thread the first time a file needs them and
// reused for every later file of that kind. Between files an instance is reset and given the
// settled state (or the scratch instance's primed one): the same start as a fresh instance,
// without waiting on the message thread.
class Worker
{
public:
    Worker (const Module& module, const Options& o);
    ~Worker();
    Worker (const Worker&) = delete;
    Worker& operator= (const Worker&) = delete;

    // Renders the job on the calling thread. Fills in the figures or `error`. samplesDone
    // advances as input is rendered; `stop` (a signal's number once one came) is polled once
    // a block: the job is then marked interrupted and its partial output removed.
    void render (Job& job, std::atomic<juce::int64>& samplesDone, const std::atomic<int>& stop);

private:
    struct Kind
    {
        int channels = 0;
        double rate = 0;
        std::unique_ptr<juce::AudioPluginInstance> plugin, scratch;
        int latency = 0;
        bool used = false;
    };
    Kind& kindFor (int channels, double rate);
    void drop (Kind& k);

    const Module& module;
    const Options& options;
    std::vector<std::unique_ptr<Kind>> kinds;
};

// Output format names: "24-bit", "32-bit" (pcm32), "32-bit float".
juce::String formatName (int bits);
}
