// halvrin-render: renders audio files through the Halvrin VST3 module, loaded with the
// framework's hosting code exactly as a DAW loads it.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "Controls.h"
#include "Demo.h"
#include "Failure.h"
#include "Host.h"
#include "Loudness.h"
#include "Options.h"
#include "Plot.h"

namespace render
{
namespace
{
std::string path (const juce::File& f) { return f.getFullPathName().toStdString(); }

struct Input
{
    juce::AudioBuffer<float> audio;
    double rate = 0;
};

Input readAudio (const juce::File& file)
{
    if (! file.existsAsFile())
        throw Failure ("no such file: " + path (file));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        throw Failure ("cannot read " + path (file) + ": not a WAV, AIFF or FLAC file");
    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw Failure (path (file) + " has " + std::to_string (reader->numChannels)
                       + " channels; only mono and stereo are supported");
    if (reader->sampleRate < 1000 || reader->sampleRate > 768000)
        throw Failure (path (file) + " has an unsupported sample rate of " + std::to_string (reader->sampleRate) + " Hz");
    if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max() / 2)
        throw Failure (path (file) + " is too long");

    Input in;
    in.rate = reader->sampleRate;
    in.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! reader->read (&in.audio, 0, (int) reader->lengthInSamples, 0, true, true))
        throw Failure ("cannot read " + path (file));
    return in;
}

// A finished file waiting next to its target; committed by renaming once everything succeeded.
using Pending = std::unique_ptr<juce::TemporaryFile>;

void commit (Pending& pending, const juce::File& target)
{
    if (pending != nullptr && ! pending->overwriteTargetFileWithTemporary())
        throw Failure ("cannot write " + path (target));
}

Pending writeAudio (const juce::File& target, const juce::AudioBuffer<float>& audio, double rate, bool asFloat)
{
    const auto extension = target.getFileExtension().toLowerCase();
    std::unique_ptr<juce::AudioFormat> format;
    if (extension == ".wav")
        format = std::make_unique<juce::WavAudioFormat>();
    else if (extension == ".aif" || extension == ".aiff")
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (extension == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else
        throw Failure ("cannot write " + path (target) + ": the name must end in .wav, .aiff or .flac");
    if (asFloat && extension != ".wav")
        throw Failure ("--float needs a .wav output; " + path (target) + " cannot hold 32-bit float");
    if (! target.getParentDirectory().isDirectory())
        throw Failure ("cannot write " + path (target) + ": no such folder");

    auto pending = std::make_unique<juce::TemporaryFile> (target);
    auto stream = std::make_unique<juce::FileOutputStream> (pending->getFile());
    if (! stream->openedOk())
        throw Failure ("cannot write " + path (target));
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), asFloat ? 32 : 24, {}, 0));
    if (writer == nullptr)
        throw Failure ("cannot write " + path (target) + " at " + std::to_string ((int) rate) + " Hz");
    stream.release(); // the writer owns it now
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
        throw Failure ("cannot write " + path (target));
    writer.reset();
    return pending;
}

Pending writePlot (const juce::File& target, const juce::Image& image)
{
    if (! target.getParentDirectory().isDirectory())
        throw Failure ("cannot write " + path (target) + ": no such folder");
    auto pending = std::make_unique<juce::TemporaryFile> (target);
    juce::FileOutputStream stream (pending->getFile());
    juce::PNGImageFormat png;
    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
        throw Failure ("cannot write " + path (target));
    stream.flush();
    return pending;
}

class Progress
{
public:
    Progress() : shown (isatty (STDERR_FILENO) == 1) {}

    void update (double fraction)
    {
        const int percent = juce::jlimit (0, 100, (int) (fraction * 100));
        if (! shown || percent == last)
            return;
        last = percent;
        const int filled = percent * 40 / 100;
        std::fprintf (stderr, "\r  [%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                      std::string ((size_t) (40 - filled), '.').c_str(), percent);
        std::fflush (stderr);
    }

    ~Progress()
    {
        if (shown && last >= 0)
            std::fprintf (stderr, "\r%60s\r", "");
    }

private:
    bool shown;
    int last = -1;
};

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const Options& o, int channels, double rate)
{
    const juce::File bundle (o.plugin);
    if (! bundle.exists())
        throw Failure ("no VST3 plug-in at " + path (bundle) + " (see --plugin)");
    juce::String error;
    auto plugin = host::load (bundle.getFullPathName(), rate, o.block, error);
    if (plugin == nullptr)
        throw Failure ("cannot load " + path (bundle) + ": " + error.toStdString());
    if (! host::prepare (*plugin, channels, rate, o.block))
        throw Failure ("the plug-in refuses " + std::string (channels == 1 ? "mono" : "stereo") + " at "
                       + std::to_string ((int) rate) + " Hz");
    return plugin;
}

void applySettings (const Options& o, Controls& controls)
{
    for (const auto& s : o.settings)
    {
        switch (s.kind)
        {
            case SettingOption::preset: controls.applyPreset (s.text); break;
            case SettingOption::presetFile:
                controls.applyPresetFile (juce::File::getCurrentWorkingDirectory().getChildFile (s.text));
                break;
            case SettingOption::set: controls.applySet (s.text); break;
        }
    }
    // Lets the wrapper hand the changes over, as between a DAW's user interface and its engine.
    host::settle();
}

