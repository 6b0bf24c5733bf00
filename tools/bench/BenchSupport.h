#pragma once

// What the whole-processor benchmarks share: the test material, the thread's CPU clock, the
// machine's load and the figures each case reports.

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <vector>

namespace bench
{
constexpr double rate = 48000.0;
constexpr int stretch = 8192; // samples processed per timed stretch

// Falling sine bursts with a click every 400 ms, a saw an octave up, a quieter stretch and a
// little noise, the two channels not quite alike.
inline juce::AudioBuffer<float> material()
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

// CPU time of the calling thread, in nanoseconds.
inline double threadNanoseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e9 + (double) t.tv_nsec;
}

inline double loadAverage()
{
    std::ifstream f ("/proc/loadavg");
    double one = -1.0;
    f >> one;
    return one;
}

// The next block of the material into `work`, from `position` on, wrapping at the end.
inline void nextBlock (juce::AudioBuffer<float>& work, const juce::AudioBuffer<float>& source, int& position)
{
    const int block = work.getNumSamples();
    for (int c = 0; c < 2; ++c)
    {
        const int first = std::min (block, source.getNumSamples() - position);
        work.copyFrom (c, 0, source, c, position, first);
        if (first < block)
            work.copyFrom (c, first, source, c, 0, block - first);
    }
    position = (position + block) % source.getNumSamples();
}

// The figures of one case from the CPU time of each timed stretch of `samples` stereo samples
// (of one instance: a stretch over several instances divides its time by their number first).
// rtf_median: seconds of audio per second of CPU at the median stretch; rtf the fastest;
// rtf_p10 / rtf_p90 the slowest and fastest tenths; ns_per_sample at the median; load the
// machine's one-minute load average.
inline void report (benchmark::State& state, std::vector<double>& spent, int samples)
{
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
}
} // namespace bench
