#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace render
{
// One settings option, kept in command-line order: they are applied in that order.
struct SettingOption
{
    enum Kind
    {
        preset,
        presetFile,
        set
    };
    Kind kind;
    juce::String text;
};

struct Options
{
    juce::String plugin; // the VST3 bundle
    std::vector<SettingOption> settings;
    int block = 512;   // host block size
    int bits = 0;      // output: 16, 24, 32 (float), or 0 to follow the input
    juce::String plot; // PNG to draw, empty for none
    juce::String demo; // where to write the demo loop, empty for none
    bool printParameters = false;
    bool help = false;
    juce::StringArray files;     // in, out; or the inputs (files or folders) with -o
    juce::String outputFolder;   // -o: batch mode
    int jobs = 0;                // workers, 0 for one per core
    juce::String report;         // JSON report, empty for none
    bool overwrite = false;      // existing outputs may be replaced
    bool prime = true;           // prime the level matcher from a scratch instance
    bool allowTruncated = false; // render what a truncated file holds
    bool stripMetadata = false;  // write no tags, markers or loops into the outputs
    bool skipExisting = false;   // outputs already complete are kept and not rendered again
    bool listPresets = false;    // print the factory presets and exit
    double tail = -1;            // seconds fed in after the input; below 0: the plug-in's own
    bool batch() const { return outputFolder.isNotEmpty(); }
};

// Reads the arguments (without the program name). Throws Failure for a bad command line.
Options parse (const juce::StringArray& args);

juce::String helpText();

juce::String defaultPlugin();

// How much of the input primes the level matcher.
constexpr double primeSeconds = 60.0;

// The longest --tail.
constexpr double longestTail = 60.0;
}
