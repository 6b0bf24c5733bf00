/*
 * Turns the finished jobs of a run into text: a summary for one file, a table with totals for a
 * batch, or the same figures as JSON. The callers pass jobs whose figures are already measured;
 * the code here only sorts, formats and adds them up. totals() comes first, as the batch table and
 * the JSON both take its result, while the one-file summary works from its single job. All three
 * share the wording for settings and for clipped outputs, so an Advice has to describe the
 * settings the jobs were rendered with.
 */
#include "Report.h"

#include <cmath>

#include "Files.h"
#include "Loudness.h"

namespace render
{
namespace
{
// Any non-finite value gives the same text, so a column never shows "nan" or "inf".
juce::String figure (double v, int decimals = 1)
{
    return std::isfinite (v) ? juce::String (v, decimals) : juce::String ("-inf");
}

// A loudness figure with "*" when it is the ungated loudness of the whole span.
juce::String loudness (double v, bool ungated) { return figure (v) + (ungated ? "*" : ""); }

// JSON can write neither infinity nor NaN, so a non-finite figure becomes an empty var, which is
// written as null. Readers of the report must expect null in the loudness and peak fields.
juce::var number (double v) { return std::isfinite (v) ? juce::var (v) : juce::var(); }

juce::String signedDb (double v) { return (v > 0 ? "+" : "") + juce::String (v, 1) + " dBFS"; }

// Explains the "*" put after a loudness; both text summaries add it only when a figure needs it.
const char* const ungatedNote = "* shorter than one 400 ms block (or too quiet for the gate): the ungated loudness "
                                "of the whole span";
} // namespace

// Callers ask for this only when j.clipped is above zero. Bypass is tested first, since neither
// the output gain nor the clip stage is then offered as a remedy. With matching and clipping both
// on, the last branch applies and a lower output is suggested.
juce::String clipHint (const Job& j, const Advice& a)
{
    // The suggested gain is the present one less the overshoot, rounded down to a tenth so that
    // the peak does not stay above full scale. With the output at 0 dB and a peak of +1.23 dBFS,
    // -1.23 becomes -1.3 and the peak lands at -0.07; rounding to the nearest tenth would give
    // -1.2 and leave it 0.03 dB over.
    juce::String s;
    s << "clipped " << j.clipped << " samples in the " << formatName (j.bits) << " file (peak "
      << signedDb (j.outputPeak) << "); ";
    // With Level Match on, a lower output gain is made up by the matcher: only the clip stage
    // (or a float file) keeps the peaks in.
    if (a.bypassed)
        s << "bypassed, the input itself is over full scale: --bits 32f keeps the overs";
    else if (a.matching && ! a.clipping)
        s << "with Level Match on a lower output is matched back up: --set clip=on holds the peaks under the "
             "ceiling, or --bits 32f keeps the overs";
    else
        s << "lower the output (--set output=" << juce::String (std::floor ((a.outputDb - j.outputPeak) * 10) / 10, 1)
          << "), or --bits 32f keeps the overs";
    return s;
}

// Which oversampling a render ran in (a plug-in without the choice is an earlier build's 4x).
juce::String qualityLine (const juce::String& quality)
{
    if (quality.isEmpty())
        return "Standard (4x oversampling; the plug-in has no quality choice)";
    // Any name other than "Ultra" and "High" is reported as 4x, so a new quality level needs its
    // own case here.
    const char* factor = quality == "Ultra" ? "16x" : quality == "High" ? "8x" : "4x";
    return quality + " (" + factor + " oversampling)";
}

juce::String describeSettings (const Options& o)
{
    juce::StringArray parts;
    // Keeps the order of the options. A preset file is shown by its name without the folder;
    // settings that are not presets appear as their own text.
    for (const auto& s : o.settings)
        parts.add (s.kind == SettingOption::preset           ? "preset " + s.text
                       : s.kind == SettingOption::presetFile ? juce::File (s.text).getFileName()
                                                             : s.text);
    return parts.isEmpty() ? juce::String ("default settings") : parts.joinIntoString (", ");
}

// planSeconds and interruptedBy are not set here and keep their defaults unless the caller fills
// them in.
Totals totals (const std::vector<Job>& jobs, double wallSeconds)
{
    Totals t;
    t.wallSeconds = wallSeconds;
    for (const auto& j : jobs)
    {
        ++t.files;
        // Each job lands in exactly one count, so the five counts add up to t.files. The order
        // matters: a job that was skipped, interrupted or not started is sorted out before ok is
        // looked at, and would otherwise count as failed or rendered. A job that was never planned
        // and is not ok counts as failed, even though it did not start either.
        if (j.skipped)
            ++t.skipped;
        else if (j.interrupted)
            ++t.interrupted;
        else if (j.planned && ! j.started)
            ++t.notStarted;
        else if (! j.ok)
            ++t.failed;
        else
        {
            ++t.rendered;
            t.audioSeconds += j.duration();
            // Adds one per file with clipped samples, not the number of samples.
            t.clippedFiles += j.clipped > 0;
        }
    }
    return t;
}

juce::String singleSummary (const Job& j, const Options& o, double, const Advice& a)
{
    const double duration = j.duration();
    juce::String s;
    // The priming line compares primedSeconds with the input's duration: 30 s primed of a 45 s
    // input reads "the first 30.0 s", while 45 of 45 reads "the whole input".
    s << "Rendered " << j.input.getFullPathName() << " -> " << j.output.getFullPathName() << "\n"
      << "format   " << (j.channels == 1 ? "mono" : "stereo") << ", " << (int) j.rate << " Hz, " << formatName (j.bits)
      << ", " << juce::String (duration, 3) << " s + " << juce::String ((double) j.tail / j.rate, 3) << " s tail\n"
      << "plug-in  " << juce::File (o.plugin).getFullPathName() << ", block " << o.block << ", latency " << j.latency
      << " samples compensated\n"
      << "settings " << describeSettings (o) << "\n"
      << "quality  " << qualityLine (j.quality) << "\n"
      << "priming  "
      << (! o.prime ? juce::String ("off: the level matcher starts unprimed")
              : j.primedSeconds < duration
              ? "level matcher primed from the first " + juce::String (j.primedSeconds, 1) + " s of the input"
              : juce::String ("level matcher primed from the whole input"))
      << "\n"
      << "input    loudness " << decibels (j.inputLoudness, "LUFS") << (j.inputUngated ? "*" : "") << "   peak "
      << decibels (j.inputPeak, "dBFS");
    // The line is still open here, so the remark follows the input's peak; the line break comes
    // with the next output.
    if (j.nonFinite > 0)
        s << "   (" << j.nonFinite << " non-finite samples; peak of the finite ones)";
    s << "\n"
      << "output   loudness " << decibels (j.outputLoudness, "LUFS") << (j.outputUngated ? "*" : "") << "   peak "
      << decibels (j.outputPeak, "dBFS");
    if (j.clipped > 0)
        s << "   (" << clipHint (j, a) << ")";
    s << "\n";
    if (j.inputUngated || j.outputUngated)
        s << ungatedNote << "\n";
    // The speed counts the tail and divides by the job's own render time: 10 s of input with a 2 s
    // tail rendered in 0.5 s reads 24.0x. The batch figure leaves the tail out and divides by wall
    // time, so the two do not compare directly.
    s << "loudness both over the input's " << juce::String (duration, 3) << " s (the tail left out)\n"
      << "speed    " << juce::String (j.seconds > 0 ? ((double) (j.length + j.tail) / j.rate) / j.seconds : 0.0, 1)
      << "x real time\n";
    if (j.plot != juce::File())
        s << "plot     " << j.plot.getFullPathName() << "\n";
    return s;
}

juce::String batchSummary (const std::vector<Job>& jobs, const Totals& t, const Advice& a,
                           const juce::StringArray& notes)
{
    // Starts at the length of the heading "file" so that the heading always fits its column.
    int width = 4;
    for (const auto& j : jobs)
        width = juce::jmax (width, j.shown.length());
    // Padding never cuts text, so a name longer than 48 characters is shown whole and pushes the
    // rest of its row to the right.
    width = juce::jmin (width, 48);
    juce::String s;
    auto right = [] (const juce::String& text, int w) { return text.paddedLeft (' ', w); };
    // The column widths here must match those of the figures in the rows below.
    s << juce::String ("file").paddedRight (' ', width) << right ("seconds", 9) << right ("in LUFS", 9)
      << right ("in peak", 9) << right ("out LUFS", 10) << right ("out peak", 10) << right ("clipped", 9) << "\n";
    for (const auto& j : jobs)
    {
        s << j.shown.paddedRight (' ', width);
        // Tests the states in the same order as totals(), so the rows agree with the counts under
        // the table.
        if (j.skipped)
            s << "  done before: the output exists\n";
        else if (j.interrupted)
            s << "  interrupted\n";
        else if (j.planned && ! j.started)
            s << "  not started\n";
        else if (! j.ok)
            s << "  failed\n";
        else
            s << right (juce::String (j.duration(), 3), 9) << right (loudness (j.inputLoudness, j.inputUngated), 9)
              << right (figure (j.inputPeak), 9) << right (loudness (j.outputLoudness, j.outputUngated), 10)
              << right (figure (j.outputPeak), 10) << right (juce::String (j.clipped), 9) << "\n";
    }
    s << "total    " << t.files << " files, " << t.rendered << " rendered, " << t.failed << " failed";
    if (t.skipped > 0)
        s << ", " << t.skipped << " kept (complete outputs there before, --skip-existing)";
    s << "; " << juce::String (t.audioSeconds, 1) << " s of audio in " << juce::String (t.wallSeconds, 1) << " s, "
      << juce::String (t.wallSeconds > 0 ? t.audioSeconds / t.wallSeconds : 0.0, 1) << "x real time\n";
    if (t.interruptedBy.isNotEmpty())
        s << "stopped  interrupted by " << t.interruptedBy << ": " << t.rendered << " done, " << t.interrupted
          << " interrupted (nothing of them kept), " << t.notStarted << " not started; --skip-existing resumes\n";
    // Jobs can differ in quality, so each distinct line is listed once.
    juce::StringArray qualities;
    for (const auto& j : jobs)
        if (j.ok)
            qualities.addIfNotAlreadyThere (qualityLine (j.quality));
    if (! qualities.isEmpty())
        s << "quality  " << qualities.joinIntoString ("; ") << "\n";
    for (const auto& n : notes)
        s << "note     " << n << "\n";
    bool anyUngated = false;
    for (const auto& j : jobs)
        anyUngated = anyUngated || (j.ok && (j.inputUngated || j.outputUngated));
    if (anyUngated)
        s << ungatedNote << "\n";
    // The hints are too long for a table row, so they follow it, matched by the name shown there.
    for (const auto& j : jobs)
        if (j.ok && j.clipped > 0)
            s << "clipped  " << j.shown << ": " << clipHint (j, a) << "\n";
    for (const auto& j : jobs)
        if (j.ok && j.nonFinite > 0)
            s << "input    " << j.shown << ": " << j.nonFinite << " non-finite samples; peak of the finite ones\n";
    for (const auto& j : jobs)
        if (! j.ok)
            s << "failed   " << j.shown << ": " << j.error << "\n";
    return s;
}

juce::String jsonReport (const std::vector<Job>& jobs, const Totals& t, const Options& o, const Advice& a)
{
    auto* root = new juce::DynamicObject();
    // The var holds the reference-counted object from here on and frees it, so nothing is deleted
    // by hand; the same goes for fv and tv below.
    juce::var rootVar (root);
    root->setProperty ("plugin", juce::File (o.plugin).getFullPathName());
    root->setProperty ("settings", describeSettings (o));
    root->setProperty ("block", o.block);
    root->setProperty ("primed", o.prime);
    juce::Array<juce::var> files;
    for (const auto& j : jobs)
    {
        auto* f = new juce::DynamicObject();
        juce::var fv (f);
        f->setProperty ("input", j.input.getFullPathName());
        f->setProperty ("output", j.output.getFullPathName());
        f->setProperty ("name", j.shown);
        f->setProperty ("ok", j.ok);
        f->setProperty ("status",
                        j.skipped                      ? "kept"
                            : j.interrupted            ? "interrupted"
                            : j.planned && ! j.started ? "not started"
                            : j.ok                     ? "rendered"
                                                       : "failed");
        // True in exactly the cases where the status above reads "failed". A job that is not ok
        // for another reason, such as an interruption, gets neither an error nor figures, so
        // readers should check the status before they look for other keys.
        const bool failed = ! j.ok && ! j.skipped && ! j.interrupted && (j.started || ! j.planned);
        if (failed)
            f->setProperty ("error", juce::String (j.error));
        else if (j.ok)
        {
            f->setProperty ("seconds", j.duration());
            f->setProperty ("sampleRate", j.rate);
            f->setProperty ("channels", j.channels);
            f->setProperty ("format", formatName (j.bits));
            f->setProperty ("inputLoudness", number (j.inputLoudness));
            f->setProperty ("inputPeak", number (j.inputPeak));
            f->setProperty ("outputLoudness", number (j.outputLoudness));
            f->setProperty ("outputPeak", number (j.outputPeak));
            // Both over the input's span; ungated: the whole span's loudness (see the table's *).
            f->setProperty ("loudnessSeconds", j.duration());
            f->setProperty ("inputLoudnessUngated", j.inputUngated);
            f->setProperty ("outputLoudnessUngated", j.outputUngated);
            f->setProperty ("clippedSamples", j.clipped);
            // The key is absent when nothing clipped.
            if (j.clipped > 0)
                f->setProperty ("clipHint", clipHint (j, a));
            f->setProperty ("nonFiniteInputSamples", j.nonFinite);
            f->setProperty ("truncated", j.truncated());
            f->setProperty ("primedSeconds", j.primedSeconds);
            f->setProperty ("renderSeconds", j.seconds);
        }
        files.add (fv);
    }
    // The var takes a copy of the array, so this has to come after the loop has filled it.
    root->setProperty ("files", files);
    auto* tot = new juce::DynamicObject();
    juce::var tv (tot);
    tot->setProperty ("files", t.files);
    tot->setProperty ("failed", t.failed);
    tot->setProperty ("rendered", t.rendered);
    tot->setProperty ("kept", t.skipped);
    tot->setProperty ("interrupted", t.interrupted);
    tot->setProperty ("notStarted", t.notStarted);
    // Null, not an empty string, marks a run that was not interrupted.
    tot->setProperty ("interruptedBy", t.interruptedBy.isNotEmpty() ? juce::var (t.interruptedBy) : juce::var());
    tot->setProperty ("clippedFiles", t.clippedFiles);
    tot->setProperty ("audioSeconds", t.audioSeconds);
    tot->setProperty ("wallSeconds", t.wallSeconds);
    tot->setProperty ("planSeconds", t.planSeconds);
    tot->setProperty ("realTime", t.wallSeconds > 0 ? t.audioSeconds / t.wallSeconds : 0.0);
    root->setProperty ("totals", tv);
    return juce::JSON::toString (rootVar) + "\n";
}
}
