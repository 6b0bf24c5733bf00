// Benchmarks of the framework-free signal core (src/dsp): the oversampled shaper per mode, the
// plain scalar rendition of the same arithmetic for comparison, and the lane's tick and tune.
// Each benchmark iteration is one call, so the "Time" column reads as ns per call (except
// Rate4SpeedupOverScalar, whose counters give ns per call). Per stereo frame the plug-in runs
// four lanes and two clip shapers (StereoFrame). Rate4Render runs the filter sums this CPU is
// given (AVX2/FMA where available, see the label); Rate4RenderSse2 forces the SSE2 sums, the
// path of CPUs without them.
//
// Targets: Rate4Render/0 <= 25 ns, and at least 3 times faster than the scalar loops of the same
// arithmetic (Rate4SpeedupOverScalar/0 "speedup"). On a machine shared with other work, run
//   halvrin_bench_core --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and read the "_min" rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp/Kernel.h"
#include "dsp/Lane.h"
#include "dsp/Rate4.h"
#include "dsp/Rate4Reference.h"

namespace {

const ov::Kernel& kernel() {
    static const ov::Kernel k;
    return k;
}

// A bass-like test signal with some noise, 4096 samples, cycled through.
const std::vector<float>& signal() {
    static const std::vector<float> s = [] {
        std::vector<float> v(4096);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 55.0 * i / 48000.0)) + noise(rng);
        return v;
    }();
    return s;
}

// With --benchmark_repetitions=N the lowest of the N runs is reported too ("_min"): on a
// shared machine it is the figure least disturbed by other load.
double lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

float driveFor(int mode) { return mode == 5 ? 0.6f : 3.0f; }

// The same filter with the four-wide SSE2 sums forced (what a CPU without AVX2/FMA runs).
const ov::Kernel& narrowKernel() {
    static const ov::Kernel k = [] {
        ov::Kernel n;
        n.wide = false;
        return n;
    }();
    return k;
}

void renderWith(benchmark::State& state, const ov::Kernel& k, const char* path) {
    const int mode = static_cast<int>(state.range(0));
    const float drive = driveFor(mode);
    const float* in = signal().data();
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state) {
        float y = shaper.render(in[i++ & 4095], k, mode, drive);
        benchmark::DoNotOptimize(y);
    }
    state.SetLabel(std::string(path) + ", mode " + std::to_string(mode));
}

// The path this CPU takes (AVX2/FMA sums where available).
void Rate4Render(benchmark::State& state) {
    renderWith(state, kernel(), kernel().wide ? "avx2/fma sums" : "sse2 sums");
}
BENCHMARK(Rate4Render)->DenseRange(0, 5)->ComputeStatistics("min", lowest);

void Rate4RenderSse2(benchmark::State& state) { renderWith(state, narrowKernel(), "sse2 sums"); }
BENCHMARK(Rate4RenderSse2)->DenseRange(0, 5)->ComputeStatistics("min", lowest);

void Rate4RenderScalarReference(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const float drive = driveFor(mode);
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state) {
        float y = ov::reference::render(shaper, in[i++ & 4095], k, mode, drive);
        benchmark::DoNotOptimize(y);
    }
    state.SetLabel("scalar loops, std::tanh/std::sin, mode " + std::to_string(mode));
}
BENCHMARK(Rate4RenderScalarReference)->DenseRange(0, 5)->ComputeStatistics("min", lowest);

