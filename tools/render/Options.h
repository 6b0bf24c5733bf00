#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace render
{
// One settings option, kept in command-line order: they are applied in that order.
struct SettingOption
{
    enum Kind { preset, presetFile, set };
    Kind kind;
    juce::String text;
};

struct Options
{
    juce::String plugin;             // the VST3 bundle
    std::vector<SettingOption> settings;
    int block = 512;                 // host block size
    bool asFloat = false;            // 32-bit float output instead of 24-bit PCM
    juce::String plot;               // PNG to draw, empty for none
    juce::String demo;               // where to write the demo loop, empty for none
    bool printParameters = false;
    bool help = false;
    juce::StringArray files;         // in, out
};

// Reads the arguments (without the program name). Throws Failure for a bad command line.
Options parse (const juce::StringArray& args);

juce::String helpText();

juce::String defaultPlugin();
}
