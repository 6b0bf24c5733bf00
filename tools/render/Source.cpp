#include "Source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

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
    juce::String kind;               // "WAV", "AIFF", "FLAC" or empty
    juce::String unsupported;        // why the framework cannot read it, empty when it can
    juce::String damaged;            // why the file's structure cannot be trusted, empty when it can
    juce::int64 dataStart = -1;      // first byte of the sample data (WAV, AIFF)
    juce::int64 dataBytes = -1;      // bytes of sample data the header declares (WAV, AIFF)
    int frameBytes = 0;              // bytes per sample frame as the reader steps through them
    juce::int64 declaredFrames = -1; // AIFF: the frames its COMM chunk claims
    juce::StringPairArray text;      // WAV INFO entries, AIFF text chunks: read here, not by the framework
};

// A chunk whose contents the framework's readers parse into metadata is read whole into memory
// (and a list of markers grows by about forty times as it is parsed), so such chunks are held
// to sizes far above anything real: a list of 2,700 markers, or a megabyte of text.
constexpr juce::int64 listLimit = 64 * 1024, textLimit = 1024 * 1024;

// Real files have a handful of chunks; walking millions of empty ones would take a minute.
constexpr int maxChunks = 10000;
const char* const tooMany = "it has more than 10000 chunks";

// The size limit of a chunk the framework's reader parses, or -1 for one it skips or that is
// checked on its own (format, audio).
juce::int64 parsedLimit (bool aiff, const juce::String& id)
{
    static const juce::StringArray wavText { "bext", "axml", "iXML", "Trkn", "LIST" },
        wavLists { "smpl", "cue ", "inst", "INST", "acid" }, aiffText { "NAME", "AUTH", "ANNO", "(c) " },
        aiffLists { "MARK", "COMT", "INST", "basc", "cate" };
    if ((aiff ? aiffText : wavText).contains (id))
        return textLimit;
    if ((aiff ? aiffLists : wavLists).contains (id))
        return listLimit;
    return -1;
}

juce::String sizeText (juce::int64 bytes)
{
    if (bytes < 10 * 1024)
        return juce::String (bytes) + " bytes";
    if (bytes < 10 * 1024 * 1024)
        return juce::String (bytes / 1024) + " KB";
    return juce::String (bytes / (1024 * 1024)) + " MB";
}

// The reasons for refusing a chunk or block: it claims more than the file holds, or it is larger
// than a parsed chunk may be.
juce::String pastTheEnd (const juce::String& what, juce::int64 size, juce::int64 left)
{
    return what + " claims " + sizeText (size) + " but the file ends " + sizeText (left) + " after it starts";
}

juce::String tooLarge (const juce::String& what, juce::int64 size, juce::int64 limit)
{
    return what + " of " + sizeText (size) + " is larger than any real one (the limit is " + sizeText (limit) + ")";
}

// Refuses a chunk other than the audio that runs past the end of the file (the reader would
// allocate the declared size for many), or that the reader parses and is larger than its limit.
// Returns whether it did.
bool refused (Header& h, bool aiff, const juce::String& id, juce::int64 start, juce::int64 size, juce::int64 fileSize)
{
    const auto limit = parsedLimit (aiff, id);
    if (start + size > fileSize)
        h.damaged = pastTheEnd ("its '" + id + "' chunk", size, fileSize - start);
    else if (limit >= 0 && size > limit)
        h.damaged = tooLarge ("its '" + id + "' chunk", size, limit);
    else
        return false;
    return true;
}

uint32_t le32 (const uint8_t* p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}
uint16_t le16 (const uint8_t* p) { return (uint16_t) (p[0] | p[1] << 8); }
uint32_t be32 (const uint8_t* p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | (uint32_t) p[3];
}
uint16_t be16 (const uint8_t* p) { return (uint16_t) (p[0] << 8 | p[1]); }
uint64_t le64 (const uint8_t* p) { return (uint64_t) le32 (p) | (uint64_t) le32 (p + 4) << 32; }

