#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <thread>

#include "dsp/Kernel.h"
#include "engine/DisplayFeed.h"
#include "engine/Engine.h"
#include "shell/Parameters.h"

// The processor the host talks to. It owns the parameter tree, the engine, the level matcher
// and the data the editor draws from, for its whole life.
class Halvrin : public juce::AudioProcessor
{
public:
    Halvrin();
    ~Halvrin() override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    // prepareToPlay, reset and layout changes hold the callback lock (which the framework's
    // wrapper takes around every process call) while they replace what the audio thread reads,
    // so a host that calls them from another thread while audio runs waits for the block in
    // progress instead of pulling buffers from under it.
    void prepareToPlay (double rate, int maximumBlock) override;
    void reset() override;
    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { render (buffer, false); }
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { render (buffer, true); }
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    juce::AudioProcessorParameter* getBypassParameter() const override;
    double getTailLengthSeconds() const override { return 0.25; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    // One host program. It carries a name because validators reject unnamed programs;
    // the factory presets live in the editor.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    const juce::String getName() const override { return "Halvrin"; }
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // The per-block engine: processes the buffer in place. `bypassed` forces the bypass fade.
    void render (juce::AudioBuffer<float>& buffer, bool bypassed);

    // The editor's undo history. Only edits made in the editor enter it (the editor records them
    // itself); the parameter tree is given no undo manager, so host automation, host restores and
    // every other change from outside never reach it.
    juce::UndoManager undoManager { 30000, 30 };
    juce::AudioProcessorValueTreeState parameters;
    std::array<std::atomic<float>*, params::count> raw {};

    // The scopes and meters: written by the audio thread after each block, read by the editor.
    DisplayFeed feed;

    double sampleRate = 48000.0;
    ov::Kernel kernel;
    Engine engine;

    // The latency the quality now set gives at the prepared rate (what the host is told).
    int latencyNow() const;

protected:
    bool applyBusLayouts (const BusesLayout& layouts) override;

private:
    // The host learns of a new latency on the message thread: telling it calls into the host,
    // which may lock or wait, so the audio thread never does. This watch looks at the quality
    // a few times a second and reports the latency it gives; the engine itself moves to the
    // new quality inside its own dip to silence.
    // A change made on the message thread itself (a restored state, the editor, a tool) is
    // reported at once, so that whoever made it reads the new latency straight after.
    struct LatencyWatch : juce::Timer, juce::AudioProcessorParameter::Listener
    {
        explicit LatencyWatch (Halvrin& p) : owner (p) {}
        void timerCallback() override;
        void parameterValueChanged (int, float normalised) override;
        void parameterGestureChanged (int, bool) override {}
        void report (int latency);
        Halvrin& owner;
        // The message thread, as the timer finds it (asking the framework takes a lock, and
        // the listener is called on the audio thread too, for a host's automation).
        std::atomic<std::thread::id> messageThread {};
    };
    LatencyWatch latencyWatch { *this };
    std::atomic<bool> prepared { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Halvrin)
};
