/*
 * Carries tags, markers, loops and the root note from an input to its rendered output, across WAV,
 * AIFF and FLAC. readMetadata() fills a Metadata with the input's own form and a neutral one.
 * writerValues() turns that into keys for the framework's writer, and addAfterWriting() puts what
 * remains into the file once the audio is finished. When input and output share a format, markers
 * and loops travel in the input's own form, otherwise in the neutral one. Positions stay sample
 * numbers throughout and are fitted to the output's length only when written.
 */
#include "Metadata.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <FLAC/metadata.h>

namespace render
{
namespace
{
// The text every format holds, by neutral name, with each format's own name for it (empty where
// the format has none).
struct TextName
{
    // An empty string, not null, marks a gap, so a name is tested with *t.aiff or *t.flac before
    // use. The WAV id is filled in for every row, which infoEntries() relies on.
    const char* neutral;
    const char* wav;  // RIFF INFO id
    const char* aiff; // AIFF text chunk
    const char* flac; // Vorbis comment field
};
// clang-format off
constexpr TextName textNames[] = {
    { "title", "INAM", "NAME", "TITLE" },          { "artist", "IART", "AUTH", "ARTIST" },
    { "comment", "ICMT", "ANNO", "COMMENT" },      { "copyright", "ICOP", "(c)", "COPYRIGHT" },
    { "date", "ICRD", "", "DATE" },                { "genre", "IGNR", "", "GENRE" },
    { "album", "IPRD", "", "ALBUM" },              { "tracknumber", "ITRK", "", "TRACKNUMBER" },
    { "software", "ISFT", "", "" },
};
// clang-format on

const char* nameIn (const TextName& t, const juce::String& format)
{
    return format == "WAV" ? t.wav : format == "AIFF" ? t.aiff : t.flac;
}

juce::int64 number (const juce::StringPairArray& v, const juce::String& key, juce::int64 fallback = 0)
{
    // The cast keeps the low 32 bits as an unsigned value: a field given as "-1" comes back as
    // 4294967295, not as a negative position.
    return v.containsKey (key) ? (juce::int64) (uint32_t) v[key].getLargeIntValue() : fallback;
}

// A label as the reader gives it: JUCE strings end at a zero byte already; padding spaces go.
juce::String clean (const juce::String& s) { return s.trimEnd(); }

// How many entries "<prefix>0<suffix>", "<prefix>1<suffix>"... there really are.
int present (const juce::StringPairArray& v, const char* prefix, const char* suffix)
{
    // Counting stops at the first gap: with Cue0Offset, Cue1Offset and Cue3Offset present the
    // result is 2. This is used in place of the count stored in the file, which may promise more
    // entries than follow.
    int n = 0;
    while (v.containsKey (prefix + juce::String (n) + suffix))
        ++n;
    return n;
}

void fromWav (Metadata& m)
{
    const auto& v = m.native;
    for (int i = 0, n = juce::jmin (present (v, "Loop", "Start"), 64); i < n; ++i)
    {
        const auto key = "Loop" + juce::String (i);
        if (v.containsKey (key + "Start"))
            m.loops.push_back ({ number (v, key + "Start"), number (v, key + "End") + 1 }); // smpl ends are inclusive
    }
    if (v.containsKey ("MidiUnityNote"))
        m.rootNote = (int) juce::jlimit<juce::int64> (0, 127, number (v, "MidiUnityNote"));
    // Labels belong to cues by identifier, not by order, so they are all collected before the cues
    // are read. A cue without a label gets an empty string from the map.
    std::map<juce::int64, juce::String> labels;
    for (int i = 0, n = present (v, "CueLabel", "Identifier"); i < n; ++i)
        labels[number (v, "CueLabel" + juce::String (i) + "Identifier")] =
            clean (v["CueLabel" + juce::String (i) + "Text"]);
    for (int i = 0, n = present (v, "Cue", "Offset"); i < n; ++i)
    {
        const auto key = "Cue" + juce::String (i);
        if (v.containsKey (key + "Offset"))
            m.markers.push_back ({ number (v, key + "Offset"), labels[number (v, key + "Identifier")] });
    }
}

void fromAiff (Metadata& m)
{
    const auto& v = m.native;
    // An AIFF loop names two markers by id instead of giving positions, so every marker has to be
    // known before the loops are resolved.
    std::map<juce::int64, juce::int64> positions; // marker id -> position
    for (int i = 0, n = present (v, "Cue", "Offset"); i < n; ++i)
    {
        const auto key = "Cue" + juce::String (i);
        positions[number (v, key + "Identifier")] = number (v, key + "Offset");
        m.markers.push_back ({ number (v, key + "Offset"), clean (v["CueLabel" + juce::String (i) + "Text"]) });
    }
    if (v.containsKey ("MidiUnityNote"))
    {
        m.rootNote = (int) juce::jlimit<juce::int64> (0, 127, v["MidiUnityNote"].getIntValue());
        for (int i = 0; i < 2; ++i) // the sustain loop, then the release loop
        {
            const auto key = "Loop" + juce::String (i);
            const auto start = positions.find (number (v, key + "StartIdentifier"));
            const auto end = positions.find (number (v, key + "EndIdentifier"));
            // Type 0 means no loop, and a missing Type key reads as 0 too. A loop whose markers
            // are absent or out of order is dropped. The end marker already stands on the first
            // sample after the loop, so nothing is added as it is in fromWav().
            if (number (v, key + "Type") != 0 && start != positions.end() && end != positions.end()
                && end->second > start->second)
                m.loops.push_back ({ start->second, end->second });
        }
    }
    juce::StringArray notes;
    for (int i = 0, n = present (v, "CueNote", "Text"); i < n; ++i)
        if (auto note = clean (v["CueNote" + juce::String (i) + "Text"]); note.isNotEmpty())
            notes.add (note);
    // readMetadata() fills m.text before it calls this function, so a comment from a text chunk
    // takes precedence over these notes.
    if (notes.size() > 0 && ! m.text.containsKey ("comment"))
        m.text.set ("comment", notes.joinIntoString ("\n"));
}

// Either block may be missing, and then its part of `m` stays empty. libFLAC hands each block over
// to the caller, hence the two deletes.
void fromFlac (Metadata& m, const juce::File& file)
{
    const auto name = file.getFullPathName().toRawUTF8();
    FLAC__StreamMetadata* tags = nullptr;
    if (FLAC__metadata_get_tags (name, &tags) && tags != nullptr)
    {
        const auto& vc = tags->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i)
        {
            const auto& e = vc.comments[i];
            // The entry is bounded by its length, and its bytes are kept for a FLAC output whether
            // or not textNames knows the field.
            const std::string entry (reinterpret_cast<const char*> (e.entry), e.length);
            m.comments.push_back (entry);
            const auto text = juce::String::fromUTF8 (entry.data(), (int) entry.size());
            // Field names match in either case, and only the first "=" divides: "Artist=A=B" gives
            // the artist "A=B". If a field occurs twice, the first one goes into m.text, while
            // m.comments holds both.
            const auto field = text.upToFirstOccurrenceOf ("=", false, false).toUpperCase();
            for (const auto& t : textNames)
                if (*t.flac != 0 && field == t.flac && ! m.text.containsKey (t.neutral))
                    m.text.set (t.neutral, text.fromFirstOccurrenceOf ("=", false, false));
        }
        FLAC__metadata_object_delete (tags);
    }
    FLAC__StreamMetadata* sheet = nullptr;
    if (FLAC__metadata_get_cuesheet (name, &sheet) && sheet != nullptr)
    {
        const auto& cs = sheet->data.cue_sheet;
        for (uint32_t i = 0; i < cs.num_tracks; ++i)
        {
            const auto& track = cs.tracks[i];
            if (track.number == 170 || track.number == 255)
                continue; // the lead-out
            // An index offset counts from the start of its track: a track at 44100 whose first
            // index is at 588 gives 44688.
            const auto at =
                (juce::int64) track.offset + (track.num_indices > 0 ? (juce::int64) track.indices[0].offset : 0);
            m.trackOffsets.push_back (at);
            m.markers.push_back ({ at, "Track " + juce::String (track.number) });
        }
        FLAC__metadata_object_delete (sheet);
    }
}

juce::int64 inside (juce::int64 position, juce::int64 length)
{
    // The last valid position is length - 1, so 5000 in an output of 4800 samples becomes 4799.
    // For an empty output the inner limit keeps the upper bound at 0 instead of -1.
    return juce::jlimit<juce::int64> (0, juce::jmax<juce::int64> (0, length - 1), position);
}

// The reader's own keys back into the same format, positions clamped into the output.
juce::StringPairArray nativeValues (const Metadata& m, juce::int64 length)
{
    auto v = m.native;
    // The reader passes a chunk's own count on as it stands, however few entries follow it; the
    // writer would size its chunk by that count.
    if (v.containsKey ("NumCuePoints"))
        v.set ("NumCuePoints", juce::String (present (v, "Cue", "Offset")));
    // Only WAV loops have a Start key. AIFF loops have StartIdentifier, so counting them this way
    // would set their number to 0.
    if (v.containsKey ("NumSampleLoops") && m.from == "WAV")
        v.set ("NumSampleLoops", juce::String (present (v, "Loop", "Start")));
    for (auto [count, prefix] :
         { std::pair { "NumCueLabels", "CueLabel" }, { "NumCueNotes", "CueNote" }, { "NumCueRegions", "CueRegion" } })
        if (v.containsKey (count))
            v.set (count, juce::String (present (v, prefix, "Identifier")));
    // Only keys that exist are changed, so no new entry gets in. AIFF loops have neither a Start
    // nor an End key; their positions are those of the cues clamped below.
    for (int i = 0, n = (int) number (v, "NumSampleLoops"); i < n && i < 64; ++i)
        for (auto part : { "Start", "End" })
            if (const auto key = "Loop" + juce::String (i) + part; v.containsKey (key))
                v.set (key, juce::String (inside (number (v, key), length)));
    for (int i = 0, n = (int) number (v, "NumCuePoints"); i < n; ++i)
        if (const auto key = "Cue" + juce::String (i) + "Offset"; v.containsKey (key))
            v.set (key, juce::String (inside (number (v, key), length)));
    // A region's length is a duration, so its limit is `length` itself, not length - 1.
    for (int i = 0, n = (int) number (v, "NumCueRegions"); i < n; ++i)
        if (const auto key = "CueRegion" + juce::String (i) + "SampleLength"; v.containsKey (key))
            v.set (key, juce::String (juce::jmin (number (v, key), length)));
    return v;
}

void addMarkers (juce::StringPairArray& v, const std::vector<Metadata::Marker>& markers, juce::int64 length)
{
    v.set ("NumCuePoints", juce::String ((int) markers.size()));
    v.set ("NumCueLabels", juce::String ((int) markers.size()));
    for (size_t i = 0; i < markers.size(); ++i)
    {
        // Identifiers are the index plus one, and writerValues() counts on that when it names the
        // markers of a loop. The cue and its label share the identifier, which is what ties them
        // together. A third marker without a label becomes "Marker 3".
        const auto n = juce::String ((int) i), id = juce::String ((int) i + 1);
        v.set ("Cue" + n + "Identifier", id);
        v.set ("Cue" + n + "Offset", juce::String (inside (markers[i].position, length)));
        v.set ("CueLabel" + n + "Identifier", id);
        v.set ("CueLabel" + n + "Text", markers[i].label.isNotEmpty() ? markers[i].label : "Marker " + id);
    }
}

// Appends chunks to a finished RIFF, RF64 or FORM file and corrects the size in its header (an
// RF64 file keeps it in its 'ds64' chunk, which the framework's writer puts first).
juce::String appendChunks (const juce::File& file, const juce::MemoryBlock& chunks, bool bigEndian)
{
    char magic[4] = {};
    juce::FileInputStream (file).read (magic, 4);
    const bool rf64 = std::memcmp (magic, "RF64", 4) == 0;
    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return out.getStatus().getErrorMessage();
    // The stream opens an existing file at its end, so this is the file's length. Chunks start at
    // even offsets: a file of 1001 bytes first gets a zero byte and continues at 1002.
    auto end = out.getPosition();
    if ((end & 1) != 0)
    {
        out.writeByte (0);
        ++end;
    }
    const auto total = end + (juce::int64) chunks.getSize();
    // The size in the header leaves out the eight bytes of the id and the size field. With 20
    // bytes added at 1002, total is 1022 and the size 1014. The field has 32 bits, so a larger
    // file has to be RF64.
    if (total - 8 > 0xffffffffLL && ! rf64)
        return "the file is too large for its metadata";
    out.write (chunks.getData(), chunks.getSize());
    if (rf64)
    {
        // Twelve bytes of file header and eight of the 'ds64' chunk's id and size come before the
        // 64-bit size. The 32-bit field at offset 4 stays as it is.
        out.setPosition (20);
        out.writeInt64 (total - 8);
        out.flush();
        return out.getStatus().failed() ? out.getStatus().getErrorMessage() : juce::String();
    }
    out.setPosition (4);
    const auto size = (uint32_t) (total - 8);
    // FORM files store their sizes big-endian, RIFF files little-endian.
    if (bigEndian)
        out.writeIntBigEndian ((int) size);
    else
        out.writeInt ((int) size);
    out.flush();
    return out.getStatus().failed() ? out.getStatus().getErrorMessage() : juce::String();
}

void chunk (juce::MemoryOutputStream& out, const juce::String& id, const juce::MemoryBlock& data, bool bigEndian)
{
    // The size field holds the size without the padding byte: 5 bytes of data give a size of 5 but
    // take 14 bytes in the stream, 8 of header and 6 of padded data. An id such as "(c)" is filled
    // up with a space.
    out.write (id.paddedRight (' ', 4).toRawUTF8(), 4);
    if (bigEndian)
        out.writeIntBigEndian ((int) data.getSize());
    else
        out.writeInt ((int) data.getSize());
    out.write (data.getData(), data.getSize());
    if ((data.getSize() & 1) != 0)
        out.writeByte (0);
}

juce::MemoryBlock utf8 (const juce::String& s, bool terminated)
{
    juce::MemoryBlock b (s.toRawUTF8(), s.getNumBytesAsUTF8());
    // The byte count above leaves out the closing zero. INFO strings need it; an AIFF text chunk
    // is bounded by its size alone.
    if (terminated)
        b.append ("", 1);
    return b;
}

// The WAV INFO entries for the output: the input's own when it is a WAV, else the neutral text.
juce::StringPairArray infoEntries (const Metadata& m)
{
    // Going through the neutral text would lose entries whose ids textNames does not list.
    if (m.from == "WAV")
        return m.wavInfo;
    juce::StringPairArray info;
    for (const auto& t : textNames)
        if (m.text.containsKey (t.neutral))
            info.set (t.wav, m.text[t.neutral]);
    return info;
}

juce::String writeFlacBlocks (const juce::File& file, const Metadata& m, juce::int64 length)
{
    // Comments from a FLAC input go out as they were read, unknown fields included. For other
    // inputs they are built from the neutral text as "NAME=value".
    std::vector<std::string> comments = m.comments;
    if (m.from != "FLAC")
        for (const auto& t : textNames)
            if (*t.flac != 0 && m.text.containsKey (t.neutral))
                comments.push_back (std::string (t.flac) + "=" + m.text[t.neutral].toStdString());
    std::vector<juce::int64> offsets = m.from == "FLAC" ? m.trackOffsets : std::vector<juce::int64>();
    if (m.from != "FLAC")
        for (const auto& marker : m.markers)
            offsets.push_back (marker.position);
    for (auto& o : offsets)
        o = inside (o, length);
    // Clamping can put several markers on the last sample: with a length of 1000, the offsets
    // 1500, 400 and 1200 become 999, 400 and 999, and end up as 400 and 999. The order also makes
    // the limit of 99 keep the earliest ones.
    std::sort (offsets.begin(), offsets.end());
    offsets.erase (std::unique (offsets.begin(), offsets.end()), offsets.end());
    if (offsets.size() > 99)
        offsets.resize (99);
    // With nothing to add, the file is not even opened.
    if (comments.empty() && offsets.empty())
        return {};

    std::unique_ptr<FLAC__Metadata_Chain, decltype (&FLAC__metadata_chain_delete)> chain (FLAC__metadata_chain_new(),
                                                                                          FLAC__metadata_chain_delete);
    const auto name = file.getFullPathName().toRawUTF8();
    if (chain == nullptr || ! FLAC__metadata_chain_read (chain.get(), name))
        return "cannot read back the FLAC file for its metadata";
    // Declared after `chain`, so that it is destroyed before the chain it walks through.
    std::unique_ptr<FLAC__Metadata_Iterator, decltype (&FLAC__metadata_iterator_delete)> it (
        FLAC__metadata_iterator_new(), FLAC__metadata_iterator_delete);
    if (it == nullptr)
        return "out of memory";
    FLAC__metadata_iterator_init (it.get(), chain.get());
    FLAC__StreamMetadata* vorbis = nullptr;
    // A FLAC file holds at most one Vorbis comment block, so the search ends at the first. The
    // block belongs to the chain: it is changed in place and must not be deleted here.
    do
        if (FLAC__metadata_iterator_get_block_type (it.get()) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            vorbis = FLAC__metadata_iterator_get_block (it.get());
    while (vorbis == nullptr && FLAC__metadata_iterator_next (it.get()));
    if (vorbis == nullptr)
    {
        // The search has left the iterator on the last block. Starting again puts it on
        // STREAMINFO, which has to stay first, and the new block goes right behind it.
        FLAC__metadata_iterator_init (it.get(), chain.get());
        vorbis = FLAC__metadata_object_new (FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (vorbis == nullptr || ! FLAC__metadata_iterator_insert_block_after (it.get(), vorbis))
            return "cannot add the comments to the FLAC file";
    }
    for (const auto& c : comments)
    {
        // The entry only borrows the string's bytes; the `true` below makes libFLAC copy them. An
        // entry that is not legal is left out without failing the file.
        FLAC__StreamMetadata_VorbisComment_Entry entry { (FLAC__uint32) c.size(),
                                                         (FLAC__byte*) const_cast<char*> (c.data()) };
        if (FLAC__format_vorbiscomment_entry_is_legal (entry.entry, entry.length))
            FLAC__metadata_object_vorbiscomment_append_comment (vorbis, entry, true);
    }
    if (! offsets.empty())
    {
        auto* sheet = FLAC__metadata_object_new (FLAC__METADATA_TYPE_CUESHEET);
        bool ok = sheet != nullptr;
        // One turn more than there are offsets, for the lead-out track at the end of the output:
        // two offsets give tracks 1, 2 and 255.
        for (size_t i = 0; ok && i <= offsets.size(); ++i)
        {
            const auto t = (uint32_t) i;
            ok = FLAC__metadata_object_cuesheet_insert_blank_track (sheet, t);
            if (! ok)
                break;
            // Taken only after the insertion, which may move the whole track array.
            auto& track = sheet->data.cue_sheet.tracks[t];
            const bool leadOut = i == offsets.size();
            track.number = leadOut ? 255 : (FLAC__byte) (i + 1);
            track.offset = (FLAC__uint64) (leadOut ? length : offsets[i]);
            if (! leadOut)
                ok = FLAC__metadata_object_cuesheet_track_insert_blank_index (sheet, t, 0)
                    && ((sheet->data.cue_sheet.tracks[t].indices[0].number = 1), true);
        }
        const char* violation = nullptr;
        // `false` asks for the general rules, not the stricter ones for a CD. A sheet that breaks
        // them is left out, and the comments are still written.
        if (ok && FLAC__metadata_object_cuesheet_is_legal (sheet, false, &violation))
        {
            // Moves to the last block, so that the cue sheet goes behind everything else.
            while (FLAC__metadata_iterator_next (it.get()))
            {}
            ok = FLAC__metadata_iterator_insert_block_after (it.get(), sheet);
            if (ok)
                sheet = nullptr; // the chain owns it now
        }
        // Still set only if the chain did not take the sheet over; deleting it otherwise would
        // free it twice.
        if (sheet != nullptr)
            FLAC__metadata_object_delete (sheet);
    }
    // Gathers the padding into one block at the end. The write below may then use it up for the
    // new blocks, which can spare rewriting the audio behind them.
    FLAC__metadata_chain_sort_padding (chain.get());
    if (! FLAC__metadata_chain_write (chain.get(), true, false))
        return juce::String ("cannot write the FLAC metadata: ")
            + FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status (chain.get())];
    return {};
}
} // namespace

bool Metadata::empty() const
{
    return native.size() == 0 && wavInfo.size() == 0 && text.size() == 0 && markers.empty() && loops.empty()
        && rootNote < 0 && comments.empty() && trackOffsets.empty();
}

Metadata readMetadata (const Source& source)
{
    Metadata m;
    m.from = source.kind;
    if (source.kind == "FLAC")
    {
        // libFLAC opens the file itself, so `native` and `wavInfo` stay empty for a FLAC input.
        fromFlac (m, source.file);
        return m;
    }
    m.native = source.reader->metadataValues;
    // Left in place, this key would make empty() false for an input that holds no metadata.
    m.native.remove (juce::StringRef ("MetaDataSource"));
    // Text is read from the chunks themselves (Source), not from the framework's keys: it keeps
    // only some of the INFO ids and none of AIFF's text chunks.
    const auto keys = m.native.getAllKeys();
    // Keys of this shape are INFO ids. They go because addAfterWriting() writes the text itself,
    // and the framework's writer would otherwise put it in as well. The key list is a copy, since
    // the loop removes entries from the original.
    for (const auto& key : keys)
        if (key.length() == 4 && key.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
            m.native.remove (juce::StringRef (key));
    m.wavInfo = source.kind == "WAV" ? source.text : juce::StringPairArray();
    // This has to come before fromAiff(), which looks whether a comment is already there.
    for (const auto& t : textNames)
        if (const auto* id = nameIn (t, source.kind); *id != 0 && source.text.containsKey (id))
            m.text.set (t.neutral, source.text[id]);
    if (source.kind == "WAV")
        fromWav (m);
    else
        fromAiff (m);
    return m;
}

juce::StringPairArray writerValues (const Metadata& m, const juce::String& container, juce::int64 length)
{
    if (container == "FLAC")
        return {};
    if (container == m.from)
        return nativeValues (m, length);

    // Loops inside the output; one that the end of the output cuts away entirely is left out.
    std::vector<Metadata::Loop> loops;
    for (const auto& l : m.loops)
        if (const auto start = inside (l.start, length), end = juce::jmin (l.end, length); end > start)
            loops.push_back ({ start, end });

    juce::StringPairArray v;
    if (container == "WAV")
    {
        if (! m.markers.empty())
            addMarkers (v, m.markers, length);
        if (! loops.empty() || m.rootNote >= 0)
        {
            // The chunk that holds the loops also names a root note, so 60 (middle C) is used when
            // there are loops but no known note.
            v.set ("MidiUnityNote", juce::String (m.rootNote >= 0 ? m.rootNote : 60));
            const int n = (int) juce::jmin<size_t> (loops.size(), 64);
            v.set ("NumSampleLoops", juce::String (n));
            for (int i = 0; i < n; ++i)
            {
                const auto key = "Loop" + juce::String (i);
                v.set (key + "Identifier", juce::String (i));
                v.set (key + "Type", "0"); // forward
                v.set (key + "Start", juce::String (loops[(size_t) i].start));
                v.set (key + "End", juce::String (loops[(size_t) i].end - 1)); // the last sample of the loop
            }
        }
    }
    else // AIFF: loops are pairs of markers that the instrument chunk names
    {
        // A copy, because the loop points are added to it as further markers.
        auto markers = m.markers;
        if (! loops.empty() || m.rootNote >= 0)
        {
            v.set ("MidiUnityNote", juce::String (m.rootNote >= 0 ? m.rootNote : 60));
            // The instrument chunk has two places for loops, so any further ones are not carried
            // over.
            for (int i = 0; i < 2; ++i)
            {
                const auto key = "Loop" + juce::String (i);
                if ((size_t) i < loops.size())
                {
                    markers.push_back ({ loops[(size_t) i].start, "Loop start" });
                    markers.push_back ({ loops[(size_t) i].end, "Loop end" });
                    v.set (key + "Type", "1"); // forward
                    // addMarkers() numbers from 1, so the identifiers follow from the size after
                    // both additions: three markers plus these two make five, with the start at 4
                    // and the end at 5.
                    v.set (key + "StartIdentifier", juce::String ((int) markers.size() - 1));
                    v.set (key + "EndIdentifier", juce::String ((int) markers.size()));
                }
                else
                    v.set (key + "Type", "0");
            }
        }
        // Comes last, so that the loop markers are counted and numbered along with the others.
        if (! markers.empty())
            addMarkers (v, markers, length);
    }
    return v;
}

juce::String addAfterWriting (const juce::File& written, const Metadata& m, const juce::String& container,
                              juce::int64 length)
{
    if (container == "FLAC")
        return writeFlacBlocks (written, m, length);

    // The chunks are built in memory first, so a file with nothing to add is left untouched.
    juce::MemoryBlock chunks;
    juce::MemoryOutputStream out (chunks, false);
    if (container == "WAV")
    {
        const auto info = infoEntries (m);
        if (info.size() == 0)
            return {};
        // A LIST chunk's data begins with its type. The stream below therefore appends to the
        // block instead of overwriting it.
        juce::MemoryBlock list ("INFO", 4);
        juce::MemoryOutputStream entries (list, true);
        for (int i = 0; i < info.size(); ++i)
            chunk (entries, info.getAllKeys()[i], utf8 (info.getAllValues()[i], true), false);
        // The stream reserves more room than it has used, and flushing trims the block to what was
        // written. Without this, chunk() would take the spare bytes for data; the flush of `out`
        // below matters to the emptiness test in the same way.
        entries.flush();
        chunk (out, "LIST", list, false);
    }
    else
    {
        for (const auto& t : textNames)
            if (*t.aiff != 0 && m.text.containsKey (t.neutral))
                chunk (out, t.aiff, utf8 (m.text[t.neutral], false), true);
    }
    out.flush();
    if (chunks.isEmpty())
        return {};
    return appendChunks (written, chunks, container == "AIFF");
}
}
