// halvrin-render's input files: damaged and hostile files refused at once and alone, and each
// input's tags, markers and loops carried into its output. Run as a user runs the tool, against
// the built bundle; the fixtures are assembled byte by byte here, independently of the renderer.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/metadata.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "RenderSupport.h"
#include "HostFixture.h"
#include "fuzz/FileEntry.h"

// POSIX leaves it to the program to declare this; renderIn hands it to posix_spawn so that the
// child gets the test process's environment.
extern char** environ;

namespace
{
// The corpus is read in place by the replay test and copied from by the refusal tests, so a seed's
// file name is part of what the tests rely on: the ok- prefix decides one, the rows name the
// others.
const juce::File seeds = juce::File (HALVRIN_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/render");

// The renderer's normal footprint is about 10 MB of data (a one-file render at --jobs 1 needs
// 10 MB under `prlimit --data` here); every run below gets that plus 64 MB and no more.
constexpr long long dataCap = (10LL + 64LL) * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves its shadow memory as data, so under it the runs go uncapped; the
// normal build holds them to the cap.
constexpr bool capped = false;
#else
constexpr bool capped = true;
#endif

// What is left of a finished child process. A code of -1 means that the spawn itself failed, and
// 128 plus a signal number that the child was killed, so neither can pass for the 0 or 1 the tests
// expect.
struct Run
{
    int code = -1;
    std::string out, err;
    double seconds = 0;
};

// halvrin-render with the built bundle and one worker, under the data cap, in `folder`.
Run renderIn (const juce::File& folder, std::vector<std::string> args)
{
    // posix_spawn does no PATH search, hence the full path to prlimit. prlimit sets the limit on
    // itself and then becomes the renderer through exec, so the pid, the exit status and the
    // signals seen below are the renderer's own.
    std::vector<std::string> all {
        "/usr/bin/prlimit", "--data=" + std::to_string (dataCap), "--",     HALVRIN_RENDER_PATH,
        "--plugin",         bundlePath().toStdString(),           "--jobs", "1"
    };
    // Drops exactly the prlimit path, its --data option and the "--", which leaves the renderer as
    // argv[0]. The count of 3 has to follow any change to the front of the list above.
    if (! capped)
        all.erase (all.begin(), all.begin() + 3);
    all.insert (all.end(), args.begin(), args.end());
    // These pointers reach into the strings of `all`, so `all` must be complete by now and stay
    // unchanged until the spawn. The null pointer added at the end is how the child finds the end
    // of its arguments.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    // The captures go beside the folder, not in it, so the tests see only what the renderer wrote
    // there. Being files and not pipes, they take any amount of output while this process sits in
    // waitpid with nobody reading.
    const auto outFile = folder.getSiblingFile (folder.getFileName() + ".out");
    const auto errFile = folder.getSiblingFile (folder.getFileName() + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC,
                                      0644);
    posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC,
                                      0644);
    // Relative arguments such as "in.wav" or "-o out" resolve against the test's folder because
    // the child starts there. The working directory of the test process itself stays as it was.
    posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());
    Run r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn returns 0 on success and an error number otherwise; after a failure there is no
    // child to wait for and the code stays -1.
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        waitpid (pid, &status, 0);
        // The shell's convention for a killed process: an abort (signal 6) comes out as 134, so a
        // crash on a damaged file is told apart from an orderly refusal with 1.
        r.code = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
    r.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy (&actions);
    r.out = outFile.loadFileAsString().toStdString();
    r.err = errFile.loadFileAsString().toStdString();
    // Both captures lie outside the folder that TearDown removes, so they have to be deleted here,
    // after they have been read.
    outFile.deleteFile();
    errFile.deleteFile();
    return r;
}

// ---- byte-level fixtures ---------------------------------------------------------------------
std::string riffChunk (const std::string& id, const std::string& body)
{
    // The size field counts the body without its pad byte, while the pad keeps the next chunk on
    // an even offset. A body of 7 bytes gives a size of 7 and 8 + 7 + 1 = 16 bytes in all.
    return id + le ((uint32_t) body.size(), 4) + body + (body.size() % 2 ? std::string (1, '\0') : "");
}

std::string formChunk (const std::string& id, const std::string& body)
{
    // Same layout and padding as riffChunk, with the size in big-endian order: the 13 bytes of
    // "tight low end" are stored as size 13 and take up 22 bytes with header and pad.
    return id + be ((uint32_t) body.size(), 4) + body + (body.size() % 2 ? std::string (1, '\0') : "");
}

// The marker and loop positions in the fixtures (up to 9000) must stay below `frames`; the test of
// a marker past the end counts on 5000000 being the one position outside.
constexpr int rate = 48000, frames = 14400; // 0.3 s, mono, 16-bit

