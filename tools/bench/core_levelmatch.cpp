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

// Matching on while the output gain never stands still, in chunks of 32 or 64 samples (the second
// argument: the engine cuts its blocks to 32 while a lane's low cut glides): each chunk starts a
// new glide of the output gain over the chunk (a slow sweep of about 10 dB, as automation writes
// it), and the cut follows the level one clip delay late. The first argument: the output gain
// held (0), against which the paths of a moving level (1, 2) are read.
void LevelMatchOutputMoving (benchmark::State& state)
{
    const double depth = state.range (0) != 0 ? 0.25 : 0.0;
    // Argument 2: the mix 6 dB over the input instead of under it, so that the boost stands at 1.
    const float drive = state.range (0) == 2 ? 4.0f : 1.0f;
    const int block = static_cast<int> (state.range (1));
    LevelMatch lm;
    lm.prepare (48000);
    Signal s;
    Ramp output { 1.0f, 1.0f, 0.0f, 0 };
    long long blocks = 0;
    const auto round = [&] {
        for (int at = 0; at < chunk; at += block)
        {
            const double t = static_cast<double> (blocks++) * block / 48000;
            output.setTarget (static_cast<float> (std::pow (10.0, depth * std::sin (6.9 * t))), block);
            lm.follow (output, 40, false);
            for (int k = 0; k < block; ++k)
                output.next();
            float* in[2] = { s.inPtr[0] + at, s.inPtr[1] + at };
            float* work[2] = { s.workPtr[0] + at, s.workPtr[1] + at };
            lm.begin (in, 2, block, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    work[c][i] = s.mix[c][size_t (at + i)] * drive * output.current;
            lm.applyBoost (work, 2, block);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    work[c][i] *= 31.6f;
            lm.applyCut (work, 2, block);
        }
    };
    for (int k = 0; k < 200; ++k)
        round();
    timeRounds (state, [&] {
        round();
        benchmark::DoNotOptimize (s.work[1][chunk - 1]);
    });
    state.counters["boost"] = lm.boost;
    state.counters["cut"] = lm.cut;
}

} // namespace

BENCHMARK (LevelMatchMatchOn);
BENCHMARK (LevelMatchMatchOff);
BENCHMARK (LevelMatchOutputMoving)->ArgsProduct ({ { 0, 1, 2 }, { 32, 64 } });
