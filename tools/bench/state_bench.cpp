// Restoring host state: the time per entry of a state holding the 22 parameters plus N entries
// with unknown ids (as an edited or foreign state may), for N from a thousand to a hundred
// thousand. A restore looks at each entry once, so the time per entry stays flat as N grows.
//
// Blocks above the state cap are refused unread (stateRefusedAboveTheCap).
//
//     halvrin_bench --benchmark_filter=state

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

// A block above the state cap (4 MiB) is refused by its size: the time stays that of a call,
// whatever the block holds, here about 5 MB and 100 MB of entries with unknown ids (the text
// written directly, in the block's own wrapping).
juce::MemoryBlock largeState (size_t bytes)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Halvrin>";
    for (int k = 0; text.size() < bytes; ++k)
        text += "<PARAM id=\"unknown" + std::to_string (k) + "\" value=\"" + std::to_string (k) + "\"/>";
    text += "</Halvrin>";
    juce::MemoryBlock block;
    const juce::uint32 magic = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356);
    const juce::uint32 length = juce::ByteOrder::swapIfBigEndian ((juce::uint32) text.size());
    block.append (&magic, 4);
    block.append (&length, 4);
    block.append (text.data(), text.size() + 1);
    return block;
}

void stateRefusedAboveTheCap (benchmark::State& state)
{
    const auto block = largeState ((size_t) state.range (0) * 1000000);
    Halvrin h;
    for (auto _ : state)
        h.setStateInformation (block.getData(), (int) block.getSize());
    state.counters["MB"] = (double) block.getSize() / 1e6;
}
BENCHMARK (stateRefusedAboveTheCap)->Arg (5)->Arg (100)->Unit (benchmark::kMicrosecond);
} // namespace
