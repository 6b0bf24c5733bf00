// The whole processor at 48 kHz stereo, block by block as a host drives it, in three settings:
//   defaults    — a fresh instance as loaded;
//   busy        — both lanes on, clip on, level matching on;
//   automated   — busy, with ten parameters moving every block (new normalised values written
//                 into the parameters as the VST3 wrapper does with a host's automation, before
//                 each block; that work is timed with the block).
// and variations of busy that should cost less than playing it:
//   bypassed    — busy with "bypass" on, its fade long done;
//   silent      — busy on an input of exact zeros;
//   clipOff     — busy with the clip stage off;
//   laneBOff    — busy with lane B off.
// Each is run at host block sizes of 1, 16, 32, 64, 128, 512 and 4096, prepared for that size, on the
// shaper instruction set the CPU gives; processorForced runs busy at blocks 1, 32 and 512 with
// each instruction set forced (isa 0 = SSE2, 1 = AVX2, 2 = AVX-512; the label names the one
// that ran), so a regression on CPUs with only the baseline shows here too.
//
// Read "rtf_median": seconds of audio processed per second of CPU time on one core (the
// thread's own CPU clock), the median over the timed stretches of 8192 samples; "rtf" is the
// fastest stretch, "rtf_p10" and "rtf_p90" the slowest and fastest tenths (the spread), and
// "ns_per_sample" the CPU nanoseconds per stereo sample at the median. "load" is the machine's
// one-minute load average at the end of the run: the machine is shared, and a figure taken under
// load reads low. The input is a kick-and-bass-like signal, refilled before every block
// because the processor works in place; the copy is part of the timed loop and costs well
// under 1 % of it. Pin it to one core and compare builds side by side in one run:
//
//     taskset -c 3 halvrin_bench --benchmark_filter=processor

#include "shell/Plugin.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int stretch = 8192; // samples processed per benchmark iteration

enum class Setting
{
    defaults,
    busy,
    automated,
    bypassed,
    silent,
    clipOff,
    laneBOff
};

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
            b.setSample (c, i,
                         (float) (level * (0.7 * kick + 0.2 * (2 * saw - 1)) + 0.01 * (noise.nextDouble() - 0.5)));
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

    // isa < 0: the instruction set the CPU gives.
    Session (Setting setting, int blockSize, int isa = -1) : work (2, blockSize), block (blockSize)
    {
        if (isa >= 0)
            processor->kernel.use ((ov::Isa) isa);
        if (setting != Setting::defaults)
        {
            set ("enableB", 1.0f);
            set ("clip", 1.0f);
            set ("match", 1.0f);
        }
        if (setting == Setting::bypassed)
            set ("bypass", 1.0f);
        if (setting == Setting::clipOff)
            set ("clip", 0.0f);
        if (setting == Setting::laneBOff)
            set ("enableB", 0.0f);
        if (setting == Setting::silent)
            source.clear();
        if (setting == Setting::automated)
            for (const char* id :
                 { "amountA", "lowA", "widthA", "wetA", "amountB", "highB", "widthB", "dip", "output", "ceiling" })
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

double loadAverage()
{
    std::ifstream f ("/proc/loadavg");
    double one = -1.0;
    f >> one;
    return one;
}

void measure (benchmark::State& state, Session& session, int block)
{
    session.run ((int) rate); // one second to settle the matcher and the glides
    const int samples = std::max (block, (stretch / block) * block);
    std::vector<double> spent;
    spent.reserve (4096);
    for (auto _ : state)
    {
        const double start = threadNanoseconds();
        session.run (samples);
        spent.push_back (threadNanoseconds() - start);
        benchmark::DoNotOptimize (session.work.getReadPointer (1)[block - 1]);
    }
    if (! std::isfinite (session.work.getSample (0, block - 1)))
        state.SkipWithError ("output is not finite");
    std::sort (spent.begin(), spent.end());
    double total = 0;
    for (double t : spent)
        total += t;
    const auto at = [&spent] (double q) { return spent[(size_t) (q * (double) (spent.size() - 1) + 0.5)]; };
    const double audio = samples / rate * 1e9;
    state.counters["rtf_median"] = audio / at (0.5);
    state.counters["rtf"] = audio / spent.front();
    state.counters["rtf_p10"] = audio / at (0.9);
    state.counters["rtf_p90"] = audio / at (0.1);
    state.counters["rtf_mean"] = audio / (total / (double) spent.size());
    state.counters["ns_per_sample"] = at (0.5) / samples;
    state.counters["load"] = loadAverage();
    state.SetLabel (ov::isaName (session.processor->kernel.isa));
}

void processorRealTime (benchmark::State& state, Setting setting)
{
    const int block = (int) state.range (0);
    Session session (setting, block);
    measure (state, session, block);
    if (setting == Setting::automated && session.processor->raw[params::amountA]->load() == 50.0f)
        state.SkipWithError ("the automation did not reach the engine");
}

void processorForced (benchmark::State& state)
{
    const int block = (int) state.range (1);
    Session session (Setting::busy, block, (int) state.range (0));
    measure (state, session, block);
}

void sizes (benchmark::internal::Benchmark* b)
{
    b->ArgName ("block");
    for (int block : { 1, 16, 32, 64, 128, 512, 4096 })
        b->Arg (block);
    b->Unit (benchmark::kMillisecond);
}
} // namespace

BENCHMARK_CAPTURE (processorRealTime, defaults, Setting::defaults)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, busy, Setting::busy)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, automated, Setting::automated)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, bypassed, Setting::bypassed)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, silent, Setting::silent)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, clipOff, Setting::clipOff)->Apply (sizes);
BENCHMARK_CAPTURE (processorRealTime, laneBOff, Setting::laneBOff)->Apply (sizes);
BENCHMARK (processorForced)
    ->ArgNames ({ "isa", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 1, 32, 512 } })
    ->Unit (benchmark::kMillisecond);
