#include "Source.h"

#include <cmath>
#include <cstring>

#include <FLAC/stream_decoder.h>

#include "Failure.h"
#include "Files.h"

namespace render
{
namespace
{
// What the first bytes say the file is, and what its header says about the audio.
struct Header
{
    juce::String kind;            // "WAV", "AIFF", "FLAC" or empty
    juce::String unsupported;     // why the framework cannot read it, empty when it can
    juce::int64 dataStart = -1;   // first byte of the sample data (WAV, AIFF)
    int frameBytes = 0;           // bytes per sample frame (WAV, AIFF)
};

uint32_t le32 (const uint8_t* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24; }
uint16_t le16 (const uint8_t* p) { return (uint16_t) (p[0] | p[1] << 8); }
uint32_t be32 (const uint8_t* p) { return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | (uint32_t) p[3]; }
uint16_t be16 (const uint8_t* p) { return (uint16_t) (p[0] << 8 | p[1]); }

juce::String fourCC (const uint8_t* p)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += (p[i] >= 32 && p[i] < 127) ? juce::String::charToString ((juce::juce_wchar) p[i]) : juce::String ("?");
    return s;
}

void readWav (juce::FileInputStream& in, Header& h, bool bigEndian)
{
    auto u32 = [&] (const uint8_t* p) { return bigEndian ? be32 (p) : le32 (p); };
    auto u16 = [&] (const uint8_t* p) { return bigEndian ? be16 (p) : le16 (p); };
    in.setPosition (12);
    uint8_t chunk[8];
    bool sawFormat = false;
    while (in.read (chunk, 8) == 8)
    {
        const auto id = fourCC (chunk);
        const juce::int64 size = u32 (chunk + 4);
        const auto start = in.getPosition();
        if (id == "fmt ")
        {
            uint8_t f[40] = {};
            in.read (f, (int) juce::jmin<juce::int64> (size, 40));
            int tag = u16 (f);
            const int channels = u16 (f + 2), bits = u16 (f + 14);
            if (tag == 0xfffe && size >= 40)
                tag = u16 (f + 24); // the sub-format GUID starts with the plain tag
            h.frameBytes = u16 (f + 12);
            sawFormat = true;
            if (tag == 3 && bits == 64)
                h.unsupported = "64-bit float WAV is not supported (32-bit float, 8, 16, 24 and 32-bit PCM are)";
            else if (tag == 3 && bits != 32)
                h.unsupported = juce::String (bits) + "-bit float WAV is not supported";
            else if (tag == 1 && (bits == 0 || bits > 32 || bits % 8 != 0))
                h.unsupported = juce::String (bits) + "-bit PCM WAV is not supported";
            else if (tag != 1 && tag != 3)
                h.unsupported = "WAV with compression format 0x" + juce::String::toHexString (tag).paddedLeft ('0', 4)
                              + " is not supported (only PCM and float are)";
            else if (channels == 0)
                h.unsupported = "the WAV header names no channels";
        }
        else if (id == "data")
        {
            h.dataStart = start;
            if (! sawFormat && h.unsupported.isEmpty())
                h.unsupported = "the WAV file has no format chunk before its data";
            return;
        }
        in.setPosition (start + size + (size & 1));
    }
}

void readAiff (juce::FileInputStream& in, Header& h, bool aifc)
{
    in.setPosition (12);
    uint8_t chunk[8];
    while (in.read (chunk, 8) == 8)
    {
        const auto id = fourCC (chunk);
        const juce::int64 size = be32 (chunk + 4);
        const auto start = in.getPosition();
        if (id == "COMM")
        {
            uint8_t c[22] = {};
            in.read (c, (int) juce::jmin<juce::int64> (size, 22));
            const int channels = be16 (c), bits = be16 (c + 6);
            h.frameBytes = channels * ((bits + 7) / 8);
            if (aifc && size >= 22)
            {
                const auto compression = fourCC (c + 18);
                if (compression != "NONE" && compression != "twos" && compression != "sowt" && compression != "fl32"
                    && compression != "FL32")
                    h.unsupported = "AIFC compression '" + compression + "' is not supported (NONE, sowt and fl32 are)";
                else if (compression.equalsIgnoreCase ("fl32"))
                    h.frameBytes = channels * 4;
            }
            if (h.unsupported.isEmpty() && (bits == 0 || bits > 32))
                h.unsupported = juce::String (bits) + "-bit AIFF is not supported";
        }
        else if (id == "SSND")
        {
            uint8_t s[4] = {};
            in.read (s, 4);
            h.dataStart = start + 8 + be32 (s);
            return;
        }
        in.setPosition (start + size + (size & 1));
    }
}

Header readHeader (const juce::File& file)
{
    Header h;
    juce::FileInputStream in (file);
    uint8_t head[12] = {};
    if (! in.openedOk() || in.read (head, 12) < 4)
        return h;
    const auto magic = fourCC (head), type = fourCC (head + 8);
    if ((magic == "RIFF" || magic == "RF64" || magic == "RIFX") && type == "WAVE")
    {
        h.kind = "WAV";
        if (magic == "RIFX")
            h.unsupported = "big-endian WAV (RIFX) is not supported";
        else
            readWav (in, h, false);
    }
    else if (magic == "FORM" && (type == "AIFF" || type == "AIFC"))
    {
        h.kind = "AIFF";
        readAiff (in, h, type == "AIFC");
    }
    else if (magic == "fLaC")
        h.kind = "FLAC";
    else if (magic.startsWith ("ID3"))
    {
        // An ID3 tag in front: FLAC allows it, MP3 files usually start so.
        const juce::int64 tag = 10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f));
        uint8_t after[4] = {};
        in.setPosition (tag);
        h.kind = in.read (after, 4) == 4 && std::memcmp (after, "fLaC", 4) == 0 ? "FLAC" : "MP3";
    }
    else if (magic == "OggS")
        h.kind = "Ogg";
    else if (head[0] == 0xff && (head[1] & 0xe0) == 0xe0)
        h.kind = "MP3";
    return h;
}

