#include "Job.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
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

#include <public.sdk/source/common/memorystream.h>

namespace render
{
namespace
{
juce::VST3PluginFormat& vst3()
{
    static juce::VST3PluginFormat format;
    return format;
}

// The file under an audio writer, written through its descriptor with the system's own error
// kept: a write that stops short is carried on until the system says why (a full disk reads
// "no space left on device", not a bare failure). The first error is kept where the caller
// can see it after the writer (which owns and deletes its stream) has gone.
class TrackedStream : public juce::OutputStream
{
public:
    TrackedStream (const juce::File& f, std::shared_ptr<juce::String> failure) : error (std::move (failure))
    {
        fd = ::open (f.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            note (errno);
    }
    ~TrackedStream() override
    {
        flush();
        if (fd >= 0 && ::close (fd) != 0)
            note (errno);
    }

    void flush() override
    {
        if (fd < 0 || used == 0)
            return;
        const char* p = buffer;
        size_t left = used;
        while (left > 0)
        {
            const auto n = ::pwrite (fd, p, left, (off_t) (position - (juce::int64) used + (juce::int64) (p - buffer)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                note (n < 0 ? errno : ENOSPC);
                break;
            }
            p += n;
            left -= (size_t) n;
        }
        used = 0;
    }
    bool setPosition (juce::int64 p) override
    {
        flush();
        position = p;
        return failed() == false;
    }
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t n) override
    {
        if (fd < 0 || failed())
            return false;
        const char* bytes = static_cast<const char*> (data);
        while (n > 0)
        {
            const size_t part = juce::jmin (n, sizeof (buffer) - used);
            std::memcpy (buffer + used, bytes, part);
            used += part;
            position += (juce::int64) part;
            bytes += part;
            n -= part;
            if (used == sizeof (buffer))
                flush();
            if (failed())
                return false;
        }
        return true;
    }

private:
    bool failed() const { return error->isNotEmpty(); }
    void note (int e)
    {
        if (error->isEmpty())
            *error = reason (e);
    }

    int fd = -1;
    juce::int64 position = 0;
    char buffer[65536];
    size_t used = 0;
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

double peakDb (float peak)
{
    return peak > 0 ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

void readBlock (Source& s, juce::AudioBuffer<float>& buffer, juce::int64 pos, int n)
{
    if (n > 0 && ! s.reader->read (&buffer, 0, n, pos, true, true))
        throw Failure ("cannot read " + path (s.file) + ": read error at "
                       + juce::String ((double) pos / s.rate, 3).toStdString() + " s");
}
} // namespace

juce::String formatName (int bits)
{
    return bits == 32   ? juce::String ("32-bit float")
        : bits == pcm32 ? juce::String ("32-bit")
                        : juce::String (bits) + "-bit";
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

std::unique_ptr<juce::AudioPluginInstance> instance (const Module& module, const Options& o, int channels, double rate,
                                                     int block)
{
    juce::String error;
    auto plugin = vst3().createInstanceFromDescription (module.description, rate, block, error);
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
        plugin->setRateAndBufferSizeDetails (rate, block);
        plugin->prepareToPlay (rate, block);
    }
    if (! accepted)
        throw Failure ("the plug-in refuses " + std::string (channels == 1 ? "mono" : "stereo") + " at "
                       + std::to_string ((int) rate) + " Hz");
    Controls controls (*plugin);
    for (const auto& s : o.settings)
    {
        switch (s.kind)
        {
            case SettingOption::preset:
                controls.applyPreset (s.text);
                break;
            case SettingOption::presetFile:
                controls.applyPresetFile (juce::File::getCurrentWorkingDirectory().getChildFile (s.text),
                                          module.componentClass);
                break;
            case SettingOption::set:
                controls.applySet (s.text);
                break;
        }
    }
    return plugin;
}

juce::MemoryBlock componentState (juce::AudioPluginInstance& plugin)
{
    auto* component = host::component (plugin);
    Steinberg::MemoryStream stream;
    if (component == nullptr || component->getState (&stream) != Steinberg::kResultOk)
        throw Failure ("the plug-in's component did not give its state");
    return juce::MemoryBlock (stream.getData(), (size_t) stream.getSize());
}

void restoreComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    // One restore at a time: the plug-in parses its state as XML, and every element and attribute
    // name goes through the framework's one process-wide string pool, whose priority-inheriting
    // lock makes rendering threads that meet there sleep in the kernel. Taking turns here first
    // costs a few microseconds a file instead.
    static std::mutex turns;
    const std::lock_guard<std::mutex> turn (turns);
    auto* component = host::component (plugin);
    // The stream keeps its own copy: the component may read it as it likes.
    Steinberg::MemoryStream stream;
    Steinberg::int32 written = 0;
    stream.write (const_cast<void*> (state.getData()), (Steinberg::int32) state.getSize(), &written);
    stream.seek (0, Steinberg::IBStream::kIBSeekSet, nullptr);
    if (component == nullptr || written != (Steinberg::int32) state.getSize()
        || component->setState (&stream) != Steinberg::kResultOk)
        throw Failure ("the plug-in's component refused its own state");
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

Worker::Worker (const Module& m, const Options& o) : module (m), options (o) {}

Worker::~Worker()
{
    for (auto& k : kinds)
        drop (*k);
}

void Worker::drop (Kind& k)
{
    if (k.plugin == nullptr && k.scratch == nullptr)
        return;
    try
    {
        onMessageThread ([&] {
            for (auto* p : { &k.plugin, &k.scratch })
                if (*p != nullptr)
                {
                    (*p)->releaseResources();
                    p->reset();
                }
        });
    }
    catch (...)
    {}
}

Worker::Kind& Worker::kindFor (int channels, double rate)
{
    for (auto& k : kinds)
        if (k->channels == channels && k->rate == rate)
            return *k;

    // A handful of kinds stay loaded; the one unused longest makes room for a new one.
    constexpr size_t kept = 16;
    if (kinds.size() >= kept)
    {
        drop (*kinds.front());
        kinds.erase (kinds.begin());
    }
    auto k = std::make_unique<Kind>();
    k->channels = channels;
    k->rate = rate;
    if (auto& spare = module.spare; spare != nullptr && spare->channels == channels && spare->rate == rate)
    {
        const std::lock_guard<std::mutex> lock (spare->taking);
        k->plugin = std::move (spare->plugin);
        k->latency = spare->latency;
    }
    const bool made = k->plugin == nullptr;
    if (made || options.prime)
    {
        onMessageThread ([&] {
            if (made)
                k->plugin = instance (module, options, channels, rate, options.block);
            if (options.prime)
                k->scratch = instance (module, options, channels, rate, primingBlock);
        });
        settle();
    }
    // The component's own figure, asked on the message thread as a host asks it: the hosting
    // code's can still be on its way (Direct.h), and output read from a stale one would not
    // line up with the input.
    if (made)
        onMessageThread ([&] { k->latency = host::latency (*k->plugin); });
    kinds.push_back (std::move (k));
    return *kinds.back();
}

void Worker::render (Job& job, std::atomic<juce::int64>& samplesDone, const std::atomic<int>& stop)
{
    const auto& o = options;
    juce::int64 counted = 0;
    job.started = true;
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
        juce::AudioBuffer<float> buffer (channels, juce::jmax (block, primingBlock));
        juce::MidiBuffer midi;

        auto& kind = kindFor (channels, source.rate);
        auto& plugin = *kind.plugin;
        // The start of every file: silent filters, then the settings with nothing measured.
        // (A fresh instance starts there too; the reset and the state make a used one the same.)
        plugin.reset();
        restoreComponentState (plugin, module.settled);
        // The settings' latency (the quality moves it), as the plug-in reports it on a restore.
        onMessageThread ([&] { kind.latency = host::latency (plugin); });

        // Priming: the level matcher of the scratch instance measures the input (or its first
        // minute) in blocks of a fixed size; its saved state carries those figures into the
        // rendering instance the way a host restores a session, so the match holds from the
        // first sample.
        if (o.prime && source.length > 0)
        {
            auto& scratch = *kind.scratch;
            scratch.reset();
            restoreComponentState (scratch, module.settled);
            const juce::int64 span =
                juce::jmin (source.length, (juce::int64) std::llround (primeSeconds * source.rate));
            for (juce::int64 pos = 0; pos < span && stop == 0; pos += primingBlock)
            {
                const int n = (int) juce::jmin<juce::int64> (primingBlock, span - pos);
                buffer.setSize (channels, n, false, false, true);
                buffer.clear();
                readBlock (source, buffer, pos, n);
                midi.clear();
                scratch.processBlock (buffer, midi);
            }
            job.primedSeconds = (double) span / source.rate;
            restoreComponentState (plugin, componentState (scratch));
        }
        buffer.setSize (channels, block, false, false, true);

        const int latency = kind.latency;
        const auto tail = (juce::int64) std::llround (module.tailSeconds * source.rate);
        const auto length = source.length + tail;
        const auto total = length + latency;
        job.latency = latency;
        job.tail = tail;
        if (auto* q = host::parameter (plugin, "quality"))
            job.quality = q->getCurrentValueAsText();

        makeFolders (job.output.getParentDirectory());
        Staged staged (job.output);
        auto failure = std::make_shared<juce::String>();
        auto format = formatFor (job.container);
        auto* stream = new TrackedStream (staged.file(), failure);
        const auto metadata = o.stripMetadata ? Metadata() : readMetadata (source);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream, source.rate, (unsigned int) channels, job.bits == pcm32 ? 32 : job.bits,
                                     writerValues (metadata, job.container, length), 0));
        if (writer == nullptr)
        {
            delete stream;
            throw Failure ("cannot write " + path (job.output) + " as " + formatName (job.bits).toStdString() + " "
                           + job.container.toStdString() + " at " + std::to_string ((int) source.rate) + " Hz");
        }
        auto writeFailed = [&] {
            return Failure (
                "cannot write " + path (job.output) + ": "
                + (failure->isNotEmpty() ? failure->toLowerCase() : juce::String ("write failed")).toStdString());
        };
        if (failure->isNotEmpty())
            throw writeFailed();

