// The quality choice as a DAW meets it: the built VST3 tells the host the latency of each
// quality it is switched to while playing, and what it plays is then that much late.

#include "Direct.h"
#include "HostFixture.h"
#include "TestSignals.h"

#include <chrono>
#include <thread>

namespace
{
// The latency the host reads, once the plug-in has had time to report a change (it does so
// from its message thread).
int reportedAfterChange (juce::AudioPluginInstance& plugin, int before)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    int latency = host::latency (plugin);
    while (latency == before && std::chrono::steady_clock::now() < until)
    {
        host::settle (20);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        latency = host::latency (plugin);
    }
    return latency;
}
} // namespace

TEST (HostQuality, EachQualityReportsItsLatencyAndPlaysThatLate)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    auto plugin = loadPlugin (rate, block);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, rate, block));
    // Every lane's wet at -60 and no level matching: the output is the dry path alone.
    setByText (*plugin, { { "wetA", "-60" }, { "wetB", "-60" }, { "match", "Off" } });
    host::settle();
    int latency = host::latency (*plugin);
    EXPECT_EQ (latency, 80);

    const auto in = testSignals::noise (2, (int) rate, 0.5f, 9);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int latencies[3] = { latency, 0, 0 };
    for (const char* quality : { "High", "Ultra", "Standard" })
    {
        SCOPED_TRACE (quality);
        setByText (*plugin, { { "quality", quality } });
        std::vector<float> out;
        for (int start = 0; start + block <= (int) rate; start += block)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, in[(size_t) c].data() + start, block);
            plugin->processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        }
        latency = reportedAfterChange (*plugin, latency);
        const int q = quality[0] == 'H' ? 1 : quality[0] == 'U' ? 2 : 0;
        latencies[q] = latency;
        // From a quarter of a second on (the dip long over) the input, exactly that much late.
        for (size_t i = (size_t) rate / 4; i < out.size(); ++i)
            ASSERT_EQ (out[i], in[0][i - (size_t) latency]) << "sample " << i << ", latency " << latency;
    }
    EXPECT_EQ (latencies[0], 80);
    EXPECT_GT (latencies[1], 80);
    EXPECT_GE (latencies[2], latencies[1]);
}
