#pragma once

// 32-bit integer WAV output. The framework's WAV writer writes every 32-bit file as float, so a
// 32-bit integer output is written as float and then turned into integer PCM in place.

#include <juce_core/juce_core.h>

namespace render
{
// Turns a finished 32-bit float WAV file into 32-bit integer PCM: the format chunk's tag, and
// every sample, limited to full scale (as any integer file limits it). Returns an error text, or empty.
juce::String floatWavToInt32 (const juce::File& file);
}
