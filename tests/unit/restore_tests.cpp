// A restore installs a canonical parameter tree, whatever the document looked like, and takes
// the loudness figures only as a set the level matcher could have measured.

#include <gtest/gtest.h>

#include "editor_Support.h"

using namespace editortest;

namespace
{
juce::MemoryBlock wrap (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

juce::MemoryBlock wrap (const juce::String& text)
{
    auto xml = juce::parseXML (text);
    EXPECT_NE (xml, nullptr);
    return xml == nullptr ? juce::MemoryBlock() : wrap (*xml);
}

void restore (Halvrin& h, const juce::MemoryBlock& block)
{
    h.setStateInformation (block.getData(), (int) block.getSize());
}

std::unique_ptr<juce::XmlElement> saved (Halvrin& h)
{
    juce::MemoryBlock block;
    h.getStateInformation (block);
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

// The parameter part of a saved state as text (the figures left out).
juce::String parametersOf (Halvrin& h)
{
    auto xml = saved (h);
    xml->removeAllAttributes();
    return xml->toString();
}

// An edited document: odd spellings, values off the step or outside the range, duplicates,
// unknown ids, elements of other kinds, attributes Halvrin never writes.
const char* const edited = "<Halvrin colour=\"red\" matchInput=\"0.5\" matchBefore=\"0.5\" matchAfter=\"0.5\">"
                           "<PARAM id=\"amountA\" value=\"70.04\"/>"
                           "<PARAM id=\"lowA\" value=\" 12 \"/>"
                           "<PARAM id=\"highA\" value=\"4500.6\"/>"
                           "<PARAM id=\"enableB\" value=\"7\"/>"
                           "<PARAM id=\"match\" value=\"0.2\"/>"
                           "<PARAM id=\"clip\" value=\"0.5\"/>"
                           "<PARAM id=\"modeA\" value=\"2.6\"/>"
                           "<PARAM id=\"monitor\" value=\"-4\"/>"
                           "<PARAM id=\"widthA\" value=\"30\"/><PARAM id=\"widthA\" value=\"nan\"/>"
                           "<PARAM id=\"widthA\" value=\"40\" note=\"x\"/><PARAM id=\"widthA\" value=\"bogus\"/>"
                           "<PARAM id=\"colour\" value=\"1\"/><PARAM value=\"1\"/><PARAM id=\"dip\"/>"
                           "<OTHER id=\"dry\" value=\"-20\"/>"
                           "</Halvrin>";

// What the document means, set the ordinary way on a fresh instance.
void setMeaning (Halvrin& h)
{
    auto set = [&] (const char* id, float v) {
        auto* p = h.parameters.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (v));
    };
    set ("amountA", 70.0f);
    set ("lowA", 20.0f);
    set ("highA", 4501.0f);
    set ("enableB", 1.0f);
    set ("match", 0.0f);
    set ("clip", 0.0f);
    set ("modeA", 3.0f);
    set ("monitor", 0.0f);
    set ("widthA", 40.0f);
}
} // namespace

TEST (Restore, AnyDocumentInstallsOneCanonicalEntryPerParameter)
{
    Halvrin h;
    restore (h, wrap (juce::String (edited)));
    Halvrin oracle;
    setMeaning (oracle);
    EXPECT_EQ (parametersOf (h), parametersOf (oracle));

    auto xml = saved (h);
    ASSERT_EQ (xml->getNumChildElements(), params::count);
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_EQ (child->getNumAttributes(), 2);
        EXPECT_NE (h.parameters.getParameter (child->getStringAttribute ("id")), nullptr);
    }
    EXPECT_EQ (h.parameters.state.getNumProperties(), 0);

    // Saving and restoring again changes nothing; a later state without the odd entries leaves
    // none of them behind.
    const auto once = parametersOf (h);
    juce::MemoryBlock block;
    h.getStateInformation (block);
    restore (h, block);
    EXPECT_EQ (parametersOf (h), once);
    Halvrin plain;
    restore (h, wrap (*saved (plain)));
    EXPECT_EQ (parametersOf (h), parametersOf (plain));
}

TEST (Restore, EveryValueIsStoredAsTheFrameworkWritesIt)
{
    // Values off every step, for each kind of parameter: the restored tree is exactly the tree
    // of an instance that was given those values.
    for (float t : { 0.0f, 0.013f, 0.25f, 0.3333f, 0.5f, 0.77f, 0.999f, 1.0f })
    {
        SCOPED_TRACE (t);
        Halvrin oracle, h;
        juce::String doc ("<Halvrin>");
        for (int i = 0; i < params::count; ++i)
        {
            auto* p = oracle.parameters.getParameter (params::ids[i]);
            const auto& r = p->getNormalisableRange();
            const float v = r.start + t * (r.end - r.start) + 0.0371f;
            p->setValueNotifyingHost (p->convertTo0to1 (v));
            doc << "<PARAM id=\"" << params::ids[i] << "\" value=\"" << juce::String (v, 6) << "\"/>";
        }
        restore (h, wrap (doc + "</Halvrin>"));
        EXPECT_EQ (parametersOf (h), parametersOf (oracle));
    }
}

