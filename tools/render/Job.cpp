#include "Job.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>

#include "Controls.h"
#include "Failure.h"
#include "Files.h"
#include "Direct.h"
#include "Host.h"
#include "Loudness.h"
#include "Metadata.h"
#include "Pcm32.h"
#include "Plot.h"
#include "Source.h"

namespace render
{
namespace
{
juce::VST3PluginFormat& vst3()
{
    static juce::VST3PluginFormat format;
    return format;
}

// The file stream under an audio writer, keeping the first failure where the caller can see it
// after the writer (which owns and deletes its stream) has gone.
class TrackedStream : public juce::OutputStream
{
public:
    TrackedStream (const juce::File& f, std::shared_ptr<juce::String> failure) : file (f), error (std::move (failure))
    {
        if (file.failedToOpen())
            note();
    }
    ~TrackedStream() override
    {
        file.flush();
        note();
    }

    void flush() override
    {
        file.flush();
        note();
    }
    bool setPosition (juce::int64 p) override
    {
        const bool ok = file.setPosition (p);
        note();
        return ok;
    }
    juce::int64 getPosition() override { return file.getPosition(); }
    bool write (const void* data, size_t n) override
    {
        const bool ok = file.write (data, n);
        if (! ok && error->isEmpty())
            *error = file.getStatus().failed() ? file.getStatus().getErrorMessage() : juce::String ("write failed");
        note();
        return ok;
    }

private:
    void note()
    {
        if (file.getStatus().failed() && error->isEmpty())
            *error = file.getStatus().getErrorMessage();
    }

    juce::FileOutputStream file;
    std::shared_ptr<juce::String> error;
};

// The input's figures, block by block: loudness, the peak of the finite samples, and how many
// samples were not finite.
struct InputFigures
{
    LoudnessMeter loudness;
    float peak = 0;
    juce::int64 nonFinite = 0;

    void add (const juce::AudioBuffer<float>& b, int n)
    {
        loudness.add (b.getArrayOfReadPointers(), n);
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int i = 0; i < n; ++i)
            {
                const float v = b.getSample (c, i);
                if (! std::isfinite (v))
                    ++nonFinite;
                else
                    peak = juce::jmax (peak, std::abs (v));
            }
    }
};

double peakDb (float peak) { return peak > 0 ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity(); }

void readBlock (Source& s, juce::AudioBuffer<float>& buffer, juce::int64 pos, int n)
{
    if (n > 0 && ! s.reader->read (&buffer, 0, n, pos, true, true))
        throw Failure ("cannot read " + path (s.file) + ": read error at " + juce::String ((double) pos / s.rate, 3).toStdString() + " s");
}
} // namespace

juce::String formatName (int bits)
{
    return bits == 32 ? juce::String ("32-bit float") : bits == pcm32 ? juce::String ("32-bit") : juce::String (bits) + "-bit";
}

void onMessageThread (const std::function<void()>& work)
{
    auto* mm = juce::MessageManager::getInstance();
    if (mm->isThisTheMessageThread())
    {
        work();
        return;
    }
    juce::WaitableEvent done;
    std::exception_ptr failure;
    juce::MessageManager::callAsync ([&] {
        try
        {
            work();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
        done.signal();
    });
    done.wait();
    if (failure)
        std::rethrow_exception (failure);
}

std::unique_ptr<juce::AudioPluginInstance> instance (const Module& module, const Options& o, int channels, double rate)
{
    juce::String error;
    auto plugin = vst3().createInstanceFromDescription (module.description, rate, o.block, error);
    if (plugin == nullptr)
        throw Failure ("cannot load " + module.bundle.toStdString() + ": " + error.toStdString());
    // As the test host prepares, but without waiting here: the message thread serves every
    // worker, and each waits for its own instance's messages (settle below).
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    plugin->releaseResources(); // buses change only while the plug-in is inactive
    const bool accepted = plugin->setBusesLayout (layout);
    if (accepted)
    {
        plugin->setRateAndBufferSizeDetails (rate, o.block);
        plugin->prepareToPlay (rate, o.block);
    }
    if (! accepted)
        throw Failure ("the plug-in refuses " + std::string (channels == 1 ? "mono" : "stereo") + " at "
                       + std::to_string ((int) rate) + " Hz");
    Controls controls (*plugin);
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
    return plugin;
}

void settle()
{
    // Lets the wrapper hand its changes over (the new latency, parameter changes), as between a
    // DAW's user interface and its engine. A worker waits while the message thread runs on.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        host::settle();
    else
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        onMessageThread ([] {}); // everything posted before this has been delivered
    }
}

