#pragma once

// An input file opened for reading in blocks, after its header has been checked: what it holds,
// whether the file holds all the audio its header claims, and a reason for every refusal.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace render
{
constexpr int lowestRate = 1000, highestRate = 768000;

struct Source
{
    juce::File file;
    std::unique_ptr<juce::AudioFormatReader> reader;
    double rate = 0;
    int channels = 0;
    int bits = 0;            // bits per sample as stored
    bool isFloat = false;    // stored as floating point
    juce::int64 length = 0;  // samples to render
    juce::int64 claimed = 0; // samples the header claims (more than length when truncated)
    juce::String kind;       // "WAV", "AIFF", "FLAC"
    juce::StringPairArray
        text; // WAV INFO entries ("INAM", "IGNR"...), AIFF text chunks ("NAME", "AUTH", "ANNO", "(c)")
};

// Opens and checks an input. Throws Failure naming the file and what is wrong with it. A file
// whose header claims more audio than it holds is refused unless allowTruncated is set; then
// `length` is what it holds.
// FLAC files keep their sample count in a header the framework trusts, so unless
// `countFlac` is false a FLAC file is decoded once to count what it really holds.
// Every chunk or block of the file is checked against the file's size (and chunks the framework
// parses against a size no real file needs) before the framework's reader sees it, so a damaged
// or hostile header is refused at once instead of making the reader allocate what it claims.
// A file that holds no samples is refused.
Source openSource (const juce::File& file, bool allowTruncated, bool countFlac = true);

// The framework's format for "WAV", "AIFF" or "FLAC".
std::unique_ptr<juce::AudioFormat> formatFor (const juce::String& kind);
}
