#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/Plugin.h"
#include "shell/OutsideXml.h"

namespace
{
juce::MemoryBlock save (Halvrin& h)
{
    juce::MemoryBlock block;
    h.getStateInformation (block);
    return block;
}

std::unique_ptr<juce::XmlElement> unwrap (const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

struct Figures
{
    double input, before, after;
};

Figures figuresOf (const juce::MemoryBlock& block)
{
    auto xml = unwrap (block);
    EXPECT_NE (xml, nullptr);
    if (xml == nullptr)
        return { -1, -1, -1 };
    return { xml->getDoubleAttribute ("matchInput", -1), xml->getDoubleAttribute ("matchBefore", -1),
             xml->getDoubleAttribute ("matchAfter", -1) };
}

juce::MemoryBlock wrap (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

// A state block as a saved project would hold it: the defaults plus the given figures.
juce::MemoryBlock stateWith (Halvrin& source, double input, double before, double after)
{
    auto xml = source.parameters.copyState().createXml();
    xml->setAttribute ("matchInput", input);
    xml->setAttribute ("matchBefore", before);
    xml->setAttribute ("matchAfter", after);
    return wrap (*xml);
}

void restore (Halvrin& h, const juce::MemoryBlock& block)
{
    h.setStateInformation (block.getData(), (int) block.getSize());
}

juce::RangedAudioParameter& param (Halvrin& h, int i) { return *h.parameters.getParameter (params::ids[i]); }
} // namespace

TEST (State, FreshInstanceSavesDefaultsAndZeroFigures)
{
    Halvrin h;
    auto xml = unwrap (save (h));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Halvrin"));
    ASSERT_EQ (xml->getNumAttributes(), 4);
    EXPECT_EQ (xml->getAttributeName (0), "version");
    EXPECT_EQ (xml->getAttributeValue (0), "1");
    EXPECT_EQ (xml->getAttributeName (1), "matchInput");
    EXPECT_EQ (xml->getAttributeName (2), "matchBefore");
    EXPECT_EQ (xml->getAttributeName (3), "matchAfter");
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ (xml->getAttributeValue (i).getDoubleValue(), 0.0);

    EXPECT_EQ (xml->getNumChildElements(), params::count);
    for (int i = 0; i < params::count; ++i)
    {
        auto* child = xml->getChildByAttribute ("id", params::ids[i]);
        ASSERT_NE (child, nullptr) << params::ids[i];
        EXPECT_TRUE (child->hasTagName ("PARAM"));
        EXPECT_NEAR (child->getDoubleAttribute ("value"), h.raw[(size_t) i]->load(), 1e-6) << params::ids[i];
    }
}

TEST (State, BlockIsTheWrappedSingleLineXml)
{
    Halvrin h;
    const auto block = save (h);
    const auto* bytes = static_cast<const uint8_t*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);
    EXPECT_EQ (block.getSize(), (size_t) length + 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    const juce::String text = juce::String::fromUTF8 ((const char*) bytes + 8, (int) length);
    EXPECT_TRUE (text.startsWith ("<?xml"));
    EXPECT_FALSE (text.containsChar ('\n'));
}

TEST (State, RestoreSetsParametersFiguresAndClearsUndo)
{
    Halvrin source;
    param (source, params::amountA).setValueNotifyingHost (0.7f);
    param (source, params::modeB).setValueNotifyingHost (1.0f);
    param (source, params::clip).setValueNotifyingHost (1.0f);
    const auto block = stateWith (source, 0.25, 0.125, 2.0);

    Halvrin h;
    param (h, params::dry).setValueNotifyingHost (0.2f);
    // Something in the editor's history (host changes never enter it).
    struct Edit : juce::UndoableAction
    {
        bool perform() override { return true; }
        bool undo() override { return true; }
    };
    h.undoManager.perform (new Edit);
    ASSERT_TRUE (h.undoManager.canUndo());

    restore (h, block);
    EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 70.0f);
    EXPECT_EQ (h.raw[params::modeB]->load(), 4.0f);
    EXPECT_EQ (h.raw[params::clip]->load(), 1.0f);
    EXPECT_EQ (h.raw[params::dry]->load(), 0.0f);
    EXPECT_FALSE (h.undoManager.canUndo());
    EXPECT_FALSE (h.undoManager.canRedo());
    // The figures never become properties of the parameter tree...
    for (auto* name : { "matchInput", "matchBefore", "matchAfter" })
        EXPECT_FALSE (h.parameters.state.hasProperty (name)) << name;
    EXPECT_EQ (h.parameters.state.getNumProperties(), 0);

    // ...they wait for the audio thread, and a save in between returns them (rounded to float).
    const auto f = figuresOf (save (h));
    EXPECT_EQ (f.input, 0.25);
    EXPECT_EQ (f.before, 0.125);
    EXPECT_EQ (f.after, 2.0);
    // Save, restore, save again: the same figures.
    Halvrin third;
    restore (third, save (h));
    const auto g = figuresOf (save (third));
    EXPECT_EQ (g.input, f.input);
    EXPECT_EQ (g.before, f.before);
    EXPECT_EQ (g.after, f.after);
}

TEST (State, ImplausibleFiguresRestoreAsZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The input figure is bounded by what a signal can measure, the stage figures far higher;
    // a figure out of its bounds leaves a zero in the set, which drops the set whole.
    struct Row
    {
        double input, stage;
        float restoredInput, restoredStage;
    };
    const Row rows[] = { { 4.0, 1000000.0, 4.0f, 1000000.0f },
                         { 4.001, 1.0, 0, 0 },
                         { 1.0, 1000000.5, 0, 0 },
                         { -1e-9, -1e-9, 0, 0 },
                         { inf, inf, 0, 0 },
                         { -inf, -inf, 0, 0 },
                         { std::nan (""), std::nan (""), 0, 0 },
                         { 0.1, 0.1, 0.1f, 0.1f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.input << " / " << row.stage);
        Halvrin h;
        restore (h, stateWith (h, row.input, row.stage, row.stage));
        // Figures travel rounded to single precision.
        const auto f = figuresOf (save (h));
        EXPECT_EQ ((float) f.input, row.restoredInput);
        EXPECT_EQ ((float) f.before, row.restoredStage);
        EXPECT_EQ ((float) f.after, row.restoredStage);
    }

    // Missing attributes hand zeros over, and still restore the parameters; a parameter the
    // document does not name keeps its value.
    Halvrin h;
    restore (h, stateWith (h, 0.5, 0.5, 0.5));
    param (h, params::dry).setValueNotifyingHost (0.25f);
    const float dryBefore = h.raw[params::dry]->load();
    auto xml = h.parameters.copyState().createXml();
    xml->getChildByAttribute ("id", "widthA")->setAttribute ("value", 30.0);
    xml->removeChildElement (xml->getChildByAttribute ("id", "dry"), true);
    restore (h, wrap (*xml));
    EXPECT_FLOAT_EQ (h.raw[params::widthA]->load(), 30.0f);
    EXPECT_EQ (h.raw[params::dry]->load(), dryBefore);
    const auto f = figuresOf (save (h));
    EXPECT_EQ (f.input, 0.0);
    EXPECT_EQ (f.after, 0.0);
}

TEST (State, BadBlocksChangeNothing)
{
    Halvrin reference;
    param (reference, params::amountA).setValueNotifyingHost (0.9f);
    const auto good = stateWith (reference, 0.5, 0.5, 0.5);

    auto corrupted = [&] (auto edit) {
        juce::MemoryBlock b (good);
        edit (b);
        return b;
    };
    juce::XmlElement foreign ("SomeOtherPlugin");
    foreign.setAttribute ("matchInput", 0.5);
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<Halvrin>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };
    // clang-format off
    const Case cases[] = {
        { "foreign root", wrap (foreign) },
        { "truncated", juce::MemoryBlock (good.getData(), 6) },
        { "cut mid-text", juce::MemoryBlock (good.getData(), good.getSize() / 2) },
        { "wrong magic", corrupted ([] (juce::MemoryBlock& b) { static_cast<uint8_t*> (b.getData())[0] ^= 0xff; }) },
        { "zero length", corrupted ([] (juce::MemoryBlock& b) { std::memset (static_cast<uint8_t*> (b.getData()) + 4, 0, 4); }) },
        { "not xml", corrupted ([] (juce::MemoryBlock& b) { std::memset (static_cast<uint8_t*> (b.getData()) + 8, 'z', b.getSize() - 9); }) },
        { "deeply nested", corrupted ([&] (juce::MemoryBlock& b) {
              b.setSize (8);
              b.append (deep.data(), deep.size());
              auto* words = static_cast<uint8_t*> (b.getData());
              const auto n = (uint32_t) deep.size();
              for (int k = 0; k < 4; ++k) words[4 + k] = (uint8_t) (n >> (8 * k));
          }) },
        { "empty", juce::MemoryBlock() },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Halvrin h;
        param (h, params::widthB).setValueNotifyingHost (0.25f);
        const int seqBefore = h.engine.levelMatch.restored.seq.load();
        h.setStateInformation (c.block.getData(), (int) c.block.getSize());
        EXPECT_FLOAT_EQ (h.raw[params::widthB]->load(), 50.0f);
        EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 50.0f);
        EXPECT_EQ (h.engine.levelMatch.restored.seq.load(), seqBefore);
    }
    // A stated length beyond the end of the block is cut to the block and still parses.
    Halvrin h;
    auto longer = corrupted ([] (juce::MemoryBlock& b) { static_cast<uint8_t*> (b.getData())[6] = 0x7f; });
    restore (h, longer);
    EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 90.0f);
}

