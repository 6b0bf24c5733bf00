#pragma once

#include <vector>

#include "Job.h"
#include "Options.h"

namespace render
{
struct Totals
{
    int files = 0, failed = 0, clippedFiles = 0, rendered = 0, skipped = 0, interrupted = 0, notStarted = 0;
    double audioSeconds = 0, wallSeconds = 0;
    double planSeconds = 0;     // checking every input and output before the first render
    juce::String interruptedBy; // "SIGINT" and the like, empty when the run was not interrupted
};

Totals totals (const std::vector<Job>& jobs, double wallSeconds);

// What the settings used mean for a clipped integer output.
struct Advice
{
    bool matching = true; // Level Match on: the matcher holds the loudness, so a lower output
                          // gain is made up again and the peaks stay where they were
    bool clipping = false;
    bool bypassed = false;
    double outputDb = 0; // the output gain set
};

// What helps when an integer output clips, for these settings.
juce::String clipHint (const Job& j, const Advice& a);

// The one-file summary: format, plug-in, settings, priming, loudness and peaks, speed.
juce::String singleSummary (const Job& job, const Options& o, double wallSeconds, const Advice& a);

// The batch summary: one row per file, then totals, notes, clipped files and failures.
juce::String batchSummary (const std::vector<Job>& jobs, const Totals& t, const Advice& a,
                           const juce::StringArray& notes);

// The same figures as JSON.
juce::String jsonReport (const std::vector<Job>& jobs, const Totals& t, const Options& o, const Advice& a);

juce::String describeSettings (const Options& o);
}
