// halvrin-render: renders audio files through the Halvrin VST3 module, loaded with the
// framework's hosting code exactly as a DAW loads it.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Controls.h"
#include "Demo.h"
#include "Failure.h"
#include "Files.h"
#include "Job.h"
#include "Direct.h"
#include "Host.h"
#include "Loudness.h"
#include "Options.h"
#include "Plot.h"
#include "Report.h"
#include "Source.h"

namespace render
{
namespace
{
juce::String containerOf (const juce::File& f)
{
    const auto e = f.getFileExtension().toLowerCase();
    if (e == ".wav")
        return "WAV";
    if (e == ".aif" || e == ".aiff")
        return "AIFF";
    if (e == ".flac")
        return "FLAC";
    return {};
}

// The output's sample format: as asked, or following the input (float stays float where the
// container holds it; integer keeps its depth within what the writers offer: 16 to 24 bits,
// and 32 in a WAV).
int chooseBits (const Options& o, const Source& s, const juce::String& container)
{
    if (o.bits != 0)
        return o.bits;
    if (s.isFloat)
        return container == "WAV" ? 32 : 24;
    if (s.bits == 32 && container == "WAV")
        return pcm32;
    return juce::jlimit (16, 24, s.bits);
}

// What a name is on disk: the device and inode of an existing file, the resolved path of one
// that does not exist yet. Two names with the same identity reach the same file.
std::string identity (const juce::File& f)
{
    struct stat st
    {};
    if (::stat (f.getFullPathName().toRawUTF8(), &st) == 0)
        return "inode " + std::to_string ((unsigned long long) st.st_dev) + ":"
            + std::to_string ((unsigned long long) st.st_ino);
    return "path " + resolved (f).toStdString();
}

// The outputs' paths checked against the inputs and each other in one pass each, so that
// planning stays linear in the number of files.
class Targets
{
public:
    Targets (const std::vector<Job>& jobs, const Options& o) : options (o)
    {
        for (const auto& j : jobs)
            inputs.emplace (identity (j.input), path (j.input));
    }

    // Refuses a target that is an input, another target, a folder, an existing file (unless it
    // may be replaced or kept) or cannot be written; returns whether it exists already.
    bool check (const juce::File& target, const char* what, bool mayExist)
    {
        const auto name = path (target);
        const auto id = identity (target);
        if (auto i = inputs.find (id); i != inputs.end())
            throw Failure (std::string (what) + " " + name + " is the input " + i->second + "; nothing was written");
        if (auto t = taken.find (id); t != taken.end())
            throw Failure (std::string (what) + " " + name + " is also the path of another output"
                           + (t->second != name ? " (" + t->second + ")" : std::string()) + "; nothing was written");
        if (target.isDirectory())
            throw Failure (std::string (what) + " " + name + " is an existing folder; nothing was written");
        const bool exists = target.exists();
        if (exists && ! options.overwrite && ! mayExist)
            throw Failure (name + " exists; --overwrite replaces it (nothing was written)");
        // Folders are checked once each: a batch has many outputs in few folders.
        const auto folder = target.getParentDirectory().getFullPathName().toStdString();
        auto known = writable.find (folder);
        if (known == writable.end())
            known = writable.emplace (folder, notWritable (target)).first;
        if (! known->second.empty())
            throw Failure ("cannot write " + name + ": " + known->second);
        taken.emplace (id, name);
        return exists;
    }

private:
    const Options& options;
    std::unordered_map<std::string, std::string> inputs, taken, writable;
};

// One input found for a batch: the file, its name below what was given, and which argument.
struct Found
{
    juce::File file;
    juce::String relative;
    int argument = 0;
    juce::String folder; // the given folder's own name; empty for a file given by itself
};

struct Plan
{
    std::vector<Job> jobs;
    std::vector<Found> from; // batch: where each job's input was found
    juce::StringArray notes; // for the summary
};

// Every input and output, checked before anything is rendered: a refusal here writes nothing.
Plan plan (const Options& o)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    Plan p;
    auto& jobs = p.jobs;