void renderJob (Job& job, const Module& module, const Options& o, std::atomic<juce::int64>& samplesDone)
{
    std::unique_ptr<juce::AudioPluginInstance> plugin, scratch;
    auto drop = [] (std::unique_ptr<juce::AudioPluginInstance>& p)
    {
        if (p != nullptr)
            onMessageThread ([&] {
                p->releaseResources();
                p.reset();
            });
    };
    juce::int64 counted = 0;
    try
    {
        // Planning has counted what a FLAC file holds already.
        auto source = openSource (job.input, o.allowTruncated, false);
        if (source.kind == "FLAC")
            source.length = juce::jmin (source.length, job.length);
        job.rate = source.rate;
        job.channels = source.channels;
        job.length = source.length;
        job.claimed = source.claimed;
        job.inputBits = source.bits;
        job.inputFloat = source.isFloat;
        const int block = o.block, channels = source.channels;
        juce::AudioBuffer<float> buffer (channels, block);
        juce::MidiBuffer midi;

        onMessageThread ([&] { plugin = instance (module, o, channels, source.rate); });
        settle();

        // Priming: the level matcher of a scratch instance measures the input (or its first
        // minute); its saved state carries those figures into the rendering instance the way
        // a host restores a session, so the match holds from the first sample.
        if (o.prime && source.length > 0)
        {
            onMessageThread ([&] { scratch = instance (module, o, channels, source.rate); });
            settle();
            const juce::int64 span = juce::jmin (source.length, (juce::int64) std::llround (primeSeconds * source.rate));
            for (juce::int64 pos = 0; pos < span; pos += block)
            {
                const int n = (int) juce::jmin<juce::int64> (block, span - pos);
                buffer.clear();
                readBlock (source, buffer, pos, n);
                midi.clear();
                scratch->processBlock (buffer, midi);
            }
            job.primedSeconds = (double) span / source.rate;
            onMessageThread ([&] {
                juce::MemoryBlock state;
                scratch->getStateInformation (state);
                plugin->setStateInformation (state.getData(), (int) state.getSize());
            });
            settle();
            drop (scratch);
        }

        // The component's own figure, asked on the message thread as a host asks it: the
        // hosting code's can still be on its way (Direct.h), and output read from a stale one
        // would not line up with the input.
        int latency = 0;
        onMessageThread ([&] { latency = host::latency (*plugin); });
        const auto tail = (juce::int64) std::llround (plugin->getTailLengthSeconds() * source.rate);
        const auto length = source.length + tail;
        const auto total = length + latency;
        job.latency = latency;
        job.tail = tail;

        makeFolders (job.output.getParentDirectory());
        Staged staged (job.output);
        auto failure = std::make_shared<juce::String>();
        auto format = formatFor (job.container);
        auto* stream = new TrackedStream (staged.file(), failure);
        const auto metadata = o.stripMetadata ? Metadata() : readMetadata (source);
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (
            stream, source.rate, (unsigned int) channels, job.bits == pcm32 ? 32 : job.bits,
            writerValues (metadata, job.container, length), 0));
        if (writer == nullptr)
        {
            delete stream;
            throw Failure ("cannot write " + path (job.output) + " as " + formatName (job.bits).toStdString() + " "
                           + job.container.toStdString() + " at " + std::to_string ((int) source.rate) + " Hz");
        }
        if (failure->isNotEmpty())
            throw Failure ("cannot write " + path (job.output) + ": " + failure->toLowerCase().toStdString());
        auto writeFailed = [&]
        {
            return Failure ("cannot write " + path (job.output) + ": "
                            + (failure->isNotEmpty() ? failure->toLowerCase() : juce::String ("write failed")).toStdString());
        };

        std::unique_ptr<PlotFeed> feed;
        if (job.plot != juce::File())
            feed = std::make_unique<PlotFeed> (channels, source.rate, source.length, length, latency + block);

        InputFigures in { LoudnessMeter (source.rate, channels) };
        LoudnessMeter outLoudness (source.rate, channels);
        float outPeak = 0;
        const bool integer = job.bits != 32;
        juce::AudioBuffer<float> out (channels, block);

        // Feeds the input, then silence for the tail and the latency, in whole host blocks, and
        // keeps the output from the reported latency on: out[i] lines up with in[i].
        const auto start = std::chrono::steady_clock::now();
        for (juce::int64 pos = 0; pos < total; pos += block)
        {
            buffer.clear();
            const int n = (int) juce::jlimit<juce::int64> (0, block, source.length - pos);
            readBlock (source, buffer, pos, n);
            if (n > 0)
            {
                in.add (buffer, n);
                if (feed)
                    feed->input (buffer.getArrayOfReadPointers(), n);
            }
            midi.clear();
            plugin->processBlock (buffer, midi);

            // The part of this block that lands inside [0, length) of the output.
            const int first = (int) juce::jlimit<juce::int64> (0, block, latency - pos);
            const int last = (int) juce::jlimit<juce::int64> (0, block, length + latency - pos);
            const int m = last - first;
            if (m > 0)
            {
                for (int c = 0; c < channels; ++c)
                {
                    out.copyFrom (c, 0, buffer, c, first, m);
                    for (int i = 0; i < m; ++i)
                    {
                        const float v = out.getSample (c, i);
                        outPeak = juce::jmax (outPeak, std::abs (v));
                        if (integer && std::abs (v) > 1.0f)
                            ++job.clipped;
                    }
                }
                outLoudness.add (out.getArrayOfReadPointers(), m);
                if (feed)
                    feed->output (out.getArrayOfReadPointers(), m);
                if (! writer->writeFromAudioSampleBuffer (out, 0, m))
                    throw writeFailed();
            }
            const auto now = juce::jmin<juce::int64> (source.length, pos + block);
            samplesDone += now - counted;
            counted = now;
        }
        job.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        writer.reset(); // writes the header and closes the file
        if (failure->isNotEmpty())
            throw writeFailed();
        if (job.bits == pcm32)
            if (const auto why = floatWavToInt32 (staged.file()); why.isNotEmpty())
                throw Failure ("cannot write " + path (job.output) + ": " + why.toLowerCase().toStdString());
        if (const auto why = addAfterWriting (staged.file(), metadata, job.container, length); why.isNotEmpty())
            throw Failure ("cannot write " + path (job.output) + ": " + why.toLowerCase().toStdString());
        drop (plugin);

        job.inputLoudness = in.loudness.integrated();
        job.outputLoudness = outLoudness.integrated();
        job.inputPeak = peakDb (in.peak);
        job.outputPeak = peakDb (outPeak);
        job.nonFinite = in.nonFinite;

        std::unique_ptr<Staged> stagedPlot;
        if (feed)
        {
            PlotText text { job.input.getFileName() + "  >  " + job.output.getFileName(), {}, job.inputLoudness,
                            job.outputLoudness, job.inputPeak, job.outputPeak };
            juce::StringArray parts;
            for (const auto& s : o.settings)
                parts.add (s.kind == SettingOption::preset ? "preset " + s.text
                           : s.kind == SettingOption::presetFile ? juce::File (s.text).getFileName() : s.text);
            text.settings = parts.isEmpty() ? juce::String ("default settings") : parts.joinIntoString (", ");
            stagedPlot = std::make_unique<Staged> (job.plot);
            bool written = false;
            juce::String why;
            onMessageThread ([&] {
                const auto image = plot (*feed, text);
                juce::FileOutputStream png (stagedPlot->file());
                juce::PNGImageFormat format;
                written = png.openedOk() && format.writeImageToStream (image, png);
                png.flush();
                written = written && png.getStatus().wasOk();
                why = png.getStatus().failed() ? png.getStatus().getErrorMessage() : juce::String ("write failed");
            });
            if (! written)
                throw Failure ("cannot write " + path (job.plot) + ": " + why.toLowerCase().toStdString());
        }
        staged.commit();
        if (stagedPlot)
            stagedPlot->commit();
        job.ok = true;
    }
    catch (const std::exception& e)
    {
        job.error = e.what();
        try
        {
            drop (scratch);
            drop (plugin);
        }
        catch (...)
        {
        }
    }
    samplesDone += job.length - counted > 0 && ! job.ok ? job.length - counted : 0;
}
}
