#include "editor/Interface.h"

#include "shell/Plugin.h"

Interface::Interface (Halvrin& p) : juce::AudioProcessorEditor (p), proc (p)
{
    setSize (960, 564);
}

void Interface::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff101419));
}
