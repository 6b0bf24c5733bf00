// The built LV2 as an LV2 host meets it: discovered from a private search path by lilv,
// instantiated with the features hosts offer, driven by patch:Set messages, and compared with the
// built VST3 of the same code driven through the framework's VST3 hosting.

#include "Lv2Fixture.h"

#include <algorithm>
#include <set>

using namespace lv2test;

namespace
{
Signal programme (int length, double rate)
{
    // A loud low sine with noise on top: enough level for every stage (drive, clip, match) to act.
    auto s = testSignals::sine (2, length, 0.6f, 55.0, rate);
    const auto n = testSignals::noise (2, length, 0.2f, 7);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < s[c].size(); ++i)
            s[c][i] += n[c][i];
    return s;
}
} // namespace

TEST (Lv2Bundle, OnePluginOnThePrivatePathWithItsUriNameAndPorts)
{
    lv2host::World world (folder());
    EXPECT_EQ (world.pluginUris(), std::vector<std::string> { pluginUri });
    const auto* plugin = world.plugin (pluginUri);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (lv2host::name (plugin), "Halvrin");

    struct Expected
    {
        const char* symbol;
        bool input, audio, atom, control;
        const char* designation;
    };
    // clang-format off
    const Expected expected[] = {
        { "audio_in_1", true, true, false, false, "http://lv2plug.in/ns/ext/port-groups#left" },
        { "audio_in_2", true, true, false, false, "http://lv2plug.in/ns/ext/port-groups#right" },
        { "audio_out_1", false, true, false, false, "http://lv2plug.in/ns/ext/port-groups#left" },
        { "audio_out_2", false, true, false, false, "http://lv2plug.in/ns/ext/port-groups#right" },
        { "in", true, false, true, false, "http://lv2plug.in/ns/lv2core#control" },
        { "out", false, false, true, false, "http://lv2plug.in/ns/lv2core#control" },
        { "latency", false, false, false, true, "http://lv2plug.in/ns/lv2core#latency" },
        { "freeWheeling", true, false, false, true, "http://lv2plug.in/ns/lv2core#freeWheeling" },
        { "enabled", true, false, false, true, "http://lv2plug.in/ns/lv2core#enabled" },
    };
    // clang-format on
    const auto ports = lv2host::ports (world, plugin);
    ASSERT_EQ (ports.size(), std::size (expected));
    for (size_t i = 0; i < ports.size(); ++i)
    {
        SCOPED_TRACE (expected[i].symbol);
        EXPECT_EQ (ports[i].index, i);
        EXPECT_EQ (ports[i].symbol, expected[i].symbol);
        EXPECT_EQ (ports[i].input, expected[i].input);
        EXPECT_EQ (ports[i].audio, expected[i].audio);
        EXPECT_EQ (ports[i].atom, expected[i].atom);
        EXPECT_EQ (ports[i].control, expected[i].control);
        EXPECT_EQ (ports[i].designation, expected[i].designation);
        EXPECT_EQ (ports[i].reportsLatency, std::string (expected[i].symbol) == "latency");
    }
}

