#pragma once

#include <vector>

#include "Job.h"
#include "Options.h"

namespace render
{
struct Totals
{
    int files = 0, failed = 0, clippedFiles = 0;
    double audioSeconds = 0, wallSeconds = 0;
};

Totals totals (const std::vector<Job>& jobs, double wallSeconds);

// The one-file summary: format, plug-in, settings, priming, loudness and peaks, speed.
juce::String singleSummary (const Job& job, const Options& o, double wallSeconds);

// The batch summary: one row per file, then totals, clipped files and failures.
juce::String batchSummary (const std::vector<Job>& jobs, const Totals& t);

// The same figures as JSON.
juce::String jsonReport (const std::vector<Job>& jobs, const Totals& t, const Options& o);

juce::String describeSettings (const Options& o);
}
