// The whole processor at 48 kHz stereo, block by block as a host drives it, in three settings:
//   defaults    — a fresh instance as loaded;
//   busy        — both lanes on, clip on, level matching on;
//   automated   — busy, with ten parameters moving every block (new normalised values written
//                 into the parameters as the VST3 wrapper does with a host's automation, before
//                 each block; that work is timed with the block).
// Each is run at host block sizes of 1, 32, 64, 512 and 4096, prepared for that size.
//
// Read "rtf": seconds of audio processed per second of CPU time on one core (the thread's own
// CPU clock, taken over the fastest of the timed stretches of 8192 samples, "rtf_mean" over all
// of them), and "ns_per_sample": CPU nanoseconds per stereo sample. The input is
// a kick-and-bass-like signal, refilled before every block because the processor works in
// place; the copy is part of the timed loop and costs well under 1 % of it.
//
//     halvrin_bench --benchmark_filter=processorRealTime

#include "shell/Plugin.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int stretch = 8192; // samples processed per benchmark iteration

enum class Setting { defaults, busy, automated };

// Falling sine bursts with a click every 400 ms, a saw an octave up, a quieter stretch and a
// little noise, the two channels not quite alike.
juce::AudioBuffer<float> material()
{
    const int length = (int) rate;
    juce::AudioBuffer<float> b (2, length);
    juce::Random noise (3);
    const double twoPi = 6.283185307179586;
    for (int c = 0; c < 2; ++c)
    {
        double phase = 0, saw = 0;
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            const double inBeat = std::fmod (t, 0.4);
            phase += twoPi * (45.0 + 120.0 * std::exp (-inBeat / 0.03)) / rate;
            saw = std::fmod (saw + 98.0 * (1.0 + 0.004 * c) / rate, 1.0);
            const double kick = std::sin (phase) * std::exp (-inBeat / 0.2) + 0.3 * std::exp (-inBeat / 0.003);
            const double level = t > 0.7 ? 0.25 : 0.9;
            b.setSample (c, i, (float) (level * (0.7 * kick + 0.2 * (2 * saw - 1)) + 0.01 * (noise.nextDouble() - 0.5)));
        }
    }
    return b;
}

struct Session
{
    std::unique_ptr<Halvrin> processor = std::make_unique<Halvrin>();
    juce::AudioBuffer<float> source = material();
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midi;
    std::vector<juce::RangedAudioParameter*> automated;
    int block;
    int position = 0;
    int blocks = 0;

    Session (Setting setting, int blockSize) : work (2, blockSize), block (blockSize)
    {
        if (setting != Setting::defaults)
        {
            set ("enableB", 1.0f);
            set ("clip", 1.0f);
            set ("match", 1.0f);
        }
        if (setting == Setting::automated)
            for (const char* id : { "amountA", "lowA", "widthA", "wetA", "amountB", "highB", "widthB", "dip", "output", "ceiling" })
                automated.push_back (processor->parameters.getParameter (id));
        processor->prepareToPlay (rate, blockSize);
    }

    void set (const char* id, float value)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    // Writes the next automation values: slow sweeps, each parameter at its own speed, over the
    // middle of its range.
    void automate()
    {
        ++blocks;
        const double t = (double) blocks * block / rate;
        // setValueNotifyingHost, as the VST3 wrapper does with a host's automation before each
        // block: that is what reaches the raw values the engine reads.
        for (size_t k = 0; k < automated.size(); ++k)
            automated[k]->setValueNotifyingHost ((float) (0.5 + 0.3 * std::sin (t * (1.3 + 0.7 * (double) k))));
    }

    void run (int samples)
    {
        for (int done = 0; done < samples; done += block)
        {
            if (! automated.empty())
                automate();
            for (int c = 0; c < 2; ++c)
            {
                const int first = std::min (block, source.getNumSamples() - position);
                work.copyFrom (c, 0, source, c, position, first);
                if (first < block)
                    work.copyFrom (c, first, source, c, 0, block - first);
            }
            position = (position + block) % source.getNumSamples();
            processor->processBlock (work, midi);
        }
    }
};

// CPU time of the calling thread, in nanoseconds.
double threadNanoseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e9 + (double) t.tv_nsec;
}

void processorRealTime (benchmark::State& state, Setting setting)
{
    const int block = (int) state.range (0);
    Session session (setting, block);
    session.run ((int) rate); // one second to settle the matcher and the glides
    const int samples = std::max (block, (stretch / block) * block);
    double fastest = 1e300, total = 0;
    for (auto _ : state)
    {
        const double start = threadNanoseconds();
        session.run (samples);
        const double spent = threadNanoseconds() - start;
        fastest = std::min (fastest, spent);
        total += spent;
        benchmark::DoNotOptimize (session.work.getReadPointer (1)[block - 1]);
    }
    if (! std::isfinite (session.work.getSample (0, block - 1)))
        state.SkipWithError ("output is not finite");
    if (setting == Setting::automated && session.processor->raw[params::amountA]->load() == 50.0f)
        state.SkipWithError ("the automation did not reach the engine");
    // The fastest stretch is the least disturbed by whatever else the machine runs; the mean is
    // given beside it.
    const double audio = samples / rate * 1e9;
    state.counters["rtf"] = audio / fastest;
    state.counters["rtf_mean"] = audio / (total / (double) state.iterations());
    state.counters["ns_per_sample"] = fastest / samples;
}

void sizes (benchmark::internal::Benchmark* b)
{
    b->ArgName ("block");
    for (int block : { 1, 32, 64, 512, 4096 })
        b->Arg (block);
    b->Unit (benchmark::kMillisecond);
}
} // namespace

BENCHMARK_CAPTURE (processorRealTime, defaults, Setting::defaults)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, busy, Setting::busy)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, automated, Setting::automated)->Apply (sizes);