// The vectorised render against the plain scalar loops of the same arithmetic, alternating in
// blocks of 256 calls within one benchmark, so both see the same machine conditions.
// Counters: ns per call of each, and the speed-up (target: at least 3 for mode 0).
void Rate4SpeedupOverScalar(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const float drive = driveFor(mode);
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Rate4 fast, slow;
    double fastNs = 0, slowNs = 0;
    long calls = 0;
    unsigned i = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const unsigned start = i;
        auto t0 = clock::now();
        for (int c = 0; c < 256; ++c) {
            float y = fast.render(in[i++ & 4095], k, mode, drive);
            benchmark::DoNotOptimize(y);
        }
        auto t1 = clock::now();
        i = start;
        for (int c = 0; c < 256; ++c) {
            float y = ov::reference::render(slow, in[i++ & 4095], k, mode, drive);
            benchmark::DoNotOptimize(y);
        }
        auto t2 = clock::now();
        fastNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        slowNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        calls += 256;
    }
    state.counters["vector_ns"] = fastNs / calls;
    state.counters["scalar_ns"] = slowNs / calls;
    state.counters["speedup"] = slowNs / fastNs;
    state.SetLabel("mode " + std::to_string(mode));
}
BENCHMARK(Rate4SpeedupOverScalar)->DenseRange(0, 5);

void Rate4Idle(benchmark::State& state) {
    const float* in = signal().data();
    ov::Rate4 shaper;
    unsigned i = 0;
    for (auto _ : state) {
        shaper.idle(in[i++ & 4095]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Rate4Idle);

ov::Lane tunedLane(int mode) {
    ov::Lane lane;
    lane.tune(48000.0, 40.0f, 9000.0f, mode, 60.0f, -4.0f, 32);
    return lane;
}

// Steady: no crossfade; the silent slot idles. j runs 0..31 over a sub-block of 32 whose targets
// never change, so the lane needs no further tune (tune is timed on its own below).
void LaneTickSteady(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lane = tunedLane(mode);
    unsigned i = 0;
    for (auto _ : state) {
        float y = lane.tick(in[i & 4095], k, static_cast<int>(i & 31));
        ++i;
        benchmark::DoNotOptimize(y);
    }
    state.SetLabel("mode " + std::to_string(mode));
}
BENCHMARK(LaneTickSteady)->Arg(0)->Arg(2)->Arg(4)->ComputeStatistics("min", lowest);

// During a crossfade both slots render. j stays below n − 1, so the fade never counts down.
void LaneTickCrossfade(benchmark::State& state) {
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lane = tunedLane(1);
    lane.tune(48000.0, 40.0f, 9000.0f, 2, 60.0f, -4.0f, 32); // Warm -> Grit
    unsigned i = 0;
    for (auto _ : state) {
        float y = lane.tick(in[i & 4095], k, static_cast<int>(i % 31));
        ++i;
        benchmark::DoNotOptimize(y);
    }
    state.SetLabel(lane.fadeLeft != 0 ? "Warm->Grit, fading" : "fade ended (unexpected)");
}
BENCHMARK(LaneTickCrossfade)->ComputeStatistics("min", lowest);

// tune with moving targets (drive and both cuts glide), no mode change.
void LaneTune(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ov::Lane lane = tunedLane(0);
    unsigned i = 0;
    for (auto _ : state) {
        const bool up = (i++ >> 6) & 1;
        lane.tune(48000.0, up ? 160.0f : 40.0f, up ? 4000.0f : 12000.0f, 0, up ? 90.0f : 10.0f, -4.0f, n);
        benchmark::ClobberMemory();
    }
    state.SetLabel("n = " + std::to_string(n));
}
BENCHMARK(LaneTune)->Arg(32)->Arg(7)->ComputeStatistics("min", lowest);

// One stereo frame's shaper work: four lanes (steady) and two clip shapers.
void StereoFrame(benchmark::State& state) {
    const ov::Kernel& k = kernel();
    const float* in = signal().data();
    ov::Lane lanes[4] = { tunedLane(0), tunedLane(2), tunedLane(0), tunedLane(2) };
    ov::Rate4 clips[2];
    unsigned i = 0;
    for (auto _ : state) {
        const int j = static_cast<int>(i & 31);
        const float x = in[i++ & 4095];
        float sum = 0;
        for (ov::Lane& lane : lanes)
            sum += lane.tick(x, k, j);
        for (ov::Rate4& clip : clips)
            sum += clip.render(sum, k, 5, 0.7f);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(StereoFrame)->ComputeStatistics("min", lowest);

} // namespace