juce::String expectedKind (const juce::File& f)
{
    const auto e = f.getFileExtension().toLowerCase();
    if (e == ".wav")
        return "WAV";
    if (e == ".aif" || e == ".aiff" || e == ".aifc")
        return "AIFF";
    if (e == ".flac")
        return "FLAC";
    return {};
}

std::unique_ptr<juce::AudioFormat> formatFor (const juce::String& kind)
{
    if (kind == "WAV")
        return std::make_unique<juce::WavAudioFormat>();
    if (kind == "AIFF")
        return std::make_unique<juce::AiffAudioFormat>();
    return std::make_unique<juce::FlacAudioFormat>();
}

// Decodes a FLAC file to the end and counts the sample frames it really holds.
juce::int64 flacFrames (const juce::File& file)
{
    struct Count
    {
        juce::int64 frames = 0;
    } count;
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return -1;
    FLAC__stream_decoder_set_md5_checking (decoder, false);
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[], void* data)
    {
        static_cast<Count*> (data)->frames += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    juce::int64 result = -1;
    if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, nullptr, error, &count)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        FLAC__stream_decoder_process_until_end_of_stream (decoder);
        result = count.frames;
    }
    FLAC__stream_decoder_delete (decoder);
    return result;
}

juce::String wholeHz (double rate)
{
    return std::abs (rate - std::round (rate)) < 1e-9 ? juce::String ((juce::int64) std::llround (rate))
                                                      : juce::String (rate, 3);
}
} // namespace

Source openSource (const juce::File& file, bool allowTruncated, bool countFlac)
{
    const auto name = path (file);
    if (file.isDirectory())
        throw Failure (name + " is a folder, not an audio file");
    if (! file.existsAsFile())
        throw Failure ("no such file: " + name);
    if (auto why = unreadable (file); ! why.empty())
        throw Failure ("cannot read " + name + ": " + why);
    if (file.getSize() == 0)
        throw Failure ("cannot read " + name + ": the file is empty");

    const auto h = readHeader (file);
    const auto expected = expectedKind (file).toStdString();
    const auto kind = h.kind.toStdString();
    if (h.kind.isEmpty())
        throw Failure ("cannot read " + name + ": not a WAV, AIFF or FLAC file");
    if (h.kind != "WAV" && h.kind != "AIFF" && h.kind != "FLAC")
        throw Failure ("cannot read " + name + ": " + kind + " data is not supported (WAV, AIFF or FLAC are)");
    if (expected.empty())
        throw Failure ("cannot read " + name + ": it holds " + kind + " data but its name does not end in .wav, .aif, .aiff or .flac");
    if (expected != h.kind)
        throw Failure ("cannot read " + name + ": it holds " + kind + " data but is named "
                       + file.getFileExtension().toStdString() + "; rename it to match");
    if (h.unsupported.isNotEmpty())
        throw Failure ("cannot read " + name + ": " + h.unsupported.toStdString());

    auto format = formatFor (h.kind);
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        throw Failure ("cannot read " + name + ": " + stream->getStatus().getErrorMessage().toLowerCase().toStdString());
    Source s;
    s.file = file;
    s.kind = h.kind;
    s.reader.reset (format->createReaderFor (stream.release(), true));
    if (s.reader == nullptr)
        throw Failure ("cannot read " + name + ": its " + kind + " header is damaged or incomplete");

    auto& r = *s.reader;
    if (r.numChannels < 1 || r.numChannels > 2)
        throw Failure (name + " has " + std::to_string (r.numChannels) + " channels; only mono and stereo are supported");
    if (! (r.sampleRate >= lowestRate && r.sampleRate <= highestRate))
        throw Failure (name + " has an unsupported sample rate of " + wholeHz (r.sampleRate).toStdString() + " Hz (supported: "
                       + std::to_string (lowestRate) + " to " + std::to_string (highestRate) + " Hz)");
    s.rate = r.sampleRate;
    s.channels = (int) r.numChannels;
    s.bits = (int) r.bitsPerSample;
    s.isFloat = r.usesFloatingPointData;
    s.claimed = s.length = r.lengthInSamples;

    // The framework takes the length from the header and reads silence (WAV, AIFF) or stale
    // data (FLAC) past the end of what the file holds; compare with what it holds.
    juce::int64 held = s.claimed;
    if (h.dataStart >= 0 && h.frameBytes > 0)
        held = juce::jmax<juce::int64> (0, (file.getSize() - h.dataStart) / h.frameBytes);
    else if (h.kind == "FLAC" && countFlac)
        if (const auto frames = flacFrames (file); frames >= 0)
            held = frames;
    {
        if (held < s.claimed)
        {
            if (! allowTruncated)
                throw Failure ("cannot read " + name + ": truncated, the header claims " + juce::String (s.claimed / s.rate, 3).toStdString()
                               + " s but the file holds " + juce::String (held / s.rate, 3).toStdString()
                               + " s (--allow-truncated renders what is there)");
            s.length = held;
        }
    }
    return s;
}

}