// A decaying 60 Hz kick as 16-bit samples in either byte order.
std::string kickSamples (bool bigEndian)
{
    std::string s;
    for (int i = 0; i < frames; ++i)
    {
        // The peak stays under 20000, so the 16-bit cast cannot overflow. Going through uint16_t
        // below keeps the two's complement bits of negative samples: -1 is written as ff ff.
        const auto v = (int16_t) std::lround (20000.0 * std::sin (2 * juce::MathConstants<double>::pi * 60.0 * i / rate)
                                              * std::exp (-8.0 * i / rate));
        s += bigEndian ? be ((uint16_t) v, 2) : le ((uint16_t) v, 2);
    }
    return s;
}

// gtest's ASSERT macros return from the function they stand in, so this one and the fixtures must
// return void; after a failure here the test is marked as failed but its body carries on.
void save (const juce::File& f, const std::string& bytes)
{
    f.deleteFile();
    ASSERT_TRUE (f.replaceWithData (bytes.data(), bytes.size()));
}

// The same sound in each format, with what that format holds: title, artist, comment, markers
// at 1000 ("hit") and 9000 ("tail"), a loop over [2000, 8000) with root note 36, and one thing
// only that format carries (WAV: a broadcast description and a genre; AIFF: a comment note;
// FLAC: a genre and a BPM comment).
void wavFixture (const juce::File& f)
{
    // PCM (1), one channel, then the two derived fields that must agree with the rest: 96000 bytes
    // per second and a block align of 2 bytes per frame.
    const std::string fmt = le (1, 2) + le (1, 2) + le (rate, 4) + le (rate * 2, 4) + le (2, 2) + le (16, 2);
    // The fields have fixed widths, so the 14 characters of the description are filled up with
    // zeros to 256. Originator, reference, date and time stay empty, the time reference is 0, the
    // version is 1, and the whole comes to 602 bytes.
    std::string bext = std::string ("Recorded close") + std::string (256 - 14, '\0')
        + std::string (32 + 32 + 10 + 8, '\0') + le (0, 4) + le (0, 4) + le (1, 2) + std::string (64 + 190, '\0');
    // A 36-byte header and one 24-byte loop. The period is in nanoseconds (1000000000 / 48000 =
    // 20833), the note is 36, and the loop's last field pair, start and end, names its final
    // sample: 7999 stands for the half-open [2000, 8000).
    const std::string smpl = le (0, 4) + le (0, 4) + le (1000000000 / rate, 4) + le (36, 4) + le (0, 4) + le (0, 4)
        + le (0, 4) + le (1, 4) + le (0, 4) + le (0, 4) + le (0, 4) + le (2000, 4) + le (7999, 4) + le (0, 4)
        + le (0, 4);
    // A count, then 24 bytes per point: identifier, position, "data", two zero offsets and the
    // sample offset in the last 4 bytes. The test of a marker past the end patches that last field
    // by its byte offset, so a change of layout here must be made there too.
    const std::string cue = le (2, 4) + le (1, 4) + le (0, 4) + "data" + le (0, 4) + le (0, 4) + le (1000, 4)
        + le (2, 4) + le (0, 4) + "data" + le (0, 4) + le (0, 4) + le (9000, 4);
    // Labels refer to cue points by identifier, 1 and 2 as above. The explicit lengths 4 and 5
    // take in the literal's terminating zero, which is part of the entry.
    const std::string adtl = "adtl" + riffChunk ("labl", le (1, 4) + std::string ("hit", 4))
        + riffChunk ("labl", le (2, 4) + std::string ("tail", 5));
    // Each length is one more than the visible text, so the terminating zero is stored and
    // counted: "Kick 01" has 7 characters and 8 bytes.
    const std::string info = "INFO" + riffChunk ("INAM", std::string ("Kick 01", 8))
        + riffChunk ("IART", std::string ("Halvrin Tests", 14)) + riffChunk ("ICMT", std::string ("tight low end", 14))
        + riffChunk ("IGNR", std::string ("Techno", 7));
    // Metadata stands on both sides of the audio: the cue points come before the data chunk and
    // the labels that belong to them after it, so reading up to the samples is not enough to get
    // everything.
    const std::string body = "WAVE" + riffChunk ("fmt ", fmt) + riffChunk ("bext", bext) + riffChunk ("smpl", smpl)
        + riffChunk ("cue ", cue) + riffChunk ("data", kickSamples (false)) + riffChunk ("LIST", adtl)
        + riffChunk ("LIST", info);
    save (f, "RIFF" + le ((uint32_t) body.size(), 4) + body);
}