juce::String fourCC (const uint8_t* p)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += (p[i] >= 32 && p[i] < 127) ? juce::String::charToString ((juce::juce_wchar) p[i]) : juce::String ("?");
    return s;
}

// The bytes of one chunk, read only after its size has been checked against the file and a limit.
juce::MemoryBlock body (juce::FileInputStream& in, juce::int64 start, juce::int64 size)
{
    juce::MemoryBlock b ((size_t) size, true);
    in.setPosition (start);
    in.read (b.getData(), (int) size);
    return b;
}

// A chunk list inside a RIFF LIST: every sub-chunk inside the list, and long enough for what the
// framework reads from it (an identifier before a label's text, twenty bytes before a region's).
juce::String checkList (const juce::MemoryBlock& b)
{
    const auto* p = static_cast<const uint8_t*> (b.getData());
    if (b.getSize() < 4 || fourCC (p) != "adtl")
        return {}; // an INFO list's entries are clamped to the list by the reader itself
    for (size_t at = 4; at < b.getSize();)
    {
        if (b.getSize() - at < 8)
            return "its 'LIST' chunk ends inside an entry";
        const auto id = fourCC (p + at);
        const juce::int64 size = le32 (p + at + 4);
        if (size > (juce::int64) (b.getSize() - at - 8))
            return "an entry '" + id + "' of its 'LIST' chunk claims " + sizeText (size) + ", past the list's end";
        if ((id == "labl" || id == "note") && size < 4)
            return "a '" + id + "' entry of its 'LIST' chunk is too short for its cue identifier";
        if (id == "ltxt" && size < 20)
            return "an 'ltxt' entry of its 'LIST' chunk is too short";
        at += 8 + (size_t) size + (size_t) (size & 1);
    }
    return {};
}

// Text stored in a chunk: up to its first zero byte, UTF-8 when it is valid UTF-8, else Latin-1.
juce::String textOf (const uint8_t* p, size_t size)
{
    size = (size_t) (std::find (p, p + size, 0) - p);
    const auto* c = reinterpret_cast<const char*> (p);
    if (juce::CharPointer_UTF8::isValidString (c, (int) size))
        return juce::String::fromUTF8 (c, (int) size).trimEnd();
    juce::String latin;
    for (size_t i = 0; i < size; ++i)
        latin += juce::String::charToString ((juce::juce_wchar) p[i]);
    return latin.trimEnd();
}