TEST (State, NonFiniteParameterValuesKeepTheCurrentValue)
{
    for (const char* bad : { "nan", "inf", "-inf", "1e39", "-1e300" })
    {
        SCOPED_TRACE (bad);
        Halvrin h;
        param (h, params::ceiling).setValueNotifyingHost (0.5f);
        auto xml = h.parameters.copyState().createXml();
        xml->getChildByAttribute ("id", "ceiling")->setAttribute ("value", bad);
        xml->getChildByAttribute ("id", "amountA")->setAttribute ("value", 70.0);
        restore (h, wrap (*xml));
        EXPECT_FLOAT_EQ (h.raw[params::ceiling]->load(), -6.0f);
        EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 70.0f);
    }
    // A repeated attribute leaves its last value in the tree: that is the one checked.
    {
        Halvrin h;
        const char* text = "<Halvrin><PARAM id=\"dip\" value=\"-3\" value=\"nan\"/></Halvrin>";
        auto xml = juce::parseXML (juce::String (text));
        ASSERT_EQ (xml->getFirstChildElement()->getNumAttributes(), 3);
        restore (h, wrap (*xml));
        EXPECT_TRUE (std::isfinite (h.raw[params::dip]->load()));
    }
    // Finite values beyond a range are the range's business: they clamp.
    Halvrin h;
    auto xml = h.parameters.copyState().createXml();
    xml->getChildByAttribute ("id", "amountA")->setAttribute ("value", 1e9);
    restore (h, wrap (*xml));
    EXPECT_EQ (h.raw[params::amountA]->load(), 100.0f);
}