void aiffFixture (const juce::File& f)
{
    // AIFF keeps its rate as an 80-bit extended float. The exponent 0x400e less the bias 16383 is
    // 15, which makes the top 16 mantissa bits, 0xbb80, the whole number 48000.
    const std::string rate48 = std::string ("\x40\x0e\xbb\x80", 4) + std::string (6, '\0');
    const std::string comm = be (1, 2) + be (frames, 4) + be (16, 2) + rate48;
    // The name is preceded by a one-byte length, so it can have at most 255 characters. Each
    // marker is padded to an even size: "hit" gives 2 + 4 + 1 + 3 = 10 bytes and no pad, "tail"
    // gives 11 and one pad byte.
    auto marker = [] (int id, int at, const std::string& name) {
        std::string m = be ((uint32_t) id, 2) + be ((uint32_t) at, 4) + (char) name.size() + name;
        return m + (m.size() % 2 ? std::string (1, '\0') : "");
    };
    // Loops in AIFF have no positions of their own and point at markers, so the loop's two ends
    // need markers 3 and 4 beside the two real ones. The end marker sits at 8000, not at the last
    // sample as in the WAV.
    const std::string mark = be (4, 2) + marker (1, 1000, "hit") + marker (2, 9000, "tail")
        + marker (3, 2000, "Loop start") + marker (4, 8000, "Loop end");
    // Base note 0x24 is 36. The sustain loop that follows the gain has play mode 1 (forward) and
    // runs from marker 3 to marker 4; the release loop is all zeros, meaning none. The length 6 is
    // spelled out because the literal holds zero bytes.
    const std::string inst = std::string ("\x24\x00\x00\x7f\x01\x7f", 6) + be (0, 2) + be (1, 2) + be (3, 2) + be (4, 2)
        + be (0, 2) + be (0, 2) + be (0, 2);
    const std::string comt = be (1, 2) + be (0, 4) + be (0, 2) + be (6, 2) + "a note";
    // The text chunks carry no terminating zero, unlike the WAV's entries; inspect has to give the
    // same strings for both. The two zero words before the samples are the offset and block size
    // of the SSND chunk.
    const std::string body = "AIFF" + formChunk ("COMM", comm) + formChunk ("NAME", "Kick 01")
        + formChunk ("AUTH", "Halvrin Tests") + formChunk ("ANNO", "tight low end") + formChunk ("COMT", comt)
        + formChunk ("MARK", mark) + formChunk ("INST", inst)
        + formChunk ("SSND", be (0, 4) + be (0, 4) + kickSamples (true));
    save (f, "FORM" + be ((uint32_t) body.size(), 4) + body);
}