// The entries of a RIFF INFO list ("INAM" title, "IART" artist, "ICMT" comment...), by their ids.
// The framework's reader keeps only the ids it knows (not "IGNR" or "ITRK"), so they are read here.
void readInfo (const juce::MemoryBlock& b, juce::StringPairArray& text)
{
    const auto* p = static_cast<const uint8_t*> (b.getData());
    if (b.getSize() < 4 || ! fourCC (p).equalsIgnoreCase ("INFO"))
        return;
    for (size_t at = 4; at + 8 <= b.getSize();)
    {
        const auto id = fourCC (p + at);
        const size_t size = juce::jmin<size_t> (le32 (p + at + 4), b.getSize() - at - 8);
        const auto value = textOf (p + at + 8, size);
        if (value.isNotEmpty() && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
            text.set (id, value);
        at += 8 + size + (size & 1);
    }
}

// Walks every chunk of a RIFF WAVE file, the way the framework's reader does (including the chunks
// after the audio), and checks each one against the file before that reader sees it.
void readWav (juce::FileInputStream& in, Header& h, bool rf64)
{
    const juce::int64 fileSize = in.getTotalLength();
    juce::int64 at = 12, rf64Data = -1;
    bool sawFormat = false;
    int channels = 0, bits = 0;
    uint8_t chunk[8];
    for (int count = 0; at + 8 <= fileSize; ++count)
    {
        if (count > maxChunks)
        {
            h.damaged = tooMany;
            return;
        }
        in.setPosition (at);
        if (in.read (chunk, 8) != 8)
            break;
        const auto id = fourCC (chunk);
        juce::int64 size = le32 (chunk + 4);
        const auto start = at + 8;
        if (rf64 && count == 0)
        {
            if (id != "ds64" || size < 28 || start + size > fileSize)
            {
                h.damaged = "its RF64 header has no complete 'ds64' chunk";
                return;
            }
            const auto b = body (in, start, 28);
            rf64Data = (juce::int64) juce::jmin<uint64_t> (le64 (static_cast<const uint8_t*> (b.getData()) + 8),
                                                           (uint64_t) std::numeric_limits<juce::int64>::max() / 2);
        }
        if (id == "data" && rf64 && rf64Data > 0)
            size = rf64Data;
        const auto end = start + size;

        if (id == "data")
        {
            if (h.dataStart < 0)
            {
                h.dataStart = start;
                h.dataBytes = size;
                if (! sawFormat && h.unsupported.isEmpty())
                    h.unsupported = "the WAV file has no format chunk before its data";
            }
            if (end > fileSize)
                break; // a cut-off audio chunk: how much it holds is measured against the file
        }
        else if (refused (h, false, id, start, size, fileSize))
            return;
        else if (id == "fmt ")
        {
            if (size < 16)
            {
                h.damaged = "its format chunk is too short (" + juce::String (size) + " bytes)";
                return;
            }
            const auto b = body (in, start, juce::jmin<juce::int64> (size, 40));
            const auto* f = static_cast<const uint8_t*> (b.getData());
            int tag = le16 (f);
            channels = le16 (f + 2);
            bits = le16 (f + 14);
            if (tag == 0xfffe && size >= 40)
                tag = le16 (f + 24); // the sub-format GUID starts with the plain tag
            const int blockAlign = le16 (f + 12);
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
            else if (blockAlign != channels * bits / 8)
            {
                // The reader steps by channels × bytes per sample whatever the header says, so a
                // header that disagrees (0 most of all) would make the length check meaningless.
                h.damaged = "its block align is " + juce::String (blockAlign) + " but its frames are "
                    + juce::String (channels * bits / 8) + " bytes (" + juce::String (channels) + " × "
                    + juce::String (bits) + " bits)";
                return;
            }
            h.frameBytes = (int) ((juce::int64) channels * bits / 8); // at most 65535 × 8191
        }
        else if (id == "LIST")
        {
            const auto b = body (in, start, size);
            if (auto why = checkList (b); why.isNotEmpty())
            {
                h.damaged = why;
                return;
            }
            readInfo (b, h.text);
        }
        at = end + (size & 1);
    }
    if (h.dataStart < 0 && h.unsupported.isEmpty() && h.damaged.isEmpty())
        h.damaged = sawFormat ? "it has no data chunk" : "it has no format chunk";
}

// Walks every chunk of an AIFF or AIFF-C file as the framework's reader does, checking each against
// the file, and keeps the text chunks that reader skips.
void readAiff (juce::FileInputStream& in, Header& h, bool aifc)
{
    const juce::int64 fileSize = in.getTotalLength();
    juce::int64 at = 12;
    bool sawCommon = false;
    uint8_t chunk[8];
    for (int count = 0; at + 8 <= fileSize; ++count)
    {
        if (count > maxChunks)
        {
            h.damaged = tooMany;
            return;
        }
        in.setPosition (at);
        if (in.read (chunk, 8) != 8)
            break;
        const auto id = fourCC (chunk);
        const juce::int64 size = be32 (chunk + 4);
        const auto start = at + 8, end = start + size;
        if (id == "SSND")
        {
            if (size < 8 || start + 8 > fileSize)
            {
                h.damaged = "its 'SSND' chunk is too short for its offset and block size";
                return;
            }
            const auto b = body (in, start, 8);
            const juce::int64 offset = be32 (static_cast<const uint8_t*> (b.getData()));
            if (h.dataStart < 0)
            {
                h.dataStart = start + 8 + offset;
                h.dataBytes = juce::jmax<juce::int64> (0, size - 8 - offset);
            }
            if (! sawCommon && h.unsupported.isEmpty())
                h.damaged = "it has no 'COMM' chunk before its sound data";
            if (end > fileSize)
                break; // a cut-off sound chunk: how much it holds is measured against the file
        }
        else if (refused (h, true, id, start, size, fileSize))
            return;
        else if (id == "COMM")
        {
            if (size < 18)
            {
                h.damaged = "its 'COMM' chunk is too short (" + juce::String (size) + " bytes)";
                return;
            }
            const auto b = body (in, start, juce::jmin<juce::int64> (size, 22));
            const auto* c = static_cast<const uint8_t*> (b.getData());
            const int channels = be16 (c), bits = be16 (c + 6);
            h.declaredFrames = be32 (c + 2);
            sawCommon = true;
            h.frameBytes = (int) ((juce::int64) channels * bits / 8); // at most 65535 × 8191
            if (aifc && size >= 22)
            {
                const auto compression = fourCC (c + 18);
                if (compression != "NONE" && compression != "twos" && compression != "sowt" && compression != "fl32"
                    && compression != "FL32")
                    h.unsupported = "AIFC compression '" + compression + "' is not supported (NONE, sowt and fl32 are)";
            }
            if (h.unsupported.isEmpty() && (bits == 0 || bits > 32 || bits % 8 != 0))
                h.unsupported = juce::String (bits) + "-bit AIFF is not supported (8, 16, 24 and 32-bit are)";
            if (h.unsupported.isEmpty() && channels == 0)
                h.unsupported = "the AIFF header names no channels";
        }
        else if (id == "MARK" || id == "COMT")
        {
            // Counted entries: the reader takes the count as given, so it must fit the chunk (a
            // marker is at least 8 bytes, a comment at least 8).
            const auto b = body (in, start, size);
            const int count = size >= 2 ? be16 (static_cast<const uint8_t*> (b.getData())) : -1;
            if (count < 0 || 2 + (juce::int64) count * 8 > size)
            {
                h.damaged =
                    "its '" + id + "' chunk counts " + juce::String (count) + " entries but holds " + sizeText (size);
                return;
            }
        }
        else if (id == "NAME" || id == "AUTH" || id == "ANNO" || id == "(c) ")
        {
            const auto b = body (in, start, size);
            const auto text = textOf (static_cast<const uint8_t*> (b.getData()), b.getSize());
            const auto key = id.trim();
            if (text.isNotEmpty())
                h.text.set (key, h.text.containsKey (key) ? h.text[key] + "\n" + text : text);
        }
        at = end + (end & 1);
    }
    if (h.dataStart < 0 && h.unsupported.isEmpty() && h.damaged.isEmpty())
        h.damaged = sawCommon ? "it has no 'SSND' chunk" : "it has no 'COMM' chunk";
}

// Walks the metadata blocks of a FLAC stream: each inside the file, the stream information
// first and whole, and a comment block's own lengths inside the block.
void readFlac (juce::FileInputStream& in, Header& h, juce::int64 at)
{
    const juce::int64 fileSize = in.getTotalLength();
    for (int count = 0;; ++count)
    {
        if (count > maxChunks)
        {
            h.damaged = "it has more than " + juce::String (maxChunks) + " metadata blocks";
            return;
        }
        uint8_t head[4];
        in.setPosition (at);
        if (in.read (head, 4) != 4)
        {
            h.damaged = "its metadata ends before the audio starts";
            return;
        }
        const bool last = (head[0] & 0x80) != 0;
        const int type = head[0] & 0x7f;
        const juce::int64 size = (juce::int64) head[1] << 16 | head[2] << 8 | head[3];
        const auto start = at + 4;
        if (start + size > fileSize)
        {
            h.damaged = pastTheEnd ("a metadata block", size, fileSize - start);
            return;
        }
        if (count == 0 && (type != 0 || size != 34))
        {
            h.damaged = "it does not start with its stream information";
            return;
        }
        if (type == 4) // Vorbis comments: vendor, count, then each comment with its own length
        {
            if (size > textLimit)
            {
                h.damaged = tooLarge ("its comment block", size, textLimit);
                return;
            }
            const auto b = body (in, start, size);
            const auto* p = static_cast<const uint8_t*> (b.getData());
            juce::int64 pos = 0;
            auto field = [&]() -> juce::int64 {
                if (pos + 4 > size)
                    return -1;
                const juce::int64 v = le32 (p + pos);
                pos += 4;
                return v;
            };
            auto vendor = field();
            if (vendor < 0 || vendor > size - pos)
                h.damaged = "its comment block's vendor string runs past the block";
            else
            {
                pos += vendor;
                const auto comments = field();
                if (comments < 0 || comments * 4 > size - pos)
                    h.damaged = "its comment block counts more comments than it holds";
                for (juce::int64 i = 0; h.damaged.isEmpty() && i < comments; ++i)
                {
                    const auto length = field();
                    if (length < 0 || length > size - pos)
                        h.damaged = "a comment runs past the end of its block";
                    pos += length;
                }
            }
            if (h.damaged.isNotEmpty())
                return;
        }
        at = start + size;
        if (last)
            break;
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
            readWav (in, h, magic == "RF64");
    }
    else if (magic == "FORM" && (type == "AIFF" || type == "AIFC"))
    {
        h.kind = "AIFF";
        readAiff (in, h, type == "AIFC");
    }
    else if (magic == "fLaC")
    {
        h.kind = "FLAC";
        readFlac (in, h, 4);
    }
    else if (magic.startsWith ("ID3"))
    {
        // An ID3 tag in front: FLAC allows it, MP3 files usually start so.
        const juce::int64 tag =
            10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f));
        uint8_t after[4] = {};
        in.setPosition (tag);
        h.kind = in.read (after, 4) == 4 && std::memcmp (after, "fLaC", 4) == 0 ? "FLAC" : "MP3";
        if (h.kind == "FLAC")
            readFlac (in, h, tag + 4);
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

// Decodes a FLAC file to the end and counts the sample frames it really holds; -2 when more than
// maxFlacErrors frames were damaged, -1 when it cannot be decoded at all.
constexpr int maxFlacErrors = 64;

juce::int64 flacFrames (const juce::File& file)
{
    struct Count
    {
        std::FILE* in = nullptr;
        juce::int64 frames = 0;
        int errors = 0;
    } count;
    count.in = std::fopen (file.getFullPathName().toRawUTF8(), "rb");
    if (count.in == nullptr)
        return -1;
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
    {
        std::fclose (count.in);
        return -1;
    }
    FLAC__stream_decoder_set_md5_checking (decoder, false);
    // The decoder scans for the next frame inside one call, however far: reading stops once the
    // stream has shown itself to be something else than FLAC audio, as scanning a large file of
    // garbage would take seconds.
    auto read = [] (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
        auto& c = *static_cast<Count*> (data);
        if (c.errors > maxFlacErrors)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        *bytes = std::fread (buffer, 1, *bytes, c.in);
        return *bytes > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    };
    auto eof = [] (const FLAC__StreamDecoder*, void* data) -> FLAC__bool {
        return std::feof (static_cast<Count*> (data)->in) != 0;
    };
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[], void* data) {
        static_cast<Count*> (data)->frames += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        ++static_cast<Count*> (data)->errors;
    };
    juce::int64 result = -1;
    if (FLAC__stream_decoder_init_stream (decoder, read, nullptr, nullptr, nullptr, eof, write, nullptr, error, &count)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        FLAC__stream_decoder_process_until_end_of_stream (decoder);
        result = count.errors > maxFlacErrors ? -2 : count.frames;
    }
    FLAC__stream_decoder_delete (decoder);
    std::fclose (count.in);
    return result;
}