    if (! o.batch())
    {
        Job j;
        j.input = cwd.getChildFile (o.files[0]);
        j.output = cwd.getChildFile (o.files[1]);
        j.shown = j.input.getFileName();
        if (o.plot.isNotEmpty())
            j.plot = cwd.getChildFile (o.plot);
        auto source = openSource (j.input, o.allowTruncated);
        j.length = source.length;
        j.rate = source.rate;
        j.channels = source.channels;
        j.container = containerOf (j.output);
        if (j.container.isEmpty())
            throw Failure ("cannot write " + path (j.output) + ": the name must end in .wav, .aiff or .flac");
        if (o.bits == 32 && j.container != "WAV")
            throw Failure ("--float (--bits 32f) needs a .wav output; " + path (j.output)
                           + " cannot hold 32-bit float");
        if (! j.output.getParentDirectory().isDirectory())
            throw Failure ("cannot write " + path (j.output) + ": no such folder");
        if (j.plot != juce::File())
        {
            if (j.plot.getFileExtension().toLowerCase() != ".png")
                throw Failure ("--plot writes a PNG: " + path (j.plot) + " must end in .png");
            if (! j.plot.getParentDirectory().isDirectory())
                throw Failure ("cannot write " + path (j.plot) + ": no such folder");
        }
        j.bits = chooseBits (o, source, j.container);
        j.planned = true;
        jobs.push_back (j);
    }
    else
    {
        const auto folder = cwd.getChildFile (o.outputFolder);
        if (folder.existsAsFile())
            throw Failure ("-o " + path (folder) + " is a file, not a folder");
        const auto outputs = resolved (folder) + "/";
        std::vector<Found> found;
        std::unordered_set<std::string> seen;
        std::set<juce::String> folderNames;
        int folders = 0;
        for (int a = 0; a < o.files.size(); ++a)
        {
            const auto given = cwd.getChildFile (o.files[a]);
            if (given.isDirectory())
            {
                // Earlier renders into an output folder inside (or linked into) an input
                // folder are not inputs; the summary says what was left out.
                const bool inside = outputs.startsWith (resolved (given) + "/");
                int before = (int) found.size(), left = 0;
                for (const auto& f : audioFilesUnder (given))
                {
                    if (resolved (f).startsWith (outputs))
                        ++left;
                    else
                        found.push_back ({ f, f.getRelativePathFrom (given), a, given.getFileName() });
                }
                if (inside || left > 0)
                    p.notes.add ("the output folder " + folder.getFullPathName() + " is inside the input folder "
                                 + given.getFullPathName() + ": its " + juce::String (left) + " audio file"
                                 + (left == 1 ? "" : "s") + " were left out of the inputs");
                if ((int) found.size() == before)
                    throw Failure ("no .wav, .aif, .aiff or .flac files in " + path (given));
                ++folders;
            }
            else if (given.existsAsFile())
                found.push_back ({ given, given.getFileName(), a, {} });
            else
                throw Failure ("no such file or folder: " + path (given));
        }

        for (auto& f : found)
        {
            if (! seen.insert (identity (f.file)).second)
                continue; // named twice
            Job j;
            j.input = f.file;
            j.shown = f.relative;
            try
            {
                auto source = openSource (f.file, o.allowTruncated);
                j.length = source.length;
                j.rate = source.rate;
                j.channels = source.channels;
                j.container = source.kind;
                j.bits = chooseBits (o, source, j.container);
                if (j.bits == 32)
                    j.container = "WAV"; // only WAV holds 32-bit float
                j.planned = true;
            }
            catch (const Failure& e)
            {
                j.error = e.what();
            }
            jobs.push_back (j);
            p.from.push_back (f);
        }

        // The output names: the path below the given folder with the extension the output
        // format has. AIFC is written as plain AIFF, and only WAV holds 32-bit float.
        std::vector<juce::String> names (jobs.size());
        auto nameFor = [&] (size_t i, bool prefix, bool keepExtension) {
            const auto& j = jobs[i];
            const auto& f = p.from[i];
            auto name = f.relative;
            const auto extension = name.fromLastOccurrenceOf (".", false, false);
            if (name.endsWithIgnoreCase (".aifc"))
                name = name.dropLastCharacters (5) + ".aiff";
            if (j.planned && j.container == "WAV" && ! name.endsWithIgnoreCase (".wav"))
                name = (keepExtension ? name : name.upToLastOccurrenceOf (".", false, false)) + ".wav";
            else if (keepExtension)
                name = name.upToLastOccurrenceOf (".", false, false) + "." + extension
                    + name.fromLastOccurrenceOf (".", true, false);
            return prefix && f.folder.isNotEmpty() ? f.folder + "/" + name : name;
        };
        auto collisions = [&] (bool prefix) {
            std::unordered_map<std::string, std::vector<size_t>> byName;
            for (size_t i = 0; i < jobs.size(); ++i)
                if (jobs[i].planned)
                    byName[(names[i] = nameFor (i, prefix, false)).toStdString()].push_back (i);
            return byName;
        };
        // Each given folder becomes a top-level folder of the output when two or more are given,
        // or when the files of one would meet files given by themselves.
        bool prefix = folders > 1;
        auto byName = collisions (prefix);
        if (! prefix && folders == 1)
            for (const auto& [name, group] : byName)
            {
                std::set<int> arguments;
                for (auto i : group)
                    arguments.insert (p.from[i].argument);
                prefix = prefix || arguments.size() > 1;
            }
        if (prefix && folders == 1)
            byName = collisions (true);
        // Inputs of one name in different formats meeting in one output keep their extension.
        for (const auto& [name, group] : byName)
        {
            std::set<juce::String> extensions;
            for (auto i : group)
                extensions.insert (jobs[i].input.getFileExtension().toLowerCase());
            if (group.size() > 1 && extensions.size() > 1)
                for (auto i : group)
                    names[i] = nameFor (i, prefix, true);
        }
        for (size_t i = 0; i < jobs.size(); ++i)
        {
            if (prefix && p.from[i].folder.isNotEmpty())
                jobs[i].shown = p.from[i].folder + "/" + p.from[i].relative;
            if (jobs[i].planned)
                jobs[i].output = folder.getChildFile (names[i]);
        }
    }