// Works in two passes: JUCE's writer encodes the audio, then libFLAC reopens the finished file and
// adds the tags and the cue sheet to it.
void flacFixture (const juce::File& f)
{
    // FileOutputStream continues at the end of a file that already exists, so an old one has to go
    // first.
    f.deleteFile();
    {
        juce::AudioBuffer<float> audio (1, frames);
        const auto bytes = kickSamples (false);
        // Puts each sample back together from its low and high byte and scales it by 32768, so the
        // FLAC is made from the same 16-bit values as the other two fixtures.
        for (int i = 0; i < frames; ++i)
            audio.setSample (
                0, i,
                (float) (int16_t) ((uint8_t) bytes[(size_t) (2 * i)] | (uint8_t) bytes[(size_t) (2 * i + 1)] << 8)
                    / 32768.0f);
        juce::FlacAudioFormat flac;
        // The writer takes over the output stream. Both must be gone before libFLAC opens the
        // file, since the encoder finishes it when the writer is destroyed; the closing brace sees
        // to that.
        std::unique_ptr<juce::AudioFormatWriter> w (
            flac.createWriterFor (new juce::FileOutputStream (f), rate, 1, 16, {}, 0));
        ASSERT_NE (w, nullptr);
        ASSERT_TRUE (w->writeFromAudioSampleBuffer (audio, 0, frames));
    }
    auto* chain = FLAC__metadata_chain_new();
    ASSERT_TRUE (FLAC__metadata_chain_read (chain, f.getFullPathName().toRawUTF8()));
    auto* it = FLAC__metadata_iterator_new();
    FLAC__metadata_iterator_init (it, chain);
    // Uses the comment block the encoder wrote if there is one, as a FLAC file may hold just one.
    // The test for a null pointer comes first in the loop condition, so the iterator stays on the
    // block found, or on the last block if there is none.
    FLAC__StreamMetadata* comments = nullptr;
    do
        if (FLAC__metadata_iterator_get_block_type (it) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            comments = FLAC__metadata_iterator_get_block (it);
    while (comments == nullptr && FLAC__metadata_iterator_next (it));
    if (comments == nullptr)
    {
        comments = FLAC__metadata_object_new (FLAC__METADATA_TYPE_VORBIS_COMMENT);
        // On success the chain owns the new block and the iterator moves on to it, so the cue
        // sheet goes in right after the comments in both cases.
        ASSERT_TRUE (FLAC__metadata_iterator_insert_block_after (it, comments));
    }
    for (const char* c :
         { "TITLE=Kick 01", "ARTIST=Halvrin Tests", "COMMENT=tight low end", "GENRE=Techno", "BPM=174" })
    {
        // The entry only borrows the literal. The `true` below makes libFLAC take its own copy, so
        // the const_cast leads to no write and nothing here needs freeing.
        FLAC__StreamMetadata_VorbisComment_Entry e { (FLAC__uint32) std::strlen (c),
                                                     (FLAC__byte*) const_cast<char*> (c) };
        ASSERT_TRUE (FLAC__metadata_object_vorbiscomment_append_comment (comments, e, true));
    }
    auto* sheet = FLAC__metadata_object_new (FLAC__METADATA_TYPE_CUESHEET);
    // The third offset is not a marker: a cue sheet must end with a lead-out track, here at the
    // end of the audio.
    const FLAC__uint64 offsets[] = { 1000, 9000, frames };
    for (unsigned t = 0; t < 3; ++t)
    {
        ASSERT_TRUE (FLAC__metadata_object_cuesheet_insert_blank_track (sheet, t));
        // Numbers come out as 1, 2 and 255, the lead-out's number in a sheet that is not from a
        // CD. The two real tracks each need an index, numbered 1 here; the lead-out must have
        // none.
        sheet->data.cue_sheet.tracks[t].number = (FLAC__byte) (t < 2 ? t + 1 : 255);
        sheet->data.cue_sheet.tracks[t].offset = offsets[t];
        if (t < 2)
        {
            ASSERT_TRUE (FLAC__metadata_object_cuesheet_track_insert_blank_index (sheet, t, 0));
            sheet->data.cue_sheet.tracks[t].indices[0].number = 1;
        }
    }
    ASSERT_TRUE (FLAC__metadata_iterator_insert_block_after (it, sheet));
    // The edits so far exist in memory only; this writes them, using up existing padding where it
    // suffices. The chain owns the comments and the sheet by now, so deleting it frees them as
    // well.
    ASSERT_TRUE (FLAC__metadata_chain_write (chain, true, false));
    FLAC__metadata_iterator_delete (it);
    FLAC__metadata_chain_delete (chain);
}

// ---- what an output holds, read without the renderer's code --------------------------------
struct Found
{
    std::map<std::string, std::string> text;                // title, artist, comment, genre
    std::map<juce::int64, std::string> markers;             // position -> label ("" where the format has none)
    std::vector<std::pair<juce::int64, juce::int64>> loops; // [start, end)
    // -1 stands for no root note at all, since 0 is a valid MIDI note.
    int root = -1;
    std::string extra; // the format's own: broadcast description, comment note, BPM
    juce::int64 length = 0;
    std::vector<std::string> chunks; // WAV, AIFF: the chunk ids in order
};

// Ends at the first zero byte or after n bytes, whichever comes first, so "Kick 01" reads the same
// from a WAV entry of 8 bytes with its terminator and from an AIFF chunk of 7 without one.
std::string cString (const char* p, size_t n) { return std::string (p, strnlen (p, n)); }

// WAV and AIFF text comes from a walk over the chunks, their markers, loops and root note from
// JUCE's metadata values, and FLAC tags and tracks from libFLAC. A file that no JUCE reader opens
// gives an empty result with length 0.
Found inspect (const juce::File& f)
{
    Found found;
    juce::MemoryBlock bytes;
    f.loadFileAsData (bytes);
    const auto* p = static_cast<const char*> (bytes.getData());
    const auto kind = f.getFileExtension();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (f));
    if (reader == nullptr)
        return found;
    found.length = reader->lengthInSamples;
    const auto& v = reader->metadataValues;

    if (kind == ".wav" || kind == ".aiff")
    {
        const bool aiff = kind == ".aiff";
        auto size = [&] (size_t at) {
            return aiff ? (uint32_t) juce::ByteOrder::bigEndianInt (p + at)
                        : (uint32_t) juce::ByteOrder::littleEndianInt (p + at);
        };
        const std::map<std::string, std::string> names = aiff
            ? std::map<std::string, std::string> { { "NAME", "title" }, { "AUTH", "artist" }, { "ANNO", "comment" } }
            : std::map<std::string, std::string> {
                  { "INAM", "title" }, { "IART", "artist" }, { "ICMT", "comment" }, { "IGNR", "genre" }
              };
        // The first 12 bytes are the outer id, its size and the form type. Each step covers the
        // header, the body and the pad byte of an odd body: n = 13 moves on by 22.
        for (size_t at = 12; at + 8 <= bytes.getSize();)
        {
            const std::string id (p + at, 4);
            const size_t n = size (at + 4);
            found.chunks.push_back (id);
            if (names.count (id))
                found.text[names.at (id)] = cString (p + at + 8, n);
            // Entries start 12 bytes in, after the LIST header and the type "INFO", and end with
            // the chunk's body. A LIST of type "adtl" is left to JUCE, which supplies the labels
            // below.
            if (id == "LIST" && std::string (p + at + 8, 4) == "INFO")
                for (size_t e = at + 12; e + 8 <= at + 8 + n;)
                {
                    const std::string entry (p + e, 4);
                    const size_t m = size (e + 4);
                    if (names.count (entry))
                        found.text[names.at (entry)] = cString (p + e + 8, m);
                    e += 8 + m + (m & 1);
                }
            at += 8 + n + (n & 1);
        }
        // Labels are gathered by cue identifier first, because a file may list them in another
        // order than its points. A point without a label gets "" from the lookup.
        std::map<int, std::string> labels;
        for (int i = 0; i < v["NumCueLabels"].getIntValue(); ++i)
            labels[v["CueLabel" + juce::String (i) + "Identifier"].getIntValue()] =
                v["CueLabel" + juce::String (i) + "Text"].toStdString().c_str();
        // Keeps each marker's position under its identifier for the AIFF loop further down, whose
        // ends are marker identifiers: 3 and 4 lead to 2000 and 8000 in the fixture.
        std::map<int, juce::int64> byId;
        for (int i = 0; i < v["NumCuePoints"].getIntValue(); ++i)
        {
            const int id = v["Cue" + juce::String (i) + "Identifier"].getIntValue();
            const auto at = v["Cue" + juce::String (i) + "Offset"].getLargeIntValue();
            byId[id] = at;
            found.markers[at] = labels[id];
        }
        // A missing key would read as 0, which is a real note, so the key is looked for first.
        if (v.containsKey ("MidiUnityNote"))
            found.root = v["MidiUnityNote"].getIntValue();
        if (! aiff)
        {
            // The WAV's loop end is the last sample played, so 1 is added to get the half-open
            // range that AIFF gives directly: 7999 becomes 8000.
            for (int i = 0; i < v["NumSampleLoops"].getIntValue(); ++i)
                found.loops.push_back ({ v["Loop" + juce::String (i) + "Start"].getLargeIntValue(),
                                         v["Loop" + juce::String (i) + "End"].getLargeIntValue() + 1 });
            found.extra = v[juce::WavAudioFormat::bwavDescription].toStdString();
        }
        else
        {
            // Loop 0 is the sustain loop, and type 0 means that it is switched off; its
            // identifiers then say nothing.
            if (v["Loop0Type"].getIntValue() != 0)
                found.loops.push_back (
                    { byId[v["Loop0StartIdentifier"].getIntValue()], byId[v["Loop0EndIdentifier"].getIntValue()] });
            found.extra = v["CueNote0Text"].toStdString().c_str();
        }
    }
    else
    {
        // getFullPathName returns a reference to the string inside `f`, so this raw pointer holds
        // for as long as `f` does.
        const auto name = f.getFullPathName().toRawUTF8();
        FLAC__StreamMetadata* tags = nullptr;
        if (FLAC__metadata_get_tags (name, &tags))
        {
            const std::map<std::string, std::string> names {
                { "TITLE", "title" }, { "ARTIST", "artist" }, { "COMMENT", "comment" }, { "GENRE", "genre" }
            };
            for (uint32_t i = 0; i < tags->data.vorbis_comment.num_comments; ++i)
            {
                const auto& e = tags->data.vorbis_comment.comments[i];
                const std::string c ((const char*) e.entry, e.length);
                // Splits at the first '=', so a value may itself contain one. The field name is
                // compared as it stands, in capitals.
                const auto field = c.substr (0, c.find ('=')), value = c.substr (c.find ('=') + 1);
                if (names.count (field))
                    found.text[names.at (field)] = value;
                if (field == "BPM")
                    found.extra = value;
            }
            FLAC__metadata_object_delete (tags);
        }
        FLAC__StreamMetadata* sheet = nullptr;
        if (FLAC__metadata_get_cuesheet (name, &sheet))
        {
            // Track 255 is the lead-out at the end of the audio; counted in, it would show up as
            // one marker too many.
            for (uint32_t t = 0; t < sheet->data.cue_sheet.num_tracks; ++t)
                if (sheet->data.cue_sheet.tracks[t].number != 255)
                    found.markers[(juce::int64) sheet->data.cue_sheet.tracks[t].offset] = "";
            FLAC__metadata_object_delete (sheet);
        }
    }
    return found;
}

