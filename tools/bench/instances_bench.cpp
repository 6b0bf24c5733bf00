// Many busy instances on one core, as a session with a track per instance plays them: 1, 8, 32
// and 128 processors (both lanes, clip and level matching on), each fed the test material from
// its own point in it, processed one after another at host blocks of 512 samples, 48 kHz
// stereo. The figures are per instance: "rtf_median" is the real-time factor of one instance's
// share of the CPU time, so what 128 cost beyond 128 times one is what their state costs the
// caches. Beside them, what one instance holds:
//   state_bytes   the processor object itself (the engine's state lives inside it);
//   heap_kib      the heap it allocates when made and prepared (the framework's parameter
//                 objects, the work buffers);
//   resident_kib  the memory the process gains per instance once all have played a second
//                 (in the first run of each case; at 1 it also holds what the first instance
//                 sets up for the whole process, so read it at 8 and up).
//
//     taskset -c 3 halvrin_bench --benchmark_filter=instances

#include "BenchSupport.h"
#include "shell/Plugin.h"

#include <malloc.h>

#include <map>
#include <memory>
#include <unistd.h>

namespace
{
using namespace bench;

double residentBytes()
{
    std::ifstream f ("/proc/self/statm");
    double size = 0, resident = 0;
    f >> size >> resident;
    return resident * (double) sysconf (_SC_PAGESIZE);
}

double heapBytes() { return (double) mallinfo2().uordblks; }

struct Track
{
    std::unique_ptr<Halvrin> processor;
    juce::AudioBuffer<float> work;
    int position;

    Track (int block, int start) : processor (std::make_unique<Halvrin>()), work (2, block), position (start)
    {
        for (const char* id : { "enableB", "clip", "match" })
        {
            auto* p = processor->parameters.getParameter (id);
            p->setValueNotifyingHost (p->convertTo0to1 (1.0f));
        }
        processor->prepareToPlay (rate, block);
    }

    void play (const juce::AudioBuffer<float>& source, juce::MidiBuffer& midi)
    {
        nextBlock (work, source, position);
        processor->processBlock (work, midi);
    }
};

void instancesRealTime (benchmark::State& state)
{
    const int count = (int) state.range (0);
    constexpr int block = 512;
    const auto source = material();
    juce::MidiBuffer midi;

    const double residentBefore = residentBytes(), heapBefore = heapBytes();
    std::vector<Track> tracks;
    tracks.reserve ((size_t) count);
    for (int i = 0; i < count; ++i)
        tracks.emplace_back (block, (i * 4801) % source.getNumSamples());
    const double heap = (heapBytes() - heapBefore) / count;
    auto playAll = [&] {
        for (auto& t : tracks)
            t.play (source, midi);
    };
    for (int b = 0; b < (int) rate / block; ++b) // a second to settle the matcher and the glides
        playAll();
    // The harness runs a case more than once (first to choose how many iterations to time), and
    // later runs reuse the pages the first one freed: the first run's growth is the figure.
    static std::map<int, double> firstGrowth;
    if (firstGrowth.count (count) == 0)
        firstGrowth[count] = (residentBytes() - residentBefore) / count;
    const double resident = firstGrowth[count];

    const int blocks = stretch / block;
    std::vector<double> spent;
    spent.reserve (4096);
    for (auto _ : state)
    {
        const double start = threadNanoseconds();
        for (int b = 0; b < blocks; ++b)
            playAll();
        spent.push_back ((threadNanoseconds() - start) / count);
        benchmark::DoNotOptimize (tracks.back().work.getReadPointer (1)[block - 1]);
    }
    for (auto& t : tracks)
        if (! std::isfinite (t.work.getSample (0, block - 1)))
            state.SkipWithError ("output is not finite");
    report (state, spent, blocks * block);
    state.counters["state_bytes"] = (double) sizeof (Halvrin);
    state.counters["heap_kib"] = heap / 1024.0;
    state.counters["resident_kib"] = resident / 1024.0;
    state.SetLabel (ov::isaName (tracks.front().processor->kernel.isa));
}
} // namespace

BENCHMARK (instancesRealTime)
    ->ArgName ("instances")
    ->Arg (1)
    ->Arg (8)
    ->Arg (32)
    ->Arg (128)
    ->Unit (benchmark::kMillisecond);
