#include "shell/Plugin.h"

// Until the signal engine is wired in, audio passes through untouched.
void Halvrin::render (juce::AudioBuffer<float>&, bool)
{
}