TEST (XmlGuard, OnlyPlainNumbersReachTheNumberReader)
{
    struct Row
    {
        const char* text;
        bool plain;
    };
    const Row rows[] = { { "50", true },       { "-0.3000001907348633", true },
                         { "1.0e6", true },    { " 2.5E-3 ", true },
                         { ".5", true },       { "1e308", true },
                         { "", false },        { "-", false },
                         { ".", false },       { "nan", false },
                         { "inf", false },     { "1e", false },
                         { "1e00001", false }, { "1e0000000000000001705763378", false },
                         { "12abc", false },   { "0x10", false },
                         { "1.5.5", false } };
    for (const auto& row : rows)
        EXPECT_EQ (plainNumber (row.text, std::strlen (row.text)), row.plain) << row.text;

    // A figure or a value written any other way is not trusted: the figure restores as 0 (and,
    // a zero among nonzero figures being no set the matcher could have measured, the whole set
    // with it), values leave their parameter as it is.
    for (const char* input : { "0.5e0000000000000001705763378", "0.25" })
    {
        SCOPED_TRACE (input);
        Halvrin h;
        auto xml = h.parameters.copyState().createXml();
        xml->setAttribute ("matchInput", input);
        xml->setAttribute ("matchBefore", "0.25");
        xml->setAttribute ("matchAfter", "0.25");
        xml->getChildByAttribute ("id", "dip")->setAttribute ("value", "-3e0000000000000001705763378");
        xml->getChildByAttribute ("id", "widthA")->setAttribute ("value", "30");
        restore (h, wrap (*xml));
        EXPECT_FLOAT_EQ (h.raw[params::dip]->load(), -7.9f);
        EXPECT_FLOAT_EQ (h.raw[params::widthA]->load(), 30.0f);
        const auto f = figuresOf (save (h));
        const double expected = juce::String (input) == "0.25" ? 0.25 : 0.0;
        EXPECT_EQ (f.input, expected);
        EXPECT_EQ (f.before, expected);
    }
}

