/*
 * Checks what a host sees of the Halvrin audio processor: its parameters, latency, accepted bus
 * layouts, programs and editor, and how it behaves before and after being prepared. The parameter
 * tests walk tables whose index addresses both the host's parameter list and the raw values, so
 * each row also pins the shared order. The processor tests drive prepareToPlay and processBlock as
 * a host would, then look directly into the engine and the feed for the result. Each test builds
 * its own Halvrin, so parameter changes stay inside it; the FL Studio setting outlives an instance
 * and has to be put back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shell/Plugin.h"

namespace
{
// One expected float parameter. atHalf exposes the curve of the range: a linear one gives the
// midpoint, as -6 for -24 to 12, while 20 to 500 gives 100 instead of 260 because it is skewed
// towards the low end.
struct FloatRow
{
    int index;
    const char* id;
    const char* name;
    float minimum, maximum, step, defaultValue;
    float atHalf; // value at normalised 0.5
};

// clang-format off
const FloatRow floatRows[] = {
    { 0, "amountA", "A Drive", 0, 100, 0.1f, 50, 50 },
    { 1, "lowA", "A Low Cut", 20, 500, 0.1f, 80, 100 },
    { 2, "highA", "A High Cut", 1000, 20000, 1, 16000, 4500 },
    { 3, "wetA", "A Wet", -60, 6, 0.1f, 0, 0 },
    { 4, "widthA", "A Width", 0, 200, 0.1f, 100, 100 },
    { 5, "amountB", "B Drive", 0, 100, 0.1f, 50, 50 },
    { 6, "lowB", "B Low Cut", 20, 500, 0.1f, 150, 100 },
    { 7, "highB", "B High Cut", 1000, 20000, 1, 16000, 4500 },
    { 8, "wetB", "B Wet", -60, 6, 0.1f, 0, 0 },
    { 9, "widthB", "B Width", 0, 200, 0.1f, 100, 100 },
    { 10, "input", "Input", -24, 24, 0.1f, 0, 0 },
    { 11, "dry", "Dry", -60, 6, 0.1f, 0, 0 },
    { 12, "dip", "Body 361 Hz", -12, 0, 0.1f, -7.9f, -6 },
    { 13, "output", "Output", -24, 12, 0.1f, 0, -6 },
    { 14, "ceiling", "Ceiling", -12, 0, 0.1f, -0.3f, -6 },
};
// clang-format on

juce::RangedAudioParameter& param (Halvrin& h, int i) { return *h.parameters.getParameter (params::ids[i]); }
} // namespace

// Walks the table against the host's list by position, so moving a parameter fails even if its id,
// name and range are intact.
TEST (Parameters, FloatTableInOrderWithRangesSkewsAndDefaults)
{
    Halvrin h;
    const auto& all = h.getParameters();
    // Fatal on purpose, since the lookups below index into this list. The float table covers 0 to
    // 14 and the switches start at 15.
    ASSERT_EQ (all.size(), 23);
    for (const auto& row : floatRows)
    {
        SCOPED_TRACE (row.id);
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (all[row.index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), row.id);
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (p->range.start, row.minimum);
        EXPECT_EQ (p->range.end, row.maximum);
        EXPECT_EQ (p->range.interval, row.step);
        EXPECT_EQ (p->get(), row.defaultValue);
        // The raw value goes through the range's step snapping, so it may sit a rounding step
        // away from the exact default (the engine snaps the ceiling back).
        EXPECT_NEAR (h.raw[(size_t) row.index]->load(), row.defaultValue, 1e-5f);
        // Ranges snap to their step after the curve is applied, so the result is compared with a
        // tolerance and not bit for bit.
        EXPECT_NEAR (p->convertFrom0to1 (0.5f), row.atHalf, 1e-3f);
        EXPECT_EQ (p->getLabel(), "");
        EXPECT_TRUE (p->isAutomatable());
    }
    // The cast result is used unchecked: the fatal check in the loop above has already left the
    // test if one of these indices is not a float parameter.
    auto skew = [&] (int i) { return dynamic_cast<juce::AudioParameterFloat*> (all[i])->range.skew; };
    // A skew is ln 0.5 / ln ((centre - start) / (end - start)). For 100 within 20 to 500 that is
    // ln 0.5 / ln (80 / 480) = 0.386853.
    EXPECT_NEAR (skew (1), 0.386853f, 1e-5f);
    EXPECT_NEAR (skew (2), 0.409740f, 1e-5f);
    // A centre above the midpoint gives a skew over 1: 0 dB lies 60 / 66 of the way from -60 to 6,
    // hence 7.27254.
    EXPECT_NEAR (skew (3), 7.27254f, 1e-4f);
    EXPECT_EQ (skew (0), 1.0f);
    EXPECT_EQ (skew (13), 1.0f);
}

TEST (Parameters, SwitchesAndChoices)
{
    Halvrin h;
    const auto& all = h.getParameters();
    struct Row
    {
        int index;
        const char* id;
        const char* name;
        // For a choice the raw value is the index into its texts as a float: modeB holds 2, which
        // is "Grit", counting from "Smooth" at 0.
        float defaultRaw;
        const char* defaultText;
    };
    // clang-format off
    const Row rows[] = {
        { 15, "modeA", "A Mode", 1, "Warm" },
        { 16, "modeB", "B Mode", 2, "Grit" },
        { 17, "enableB", "Enable B", 0, "Off" },
        { 18, "match", "Level Match", 1, "On" },
        { 19, "clip", "Clip", 0, "Off" },
        { 20, "monitor", "Monitor", 0, "Full mix" },
        { 21, "bypass", "Bypass", 0, "Off" },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        // Cast only to the common base, because the rows mix choices with switches and the clip
        // switch has a class of its own.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (all[row.index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), row.id);
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (h.raw[(size_t) row.index]->load(), row.defaultRaw);
        EXPECT_EQ (p->getCurrentValueAsText(), row.defaultText);
    }
    EXPECT_EQ (textsOf (params::modeA), juce::StringArray ({ "Smooth", "Warm", "Grit", "Octave", "Fold" }));
    EXPECT_EQ (textsOf (params::monitor),
               juce::StringArray ({ "Full mix", "Solo A", "Solo B", "Wet only", "Dry only" }));
    EXPECT_NE (dynamic_cast<ClipSwitch*> (all[19]), nullptr);
    // Compares pointers: the bypass handed to the host must be the very parameter in the list, not
    // a second one with the same name.
    EXPECT_EQ (h.getBypassParameter(), all[21]);
}

// Text, range snapping and the stored raw value must all put the boundary in the same place:
// exactly 0.5 is off, anything above it is on.
TEST (Parameters, ClipSwitchSnapsStrictlyAboveHalf)
{
    Halvrin h;
    auto& clip = param (h, params::clip);
    EXPECT_EQ (clip.getText (0.5f, 10), "Off");
    EXPECT_EQ (clip.getText (0.51f, 10), "On");
    EXPECT_EQ (clip.getText (1.0f, 1), "On"); // never cut to the length asked
    const auto& range = clip.getNormalisableRange();
    EXPECT_EQ (range.snapToLegalValue (0.5f), 0.0f);
    EXPECT_EQ (range.snapToLegalValue (0.5001f), 1.0f);
    // A NaN has to land on a legal value too, and that value is off.
    EXPECT_EQ (range.snapToLegalValue (std::nanf ("")), 0.0f);
    EXPECT_EQ (clip.convertTo0to1 (1.0f), 1.0f);
    EXPECT_EQ (clip.convertTo0to1 (0.0f), 0.0f);

    // The raw value the engine reads agrees with the text at the boundary...
    clip.setValueNotifyingHost (0.5f);
    EXPECT_EQ (h.raw[params::clip]->load(), 0.0f);
    clip.setValueNotifyingHost (0.51f);
    EXPECT_EQ (h.raw[params::clip]->load(), 1.0f);
    // ...while the plain switches round one half up.
    param (h, params::enableB).setValueNotifyingHost (0.5f);
    EXPECT_EQ (h.raw[params::enableB]->load(), 1.0f);
}

TEST (Parameters, VersionHintsFollowTheHost)
{
    for (bool fl : { false, true })
    {
        SCOPED_TRACE (fl ? "FL Studio" : "other host");
        // Has to come before the construction below, as a parameter's version hint is fixed when
        // the parameter is created.
        setInFlStudio (fl);
        Halvrin h;
        const auto& all = h.getParameters();
        for (int i = 0; i < all.size(); ++i)
            EXPECT_EQ (dynamic_cast<juce::RangedAudioParameter*> (all[i])->getVersionHint(), fl ? i + 1 : 1);
        EXPECT_EQ (h.engine.reading.inFlStudio, fl);
    }
    // Later tests in the same process would otherwise build their instances as if inside FL
    // Studio.
    setInFlStudio (false);
}

// Latency is a fixed 32 samples plus the engine's delay, which is one millisecond rounded to whole
// samples: 44100 Hz gives 44 + 32 = 76. The rows at 468500 and 469500 fix halves as rounding to
// even, 468.5 to 468 and 469.5 to 470. At 768000 the delay is still 470, so it no longer grows
// with the rate.
TEST (Processor, LatencyFollowsTheRate)
{
    struct Row
    {
        double rate;
        int latency;
    };
    const Row rows[] = { { 8000, 40 },    { 22050, 54 },   { 44100, 76 },   { 48000, 80 },
                         { 88200, 120 },  { 96000, 128 },  { 192000, 224 }, { 468500, 500 },
                         { 469500, 502 }, { 768000, 502 }, { 1000, 33 } };
    // One instance takes all the rates in turn, so each prepare must replace what the previous one
    // left, downwards as well as upwards.
    Halvrin h;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.rate);
        h.prepareToPlay (row.rate, 512);
        EXPECT_EQ (h.getLatencySamples(), row.latency);
        EXPECT_EQ (h.engine.delay, row.latency - 32);
        EXPECT_EQ (h.sampleRate, row.rate);
    }
}

TEST (Processor, PreparesAtLeastOneSampleAndResizesOnlyOnChange)
{
    Halvrin h;
    // A block size of 0 marks an engine that is not prepared, which is why a host asking for 0
    // samples gets 1.
    EXPECT_EQ (h.engine.blockSize(), 0);
    h.prepareToPlay (48000, 0);
    EXPECT_EQ (h.engine.blockSize(), 1);
    h.prepareToPlay (48000, 512);
    EXPECT_EQ (h.engine.blockSize(), 512);
    // These buffers hold one value per sample, so each must be as long as the prepared block.
    for (auto* v : { &h.engine.ceilingGain, &h.engine.gainedIn[0], &h.engine.gainedIn[1], &h.engine.laneBOut[0],
                     &h.engine.laneBOut[1], &h.engine.widthARamp, &h.engine.widthBRamp })
        EXPECT_EQ (v->size(), 512u);
}

TEST (Processor, RatesThatAreNoRateLeaveItUnprepared)
{
    // Fresh, and after a good prepare: either way the audio passes as it came and nothing is
    // published, as before the first prepare; a good rate afterwards prepares it again.
    for (bool preparedBefore : { false, true })
        for (double rate : { 0.0, -48000.0, std::nan (""), HUGE_VAL, -HUGE_VAL })
        {
            SCOPED_TRACE (juce::String (rate) + (preparedBefore ? ", after 48 kHz" : ", fresh"));
            Halvrin h;
            juce::MidiBuffer midi;
            juce::AudioBuffer<float> buffer (2, 256);
            if (preparedBefore)
            {
                h.prepareToPlay (48000.0, 256);
                // Silence, so this block leaves no signal level behind to confuse the zero levels
                // expected further down.
                buffer.clear();
                h.processBlock (buffer, midi);
            }
            // Read after the good block, so only what the unprepared block publishes could move
            // it.
            const int write = h.feed.scopeWrite.load();
            h.prepareToPlay (rate, 256);
            EXPECT_EQ (h.engine.blockSize(), 0);
            // The channels carry the same sine 100 samples apart, so swapped or merged channels
            // would show up as well as altered samples.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (c, i, 0.25f * std::sin (0.05f * (float) (i + 100 * c)));
            // A deep copy is needed because processBlock works in place on the buffer.
            const juce::AudioBuffer<float> in (buffer);
            h.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ (buffer.getSample (c, i), in.getSample (c, i)) << c << ":" << i;
            EXPECT_EQ (h.feed.scopeWrite.load(), write);
            EXPECT_EQ (h.feed.inputLevel.load(), 0.0f);
            EXPECT_EQ (h.feed.outputLevel.load(), 0.0f);
            // A refused rate must not end up in the member, whatever was there before: it stays
            // finite and positive.
            EXPECT_TRUE (std::isfinite (h.sampleRate) && h.sampleRate > 0.0);

            h.prepareToPlay (44100.0, 256);
            EXPECT_EQ (h.engine.blockSize(), 256);
            EXPECT_EQ (h.getLatencySamples(), 76);
            // The buffer still holds the sine, so a level above zero proves that processing and
            // publishing have resumed.
            h.processBlock (buffer, midi);
            EXPECT_GT (h.feed.inputLevel.load(), 0.0f);
        }
}

// Accepts one input and one output bus of the same set, mono or stereo. The 5.1 row shows that
// matching sides alone are not enough.
TEST (Processor, BusLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        std::vector<Set> in, out;
        bool accepted;
    };
    // clang-format off
    const Row rows[] = {
        { { Set::mono() }, { Set::mono() }, true },
        { { Set::stereo() }, { Set::stereo() }, true },
        { { Set::mono() }, { Set::stereo() }, false },
        { { Set::stereo() }, { Set::mono() }, false },
        { {}, { Set::stereo() }, false },
        { { Set::stereo() }, {}, false },
        { { Set::create5point1() }, { Set::create5point1() }, false },
    };
    // clang-format on
    Halvrin h;
    for (const auto& row : rows)
    {
        // Built afresh for each row, since add appends to the bus lists.
        juce::AudioProcessor::BusesLayout layout;
        for (auto& s : row.in)
            layout.inputBuses.add (s);
        for (auto& s : row.out)
            layout.outputBuses.add (s);
        EXPECT_EQ (h.isBusesLayoutSupported (layout), row.accepted);
    }
}

TEST (Processor, IdentityProgramsAndEditor)
{
    Halvrin h;
    EXPECT_EQ (h.getName(), "Halvrin");
    EXPECT_EQ (h.getTailLengthSeconds(), 0.25);
    EXPECT_FALSE (h.acceptsMidi());
    EXPECT_FALSE (h.producesMidi());
    EXPECT_EQ (h.getNumPrograms(), 1);
    // Selecting or renaming a program has no effect: the single program stays at index 0 and is
    // still called "Default".
    h.setCurrentProgram (3);
    h.changeProgramName (0, "Renamed");
    EXPECT_EQ (h.getCurrentProgram(), 0);
    EXPECT_EQ (h.getProgramName (0), "Default");
    // The base class reports 0 until a host sets a rate, while the processor's own member starts
    // at 48000 with the matching delay of 48 samples.
    EXPECT_EQ (h.getSampleRate(), 0.0);
    EXPECT_EQ (h.sampleRate, 48000.0);
    EXPECT_EQ (h.engine.delay, 48);
    EXPECT_TRUE (h.hasEditor());
    // The caller owns the editor. Declared after the processor, it is destroyed first, as an
    // editor must not outlive its processor.
    std::unique_ptr<juce::AudioProcessorEditor> editor (h.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 960);
    EXPECT_EQ (editor->getHeight(), 564);
    // Compares addresses, not values: raw must point at the parameter tree's own atomics, or the
    // engine would miss later changes.
    for (int i = 0; i < params::count; ++i)
        EXPECT_EQ (h.raw[(size_t) i], h.parameters.getRawParameterValue (params::ids[i]));
}
