// Level match cost per stereo sample: begin on the input, then the boost and the cut stage,
// on 512-sample stereo chunks at 48 kHz. "ns_per_sample" is the figure to read. Each round
// copies the mix into a work buffer first (as the engine's mix pass would), because both
// stages scale in place, and with matching on multiplies by a stand-in clip stage gain; both
// are included and cost well under 1 ns per sample.

#include "levelmatch/LevelMatch.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

constexpr int chunk = 512;

struct Signal
{
    std::vector<float> in[2], mix[2], work[2];
    float* inPtr[2];
    float* workPtr[2];

    Signal()
    {
        std::uint32_t noise = 1;
        for (int c = 0; c < 2; ++c)
        {
            in[c].resize (chunk);
            mix[c].resize (chunk);
            work[c].resize (chunk);
            for (int i = 0; i < chunk; ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                const float n = static_cast<float> (noise >> 8) / 8388608.0f - 1.0f;
                in[c][size_t (i)] = 0.3f * std::sin (0.13f * float (i) + float (c)) + 0.1f * n;
                mix[c][size_t (i)] = 0.5f * in[c][size_t (i)]; // 6 dB under the input
            }
            inPtr[c] = in[c].data();
            workPtr[c] = work[c].data();
        }
    }

    // One chunk as the render pipeline runs it; the clip stage is stood in for by +30 dB, so
    // with matching on both the boost and the cut are away from 1.
    void round (LevelMatch& lm, bool active)
    {
        lm.begin (inPtr, 2, chunk, active);
        for (int c = 0; c < 2; ++c)
            std::memcpy (work[c].data(), mix[c].data(), sizeof (float) * chunk);
        lm.applyBoost (workPtr, 2, chunk);
        if (active)
            for (int c = 0; c < 2; ++c)
                for (float& x : work[c])
                    x *= 31.6f;
        lm.applyCut (workPtr, 2, chunk);
    }
};

// Times the rounds of one benchmark run and reports nanoseconds per stereo sample.
template <typename Round> void timeRounds (benchmark::State& state, Round&& round)
{
    double nanoseconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        round();
        nanoseconds += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ns_per_sample"] = nanoseconds / (static_cast<double> (state.iterations()) * chunk);
}

void LevelMatchMatchOn (benchmark::State& state)
{
    LevelMatch lm;
    lm.prepare (48000);
    Signal s;
    for (int k = 0; k < 200; ++k)
        s.round (lm, true);
    if (lm.boost == 1 || lm.cut == 1)
        state.SkipWithError ("gains did not move away from 1");
    timeRounds (state, [&] {
        s.round (lm, true);
        benchmark::DoNotOptimize (s.work[1][chunk - 1]);
    });
    state.counters["boost"] = lm.boost;
    state.counters["cut"] = lm.cut;
}

void LevelMatchMatchOff (benchmark::State& state)
{
    LevelMatch lm;
    lm.prepare (48000);
    Signal s;
    for (int k = 0; k < 200; ++k)
        s.round (lm, false);
    if (lm.boost != 1 || lm.cut != 1)
        state.SkipWithError ("gains not settled at 1");
    timeRounds (state, [&] {
        s.round (lm, false);
        benchmark::DoNotOptimize (s.work[1][chunk - 1]);
    });
}

} // namespace

BENCHMARK (LevelMatchMatchOn);
BENCHMARK (LevelMatchMatchOff);
