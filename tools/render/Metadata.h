#pragma once

// What an input says about itself besides its audio (tags, markers, loops, the root note, the
// broadcast extension), carried into the output: in the input's own form when both are the same
// format, otherwise what both formats can hold.
//
// The output's sample n is the input's sample n (the renderer compensates the latency), so
// positions are kept as they are and only clamped into the output.

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>
#include <vector>

#include "Source.h"

namespace render
{
struct Metadata
{
    juce::String from; // "WAV", "AIFF", "FLAC"

    // The framework's reader keys as read (WAV, AIFF); written back unchanged into the same format.
    juce::StringPairArray native;

    // A WAV input's INFO entries as they stand, by id ("INAM", "IGNR"...).
    juce::StringPairArray wavInfo;

    // What every format holds, by neutral name: title, artist, comment, copyright, date, genre,
    // album, tracknumber, software.
    juce::StringPairArray text;

    struct Marker
    {
        juce::int64 position = 0;
        juce::String label;
    };
    struct Loop
    {
        juce::int64 start = 0, end = 0; // samples [start, end): end is the first sample after the loop
    };
    std::vector<Marker> markers;
    std::vector<Loop> loops;
    int rootNote = -1; // MIDI note, -1 when the input names none

    // FLAC's own blocks: every Vorbis comment as it stands ("NAME=value") and the cue sheet's
    // track offsets.
    std::vector<std::string> comments;
    std::vector<juce::int64> trackOffsets;

    bool empty() const;
};

// Reads what the source holds. A FLAC file's comments and cue sheet come from libFLAC; the checks
// in openSource have made sure the blocks are inside the file and their lengths inside the blocks.
Metadata readMetadata (const Source& source);

// The metadata values for the framework's writer of `container` ("WAV", "AIFF"; FLAC takes none),
// with every position inside [0, length).
juce::StringPairArray writerValues (const Metadata& m, const juce::String& container, juce::int64 length);

// What the framework's writers cannot write, added to the finished file: AIFF text chunks, FLAC
// Vorbis comments and cue sheet. Returns an error text, or empty.
juce::String addAfterWriting (const juce::File& written, const Metadata& m, const juce::String& container,
                              juce::int64 length);
}
