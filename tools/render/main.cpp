// halvrin-render: renders audio files through the Halvrin VST3 module, loaded with the
// framework's hosting code exactly as a DAW loads it.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "Controls.h"
#include "Demo.h"
#include "Failure.h"
#include "Files.h"
#include "Job.h"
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

void refuseTarget (const juce::File& target, const char* what, const std::vector<Job>& jobs, const Options& o,
                   std::vector<juce::File>& taken)
{
    const auto name = path (target);
    for (const auto& j : jobs)
        if (sameFile (target, j.input))
            throw Failure (std::string (what) + " " + name + " is the input " + path (j.input) + "; nothing was written");
    for (const auto& t : taken)
        if (sameFile (target, t))
            throw Failure (std::string (what) + " " + name + " is also the path of another output"
                           + (path (t) != name ? " (" + path (t) + ")" : std::string()) + "; nothing was written");
    if (target.isDirectory())
        throw Failure (std::string (what) + " " + name + " is an existing folder; nothing was written");
    if (target.exists() && ! o.overwrite)
        throw Failure (name + " exists; --overwrite replaces it (nothing was written)");
    if (auto why = notWritable (target); ! why.empty())
        throw Failure ("cannot write " + name + ": " + why);
    taken.push_back (target);
}

// Every input and output, checked before anything is rendered: a refusal here writes nothing.
std::vector<Job> plan (const Options& o)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    std::vector<Job> jobs;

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
            throw Failure ("--float (--bits 32f) needs a .wav output; " + path (j.output) + " cannot hold 32-bit float");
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
        for (const auto& arg : o.files)
        {
            const auto given = cwd.getChildFile (arg);
            std::vector<std::pair<juce::File, juce::String>> found;
            if (given.isDirectory())
            {
                // Earlier renders into an output folder inside an input folder are not inputs.
                const auto outputs = resolved (folder) + "/";
                for (const auto& f : audioFilesUnder (given))
                    if (! resolved (f).startsWith (outputs))
                        found.push_back ({ f, f.getRelativePathFrom (given) });
                if (found.empty())
                    throw Failure ("no .wav, .aif, .aiff or .flac files in " + path (given));
            }
            else if (given.existsAsFile())
                found.push_back ({ given, given.getFileName() });
            else
                throw Failure ("no such file or folder: " + path (given));

            for (auto& [file, relative] : found)
            {
                if (std::any_of (jobs.begin(), jobs.end(), [&] (const Job& j) { return sameFile (j.input, file); }))
                    continue; // named twice
                Job j;
                j.input = file;
                j.shown = relative;
                try
                {
                    auto source = openSource (file, o.allowTruncated);
                    j.length = source.length;
                    j.rate = source.rate;
                    j.channels = source.channels;
                    j.container = source.kind;
                    j.bits = chooseBits (o, source, j.container);
                    auto name = relative;
                    if (name.endsWithIgnoreCase (".aifc"))
                        name = name.dropLastCharacters (5) + ".aiff"; // written as plain AIFF
                    if (j.bits == 32 && j.container != "WAV")
                    {
                        // Only WAV holds 32-bit float.
                        j.container = "WAV";
                        name = name.upToLastOccurrenceOf (".", false, false) + ".wav";
                    }
                    j.output = folder.getChildFile (name);
                    j.planned = true;
                }
                catch (const Failure& f)
                {
                    j.error = f.what();
                }
                jobs.push_back (j);
            }
        }
    }

    std::vector<juce::File> taken;
    for (const auto& j : jobs)
        if (j.planned)
            refuseTarget (j.output, "the output", jobs, o, taken);
    for (const auto& j : jobs)
        if (j.plot != juce::File())
            refuseTarget (j.plot, "the plot", jobs, o, taken);
    if (o.report.isNotEmpty())
        refuseTarget (cwd.getChildFile (o.report), "the report", jobs, o, taken);
    return jobs;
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
    std::vector<juce::File> taken;
    refuseTarget (target, "the demo", {}, o, taken);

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
// time rendered of all, and the time still to go.
class Progress
{
public:
    Progress (int files, juce::int64 samples, double rate)
        : shown (isatty (STDERR_FILENO) == 1), files (files), samples (juce::jmax<juce::int64> (1, samples)), rate (rate),
          start (std::chrono::steady_clock::now())
    {
    }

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

