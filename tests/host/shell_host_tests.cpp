/*
 * Checks what a host sees of the built plug-in against fixed expected values. The two identity
 * tests work from the bundle path alone, while the frame, parameter and editor tests each load an
 * instance of their own. Latency, tail and editor size are read between host::prepare and
 * releaseResources; the parameter table is checked on an instance that was never prepared. ASSERT
 * guards results that later lines depend on, and EXPECT lets a test carry on and report further
 * mismatches.
 */
#include "HostFixture.h"
#include "DisplayLock.h"

TEST (HostIdentity, DescriptionAsTheScannerSeesIt)
{
    juce::PluginDescription d;
    juce::String error;
    // Stops the test on failure, as the fields compared below would then describe nothing; the
    // streamed error gives the reason.
    ASSERT_TRUE (host::describe (bundlePath(), d, error)) << error;
    EXPECT_EQ (d.name, "Halvrin");
    EXPECT_EQ (d.manufacturerName, "Ov Audio");
    EXPECT_EQ (d.version, "1.0.5");
    EXPECT_EQ (d.category, "Fx|Distortion");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
}

TEST (HostIdentity, FactoryClassesAndTheirIds)
{
    host::FactoryInfo f;
    juce::String error;
    ASSERT_TRUE (host::readFactory (bundlePath(), f, error)) << error;
    EXPECT_EQ (f.vendor, "Ov Audio");
    EXPECT_EQ (f.url, "");
    EXPECT_EQ (f.email, "");
    EXPECT_EQ (f.flags, 16); // Unicode
    ASSERT_EQ (f.classes.size(), 2u);

    // Holds only what differs between the two classes: the category and the first two ID words.
    // The last two words are shared, so the loop compares them with constants.
    struct Expected
    {
        const char* category;
        uint32_t w0, w1;
    };
    const Expected expected[] = { { "Audio Module Class", 0xABCDEF01u, 0x9182FAEBu },
                                  { "Component Controller Class", 0xABCDEF01u, 0x1234ABCDu } };
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.category);
        // Looked up by category, so the test does not depend on the order in which the factory
        // lists its classes.
        auto c = std::find_if (f.classes.begin(), f.classes.end(), [&] (auto& k) { return k.category == e.category; });
        // Must stop here when nothing matched, because the lines below dereference the iterator.
        ASSERT_NE (c, f.classes.end());
        EXPECT_EQ (c->word (0), e.w0);
        EXPECT_EQ (c->word (1), e.w1);
        EXPECT_EQ (c->word (2), 0x4F767261u); // 'Ovra'
        EXPECT_EQ (c->word (3), 0x4876726Eu); // 'Hvrn'
        EXPECT_EQ (c->name, "Halvrin");
        EXPECT_EQ (c->cardinality, 0x7fffffff);
        ASSERT_TRUE (c->hasInfo2);
        EXPECT_EQ (c->vendor, "Ov Audio");
        EXPECT_EQ (c->version, "1.0.5");
        EXPECT_EQ (c->sdkVersion, "VST 3.8.0");
        EXPECT_EQ (c->subCategories, "Fx|Distortion");
        EXPECT_EQ (c->classFlags, 0u);
    }
}

TEST (HostFrame, BusLayoutsLatencyTailMidiPrograms)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    using Set = juce::AudioChannelSet;
    struct Row
    {
        Set in, out;
        bool accepted;
    };
    // Input and output must match, but matching is not enough: 5.1 to 5.1 is refused, leaving mono
    // to mono and stereo to stereo.
    const Row rows[] = { { Set::mono(), Set::mono(), true },
                         { Set::stereo(), Set::stereo(), true },
                         { Set::mono(), Set::stereo(), false },
                         { Set::stereo(), Set::mono(), false },
                         { Set::create5point1(), Set::create5point1(), false } };
    for (const auto& row : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (row.in);
        layout.outputBuses.add (row.out);
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), row.accepted)
            << row.in.getDescription() << " -> " << row.out.getDescription();
    }

    // The expected figures fit 32 samples plus one millisecond, rounded: 48000 Hz gives 32 + 48 =
    // 80, and 44100 Hz gives 32 + 44.1, so 76. Latency therefore has to be read again after each
    // prepare at a new rate.
    for (auto [rate, latency] : { std::pair { 44100.0, 76 }, { 48000.0, 80 }, { 96000.0, 128 }, { 22050.0, 54 } })
    {
        ASSERT_TRUE (host::prepare (*plugin, 2, rate, 256));
        EXPECT_EQ (plugin->getLatencySamples(), latency) << rate;
        plugin->releaseResources();
    }
    // Prepared with one channel this time: the latency must equal the stereo figure at the same
    // rate.
    ASSERT_TRUE (host::prepare (*plugin, 1, 48000.0, 256));
    EXPECT_EQ (plugin->getLatencySamples(), 80);
    EXPECT_NEAR (plugin->getTailLengthSeconds(), 0.25, 1e-3);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_LE (plugin->getNumPrograms(), 1);
    plugin->releaseResources();
}