juce::String describeSettings (const Options& o)
{
    juce::StringArray parts;
    for (const auto& s : o.settings)
        parts.add (s.kind == SettingOption::preset ? "preset " + s.text
                   : s.kind == SettingOption::presetFile ? juce::File (s.text).getFileName()
                                                         : s.text);
    return parts.isEmpty() ? juce::String ("default settings") : parts.joinIntoString (", ");
}

// Feeds the input, then silence for the tail and the latency, in whole host blocks, and keeps
// the output from the reported latency on: out[i] lines up with in[i].
juce::AudioBuffer<float> process (juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& in,
                                  double rate, int block, double& seconds)
{
    const int channels = in.getNumChannels();
    const int latency = plugin.getLatencySamples();
    const int tail = (int) std::lround (plugin.getTailLengthSeconds() * rate);
    const int length = in.getNumSamples() + tail;
    const int64_t total = (int64_t) length + latency;

    juce::AudioBuffer<float> out (channels, length);
    out.clear();
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    Progress progress;

    const auto start = std::chrono::steady_clock::now();
    for (int64_t pos = 0; pos < total; pos += block)
    {
        buffer.clear();
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block && pos + i < in.getNumSamples(); ++i)
                buffer.setSample (c, i, in.getSample (c, (int) (pos + i)));
        midi.clear();
        plugin.processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
        {
            const int64_t at = pos + i - latency;
            if (at >= 0 && at < length)
                for (int c = 0; c < channels; ++c)
                    out.setSample (c, (int) at, buffer.getSample (c, i));
        }
        progress.update ((double) (pos + block) / (double) total);
    }
    seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    return out;
}

int run (const Options& o)
{
    if (o.help)
    {
        std::cout << helpText();
        return 0;
    }

    if (o.demo.isNotEmpty())
    {
        const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (o.demo);
        auto pending = writeAudio (target, demoLoop(), demoRate, o.asFloat);
        commit (pending, target);
        std::cout << "Wrote " << path (target) << ": 4 bars of kick and bass, 120 BPM, 48 kHz stereo, 8.0 s\n";
        return 0;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const bool rendering = o.files.size() == 2;
    juce::File inFile, outFile, plotFile;
    Input in;
    if (rendering)
    {
        inFile = cwd.getChildFile (o.files[0]);
        outFile = cwd.getChildFile (o.files[1]);
        if (o.plot.isNotEmpty())
            plotFile = cwd.getChildFile (o.plot);
        in = readAudio (inFile);
    }
    else
    {
        in.rate = 48000.0;
        in.audio.setSize (2, 0);
    }

    auto plugin = loadPlugin (o, in.audio.getNumChannels(), in.rate);
    Controls controls (*plugin);
    applySettings (o, controls);
    if (o.printParameters)
        std::cout << controls.describe();
    if (! rendering)
        return 0;

    double seconds = 0;
    const auto out = process (*plugin, in.audio, in.rate, o.block, seconds);
    const int latency = plugin->getLatencySamples();
    plugin->releaseResources();

    const double inLoudness = integratedLoudness (in.audio, in.rate), outLoudness = integratedLoudness (out, in.rate);
    const double inPeak = samplePeak (in.audio), outPeak = samplePeak (out);

    auto pendingAudio = writeAudio (outFile, out, in.rate, o.asFloat);
    Pending pendingPlot;
    if (plotFile != juce::File())
    {
        PlotText text { inFile.getFileName() + "  >  " + outFile.getFileName(), describeSettings (o), inLoudness,
                        outLoudness, inPeak, outPeak };
        pendingPlot = writePlot (plotFile, plot (in.audio, out, in.rate, text));
    }
    commit (pendingAudio, outFile);
    commit (pendingPlot, plotFile);

    const double duration = in.audio.getNumSamples() / in.rate;
    const int channels = in.audio.getNumChannels();
    std::cout << "Rendered " << path (inFile) << " -> " << path (outFile) << "\n"
              << "format   " << (channels == 1 ? "mono" : "stereo") << ", " << (int) in.rate << " Hz, "
              << (o.asFloat ? "32-bit float" : "24-bit") << ", " << juce::String (duration, 3) << " s + "
              << juce::String (out.getNumSamples() / in.rate - duration, 3) << " s tail\n"
              << "plug-in  " << path (juce::File (o.plugin)) << ", block " << o.block << ", latency " << latency
              << " samples compensated\n"
              << "settings " << describeSettings (o) << "\n"
              << "input    loudness " << decibels (inLoudness, "LUFS") << "   peak " << decibels (inPeak, "dBFS") << "\n"
              << "output   loudness " << decibels (outLoudness, "LUFS") << "   peak " << decibels (outPeak, "dBFS")
              << (! o.asFloat && outPeak > 0 ? "   (clipped in the 24-bit file; --float keeps the overs)" : "") << "\n"
              << "speed    " << juce::String (seconds > 0 ? (out.getNumSamples() / in.rate) / seconds : 0.0, 1)
              << "x real time\n";
    if (plotFile != juce::File())
        std::cout << "plot     " << path (plotFile) << "\n";
    return 0;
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
