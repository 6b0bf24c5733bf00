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
//   laneBOff    — busy with lane B off;
//   laneAOff    — busy with lane A's drive at 0 (its wet gain follows the drive down to 0).
// Each is run at host block sizes of 1, 16, 32, 64, 128, 512 and 4096, prepared for that size, on the
// shaper instruction set the CPU gives; processorForced runs busy at blocks 1, 32 and 512 with
// each instruction set forced (isa 0 = SSE2, 1 = AVX2, 2 = AVX-512; the label names the one
// that ran), so a regression on CPUs with only the baseline shows here too. processorQuality
// runs busy in each quality (0 Standard, 1 High, 2 Ultra) at blocks 32 and 512, one after the
// other in the same run, for the cost of the higher qualities against Standard's.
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

#include "BenchSupport.h"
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
using namespace bench;

enum class Setting
{
    defaults,
    busy,
    automated,
    bypassed,
    silent,
    clipOff,
    laneBOff,
    laneAOff
};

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
    Session (Setting setting, int blockSize, int isa = -1, int quality = 0) : work (2, blockSize), block (blockSize)
    {
        set ("quality", (float) quality);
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
        if (setting == Setting::laneAOff)
            set ("amountA", 0.0f);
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
            nextBlock (work, source, position);
            processor->processBlock (work, midi);
        }
    }
};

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
    report (state, spent, samples);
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

void processorQuality (benchmark::State& state)
{
    const int block = (int) state.range (1);
    Session session (Setting::busy, block, -1, (int) state.range (0));
    measure (state, session, block);
    state.SetLabel (juce::String (params::qualityTexts[state.range (0)]).toStdString() + " "
                    + ov::isaName (session.processor->kernel.isa));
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
BENCHMARK_CAPTURE (processorRealTime, laneAOff, Setting::laneAOff)->Apply (sizes);
BENCHMARK (processorForced)
    ->ArgNames ({ "isa", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 1, 32, 512 } })
    ->Unit (benchmark::kMillisecond);
BENCHMARK (processorQuality)
    ->ArgNames ({ "quality", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 32, 512 } })
    ->Unit (benchmark::kMillisecond);