// Gives each test a folder of its own under a random name, so runs side by side do not meet.
// TearDown runs after a failed ASSERT too, so the folder goes either way.
class RenderFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("halvrin-render-files-" + juce::Uuid().toString());
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }
    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }
    juce::File folder;
};
} // namespace

// Every seed of the file fuzzer goes through the fuzzer's own entry point in each test run: the
// files named ok-* must open, the others must be refused.
TEST (RenderFileSeeds, ReplayThroughTheFuzzEntry)
{
    const auto work = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("halvrin-render-seeds-" + juce::Uuid().toString());
    ASSERT_TRUE (work.createDirectory());
    const auto all = seeds.findChildFiles (juce::File::findFiles, false);
    // An empty or misplaced corpus would leave the loop with nothing to do and the test would
    // pass; this makes it fail.
    ASSERT_GE (all.size(), 10);
    for (const auto& seed : all)
    {
        SCOPED_TRACE (seed.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (seed.loadFileAsData (bytes));
        EXPECT_EQ (fuzzFile (work, static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()),
                   seed.getFileName().startsWith ("ok-"));
    }
    work.deleteRecursively();
}

// Each damaged or hostile file is refused with what is wrong with it, at once and within a data
// cap of the normal footprint plus 64 MB, with and without --allow-truncated (which renders a
// cut-off audio chunk but never trusts a damaged one), and nothing is written.
TEST_F (RenderFiles, DamagedFilesAreRefusedAtOnceWithinTheMemoryCap)
{
    struct Row
    {
        const char* seed;
        const char* message;
        // A null pointer and "" mean different things here: null says that the flag changes
        // nothing, so the pointer is checked before it is followed.
        const char* allowingTruncated; // with --allow-truncated: the message when it differs, "" when it renders
    };
    // clang-format off
    const Row rows[] = {
        { "bad-cue-absurd.wav", "damaged WAV file, its 'cue ' chunk claims 4095 MB but the file ends 201 bytes after it starts", nullptr },
        { "bad-smpl-absurd.wav", "damaged WAV file, its 'smpl' chunk claims 2047 MB", nullptr },
        { "bad-list-absurd.wav", "damaged WAV file, its 'LIST' chunk claims 4095 MB", nullptr },
        { "bad-cue-too-large.wav", "its 'cue ' chunk of 93 KB is larger than any real one (the limit is 64 KB)", nullptr },
        { "bad-label-too-short.wav", "a 'labl' entry of its 'LIST' chunk is too short for its cue identifier", nullptr },
        { "bad-block-align-zero.wav", "damaged WAV file, its block align is 0 but its frames are 2 bytes (1 × 16 bits)", nullptr },
        { "bad-format-short.wav", "damaged WAV file, its format chunk is too short (8 bytes)", nullptr },
        { "bad-riff-only.wav", "damaged WAV file, it has no format chunk", nullptr },
        { "bad-many-chunks.wav", "damaged WAV file, it has more than 10000 chunks", nullptr },
        { "bad-claims-3s.wav", "truncated, the header claims 3.000 s but the file holds 0.000 s", "it holds no samples" },
        { "bad-claims-4gb.wav", "truncated, the header claims 48695.", "it holds no samples" },
        { "bad-no-samples.wav", "it holds no samples", nullptr },
        { "bad-mark-count.aiff", "damaged AIFF file, its 'MARK' chunk counts 65535 entries but holds 2 bytes", nullptr },
        { "bad-comm-past-end.aiff", "damaged AIFF file, its 'COMM' chunk claims 2047 MB", nullptr },
        { "bad-name-past-end.aiff", "damaged AIFF file, its 'NAME' chunk claims 4095 MB", nullptr },
        { "bad-ssnd-claims-more.aiff", "truncated, the header claims 3.000 s but the file holds 0.001 s", "" },
        { "bad-12-bit.aiff", "12-bit AIFF is not supported", nullptr },
        { "bad-block-past-end.flac", "damaged FLAC file, a metadata block claims 15 MB but the file ends 3 bytes after it starts", nullptr },
        { "bad-comment-count.flac", "damaged FLAC file, its comment block counts more comments than it holds", nullptr },
        { "bad-no-streaminfo.flac", "damaged FLAC file, it does not start with its stream information", nullptr },
        { "bad-frames-never-decode.flac", "damaged FLAC file, more than 64 of its audio frames do not decode", nullptr },
    };
    // clang-format on
    for (const auto& row : rows)
        for (const bool allow : { false, true })
        {
            SCOPED_TRACE (std::string (row.seed) + (allow ? " with --allow-truncated" : ""));
            const auto input = file (row.seed);
            // Copied again for each pass. The copy keeps the seed's name, which the renderer then
            // gets as a relative path, its working directory being this folder.
            ASSERT_TRUE (seeds.getChildFile (row.seed).copyFileTo (input));
            auto args = std::vector<std::string> { row.seed, "out.wav" };
            if (allow)
                args.insert (args.begin(), "--allow-truncated");
            const auto r = renderIn (folder, args);
            if (allow && row.allowingTruncated != nullptr && *row.allowingTruncated == 0)
            {
                EXPECT_EQ (r.code, 0) << r.err;
                EXPECT_NE (r.err.find ("warning: " + input.getFullPathName().toStdString() + " is truncated"),
                           std::string::npos)
                    << r.err;
                // Cleared away because the next passes check that out.wav does not exist.
                EXPECT_TRUE (file ("out.wav").deleteFile());
                continue;
            }
            EXPECT_EQ (r.code, 1);
            const auto errLines = lines (r.err);
            // The refusal must be a single line, without further warnings, and the checks below
            // index that line, so this has to be an ASSERT.
            ASSERT_EQ (errLines.size(), 1u) << r.err;
            // For bad-claims-3s.wav the plain run must complain of the truncation; with the flag
            // that is allowed, and the run fails on the next problem, "it holds no samples".
            const std::string expected =
                allow && row.allowingTruncated != nullptr ? row.allowingTruncated : row.message;
            EXPECT_NE (errLines[0].find (expected), std::string::npos) << errLines[0];
            EXPECT_NE (errLines[0].find (input.getFullPathName().toStdString()), std::string::npos) << errLines[0];
            EXPECT_FALSE (file ("out.wav").exists());
            EXPECT_LT (r.seconds, 5.0); // refused at once; only a pathological case comes near this
        }

    // The cap leaves room for a normal render: a good file renders under it.
    wavFixture (file ("good.wav"));
    const auto r = renderIn (folder, { "good.wav", "good-out.wav" });
    EXPECT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (file ("good-out.wav").existsAsFile());
}

// A batch with damaged files among good ones renders the good ones, names each damaged one and
// exits 1.
TEST_F (RenderFiles, ABatchRendersItsGoodFilesPastDamagedOnes)
{
    const auto in = file ("in");
    ASSERT_TRUE (in.createDirectory());
    wavFixture (in.getChildFile ("kick.wav"));
    // Shares its stem with kick.wav on purpose of the check below: both outputs must exist, so
    // each has to keep its own extension.
    aiffFixture (in.getChildFile ("kick.aiff"));
    for (const char* bad : { "bad-cue-absurd.wav", "bad-block-align-zero.wav", "bad-mark-count.aiff" })
        ASSERT_TRUE (seeds.getChildFile (bad).copyFileTo (in.getChildFile (bad)));
    const auto r = renderIn (folder, { "--no-prime", "in", "-o", "out" });
    // The batch as a whole reports failure although two of its files rendered.
    EXPECT_EQ (r.code, 1) << r.err;
    EXPECT_LT (r.seconds, 30.0);
    EXPECT_TRUE (file ("out/kick.wav").existsAsFile());
    EXPECT_TRUE (file ("out/kick.aiff").existsAsFile());
    for (const char* bad : { "bad-cue-absurd.wav", "bad-block-align-zero.wav", "bad-mark-count.aiff" })
    {
        SCOPED_TRACE (bad);
        EXPECT_FALSE (file ("out").getChildFile (bad).exists());
        EXPECT_NE (r.err.find (in.getChildFile (bad).getFullPathName().toStdString() + ": damaged"), std::string::npos)
            << r.err;
    }
}

// Every format pair: what both formats carry arrives at the same sample positions (the output's
// sample n is the input's sample n), and what only the input's format carries stays when the
// output is of the same format. --strip-metadata writes none of it.
TEST_F (RenderFiles, MetadataCarriesOverBetweenEveryFormatPair)
{
    const char* formats[] = { "wav", "aiff", "flac" };
    wavFixture (file ("in.wav"));
    aiffFixture (file ("in.aiff"));
    flacFixture (file ("in.flac"));
    const std::map<std::string, std::string> extra { { "wav", "Recorded close" },
                                                     { "aiff", "a note" },
                                                     { "flac", "174" } };

    for (const char* from : formats)
        for (const char* to : formats)
        {
            const std::string a = from, b = to;
            SCOPED_TRACE (a + " -> " + b);
            const auto input = "in." + a, output = "out-" + a + "." + b;
            const auto r = renderIn (folder, { "--no-prime", input, output });
            ASSERT_EQ (r.code, 0) << r.err;
            // Not const, because looking up text with [] adds an empty string for a missing key.
            // The genre is checked with count and at instead.
            auto source = inspect (file (input)), got = inspect (file (output));

            for (const char* key : { "title", "artist", "comment" })
                EXPECT_EQ (got.text[key], source.text[key]) << key;
            // The AIFF fixture has no genre and inspect knows no AIFF chunk for one, so it is
            // expected between WAV and FLAC in either direction and within each.
            const bool genre = a != "aiff" && b != "aiff";
            EXPECT_EQ (got.text.count ("genre") ? got.text.at ("genre") : "", genre ? "Techno" : "");

            // Markers: every position; labels where both formats have them.
            for (const auto& [at, label] : source.markers)
            {
                // Checked in one direction only: the output may hold more markers than the input,
                // as an AIFF written from the WAV needs two more for the ends of its loop.
                ASSERT_TRUE (got.markers.count (at)) << "no marker at " << at;
                if (a != "flac" && b != "flac")
                {
                    EXPECT_EQ (got.markers.at (at), label) << at;
                }
            }
            const bool loops = a != "flac" && b != "flac";
            if (loops)
            {
                ASSERT_EQ (got.loops.size(), 1u);
                // Compared with the fixture's own numbers, so an end that slips by one between
                // WAV's inclusive and AIFF's exclusive convention is noticed.
                EXPECT_EQ (got.loops[0], (std::pair<juce::int64, juce::int64> (2000, 8000)));
                EXPECT_EQ (got.root, 36);
            }
            else
                EXPECT_TRUE (got.loops.empty());
            EXPECT_EQ (got.extra, a == b ? extra.at (a) : std::string());
        }

    // A marker past the end of the input stays inside the output; none goes missing.
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file ("in.wav").loadFileAsData (bytes));
        auto* p = static_cast<char*> (bytes.getData());
        const auto* found = std::search (p, p + bytes.getSize(), "cue ", "cue " + 4);
        ASSERT_NE (found, p + bytes.getSize());
        // From the chunk id: 8 bytes of header, 4 of count, 24 for the whole first point and 20
        // into the second, which is 56 and the sample offset of "tail".
        const auto tailOffset = (size_t) (found - p) + 8 + 4 + 24 + 20;
        const auto far = le (5000000, 4);
        std::memcpy (p + tailOffset, far.data(), 4);
        ASSERT_TRUE (file ("far.wav").replaceWithData (bytes.getData(), bytes.getSize()));
        const auto r = renderIn (folder, { "--no-prime", "far.wav", "far-out.wav" });
        ASSERT_EQ (r.code, 0) << r.err;
        const auto got = inspect (file ("far-out.wav"));
        // Two markers must remain, so the far one is neither dropped nor merged with "hit". The
        // map is sorted by position, which makes rbegin the far one, expected on the output's last
        // sample.
        ASSERT_EQ (got.markers.size(), 2u);
        EXPECT_EQ (got.markers.rbegin()->first, got.length - 1);
        EXPECT_EQ (got.markers.rbegin()->second, "tail");
    }

    for (const char* to : formats)
    {
        SCOPED_TRACE (std::string ("--strip-metadata to ") + to);
        const auto output = std::string ("bare.") + to;
        const auto r = renderIn (folder, { "--no-prime", "--strip-metadata", "in.wav", output });
        ASSERT_EQ (r.code, 0) << r.err;
        const auto got = inspect (file (output));
        EXPECT_TRUE (got.text.empty());
        EXPECT_TRUE (got.markers.empty());
        EXPECT_TRUE (got.loops.empty());
        EXPECT_EQ (got.root, -1);
        // Catches leftover chunks that inspect does not interpret, by allowing a fixed few ids and
        // no others. For FLAC the list is empty and this loop does nothing.
        for (const auto& id : got.chunks)
            EXPECT_TRUE (id == "fmt " || id == "data" || id == "JUNK" || id == "COMM" || id == "SSND" || id == "FVER")
                << id;
    }
}

