#pragma once

// The renderer's input files as the fuzzer and the seed replay drive them: arbitrary bytes are
// written to a file named for what they start with and opened as halvrin-render opens an input.
// Whatever they hold, opening must either refuse them (a Failure, never another exception) or
// give a source that fits in the file, reads to its end, and whose metadata goes into every
// output format inside the output; a small WAV, AIFF and FLAC written with that metadata must
// then open again with every marker and loop inside them.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Failure.h"
#include "Metadata.h"
#include "Source.h"

inline const char* fuzzExtension (const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp (data, "FORM", 4) == 0)
        return ".aiff";
    if (size >= 4 && (std::memcmp (data, "fLaC", 4) == 0 || std::memcmp (data, "ID3", 3) == 0))
        return ".flac";
    return ".wav";
}

// Writes a few samples of silence with the metadata, as the renderer writes an output.
inline void fuzzWriteBack (const render::Metadata& m, const juce::File& target, const juce::String& container,
                           juce::int64 length)
{
    const auto format = render::formatFor (container);
    target.deleteFile();
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (
            new juce::FileOutputStream (target), 44100, 1, 16, render::writerValues (m, container, length), 0));
        if (writer == nullptr)
            std::abort();
        juce::AudioBuffer<float> silence (1, (int) length);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, (int) length);
    }
    if (render::addAfterWriting (target, m, container, length).isNotEmpty())
        std::abort();
}

// Returns whether the input was accepted as it stands (without --allow-truncated).
inline bool fuzzFile (const juce::File& folder, const uint8_t* data, size_t size)
{
    const auto file = folder.getChildFile (juce::String ("input") + fuzzExtension (data, size));
    if (! file.replaceWithData (data, size))
        std::abort();
    bool accepted = false;
    for (bool allowTruncated : { false, true })
    {
        try
        {
            auto s = render::openSource (file, allowTruncated);
            accepted = accepted || ! allowTruncated;
            if (s.length <= 0 || s.length > s.claimed || s.channels < 1 || s.channels > 2)
                std::abort();
            // WAV and AIFF hold their samples uncompressed: never more than the file.
            if (s.kind != "FLAC" && s.length * s.channels * juce::jmax (1, s.bits / 8) > (juce::int64) size)
                std::abort();
            juce::AudioBuffer<float> block (s.channels, 4096);
            for (juce::int64 at = 0; at < juce::jmin<juce::int64> (s.length, 1 << 16); at += 4096)
                if (! s.reader->read (&block, 0, (int) juce::jmin<juce::int64> (4096, s.length - at), at, true, true))
                    std::abort();

            const auto m = render::readMetadata (s);
            const juce::int64 length = 64;
            for (const char* container : { "WAV", "AIFF", "FLAC" })
            {
                const auto values = render::writerValues (m, container, length);
                for (const auto& key : values.getAllKeys())
                    if ((key.startsWith ("Cue") && key.endsWith ("Offset"))
                        || (key.startsWith ("Loop") && (key.endsWith ("Start") || key.endsWith ("End"))))
                        if (values[key].getLargeIntValue() < 0 || values[key].getLargeIntValue() > length)
                            std::abort();
                const auto out = folder.getChildFile ("output." + juce::String (container).toLowerCase());
                fuzzWriteBack (m, out, container, length);
                // What was written opens again, every marker and loop inside the output.
                render::Metadata back;
                try
                {
                    back = render::readMetadata (render::openSource (out, false));
                }
                catch (const render::Failure&)
                {
                    std::abort(); // the renderer refuses a file it wrote itself
                }
                for (const auto& marker : back.markers)
                    if (marker.position < 0 || marker.position > length)
                        std::abort();
                for (const auto& loop : back.loops)
                    if (loop.start < 0 || loop.end > length + 1)
                        std::abort();
                out.deleteFile();
            }
        }
        catch (const render::Failure&)
        {}
    }
    file.deleteFile();
    return accepted;
}
