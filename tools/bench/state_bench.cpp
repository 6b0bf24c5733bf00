// Restoring host state: the time per entry of a state holding the 22 parameters plus N entries
// with unknown ids (as an edited or foreign state may), for N from a thousand to a hundred
// thousand. A restore looks at each entry once, so the time per entry stays flat as N grows.
//
//     halvrin_bench --benchmark_filter=stateRestore

#include "shell/Plugin.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
juce::MemoryBlock stateWithUnknownEntries (int n)
{
    Halvrin source;
    auto xml = source.parameters.copyState().createXml();
    for (int k = 0; k < n; ++k)
    {
        auto* e = xml->createNewChildElement ("PARAM");
        e->setAttribute ("id", "unknown" + juce::String (k));
        e->setAttribute ("value", k);
    }
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    return block;
}

void stateRestore (benchmark::State& state)
{
    const int n = (int) state.range (0);
    const auto block = stateWithUnknownEntries (n);
    Halvrin h;
    for (auto _ : state)
        h.setStateInformation (block.getData(), (int) block.getSize());
    state.SetItemsProcessed (state.iterations() * (n + 22)); // entries per second
}
BENCHMARK (stateRestore)->Arg (1000)->Arg (10000)->Arg (100000)->Unit (benchmark::kMillisecond);
} // namespace