    Targets targets (jobs, o);
    for (auto& j : jobs)
        if (j.planned)
            j.existed = targets.check (j.output, "the output", o.skipExisting);
    for (const auto& j : jobs)
        if (j.plot != juce::File())
            targets.check (j.plot, "the plot", false);
    // A resumed run replaces the report of the run it resumes.
    if (o.report.isNotEmpty())
        targets.check (cwd.getChildFile (o.report), "the report", o.skipExisting);
    return p;
}

// Whether an existing output is a complete render of the job: outputs appear under their own
// name only once complete, so what is there with the planned format and length is done.
bool complete (const Job& j, juce::int64 tail)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (j.output));
    return reader != nullptr && reader->sampleRate == j.rate && (int) reader->numChannels == j.channels
        && reader->lengthInSamples == j.length + tail && (int) reader->bitsPerSample == j.bits
        && reader->usesFloatingPointData == (j.bits == 32);
}

void writeDemo (const Options& o)
{
    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (o.demo);
    const auto container = containerOf (target);
    if (container.isEmpty())
        throw Failure ("cannot write " + path (target) + ": the name must end in .wav, .aiff or .flac");
    const int bits = o.bits != 0 ? o.bits : 24;
    if (bits == 32 && container != "WAV")
        throw Failure ("--float (--bits 32f) needs a .wav output; " + path (target) + " cannot hold 32-bit float");
    if (! target.getParentDirectory().isDirectory())
        throw Failure ("cannot write " + path (target) + ": no such folder");
    Targets (std::vector<Job> {}, o).check (target, "the demo", false);

    const auto audio = demoLoop();
    Staged staged (target);
    std::unique_ptr<juce::AudioFormat> format;
    if (container == "WAV")
        format = std::make_unique<juce::WavAudioFormat>();
    else if (container == "AIFF")
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::FlacAudioFormat>();
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (
            new juce::FileOutputStream (staged.file()), demoRate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
            throw Failure ("cannot write " + path (target));
    }
    staged.commit();
    std::cout << "Wrote " << path (target) << ": 4 bars of kick and bass, 120 BPM, 48 kHz stereo, 8.0 s\n";
}

juce::String clock (double seconds)
{
    const auto s = (int) std::lround (juce::jmax (0.0, seconds));
    return juce::String (s / 60) + ":" + juce::String (s % 60).paddedLeft ('0', 2);
}

// One bar over the whole run on stderr, only when it is a terminal: files done of all, audio
// time rendered of all, and the time still to go. Lines printed during the run clear the bar
// first and it is drawn again after them, so that no line lands on the bar.
class Progress
{
public:
    Progress (int files, juce::int64 samples, double rate)
        : shown (isatty (STDERR_FILENO) == 1), files (files), samples (juce::jmax<juce::int64> (1, samples)),
          rate (rate), start (std::chrono::steady_clock::now())
    {}

    void draw (int done, juce::int64 at)
    {
        if (! shown)
            return;
        const double fraction = juce::jlimit (0.0, 1.0, (double) at / (double) samples);
        const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        const int filled = (int) (fraction * 30);
        juce::String line;
        line << "\r  [" << juce::String::repeatedString ("#", filled) << juce::String::repeatedString (".", 30 - filled)
             << "] " << juce::String ((int) (fraction * 100)).paddedLeft (' ', 3) << "%  " << done << "/" << files
             << " files  " << clock ((double) at / rate) << " of " << clock ((double) samples / rate) << " audio  ETA "
             << (fraction > 0.01 ? clock (elapsed * (1 - fraction) / fraction) : juce::String ("--:--")) << "   ";
        std::fputs (line.toRawUTF8(), stderr);
        std::fflush (stderr);
        drawn = true;
    }

