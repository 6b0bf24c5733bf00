// Benchmarks of the framework-free signal core (src/dsp): the oversampled shaper per
// instruction set and mode (Rate4Block: blocks of 32, "ns_per_sample" is the cost of one host
// sample of one stream; Rate4Single: the one-sample path), the plain scalar rendition of the
// same filter for comparison, and the lane's render, tick and tune. Per stereo frame the
// plug-in runs four lanes and two clip shapers (StereoFrame). Each instruction set is forced
// in turn (the label names the one that ran: a CPU without it runs its fastest instead).
// On a machine shared with other work, pin it and repeat:
//   taskset -c 3 halvrin_bench_core --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and read the "_median" rows next to the "_min" ones.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/Kernel.h"
#include "dsp/Ladder.h"
#include "dsp/Lane.h"
#include "dsp/Rate4.h"
#include "dsp/Rate4Reference.h"

namespace
{

const ov::Kernel& kernel()
{
    static const ov::Kernel k;
    return k;
}

// A bass-like test signal with some noise, 4096 samples, cycled through.
const std::vector<float>& signal()
{
    static const std::vector<float> s = [] {
        std::vector<float> v (4096);
        std::mt19937 rng (1);
        std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = 0.5f * static_cast<float> (std::sin (2 * M_PI * 55.0 * i / 48000.0)) + noise (rng);
        return v;
    }();
    return s;
}

// With --benchmark_repetitions=N the lowest of the N runs is reported too ("_min"): on a
// shared machine it is the figure least disturbed by other load.
double lowest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

float driveFor (int mode) { return mode == 5 ? 0.6f : 3.0f; }

// The filter with instruction set `isa` forced (the fastest this CPU has when it lacks it;
// the label says which ran).
const ov::Kernel& kernelFor (ov::Isa isa)
{
    static ov::Kernel k[3];
    static const bool set[3] = { k[0].use (ov::Isa::sse2), k[1].use (ov::Isa::avx2), k[2].use (ov::Isa::avx512) };
    (void) set;
    return k[static_cast<int> (isa)];
}

// One stream in blocks of 32 (what a lane's sub-block hands its shaper), per instruction set
// and mode: "ns_per_sample" is the per-stream cost of one host sample.
void Rate4Block (benchmark::State& state)
{
    const ov::Kernel& k = kernelFor (static_cast<ov::Isa> (state.range (0)));
    const int mode = static_cast<int> (state.range (1));
    const float* in = signal().data();
    float drive[32], out[32];
    for (float& d : drive)
        d = driveFor (mode);
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state)
    {
        shaper.render (in + (i & 4095), drive, out, 32, k, mode);
        i += 32;
        benchmark::DoNotOptimize (out[31]);
    }
    state.counters["ns_per_sample"] = benchmark::Counter (32.0 * static_cast<double> (state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel (std::string (ov::isaName (k.isa)) + ", mode " + std::to_string (mode));
}
BENCHMARK (Rate4Block)
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1, 2, 3, 4, 5 } })
    ->Unit (benchmark::kNanosecond)
    ->ComputeStatistics ("min", lowest);

// The High and Ultra shaper, one stream in blocks of 32 at 48 kHz, per mode: Smooth, Warm and
// the clipper on their plain curves, Grit, Octave and Fold on their means over each step.
// "ns_per_sample" as above; the fastest instruction set this CPU has.
void LadderBlock (benchmark::State& state)
{
    static const ov::LadderKernel k = [] {
        ov::LadderKernel d;
        d.design (48000.0);
        return d;
    }();
    const auto steps = state.range (0) == 0 ? ov::Steps::high : ov::Steps::ultra;
    const int mode = static_cast<int> (state.range (1));
    const float* in = signal().data();
    float drive[32], out[32];
    for (float& d : drive)
        d = driveFor (mode);
    auto ladder = std::make_unique<ov::Ladder>();
    ladder->reset (&k, steps);
    unsigned i = 0;
    for (auto _ : state)
    {
        ladder->render (in + (i & 4095), drive, out, 32, mode);
        i += 32;
        benchmark::DoNotOptimize (out[31]);
    }
    state.counters["ns_per_sample"] = benchmark::Counter (32.0 * static_cast<double> (state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel (std::string (state.range (0) == 0 ? "High" : "Ultra") + ", mode " + std::to_string (mode));
}
BENCHMARK (LadderBlock)
    ->ArgsProduct ({ { 0, 1 }, { 0, 1, 2, 3, 4, 5 } })
    ->Unit (benchmark::kNanosecond)
    ->ComputeStatistics ("min", lowest);

// The single-sample path (a host sending blocks of one), per instruction set, mode 0.
void Rate4Single (benchmark::State& state)
{
    const ov::Kernel& k = kernelFor (static_cast<ov::Isa> (state.range (0)));
    const float* in = signal().data();
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state)
    {
        float y = shaper.render (in[i++ & 4095], k, 0, 3.0f);
        benchmark::DoNotOptimize (y);
    }
    state.SetLabel (ov::isaName (k.isa));
}
BENCHMARK (Rate4Single)->DenseRange (0, 2)->ComputeStatistics ("min", lowest);

void Rate4RenderScalarReference (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const float drive = driveFor (mode);
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::reference::Plain shaper;
    unsigned i = 0;
    for (auto _ : state)
    {
        float y = ov::reference::render (shaper, in[i++ & 4095], k, mode, drive);
        benchmark::DoNotOptimize (y);
    }
    state.SetLabel ("scalar loops, std::tanh/std::sin, mode " + std::to_string (mode));
}
BENCHMARK (Rate4RenderScalarReference)->Arg (0)->Arg (5)->ComputeStatistics ("min", lowest);

void Rate4Idle (benchmark::State& state)
{
    const float* in = signal().data();
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state)
    {
        shaper.idle (in + (i & 4095), 32);
        i += 32;
        benchmark::ClobberMemory();
    }
    state.SetLabel ("32 samples");
}
BENCHMARK (Rate4Idle);