TEST (HostParameters, AllWithIdsNamesDefaultsStepsAndTexts)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    // Rows stand in the plug-in's parameter order, since the loop below pairs them by index. A
    // parameter added, removed or moved needs the same change here, with one row for each index up
    // to params::count.
    struct Row
    {
        const char* id;
        const char* name;
        const char* defaultText;
        int steps;
    };
    // Default texts are the framework's own value texts (floats with the decimals of their step).
    // Float parameters reach the host as continuous (the wrapper reports no step count for them).
    constexpr int C = 0x7fffffff;
    // clang-format off
    const Row rows[] = {
        { "amountA", "A Drive", "50.0", C },  { "lowA", "A Low Cut", "80.0", C },
        { "highA", "A High Cut", "16000", C }, { "wetA", "A Wet", "0.0", C },
        { "widthA", "A Width", "100.0", C },  { "amountB", "B Drive", "50.0", C },
        { "lowB", "B Low Cut", "150.0", C },  { "highB", "B High Cut", "16000", C },
        { "wetB", "B Wet", "0.0", C },         { "widthB", "B Width", "100.0", C },
        { "input", "Input", "0.0", C },        { "dry", "Dry", "0.0", C },
        { "dip", "Body 361 Hz", "-7.9", C },   { "output", "Output", "0.0", C },
        { "ceiling", "Ceiling", "-0.3", C },   { "modeA", "A Mode", "Warm", 5 },
        { "modeB", "B Mode", "Grit", 5 },         { "enableB", "Enable B", "Off", 2 },
        { "match", "Level Match", "On", 2 },      { "clip", "Clip", "Off", 2 },
        { "monitor", "Monitor", "Full mix", 5 },  { "bypass", "Bypass", "Off", 2 },
        { "quality", "Quality", "Standard", 3 },
    };
    // clang-format on
    const auto& all = plugin->getParameters();
    ASSERT_EQ (all.size(), params::count);
    for (int i = 0; i < params::count; ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE (row.id);
        // The parameter ID is read through the hosted parameter type, hence the cast from the
        // general one.
        auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (all[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), host::vstId (row.id));
        EXPECT_EQ (p->getName (128), row.name);
        EXPECT_EQ (p->getText (p->getDefaultValue(), 64), row.defaultText);
        // A fresh instance must also stand at its defaults, so the current value has to give the
        // same text as the default value above.
        EXPECT_EQ (p->getText (p->getValue(), 64), row.defaultText);
        EXPECT_EQ (p->getNumSteps(), row.steps);
        EXPECT_TRUE (p->isAutomatable());
    }
    // The clip switch reads off strictly at one half, on above it.
    auto* clip = host::parameter (*plugin, "clip");
    EXPECT_EQ (clip->getText (0.5f, 8), "Off");
    EXPECT_EQ (clip->getText (0.51f, 8), "On");
    // The host's bypass switch is the "bypass" parameter.
    ASSERT_NE (plugin->getBypassParameter(), nullptr);
    EXPECT_EQ (plugin->getBypassParameter(), host::parameter (*plugin, "bypass"));
}

TEST (HostEditor, OpensAtItsSizeAndCloses)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    // Declared before the plug-in and editor, so it is destroyed after both, even when an ASSERT
    // leaves the test early.
    DisplayLock screenToOurselves;
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));
    EXPECT_TRUE (plugin->hasEditor());
    // The caller owns the returned editor. Declared after the plug-in, the pointer also deletes it
    // first on an early exit, as an editor must not outlive its processor.
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->addToDesktop (0);
    editor->setVisible (true);
    // Runs the message loop for 200 ms so that pending window and layout messages are handled
    // before the size is read.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_EQ (editor->getWidth(), 960);
    EXPECT_EQ (editor->getHeight(), 564);
    editor.reset(); // while still on the desktop
    plugin->releaseResources();
}
