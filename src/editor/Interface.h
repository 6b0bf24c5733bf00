#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class Halvrin;

// The plug-in's editor window.
class Interface : public juce::AudioProcessorEditor
{
public:
    explicit Interface (Halvrin& p);
    ~Interface() override = default;

    void paint (juce::Graphics& g) override;

private:
    Halvrin& proc;
};