        std::unique_ptr<PlotFeed> feed;
        if (job.plot != juce::File())
            feed = std::make_unique<PlotFeed> (channels, source.rate, source.length, length, latency + block);

        // Both loudness figures cover the input's span: the output's from out[0] (latency
        // compensated) to the input's length, the tail left out.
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
            if (stop != 0)
            {
                job.interrupted = true;
                throw Failure ("interrupted");
            }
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
            plugin.processBlock (buffer, midi);

            // The part of this block that lands inside [0, length) of the output.
            const int first = (int) juce::jlimit<juce::int64> (0, block, latency - pos);
            const int last = (int) juce::jlimit<juce::int64> (0, block, length + latency - pos);
            const int m = last - first;
            if (m > 0)
            {
                for (int c = 0; c < channels; ++c)
                {
                    out.copyFrom (c, 0, buffer, c, first, m);
                    const float* v = out.getReadPointer (c);
                    for (int i = 0; i < m; ++i)
                    {
                        const float a = std::abs (v[i]);
                        outPeak = juce::jmax (outPeak, a);
                        job.clipped += integer && a > 1.0f;
                    }
                }
                // Output samples [pos + first - latency, ...): those before the input's end count.
                const auto at = pos + first - latency;
                const int measured = (int) juce::jlimit<juce::int64> (0, m, source.length - at);
                if (measured > 0)
                    outLoudness.add (out.getArrayOfReadPointers(), measured);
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

        job.inputLoudness = in.loudness.integrated (&job.inputUngated);
        job.outputLoudness = outLoudness.integrated (&job.outputUngated);
        job.inputPeak = peakDb (in.peak);
        job.outputPeak = peakDb (outPeak);
        job.nonFinite = in.nonFinite;

        std::unique_ptr<Staged> stagedPlot;
        if (feed)
        {
            PlotText text { job.input.getFileName() + "  >  " + job.output.getFileName(),
                            {},
                            job.inputLoudness,
                            job.outputLoudness,
                            job.inputPeak,
                            job.outputPeak };
            juce::StringArray parts;
            for (const auto& s : o.settings)
                parts.add (s.kind == SettingOption::preset           ? "preset " + s.text
                               : s.kind == SettingOption::presetFile ? juce::File (s.text).getFileName()
                                                                     : s.text);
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
    }
    samplesDone += job.length - counted > 0 && ! job.ok ? job.length - counted : 0;
}
}