juce::String wholeHz (double rate)
{
    return std::abs (rate - std::round (rate)) < 1e-9 ? juce::String ((juce::int64) std::llround (rate))
                                                      : juce::String (rate, 3);
}
} // namespace

namespace
{
Source open (const juce::File& file, bool allowTruncated, bool countFlac)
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
        throw Failure ("cannot read " + name + ": it holds " + kind
                       + " data but its name does not end in .wav, .aif, .aiff or .flac");
    if (expected != h.kind)
        throw Failure ("cannot read " + name + ": it holds " + kind + " data but is named "
                       + file.getFileExtension().toStdString() + "; rename it to match");
    if (h.unsupported.isNotEmpty())
        throw Failure ("cannot read " + name + ": " + h.unsupported.toStdString());
    if (h.damaged.isNotEmpty())
        throw Failure ("cannot read " + name + ": damaged " + kind + " file, " + h.damaged.toStdString());

    auto format = formatFor (h.kind);
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        throw Failure ("cannot read " + name + ": "
                       + stream->getStatus().getErrorMessage().toLowerCase().toStdString());
    Source s;
    s.file = file;
    s.kind = h.kind;
    s.text = h.text;
    s.reader.reset (format->createReaderFor (stream.release(), true));
    if (s.reader == nullptr)
        throw Failure ("cannot read " + name + ": its " + kind + " header is damaged or incomplete");