    ~Progress()
    {
        if (drawn)
            std::fprintf (stderr, "\r%100s\r", "");
    }

private:
    bool shown, drawn = false;
    int files;
    juce::int64 samples;
    double rate;
    std::chrono::steady_clock::time_point start;
};

int run (const Options& o)
{
    if (o.help)
    {
        std::cout << helpText();
        return 0;
    }
    if (o.demo.isNotEmpty())
    {
        writeDemo (o);
        return 0;
    }

    const bool rendering = o.batch() || o.files.size() == 2;
    std::vector<Job> jobs;
    if (rendering)
        jobs = plan (o);

    // The module is scanned once; every instance comes from that description.
    Module module;
    const juce::File bundle (o.plugin);
    if (! bundle.exists())
        throw Failure ("no VST3 plug-in at " + path (bundle) + " (see --plugin)");
    module.bundle = bundle.getFullPathName();
    juce::String error;
    if (! host::describe (module.bundle, module.description, error))
        throw Failure ("cannot load " + path (bundle) + ": " + error.toStdString());

    // The settings are tried on one instance first, so that a bad one stops the run before any
    // file is touched.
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
        auto probe = instance (module, o, channels, rate);
        settle();
        if (o.printParameters)
            std::cout << Controls (*probe).describe();
        probe->releaseResources();
    }
    if (! rendering)
        return 0;

    // Inputs that failed their checks are reported now; the others render.
    for (const auto& j : jobs)
        if (! j.planned)
            std::cerr << "halvrin-render: " << j.error << std::endl;

    juce::int64 totalSamples = 0;
    double rate = 48000.0;
    std::vector<size_t> todo;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].planned)
        {
            totalSamples += jobs[i].length;
            rate = jobs[i].rate;
            todo.push_back (i);
        }

    const int workers = (int) juce::jmin<size_t> (todo.size(), (size_t) (o.jobs > 0 ? o.jobs : (int) juce::jmax (1u, std::thread::hardware_concurrency())));
    std::atomic<size_t> next { 0 };
    std::atomic<int> finished { 0 }, done { 0 };
    std::atomic<juce::int64> samplesDone { 0 };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back ([&] {
            for (size_t k; (k = next++) < todo.size();)
            {
                auto& job = jobs[todo[k]];
                renderJob (job, module, o, samplesDone);
                if (! job.ok && o.batch())
                    juce::MessageManager::callAsync ([message = job.error] { std::cerr << "halvrin-render: " << message << std::endl; });
                ++done;
            }
            ++finished;
        });

    {
        Progress progress ((int) todo.size(), totalSamples, rate);
        auto* mm = juce::MessageManager::getInstance();
        while (finished < workers)
        {
            mm->runDispatchLoopUntil (50);
            progress.draw (done, samplesDone);
        }
    }
    for (auto& t : threads)
        t.join();
    // Deliver what the workers posted last (messages, instances' own callbacks).
    host::settle (10);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    for (const auto& j : jobs)
        if (j.ok && j.truncated())
            std::cerr << "halvrin-render: warning: " << path (j.input) << " is truncated: the header claims "
                      << juce::String ((double) j.claimed / j.rate, 3) << " s, rendered the "
                      << juce::String (j.duration(), 3) << " s it holds" << std::endl;

    const auto t = totals (jobs, wall);
    if (o.report.isNotEmpty())
    {
        const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (o.report);
        makeFolders (target.getParentDirectory());
        Staged staged (target);
        if (! staged.file().replaceWithText (jsonReport (jobs, t, o)))
            throw Failure ("cannot write " + path (target));
        staged.commit();
    }

    if (! o.batch())
    {
        const auto& j = jobs.front();
        if (! j.ok)
            throw Failure (j.error);
        std::cout << singleSummary (j, o, wall);
        return 0;
    }
    std::cout << batchSummary (jobs, t);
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
