// State and presets as hosts handle them: the LV2 state interface (directly, and through lilv's
// session text), the LV2 factory presets as lilv lists and applies them, and the VST3 factory
// presets loaded through the framework's VST3 hosting (the SDK's preset loader).

#include "Lv2Fixture.h"

#include "editor/PresetTable.h"

#include <set>

using namespace lv2test;

namespace
{
// A setting away from every default and from every preset's values.
std::vector<Setting> away()
{
    using namespace params;
    return { { amountA, 11 }, { lowA, 333 },    { highA, 12300 }, { wetA, -30 },  { widthA, 180 }, { amountB, 12 },
             { lowB, 444 },   { highB, 13000 }, { wetB, -20 },    { widthB, 30 }, { input, 6 },    { dry, -9 },
             { dip, -11 },    { output, -3 },   { ceiling, -6 },  { modeA, 4 },   { modeB, 0 },    { enableB, 1 },
             { match, 0 },    { clip, 1 },      { monitor, 3 },   { quality, 2 } };
}

bool near (double a, double b) { return std::abs (a - b) <= 1e-4 * std::max (1.0, std::abs (b)); }

// Every parameter of `got` equals `want`, within the float rounding of a value stored as text.
void expectParameters (const Values& got, const std::map<std::string, double>& want)
{
    ASSERT_TRUE (got.ok);
    for (int i = 0; i < params::count; ++i)
    {
        const std::string id = params::ids[i];
        ASSERT_EQ (got.parameters.count (id), 1u) << id;
        EXPECT_PRED2 (near, got.parameters.at (id), want.at (id)) << id;
    }
}

// What the editor's preset makes of a setting: the four parameters a preset keeps as they were,
// the others at their defaults, then the preset's own values in the order of its steps.
std::map<std::string, double> editorPreset (int id, const Values& before, const Values& defaults)
{
    std::map<std::string, double> out;
    for (int i = 0; i < params::count; ++i)
    {
        const std::string name = params::ids[i];
        out[name] = presets::keeps (i) ? before.parameters.at (name) : defaults.parameters.at (name);
    }
    presets::Step steps[64];
    const int n = presets::steps (id, steps);
    for (int k = 0; k < n; ++k)
        if (! steps[k].toDefault)
            out[params::ids[steps[k].index]] = steps[k].value;
    return out;
}

Signal programme() { return testSignals::sine (2, 48000, 0.5f, 60.0, 48000.0); }
} // namespace