// A 32-bit integer input stays 32-bit integer in a WAV (the other containers' writers stop at
// 24 bits), and bypassed it comes back as it was to the float path's precision.
TEST_F (RenderFiles, ThirtyTwoBitIntegerInputStaysThirtyTwoBitInteger)
{
    std::string pcm;
    std::vector<int32_t> values;
    for (int i = 0; i < frames; ++i)
    {
        // The peak of 1.5e9 stays below the 32-bit limit of 2147483647, while it is large enough
        // to need more bits than a float's 24.
        values.push_back (
            (int32_t) std::lround (1.5e9 * std::sin (2 * juce::MathConstants<double>::pi * 60.0 * i / rate)));
        pcm += le ((uint32_t) values.back(), 4);
    }
    const std::string fmt = le (1, 2) + le (1, 2) + le (rate, 4) + le (rate * 4, 4) + le (4, 2) + le (32, 2);
    const std::string body = "WAVE" + riffChunk ("fmt ", fmt) + riffChunk ("data", pcm);
    save (file ("in.wav"), "RIFF" + le ((uint32_t) body.size(), 4) + body);

    struct Row
    {
        const char* output;
        int bits;
        const char* shown;
    };
    for (const auto& row :
         { Row { "out.wav", 32, "32-bit" }, Row { "out.aiff", 24, "24-bit" }, Row { "out.flac", 24, "24-bit" } })
    {
        SCOPED_TRACE (row.output);
        const auto r = renderIn (folder, { "--no-prime", "--set", "bypass=on", "in.wav", row.output });
        ASSERT_EQ (r.code, 0) << r.err;
        // The depth the tool reports on its standard output has to match the depth found in the
        // file below.
        EXPECT_NE (r.out.find (std::string (row.shown) + ","), std::string::npos) << r.out;
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file (row.output)));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->bitsPerSample, row.bits);
        EXPECT_FALSE (reader->usesFloatingPointData);
        // JUCE's integer read returns samples aligned to the top of 32 bits whatever the file's
        // depth, so 24-bit outputs can be compared with the 32-bit input without scaling.
        std::vector<int> got ((size_t) frames);
        int* channels[] = { got.data() };
        ASSERT_TRUE (reader->read (channels, 1, 0, frames, false));
        double worst = 0;
        for (int i = 0; i < frames; ++i)
            worst = std::max (worst, std::abs ((double) got[(size_t) i] - values[(size_t) i]) / 2147483648.0);
        // The float path holds 24 bits; the framework's 24-bit writers truncate to their step.
        EXPECT_LE (worst, row.bits == 32 ? 1.0 / (1 << 24) : 2.0 / (1 << 23)) << worst;
    }
}