TEST (Restore, AHundredThousandUnknownEntriesLeaveNothing)
{
    std::string doc ("<Halvrin>");
    for (int k = 0; k < 100000; ++k)
        doc += "<PARAM id=\"u" + std::to_string (k) + "\" value=\"" + std::to_string (k) + "\"/>";
    doc += "<PARAM id=\"amountA\" value=\"20\"/><PARAM id=\"amountA\" value=\"80\"/></Halvrin>";
    Halvrin h;
    restore (h, wrap (juce::String (doc)));
    EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 80.0f) << "the last usable duplicate wins";
    juce::MemoryBlock block;
    h.getStateInformation (block);
    EXPECT_LT (block.getSize(), 2048u);
    EXPECT_EQ (saved (h)->getNumChildElements(), params::count);
}

TEST (Restore, PresetFilesAreInstalledTheSameWay)
{
    Rig rig;
    const auto folder = juce::File::createTempFile ("halvrin-restore");
    folder.createDirectory();
    const auto file = folder.getChildFile ("edited.hvrn");
    file.replaceWithText (edited);
    rig.ui->chosen (false, file);
    EXPECT_EQ (rig.failures, 0);
    Halvrin oracle;
    setMeaning (oracle);
    EXPECT_EQ (parametersOf (rig.proc), parametersOf (oracle));
    folder.deleteRecursively();
}

TEST (Restore, LoudnessFiguresAreTakenOnlyAsAReachableSet)
{
    // The matcher boosts by sqrt(input / before) and cuts by sqrt(input / after), each at most
    // 24 dB (a factor of 15.85, a power ratio of about 251). A set whose boost lies beyond that
    // could only be heard as a burst and is dropped; a cut beyond it is applied at the limit.
    // The input figure is bounded by what a signal can measure (a full-scale square is about
    // 0.93 a channel). A set with a zero among nonzero figures implies no reachable gain; three
    // zeros are a fresh instance's.
    struct Row
    {
        const char* what;
        double input, before, after;
        bool kept;
    };
    // clang-format off
    const Row rows[] = {
        { "crafted: +150 dB boost", 1e6, 1e-9, 1e6, false },
        { "plain", 0.5, 0.25, 0.125, true },
        { "30 dB boost", 1.0, 0.001, 1.0, false },
        { "30 dB cut: at the limit", 0.0009765625, 0.0009765625, 1.0, true },
        { "just inside +24 dB", 2.5, 0.01, 2.5, true },
        { "just outside +24 dB", 2.52, 0.01, 2.52, false },
        { "just inside -24 dB", 1.0, 1.0, 250.0, true },
        { "beyond -24 dB: at the limit", 1.0, 1.0, 252.0, true },
        { "an input no signal measures", 5.0, 5.0, 5.0, false },
        { "crafted with a zero", 1e6, 0.0, 1e6, false },
        { "input silent", 0.0, 5.0, 5.0, false },
        { "a fresh instance", 0.0, 0.0, 0.0, true },
        { "one figure out of range", 0.5, 0.5, 2e6, false }, // it restores as 0, and the set with it
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Halvrin h;
        auto xml = saved (h);
        xml->setAttribute ("matchInput", row.input);
        xml->setAttribute ("matchBefore", row.before);
        xml->setAttribute ("matchAfter", row.after);
        restore (h, wrap (*xml));
        auto back = saved (h);
        const double expected[3] = { row.input, row.before, row.after > 1e6 ? 0.0 : row.after };
        const char* names[3] = { "matchInput", "matchBefore", "matchAfter" };
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (back->getDoubleAttribute (names[k]), row.kept ? (double) (float) expected[k] : 0.0) << names[k];
    }
}

TEST (Restore, CraftedFiguresNeverBlowTheGainUp)
{
    Halvrin h;
    h.prepareToPlay (48000.0, 512);
    auto xml = saved (h);
    auto* clip = xml->getChildByAttribute ("id", "clip");
    clip->setAttribute ("value", 0.0);
    xml->setAttribute ("matchInput", 1e6);
    xml->setAttribute ("matchBefore", 1e-9);
    xml->setAttribute ("matchAfter", 1e6);
    restore (h, wrap (*xml));

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    for (int b = 0; b < 200; ++b) // two seconds of a -20 dBFS tone
    {
        for (int i = 0; i < 512; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i, 0.1f * std::sin (0.03f * (float) (b * 512 + i)));
        h.processBlock (buffer, midi);
        peak = std::max (peak, buffer.getMagnitude (0, 512));
    }
    EXPECT_LT (peak, 1.0f) << "the output stays below full scale";
}