TEST (Lv2State, RoundTripsEveryParameterAndTheFigures)
{
    lv2host::World world (folder());
    lv2host::Instance first (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (first.ok()) << first.error();
    auto settings = away();
    for (auto& s : settings)
        if (s.index == params::match)
            s.value = 1; // the figures are measured with level match on
        else if (s.index == params::monitor)
            s.value = 0; // the full mix: figures within the matcher's reach, which a restore keeps
    configure (first, settings);
    play (first, programme(), 512);
    first.enable (false); // the host's bypass: the wrapper sets the bypass parameter from it
    play (first, testSignals::sine (2, 512, 0.5f, 60.0, 48000.0), 512);

    const auto saved = valuesOf (first);
    ASSERT_TRUE (saved.ok);
    for (const auto& s : settings)
        EXPECT_PRED2 (near, saved.parameters.at (params::ids[s.index]), s.value) << params::ids[s.index];
    EXPECT_EQ (saved.parameters.at ("bypass"), 1.0);
    for (const double f : saved.figures)
        EXPECT_GT (f, 0.0);

    const auto properties = first.save();
    ASSERT_EQ (properties.size(), 1u);
    ASSERT_EQ (properties.count (stateKey), 1u);
    EXPECT_EQ (properties.at (stateKey).type, "http://lv2plug.in/ns/ext/atom#String");

    // Straight through the state interface, and the way a host keeps it in a session file.
    lv2host::Instance direct (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (direct.restore (properties));
    lv2host::Instance session (world, pluginUri, 48000.0, 512);
    const auto text = first.saveText();
    ASSERT_NE (text.find ("StateString"), std::string::npos) << text;
    ASSERT_TRUE (session.restoreText (text));

    for (auto* restored : { &direct, &session })
    {
        const auto got = valuesOf (*restored);
        ASSERT_TRUE (got.ok);
        EXPECT_EQ (got.parameters, saved.parameters);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (got.figures[k], saved.figures[k]) << k;
    }
}

// Exactly the editor's presets: the framework's program preset ("Default", which applied a
// program the processor ignores) is not listed.
TEST (Lv2Presets, ListedWithTheEditorsNamesOnly)
{
    lv2host::World world (folder());
    std::multiset<std::string> labels, want;
    for (const auto& p : presets::table)
        want.insert (p.name);
    for (const auto& p : lv2host::presets (world, world.plugin (pluginUri)))
        labels.insert (p.label);
    EXPECT_EQ (labels, want);
}

// A preset applied as jalv applies one (lilv_state_new_from_world, lilv_state_restore) leaves the
// plug-in exactly where the editor's preset leaves it, from a setting away from every default.
TEST (Lv2Presets, EachAppliesTheEditorsPreset)
{
    lv2host::World world (folder());
    lv2host::Instance fresh (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (fresh.ok()) << fresh.error();
    const auto defaults = valuesOf (fresh);
    const auto listed = lv2host::presets (world, world.plugin (pluginUri));

    for (int id = 1; id <= presets::count; ++id)
    {
        const std::string name = presets::table[id - 1].name;
        SCOPED_TRACE (name);
        const auto preset =
            std::find_if (listed.begin(), listed.end(), [&] (const lv2host::Preset& p) { return p.label == name; });
        ASSERT_NE (preset, listed.end());

        lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
        configure (lv2, away());
        lv2.enable (false);
        play (lv2, testSignals::sine (2, 512, 0.5f, 60.0, 48000.0), 512);
        const auto before = valuesOf (lv2);
        for (const auto& [parameter, value] : before.parameters)
            ASSERT_FALSE (near (value, defaults.parameters.at (parameter)))
                << parameter << " did not leave its default";

        ASSERT_TRUE (lv2.applyPreset (preset->uri));
        expectParameters (valuesOf (lv2), editorPreset (id, before, defaults));
    }
}

TEST (Vst3Presets, OneFilePerPresetForTheComponentClass)
{
    host::FactoryInfo factory;
    juce::String error;
    ASSERT_TRUE (host::readFactory (bundlePath(), factory, error)) << error;
    std::string classId;
    for (const auto& c : factory.classes)
        if (c.category == "Audio Module Class")
            for (int w = 0; w < 4; ++w)
                classId += juce::String::toHexString ((juce::int64) c.word (w))
                               .paddedLeft ('0', 8)
                               .toUpperCase()
                               .toStdString();
    ASSERT_EQ (classId, "ABCDEF019182FAEB4F7672614876726E");

    std::set<std::string> files, want;
    for (const auto& f : juce::File (HALVRIN_VST3_PRESETS).findChildFiles (juce::File::findFiles, false))
        files.insert (f.getFileName().toStdString());
    for (const auto& p : presets::table)
        want.insert (std::string (p.name) + ".vstpreset");
    ASSERT_EQ (files, want);

    for (const auto& name : files)
    {
        SCOPED_TRACE (name);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (juce::File (HALVRIN_VST3_PRESETS).getChildFile (name).loadFileAsData (bytes));
        ASSERT_GT (bytes.getSize(), 48u);
        // The SDK's header: "VST3", version 1, the class ID as 32 ASCII hex digits.
        EXPECT_EQ (std::string (static_cast<const char*> (bytes.getData()), 4), "VST3");
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + 4), 1u);
        EXPECT_EQ (std::string (static_cast<const char*> (bytes.getData()) + 8, 32), classId);
    }
}

// Each file, loaded as a host loads a .vstpreset (the SDK's loader hands the component state to
// the component and the controller), leaves the plug-in where the editor's preset leaves it.
TEST (Vst3Presets, EachFileLoadsAsTheEditorsPreset)
{
    auto fresh = preparedVst3();
    ASSERT_NE (fresh, nullptr);
    const auto defaults = valuesOf (*fresh);
    ASSERT_TRUE (defaults.ok);

    for (int id = 1; id <= presets::count; ++id)
    {
        const std::string name = presets::table[id - 1].name;
        SCOPED_TRACE (name);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (juce::File (HALVRIN_VST3_PRESETS).getChildFile (name + ".vstpreset").loadFileAsData (bytes));

        auto vst3 = preparedVst3();
        ASSERT_NE (vst3, nullptr);
        auto settings = away();
        settings.push_back ({ params::bypass, 1 });
        configure (*vst3, settings);
        play (*vst3, testSignals::sine (2, 512, 0.5f, 60.0, 48000.0), 512);
        host::settle();
        const auto before = valuesOf (*vst3);
        for (const auto& [parameter, value] : before.parameters)
            ASSERT_FALSE (near (value, defaults.parameters.at (parameter)))
                << parameter << " did not leave its default";

        bool loaded = false;
        visitVst3 (*vst3, [&] (const juce::ExtensionsVisitor::VST3Client& c) { loaded = c.setPreset (bytes); });
        ASSERT_TRUE (loaded);
        host::settle();
        const auto want = editorPreset (id, before, defaults);
        expectParameters (valuesOf (*vst3), want);

        // What the host shows for each parameter follows too.
        render::Controls controls (*vst3);
        for (int i = 0; i < params::count; ++i)
            EXPECT_NEAR (controls.parameter (i).getValue(),
                         controls.normalisedFor (i, (float) want.at (params::ids[i])), 1e-6)
                << params::ids[i];
    }
}

// The LV2 saves the same block as the VST3 component: a state saved by one restores in the other.
TEST (Lv2State, IsTheVst3ComponentsBlock)
{
    lv2host::World world (folder());
    lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (lv2.ok()) << lv2.error();
    configure (lv2, { { params::match, 1 }, { params::amountA, 80 }, { params::enableB, 1 } });
    play (lv2, programme(), 512);
    const auto saved = valuesOf (lv2);
    ASSERT_TRUE (saved.ok);
    for (const double f : saved.figures)
        ASSERT_GT (f, 0.0);

    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (juce::String::fromUTF8 (lv2.save().at (stateKey).value.c_str())));
    auto vst3 = preparedVst3();
    ASSERT_NE (vst3, nullptr);
    Steinberg::Vst::IComponent* component = nullptr;
    visitVst3 (*vst3, [&] (const juce::ExtensionsVisitor::VST3Client& c) { component = c.getIComponentPtr(); });
    ASSERT_NE (component, nullptr);
    Steinberg::MemoryStream stream (block.getData(), (Steinberg::TSize) block.getSize());
    ASSERT_EQ (component->setState (&stream), Steinberg::kResultOk);
    host::settle();

    const auto restored = valuesOf (*vst3);
    EXPECT_EQ (restored.parameters, saved.parameters);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ (restored.figures[k], saved.figures[k]) << k;
}