    // A line of its own on stderr; the bar comes back at the next draw.
    void print (const std::string& line)
    {
        clear();
        std::fprintf (stderr, "halvrin-render: %s\n", line.c_str());
        std::fflush (stderr);
    }

    ~Progress() { clear(); }

private:
    void clear()
    {
        if (drawn)
            std::fprintf (stderr, "\r%100s\r", "");
        drawn = false;
    }

    bool shown, drawn = false;
    int files;
    juce::int64 samples;
    double rate;
    std::chrono::steady_clock::time_point start;
};

const char* signalName (int s)
{
    return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "a signal";
}

// The component class a .vstpreset must be for: the module's audio component.
juce::String componentClass (const juce::String& bundle)
{
    host::FactoryInfo factory;
    juce::String error;
    if (host::readFactory (bundle, factory, error))
        for (const auto& c : factory.classes)
            if (c.category == "Audio Module Class")
                return juce::String::toHexString (c.cid, 16, 0);
    return {};
}

int run (const Options& o)
{
    if (o.help)
    {
        std::cout << helpText();
        return 0;
    }
    if (o.listPresets)
    {
        std::cout << presetList();
        return 0;
    }
    if (o.demo.isNotEmpty())
    {
        writeDemo (o);
        return 0;
    }

    const bool rendering = o.batch() || o.files.size() == 2;
    const auto planning = std::chrono::steady_clock::now();
    Plan planned;
    if (rendering)
        planned = plan (o);
    const double planSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - planning).count();
    auto& jobs = planned.jobs;

    // The module is scanned once; every instance comes from that description.
    Module module;
    const juce::File bundle (o.plugin);
    if (! bundle.exists())
        throw Failure ("no VST3 plug-in at " + path (bundle) + " (see --plugin)");
    module.bundle = bundle.getFullPathName();
    juce::String error;
    if (! host::describe (module.bundle, module.description, error))
        throw Failure ("cannot load " + path (bundle) + ": " + error.toStdString());
    module.componentClass = componentClass (module.bundle);

    // The settings are tried on one instance first, so that a bad one stops the run before any
    // file is touched. Its state after them is where every file starts.
    bool matching = true, clipping = false, bypassed = false;
    double outputDb = 0;
    {
        int channels = 2;
        double rate = 48000.0;
        for (const auto& j : jobs)
            if (j.planned)
            {
                channels = j.channels;
                rate = j.rate;
                break;
            }
        std::unique_ptr<juce::AudioPluginInstance> probe;
        onMessageThread ([&] { probe = instance (module, o, channels, rate, o.block); });
        settle();
        Controls controls (*probe);
        if (o.printParameters)
            std::cout << controls.describe();
        matching = controls.parameter (params::match).getValue() > 0.5f;
        clipping = controls.parameter (params::clip).getValue() > 0.5f;
        bypassed = controls.parameter (params::bypass).getValue() > 0.5f;
        auto& output = controls.parameter (params::output);
        outputDb = output.getText (output.getValue(), 64).getDoubleValue();
        // The matcher steers only the full mix.
        matching = matching && controls.parameter (params::monitor).getValue() < 0.1f;
        module.settled = componentState (*probe);
        module.tailSeconds = o.tail >= 0 ? o.tail : probe->getTailLengthSeconds();
        if (rendering)
        {
            // It renders the first file of its kind: one instance fewer to make and settle.
            auto spare = std::make_shared<Spare>();
            spare->channels = channels;
            spare->rate = rate;
            onMessageThread ([&] { spare->latency = host::latency (*probe); });
            spare->plugin = std::move (probe);
            module.spare = spare;
        }
        else
            probe->releaseResources();
    }
    if (! rendering)
        return 0;

    // Outputs that are there already: complete ones are done (with --skip-existing), others
    // are replaced only with --overwrite.
    for (auto& j : jobs)
        if (j.planned && j.existed && o.skipExisting)
        {
            if (complete (j, (juce::int64) std::llround (module.tailSeconds * j.rate)))
                j.skipped = true;
            else if (! o.overwrite)
                throw Failure (path (j.output) + " exists but is not a complete render of " + path (j.input)
                               + "; --overwrite replaces it (nothing was written)");
        }

    // What a killed run left behind is removed before this one writes anything.
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const int stale = o.batch() ? removeStaleParts (cwd.getChildFile (o.outputFolder), true)
                                : removeStaleParts (jobs.front().output.getParentDirectory(), false);
    if (stale > 0)
        planned.notes.add ("removed " + juce::String (stale) + " unfinished .part file" + (stale == 1 ? "" : "s")
                           + " left by an earlier run that was killed");

    // Inputs that failed their checks are reported now; the others render.
    for (const auto& j : jobs)
        if (! j.planned)
            std::cerr << "halvrin-render: " << j.error << std::endl;

    juce::int64 totalSamples = 0;
    double rate = 48000.0;
    std::vector<size_t> todo;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].planned && ! jobs[i].skipped)
        {
            totalSamples += jobs[i].length;
            rate = jobs[i].rate;
            todo.push_back (i);
        }
    // The longest first, so that a long file found late does not hold up the end.
    std::stable_sort (todo.begin(), todo.end(), [&] (size_t a, size_t b) {
        return jobs[a].length / jobs[a].rate > jobs[b].length / jobs[b].rate;
    });

    stopOnInterrupt();
    const auto& stop = interruption();
    const int workers = (int) juce::jmin<size_t> (
        todo.size(), (size_t) (o.jobs > 0 ? o.jobs : (int) juce::jmax (1u, std::thread::hardware_concurrency())));
    std::atomic<size_t> next { 0 };
    std::atomic<int> finished { 0 }, done { 0 };
    std::atomic<juce::int64> samplesDone { 0 };
    std::mutex lines;
    std::vector<std::string> failures; // printed by the main thread, between bars
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back ([&] {
            {
                Worker worker (module, o);
                for (size_t k; stop == 0 && (k = next++) < todo.size();)
                {
                    auto& job = jobs[todo[k]];
                    worker.render (job, samplesDone, stop);
                    if (! job.ok && ! job.interrupted && o.batch())
                    {
                        const std::lock_guard<std::mutex> lock (lines);
                        failures.push_back (job.error);
                    }
                    ++done;
                }
            }
            ++finished;
        });

    {
        Progress progress ((int) todo.size(), totalSamples, rate);
        auto* mm = juce::MessageManager::getInstance();
        auto flushLines = [&] {
            std::vector<std::string> now;
            {
                const std::lock_guard<std::mutex> lock (lines);
                now.swap (failures);
            }
            for (const auto& l : now)
                progress.print (l);
        };
        while (finished < workers)
        {
            mm->runDispatchLoopUntil (5);
            flushLines();
            progress.draw (done, samplesDone);
        }
        flushLines();
    }
    for (auto& t : threads)
        t.join();
    // Deliver what the workers posted last (messages, instances' own callbacks).
    host::settle (10);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const int signal = stop.load();

    for (const auto& j : jobs)
        if (j.ok && j.truncated())
            std::cerr << "halvrin-render: warning: " << path (j.input) << " is truncated: the header claims "
                      << juce::String ((double) j.claimed / j.rate, 3) << " s, rendered the "
                      << juce::String (j.duration(), 3) << " s it holds" << std::endl;

    Advice advice { matching, clipping, bypassed, outputDb };
    auto t = totals (jobs, wall);
    t.interruptedBy = signal != 0 ? signalName (signal) : "";
    t.planSeconds = planSeconds;
    if (o.report.isNotEmpty())
    {
        const auto target = cwd.getChildFile (o.report);
        makeFolders (target.getParentDirectory());
        Staged staged (target);
        if (! staged.file().replaceWithText (jsonReport (jobs, t, o, advice)))
            throw Failure ("cannot write " + path (target));
        staged.commit();
    }

    if (! o.batch())
    {
        const auto& j = jobs.front();
        if (signal != 0)
        {
            std::cerr << "halvrin-render: interrupted by " << signalName (signal) << "; nothing was written"
                      << std::endl;
            endAsInterrupted (signal);
        }
        if (! j.ok)
            throw Failure (j.error);
        std::cout << singleSummary (j, o, wall, advice);
        return 0;
    }
    std::cout << batchSummary (jobs, t, advice, planned.notes);
    if (signal != 0)
        endAsInterrupted (signal);
    return t.failed > 0 ? 1 : 0;
}
} // namespace
} // namespace render

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI framework;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    try
    {
        return render::run (render::parse (args));
    }
    catch (const render::Failure& f)
    {
        std::cerr << "halvrin-render: " << f.what() << std::endl;
        return 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "halvrin-render: " << e.what() << std::endl;
        return 1;
    }
}