    auto& r = *s.reader;
    if (r.numChannels < 1 || r.numChannels > 2)
        throw Failure (name + " has " + std::to_string (r.numChannels)
                       + " channels; only mono and stereo are supported");
    if (! (r.sampleRate >= lowestRate && r.sampleRate <= highestRate))
        throw Failure (name + " has an unsupported sample rate of " + wholeHz (r.sampleRate).toStdString()
                       + " Hz (supported: " + std::to_string (lowestRate) + " to " + std::to_string (highestRate)
                       + " Hz)");
    s.rate = r.sampleRate;
    s.channels = (int) r.numChannels;
    s.bits = (int) r.bitsPerSample;
    s.isFloat = r.usesFloatingPointData;
    s.claimed = s.length = r.lengthInSamples;
    // The framework's AIFF reader takes the smaller of the COMM chunk's claim and what the SSND
    // chunk declares; the claim is what a cut-off file is measured against.
    s.claimed = juce::jmax (s.claimed, h.declaredFrames);

    // The framework takes the length from the header and reads silence (WAV, AIFF) or stale
    // data (FLAC) past the end of what the file holds; compare with what it holds.
    juce::int64 held = s.claimed;
    if (h.dataStart >= 0 && h.frameBytes > 0)
        held = juce::jmax<juce::int64> (
            0, (juce::jmin (file.getSize(), h.dataStart + h.dataBytes) - h.dataStart) / h.frameBytes);
    else if (h.kind == "FLAC" && countFlac)
    {
        const auto frames = flacFrames (file);
        if (frames == -2)
            throw Failure ("cannot read " + name + ": damaged FLAC file, more than " + std::to_string (maxFlacErrors)
                           + " of its audio frames do not decode");
        if (frames >= 0)
            held = frames;
    }
    if (held < s.claimed)
    {
        if (! allowTruncated)
            throw Failure ("cannot read " + name + ": truncated, the header claims "
                           + juce::String (s.claimed / s.rate, 3).toStdString() + " s but the file holds "
                           + juce::String (held / s.rate, 3).toStdString()
                           + " s (--allow-truncated renders what is there)");
        s.length = juce::jmin (held, r.lengthInSamples);
    }
    if (s.length <= 0 && (h.kind != "FLAC" || countFlac))
        throw Failure ("cannot read " + name + ": it holds no samples");
    return s;
}
} // namespace

std::unique_ptr<juce::AudioFormat> formatFor (const juce::String& kind)
{
    if (kind == "WAV")
        return std::make_unique<juce::WavAudioFormat>();
    if (kind == "AIFF")
        return std::make_unique<juce::AiffAudioFormat>();
    return std::make_unique<juce::FlacAudioFormat>();
}

Source openSource (const juce::File& file, bool allowTruncated, bool countFlac)
{
    try
    {
        return open (file, allowTruncated, countFlac);
    }
    catch (const std::bad_alloc&)
    {
        // Whatever the checks above missed, one file's header never takes the batch down.
        throw Failure ("cannot read " + path (file) + ": damaged file, its header asks for more memory than there is");
    }
}

}