// Every host parameter of the VST3 is an LV2 parameter with the same name, range and default,
// and the choices and switches are enumerations with one scale point per state.
TEST (Lv2Bundle, ParametersMatchTheVst3s)
{
    lv2host::World world (folder());
    const auto parameters = lv2host::parameters (world, world.plugin (pluginUri));
    ASSERT_EQ (parameters.size(), (size_t) params::count);

    auto vst3 = preparedVst3();
    ASSERT_NE (vst3, nullptr);
    render::Controls controls (*vst3);
    lv2host::Instance fresh (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (fresh.ok()) << fresh.error();
    const auto defaults = valuesOf (fresh);
    ASSERT_TRUE (defaults.ok);

    for (int i = 0; i < params::count; ++i)
    {
        SCOPED_TRACE (params::ids[i]);
        const auto found = std::find_if (parameters.begin(), parameters.end(),
                                         [&] (const lv2host::Parameter& p) { return p.uri == parameterUri (i); });
        ASSERT_NE (found, parameters.end());
        auto& p = controls.parameter (i);
        EXPECT_EQ (found->label, p.getName (100).toStdString());
        // The TTL prints the default with six digits.
        const auto stored = defaults.parameters.at (params::ids[i]);
        EXPECT_NEAR (found->defaultValue, stored, 1e-5 * std::max (1.0, std::abs (stored)));
        const int steps = p.getNumSteps();
        const bool discrete = steps != juce::AudioProcessor::getDefaultNumParameterSteps();
        EXPECT_EQ (found->enumeration, discrete);
        if (discrete)
        {
            ASSERT_EQ (found->scalePoints.size(), (size_t) steps);
            EXPECT_EQ (found->toggled, steps == 2);
            EXPECT_EQ (found->minimum, 0.0f);
            EXPECT_EQ (found->maximum, (float) (steps - 1));
        }
        else
        {
            EXPECT_FLOAT_EQ (found->minimum, p.getText (0.0f, 64).getFloatValue());
            EXPECT_FLOAT_EQ (found->maximum, p.getText (1.0f, 64).getFloatValue());
        }
    }
}

TEST (Lv2Latency, PortReportsWhatTheVst3Reports)
{
    lv2host::World world (folder());
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        lv2host::Instance lv2 (world, pluginUri, rate, 256);
        ASSERT_TRUE (lv2.ok()) << lv2.error();
        play (lv2, programme (256, rate), 256);
        auto vst3 = preparedVst3 (rate, 256);
        ASSERT_NE (vst3, nullptr);
        host::settle();
        EXPECT_EQ (lv2.latency(), (float) vst3->getLatencySamples());
        EXPECT_EQ (lv2.latency(), (float) (std::lround (rate / 1000.0) + 32));
    }
}

// The same settings, sent as patch:Set in the parameters' units to the LV2 and as normalised
// values through the VST3 host interface, give the same audio with the same latency.
TEST (Lv2Audio, EqualsTheVst3ForTheSameSettings)
{
    using namespace params;
    struct Case
    {
        const char* name;
        std::vector<Setting> settings;
        uint32_t block;
    };
    // clang-format off
    const Case cases[] = {
        { "defaults", {}, 512 },
        { "both lanes, clip and match",
          { { enableB, 1 }, { amountA, 80 }, { modeA, 2 }, { modeB, 4 }, { amountB, 65 }, { lowB, 220 },
            { highB, 7000 }, { clip, 1 }, { output, 6 }, { ceiling, -3 }, { dip, -4 }, { widthB, 160 } }, 512 },
        { "match off, wet only, short blocks",
          { { match, 0 }, { monitor, 3 }, { modeA, 3 }, { amountA, 35 }, { wetA, -6 }, { input, 4 } }, 64 },
        { "dry only, odd block", { { monitor, 4 }, { dry, -3 } }, 300 },
    };
    // clang-format on
    lv2host::World world (folder());
    const auto in = programme (48000, 48000.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        lv2host::Instance lv2 (world, pluginUri, 48000.0, c.block);
        ASSERT_TRUE (lv2.ok()) << lv2.error();
        configure (lv2, c.settings);
        const auto viaLv2 = play (lv2, in, c.block);

        auto vst3 = preparedVst3 (48000.0, (int) c.block);
        ASSERT_NE (vst3, nullptr);
        configure (*vst3, c.settings);
        const auto viaVst3 = play (*vst3, in, (int) c.block);
        host::settle();

        EXPECT_EQ (lv2.latency(), (float) vst3->getLatencySamples());
        EXPECT_LE (largestDifference (viaLv2, viaVst3), 1e-5f);
        // The case did something: the output is not simply the delayed input.
        Signal delayed (2, std::vector<float> (in[0].size(), 0.0f));
        const auto latency = (size_t) vst3->getLatencySamples();
        for (size_t ch = 0; ch < 2; ++ch)
            std::copy (in[ch].begin(), in[ch].end() - (long) latency, delayed[ch].begin() + (long) latency);
        if (std::string (c.name).rfind ("dry only", 0) != 0)
        {
            EXPECT_GT (largestDifference (viaLv2, delayed), 0.01f);
        }
    }
}