TEST (XmlGuard, MalformedUtf8IsRefused)
{
    struct Row
    {
        std::string text;
        bool valid;
    };
    // clang-format off
    const Row rows[] = {
        { "plain <Halvrin/>", true },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", true },
        { "\xee\xee\xee", false },          // lead bytes without continuations
        { "ok \xe2\x82", false },            // a sequence cut by the end of the text
        { "\xc0\xaf", false },               // overlong
        { "\xed\xa0\x80", false },          // a surrogate
        { "\xf4\x90\x80\x80", false },     // above U+10FFFF
        { "\x80", false },                    // a stray continuation byte
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ (validUtf8 (row.text.data(), row.text.size()), row.valid) << row.text;
}

TEST (XmlGuard, OnlyPlainXmlWithinTheDepthLimitIsReadable)
{
    auto nested = [] (const std::string& open, const std::string& close, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += open;
        for (int i = 0; i < n; ++i)
            s += close;
        return s;
    };
    struct Row
    {
        std::string text;
        bool readable;
    };
    // clang-format off
    const Row rows[] = {
        { "<?xml version=\"1.0\"?><Halvrin a=\"1\"><PARAM id=\"x\" value=\"1\"/><PARAM/></Halvrin>", true },
        { nested ("<a>", "</a>", maximumXmlDepth), true },
        { nested ("<a>", "</a>", maximumXmlDepth + 1), false },
        { nested ("<a x=\"/>\">", "</a>", maximumXmlDepth + 1), false }, // a quoted "/>" closes nothing
        { nested ("<a x='>'>", "</a>", maximumXmlDepth + 1), false },
        { "<!-- c --><a><![CDATA[ <b><b><b> ]]>&amp;&#65;</a>", true },
        { "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false },   // entities are never ours
        { "<a><?pi?>text</a>", false },                                 // an instruction inside the root
        { "<a x=\"&x\"/>", false },                                   // a reference running past its quote
        { "<a>", false },                                               // never ends
        { "plain text", false },
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ (readableXml (juce::String (row.text), maximumXmlDepth), row.readable) << row.text.substr (0, 48);

    // A lower-case root is another document: the tree's type is matched exactly.
    Halvrin h;
    auto xml = h.parameters.copyState().createXml();
    xml->getChildByAttribute ("id", "amountA")->setAttribute ("value", 90.0);
    xml->setTagName ("halvrin");
    restore (h, wrap (*xml));
    EXPECT_FLOAT_EQ (h.raw[params::amountA]->load(), 50.0f);
}

#include "fuzz/StateEntry.h"

// Every seed of the state fuzzer goes through the fuzzer's own entry point in each test run.
TEST (StateFuzzSeeds, ReplayThroughTheFuzzEntry)
{
    Halvrin h;
    h.prepareToPlay (48000.0, 64);
    const auto folder = juce::File (HALVRIN_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state");
    const auto seeds = folder.findChildFiles (juce::File::findFiles, false);
    ASSERT_GE (seeds.size(), 10);
    for (const auto& seed : seeds)
    {
        SCOPED_TRACE (seed.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (seed.loadFileAsData (bytes));
        fuzzState (h, static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
    }
}

TEST (State, AStateSavedBeforeTheVersionRestoresAsItWasMeant)
{
    // Saved by the plug-in before states carried a version (every knob, choice and lane B away
    // from its default, figures from a second of noise): it reads as version 1.
    const auto path =
        juce::File (HALVRIN_SOURCE_DIR).getChildFile ("tests/unit/fixtures/state/saved-before-versions.xml");
    auto old = juce::parseXML (path);
    ASSERT_NE (old, nullptr) << path.getFullPathName();
    ASSERT_FALSE (old->hasAttribute ("version"));

    Halvrin h;
    restore (h, wrap (*old));
    int values = 0;
    for (auto* child : old->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        SCOPED_TRACE (id);
        const int index = params::indexOf (id.toRawUTF8());
        ASSERT_GE (index, 0);
        EXPECT_EQ (h.raw[(size_t) index]->load(), (float) child->getDoubleAttribute ("value"));
        ++values;
    }
    // Every parameter of that build; the quality, which came later, reads as Standard.
    EXPECT_EQ (values, params::quality);
    EXPECT_EQ (h.raw[params::quality]->load(), 0.0f);

    // Saved again it is the same state, now with its version and the quality.
    auto again = unwrap (save (h));
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->getStringAttribute ("version"), "1");
    again->removeAttribute ("version");
    auto* quality = again->getChildByAttribute ("id", "quality");
    ASSERT_NE (quality, nullptr);
    EXPECT_EQ (quality->getDoubleAttribute ("value", -1.0), 0.0);
    again->removeChildElement (quality, true);
    EXPECT_TRUE (again->isEquivalentTo (old.get(), false)) << again->toString() << "\nagainst\n" << old->toString();
}
