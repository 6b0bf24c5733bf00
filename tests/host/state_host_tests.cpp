#include "HostFixture.h"

#include "shell/StateLimit.h"

#include <cmath>

namespace
{
void run (juce::AudioPluginInstance& plugin, int blocks)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int t = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 512; ++i, ++t)
        {
            const float s = 0.4f * std::sin ((float) t * 0.0523f) + 0.2f * std::sin ((float) t * 0.31f);
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, 0.8f * s);
        }
        plugin.processBlock (buffer, midi);
    }
}
} // namespace

TEST (HostState, SecondInstanceRestoresEveryParameterAndTheFigures)
{
    auto first = loadPlugin();
    ASSERT_NE (first, nullptr);
    ASSERT_TRUE (host::prepare (*first, 2, 48000.0, 512));
    const std::pair<const char*, float> edits[] = { { "amountA", 0.83f }, { "lowB", 0.3f },    { "wetA", 0.41f },
                                                    { "modeA", 1.0f },    { "enableB", 1.0f }, { "clip", 1.0f },
                                                    { "monitor", 0.5f },  { "ceiling", 0.6f }, { "input", 0.55f } };
    for (auto [id, value] : edits)
        setNormalised (*first, id, value);
    run (*first, 100); // about a second of audio: the level matcher has measured something

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    size_t blockSize = 0;
    auto xml = pluginXml (componentState (saved), &blockSize);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Halvrin"));
    const double figures[3] = { xml->getDoubleAttribute ("matchInput"), xml->getDoubleAttribute ("matchBefore"),
                                xml->getDoubleAttribute ("matchAfter") };
    for (double f : figures)
        EXPECT_GT (f, 0.0);

    auto second = loadPlugin();
    ASSERT_NE (second, nullptr);
    ASSERT_TRUE (host::prepare (*second, 2, 48000.0, 512));
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    host::settle();
    // What the host shows for each parameter is the same in both instances...
    const auto& a = first->getParameters();
    const auto& b = second->getParameters();
    ASSERT_EQ (a.size(), b.size());
    for (int i = 0; i < a.size(); ++i)
        EXPECT_EQ (b[i]->getCurrentValueAsText(), a[i]->getCurrentValueAsText()) << a[i]->getName (32);

    // ...and so is every stored value.
    juce::MemoryBlock again;
    second->getStateInformation (again);
    auto restored = pluginXml (componentState (again));
    ASSERT_NE (restored, nullptr);
    ASSERT_EQ (restored->getNumChildElements(), params::count);
    for (auto* child : xml->getChildIterator())
    {
        const auto id = child->getStringAttribute ("id");
        auto* other = restored->getChildByAttribute ("id", id);
        ASSERT_NE (other, nullptr) << id;
        EXPECT_EQ (other->getDoubleAttribute ("value"), child->getDoubleAttribute ("value")) << id;
    }
    EXPECT_EQ (restored->getDoubleAttribute ("matchInput"), figures[0]);
    EXPECT_EQ (restored->getDoubleAttribute ("matchBefore"), figures[1]);
    EXPECT_EQ (restored->getDoubleAttribute ("matchAfter"), figures[2]);
}

TEST (HostState, TheWrapperCarriesTheBlockUnchanged)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));

    // A block written as the plug-in writes it, with figures no audio could have produced here.
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    size_t blockSize = 0;
    auto xml = pluginXml (componentState (saved), &blockSize);
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("matchInput", 0.5);
    xml->setAttribute ("matchBefore", 0.25);
    xml->setAttribute ("matchAfter", 0.125);
    xml->getChildByAttribute ("id", "widthA")->setAttribute ("value", 42.0);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);

    plugin->setStateInformation (hostStateWith (block).getData(), (int) hostStateWith (block).getSize());
    host::settle();
    EXPECT_NEAR (host::parameter (*plugin, "widthA")->getValue(), 0.21f, 1e-6f);

    // Saved straight back, before any audio: the very same bytes lead the component state.
    juce::MemoryBlock out;
    plugin->getStateInformation (out);
    const auto component = componentState (out);
    ASSERT_GE (component.getSize(), block.getSize());
    EXPECT_EQ (std::memcmp (component.getData(), block.getData(), block.getSize()), 0);
}

// A component state above the processor's cap is refused whole, however valid its content, and
// one below it restores: the same document, one setting moved, padded with entries of unknown
// ids (as a state of another version or a damaged session may carry) to either side of the cap.
TEST (HostState, ABlockAboveTheCapIsRefusedOneBelowRestores)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    const auto original = pluginXml (componentState (saved));
    ASSERT_NE (original, nullptr);

    const struct
    {
        const char* name;
        size_t atLeast;
        bool restores;
    } cases[] = {
        { "well below the cap", maximumStateBytes / 8, true },
        { "just above the cap", maximumStateBytes + 1, false },
        { "half as much again", maximumStateBytes * 3 / 2, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto xml = std::make_unique<juce::XmlElement> (*original);
        xml->getChildByAttribute ("id", "widthA")->setAttribute ("value", 42.0);
        const juce::String filler (std::string (200, 'x'));
        // Entries are added in batches that shrink as the block nears the size asked for.
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        for (int k = 0; block.getSize() < c.atLeast;)
        {
            const auto batch = std::max<size_t> (1, (c.atLeast - block.getSize()) / 300);
            for (size_t i = 0; i < batch; ++i, ++k)
            {
                auto* e = xml->createNewChildElement ("PARAM");
                e->setAttribute ("id", "unknown" + juce::String (k));
                e->setAttribute ("value", filler);
            }
            juce::AudioProcessor::copyXmlToBinary (*xml, block);
        }
        ASSERT_EQ (block.getSize() > maximumStateBytes, ! c.restores) << block.getSize();

        host::parameter (*plugin, "widthA")->setValueNotifyingHost (0.5f);
        host::settle();
        const auto state = hostStateWith (block);
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        host::settle();
        EXPECT_NEAR (host::parameter (*plugin, "widthA")->getValue(), c.restores ? 0.21f : 0.5f, 1e-6f);
    }
}