// A host's menu sets an enumerated parameter to the value of the scale point the user picked:
// that value must select the choice the point's label names. The bypass parameter is left out
// here: JUCE's LV2 wrapper sets it from the host's lv2:enabled port before every block, so a
// patch:Set to it never lasts (Lv2Bypass below covers the port).
TEST (Lv2ScalePoints, EachSelectsTheChoiceItsLabelNames)
{
    lv2host::World world (folder());
    const auto parameters = lv2host::parameters (world, world.plugin (pluginUri));
    const auto in = programme (9600, 48000.0);
    // Lane B on and driven, clipping, so that every choice of every enumeration is audible.
    const std::vector<Setting> base = { { params::enableB, 1 },
                                        { params::amountA, 70 },
                                        { params::amountB, 70 },
                                        { params::output, 8 },
                                        { params::wetB, -3 } };
    int checked = 0;
    for (int i = 0; i < params::count; ++i)
    {
        if (i == params::bypass)
            continue;
        const auto p = std::find_if (parameters.begin(), parameters.end(),
                                     [&] (const lv2host::Parameter& q) { return q.uri == parameterUri (i); });
        ASSERT_NE (p, parameters.end());
        if (! p->enumeration)
            continue;
        SCOPED_TRACE (params::ids[i]);
        std::vector<Signal> outputs;
        for (const auto& point : p->scalePoints)
        {
            SCOPED_TRACE (point.label);
            lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
            ASSERT_TRUE (lv2.ok()) << lv2.error();
            configure (lv2, base);
            lv2.set (p->uri, point.value);
            const auto viaLv2 = play (lv2, in, 512);

            auto vst3 = preparedVst3();
            ASSERT_NE (vst3, nullptr);
            configure (*vst3, base);
            render::Controls controls (*vst3);
            auto& choice = controls.parameter (i);
            const float normalised = controls.normalisedForText (i, point.label);
            choice.beginChangeGesture();
            choice.setValueNotifyingHost (normalised);
            choice.endChangeGesture();
            ASSERT_EQ (choice.getText (choice.getValue(), 64).toStdString(), point.label);
            const auto viaVst3 = play (*vst3, in, 512);

            // The LV2 holds the state whose text is the label, and sounds like the VST3 set to it.
            const int n = choice.getNumSteps();
            int k = -1;
            for (int j = 0; j < n; ++j)
                if (choice.getText ((float) j / (float) (n - 1), 64).toStdString() == point.label)
                    k = j;
            ASSERT_GE (k, 0);
            EXPECT_EQ (valuesOf (lv2).parameters.at (params::ids[i]), (double) k);
            EXPECT_LE (largestDifference (viaLv2, viaVst3), 1e-5f);
            outputs.push_back (viaLv2);
            ++checked;
        }
        // The choices are told apart by the audio, so a wrong mapping cannot pass unnoticed. High
        // and Ultra differ only in what folds back (about 2e-4 here), still far more than the
        // two formats differ for one setting (1e-5 above).
        const float apart = i == params::quality ? 5e-5f : 1e-3f;
        for (size_t a = 0; a < outputs.size(); ++a)
            for (size_t b = a + 1; b < outputs.size(); ++b)
                EXPECT_GT (largestDifference (outputs[a], outputs[b]), apart)
                    << p->scalePoints[a].label << " / " << p->scalePoints[b].label;
    }
    EXPECT_EQ (checked, 5 + 5 + 2 + 2 + 2 + 5 + 3); // modes, lane B, match, clip, monitor, quality
}

// The host's bypass switch (the lv2:enabled port) is the plug-in's bypass, as in the VST3.
TEST (Lv2Bypass, EnabledPortOffEqualsTheVst3Bypassed)
{
    lv2host::World world (folder());
    const auto in = programme (24000, 48000.0);
    lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (lv2.ok()) << lv2.error();
    lv2.enable (false);
    const auto viaLv2 = play (lv2, in, 512);
    auto vst3 = preparedVst3();
    ASSERT_NE (vst3, nullptr);
    configure (*vst3, { { params::bypass, 1 } });
    const auto viaVst3 = play (*vst3, in, 512);
    EXPECT_LE (largestDifference (viaLv2, viaVst3), 1e-6f);
    EXPECT_EQ (valuesOf (lv2).parameters.at ("bypass"), 1.0);
}