ov::Lane tunedLane (int mode)
{
    ov::Lane lane;
    lane.tune (48000.0, 40.0f, 9000.0f, mode, 60.0f, -4.0f, 32);
    return lane;
}

// Steady: no crossfade; the silent slot idles. j runs 0..31 over a sub-block of 32 whose targets
// never change, so the lane needs no further tune (tune is timed on its own below).
void LaneTickSteady (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lane = tunedLane (mode);
    unsigned i = 0;
    for (auto _ : state)
    {
        float y = lane.tick (in[i & 4095], k, static_cast<int> (i & 31));
        ++i;
        benchmark::DoNotOptimize (y);
    }
    state.SetLabel ("mode " + std::to_string (mode));
}
BENCHMARK (LaneTickSteady)->Arg (0)->Arg (2)->Arg (4)->ComputeStatistics ("min", lowest);

// During a crossfade both slots render. j stays below n − 1, so the fade never counts down.
void LaneTickCrossfade (benchmark::State& state)
{
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lane = tunedLane (1);
    lane.tune (48000.0, 40.0f, 9000.0f, 2, 60.0f, -4.0f, 32); // Warm -> Grit
    unsigned i = 0;
    for (auto _ : state)
    {
        float y = lane.tick (in[i & 4095], k, static_cast<int> (i % 31));
        ++i;
        benchmark::DoNotOptimize (y);
    }
    state.SetLabel (lane.fadeLeft != 0 ? "Warm->Grit, fading" : "fade ended (unexpected)");
}
BENCHMARK (LaneTickCrossfade)->ComputeStatistics ("min", lowest);

// tune with moving targets (drive and both cuts glide), no mode change.
void LaneTune (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    ov::Lane lane = tunedLane (0);
    unsigned i = 0;
    for (auto _ : state)
    {
        const bool up = (i++ >> 6) & 1;
        lane.tune (48000.0, up ? 160.0f : 40.0f, up ? 4000.0f : 12000.0f, 0, up ? 90.0f : 10.0f, -4.0f, n);
        benchmark::ClobberMemory();
    }
    state.SetLabel ("n = " + std::to_string (n));
}
BENCHMARK (LaneTune)->Arg (32)->Arg (7)->ComputeStatistics ("min", lowest);

// A lane's sub-block of 32 as the engine runs it (no crossfade; the silent slot idles).
void LaneRender (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lane = tunedLane (mode);
    float out[32];
    unsigned i = 0;
    for (auto _ : state)
    {
        lane.render (in + (i & 4095), out, k);
        i += 32;
        benchmark::DoNotOptimize (out[31]);
    }
    state.counters["ns_per_sample"] = benchmark::Counter (32.0 * static_cast<double> (state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel ("mode " + std::to_string (mode));
}
BENCHMARK (LaneRender)->Arg (0)->Arg (2)->Arg (4)->ComputeStatistics ("min", lowest);

// One stereo frame's shaper work: four lanes (steady) and two clip shapers.
void StereoFrame (benchmark::State& state)
{
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lanes[4] = { tunedLane (0), tunedLane (2), tunedLane (0), tunedLane (2) };
    ov::Rate4 clips[2];
    unsigned i = 0;
    for (auto _ : state)
    {
        const int j = static_cast<int> (i & 31);
        const float x = in[i++ & 4095];
        float sum = 0;
        for (ov::Lane& lane : lanes)
            sum += lane.tick (x, k, j);
        for (ov::Rate4& clip : clips)
            sum += clip.render (sum, k, 5, 0.7f);
        benchmark::DoNotOptimize (sum);
    }
}
BENCHMARK (StereoFrame)->ComputeStatistics ("min", lowest);

} // namespace
