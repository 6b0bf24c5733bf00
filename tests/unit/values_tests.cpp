// What a parameter holds whatever it is given: non-finite values are refused on every entry
// path, and the switches hold the snapped value they report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "editor_Support.h"

using namespace editortest;

namespace
{
juce::RangedAudioParameter& param (Halvrin& h, int i) { return *h.parameters.getParameter (params::ids[i]); }

juce::String savedText (Halvrin& h)
{
    juce::MemoryBlock block;
    h.getStateInformation (block);
    auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    return xml == nullptr ? juce::String() : xml->toString();
}

// Every parameter somewhere other than its default (switches on or off, choices on an inner item).
void moveAll (Halvrin& h)
{
    for (int i = 0; i < params::count; ++i)
    {
        auto& p = param (h, i);
        p.setValueNotifyingHost (p.getDefaultValue() > 0.5f ? 0.25f : 0.75f);
    }
}

const float nonFinite[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity() };

struct Entry
{
    const char* name;
    void (*apply) (juce::RangedAudioParameter&, float);
};
// clang-format off
const Entry entries[] = {
    { "setValue", [] (juce::RangedAudioParameter& p, float v) { p.setValue (v); } },
    { "setValueNotifyingHost", [] (juce::RangedAudioParameter& p, float v) { p.setValueNotifyingHost (v); } },
    // How the VST3 wrapper hands the host's automation over.
    { "setValue, then the listeners", [] (juce::RangedAudioParameter& p, float v) { p.setValue (v); p.sendValueChangedMessageToListeners (v); } },
    // How the LV2 wrapper hands a port value (in the parameter's units) over.
    { "a value in the parameter's units", [] (juce::RangedAudioParameter& p, float v) { p.setValueNotifyingHost (p.convertTo0to1 (v)); } },
};
// clang-format on
} // namespace

TEST (Values, NonFiniteValuesNeverBecomeAParameterValue)
{
    for (const auto& entry : entries)
        for (float bad : nonFinite)
        {
            SCOPED_TRACE (juce::String (entry.name) + " " + juce::String (bad));
            Rig rig; // with the editor open, so its controls see every change too
            moveAll (rig.proc);
            pump (5);
            const auto before = rig.normalised();
            std::vector<float> rawBefore;
            for (auto* r : rig.proc.raw)
                rawBefore.push_back (r->load());
            const auto textBefore = savedText (rig.proc);

            for (int i = 0; i < params::count; ++i)
                entry.apply (rig.param (i), bad);
            pump (120); // the editor puts its controls right within a few timer ticks

            for (int i = 0; i < params::count; ++i)
            {
                SCOPED_TRACE (params::ids[i]);
                EXPECT_EQ (rig.param (i).getValue(), before[(size_t) i]);
                EXPECT_EQ (rig.proc.raw[(size_t) i]->load(), rawBefore[(size_t) i]);
                // A conversion of NaN gives the current value (an infinity is a range end).
                if (std::isnan (bad))
                {
                    EXPECT_EQ (rig.param (i).getText (bad, 32), rig.param (i).getCurrentValueAsText());
                }
                EXPECT_TRUE (std::isfinite (rig.param (i).convertFrom0to1 (bad)));
            }
            for (int k = 0; k < 15; ++k)
                EXPECT_FLOAT_EQ ((float) rig.ui->knobs[k].getValue(), rawBefore[(size_t) k])
                    << "what the knob shows: " << params::ids[k];
            EXPECT_EQ (rig.ui->modeABox.getSelectedId(), (int) rawBefore[params::modeA] + 1)
                << "a choice keeps its choice";
            EXPECT_EQ (rig.ui->monitorBox.getSelectedId(), (int) rawBefore[params::monitor] + 1);
            EXPECT_EQ (rig.ui->enableBButton.getToggleState(), rawBefore[params::enableB] > 0.5f);
            EXPECT_EQ (rig.ui->matchButton.getToggleState(), rawBefore[params::match] > 0.5f);
            EXPECT_EQ (rig.ui->clipButton.getToggleState(), rawBefore[params::clip] > 0.5f);
            EXPECT_EQ (rig.ui->bypassButton.getToggleState(), rawBefore[params::bypass] > 0.5f);
            EXPECT_EQ (savedText (rig.proc), textBefore);
            Recorder::of (*rig.ui); // paints with the values it has
        }
}

TEST (Values, TextThatIsNotANumberLeavesTheValueAlone)
{
    Halvrin h;
    moveAll (h);
    for (int i = 0; i < params::count; ++i)
    {
        auto& p = param (h, i);
        const float before = p.getValue();
        for (auto* text : { "nan", "inf", "-inf" })
            p.setValueNotifyingHost (p.getValueForText (text));
        EXPECT_TRUE (std::isfinite (p.getValue())) << params::ids[i];
        EXPECT_TRUE (std::isfinite (h.raw[(size_t) i]->load())) << params::ids[i];
        if (i < params::modeA) // knobs read "nan" as no number at all: they keep their value
        {
            EXPECT_EQ (p.getValue(), before) << params::ids[i];
        }
    }
}

TEST (Values, SwitchesHoldWhatTheyReport)
{
    struct Row
    {
        float given;
        float plain;
        float clip;
    };
    const Row rows[] = { { 0.2327f, 0, 0 }, { 0.398945f, 0, 0 }, { 0.4999f, 0, 0 }, { 0.5f, 1, 0 }, { 0.5001f, 1, 1 },
                         { 0.77f, 1, 1 },   { -0.5f, 0, 0 },     { 1.5f, 1, 1 },    { 0.0f, 0, 0 }, { 1.0f, 1, 1 } };
    for (int index : { (int) params::enableB, (int) params::match, (int) params::clip, (int) params::bypass })
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (params::ids[index]) + " given " + juce::String (row.given));
            const float expected = index == params::clip ? row.clip : row.plain;
            Halvrin h;
            auto& p = param (h, index);
            p.setValueNotifyingHost (row.given);
            EXPECT_EQ (p.getValue(), expected) << "what the host reads back";
            EXPECT_EQ (h.raw[(size_t) index]->load(), expected) << "what the engine hears";
            EXPECT_EQ (p.getCurrentValueAsText(), expected > 0.5f ? "On" : "Off");

            juce::MemoryBlock block;
            h.getStateInformation (block);
            auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
            ASSERT_NE (xml, nullptr);
            EXPECT_EQ ((float) xml->getChildByAttribute ("id", params::ids[index])->getDoubleAttribute ("value"),
                       expected)
                << "what the state saves";

            Halvrin restored;
            param (restored, index).setValueNotifyingHost (row.given > 0.5f ? 0.0f : 1.0f);
            restored.setStateInformation (block.getData(), (int) block.getSize());
            EXPECT_EQ (param (restored, index).getValue(), p.getValue()) << "what a restore installs";
        }
}
