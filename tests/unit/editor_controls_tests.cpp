/*
 * Drives the editor by calling its controls, mouse handlers and timer callback directly, then
 * reads the result back from the widgets or the processor's parameters. Each test builds a fresh
 * editor and processor, so parameters start at their defaults and nothing leaks between tests.
 * Knob i belongs to parameter i for the first 15 indices, which lets the loops index both sides
 * alike. State that the editor refreshes on its timer, such as dimming and the undo buttons, needs
 * an explicit timerCallback() before it is checked. Gesture tests attach a ParameterLog after
 * their setup, so it records just the action under test.
 */
#include "editor_Support.h"

#include <cmath>

using namespace editortest;

TEST (Editor, EveryChildAtItsRectangleWithItsText)
{
    Rig rig;
    auto& ui = *rig.ui;
    EXPECT_EQ (ui.getWidth(), 960);
    EXPECT_EQ (ui.getHeight(), 564);
    EXPECT_FALSE (ui.isResizable());
    // One display strip, 15 knobs and the 15 controls in the table below make 31. A new child has
    // to be added to this sum and given its own row or check.
    EXPECT_EQ (ui.getNumChildComponents(), 31);
    EXPECT_EQ (ui.display.getBounds(), juce::Rectangle<int> (0, 60, 960, 149)) << "the display strip";
    EXPECT_TRUE (ui.display.isVisible());

    // One expected control. Name and text are separate because they can differ: the compare button
    // is named "A / B" but reads "A  >  B", and the combo boxes have an empty name.
    struct Row
    {
        juce::Component& c;
        juce::Rectangle<int> bounds;
        const char* name;
        const char* text;
    };
    // clang-format off
    const Row rows[] = {
        { ui.presetBox, { 278, 15, 148, 30 }, "", "Custom" },     { ui.saveButton, { 433, 15, 52, 30 }, "Save", "Save" },
        { ui.loadButton, { 490, 15, 52, 30 }, "Load", "Load" },   { ui.undoButton, { 555, 15, 54, 30 }, "Undo", "Undo" },
        { ui.redoButton, { 614, 15, 54, 30 }, "Redo", "Redo" },   { ui.compareButton, { 677, 15, 74, 30 }, "A / B", "A  >  B" },
        { ui.waveButton, { 766, 15, 76, 30 }, "WAVE", "WAVE" },   { ui.bypassButton, { 851, 15, 89, 30 }, "BYPASS", "BYPASS" },
        { ui.modeABox, { 315, 232, 138, 28 }, "", "Warm" },       { ui.enableBButton, { 660, 232, 77, 28 }, "Enable B", "Enable B" },
        { ui.modeBBox, { 788, 232, 138, 28 }, "", "Grit" },       { ui.matchButton, { 610, 435, 145, 34 }, "MATCH", "MATCH" },
        { ui.clipButton, { 767, 435, 145, 34 }, "CLIP", "CLIP" }, { ui.monitorBox, { 610, 492, 190, 30 }, "", "Full mix" },
        { ui.qualityBox, { 808, 492, 104, 30 }, "", "Standard" },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (row.c.getBounds(), row.bounds);
        EXPECT_TRUE (row.c.isVisible());
        EXPECT_EQ (row.c.getParentComponent(), &ui);
        EXPECT_EQ (row.c.getName(), row.name);
        // The table mixes buttons and combo boxes as plain components, so the casts pick out which
        // text check applies to the row.
        if (auto* b = dynamic_cast<juce::Button*> (&row.c))
        {
            EXPECT_EQ (b->getButtonText(), row.text);
        }
        if (auto* box = dynamic_cast<juce::ComboBox*> (&row.c))
        {
            EXPECT_EQ (shown (*box), row.text);
        }
        // Buttons and combo boxes both derive from this JUCE class, so the check covers every row
        // in the table.
        if (auto* tip = dynamic_cast<juce::SettableTooltipClient*> (&row.c))
        {
            EXPECT_EQ (tip->getTooltip(), "");
        }
    }

    // The first ten knobs are 86 wide and 86 apart, so they touch, except for the step from 373 to
    // 502, which leaves 43 pixels between the lanes. The last five are 93 wide and 105 apart,
    // leaving 12.
    const int xs[15] = { 29, 115, 201, 287, 373, 502, 588, 674, 760, 846, 35, 140, 245, 350, 455 };
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ (ui.knobs[i].getBounds(), juce::Rectangle<int> (xs[i], i < 10 ? 285 : 436, i < 10 ? 86 : 93, 100))
            << i;

    // These hold a state and mirror a setting, so a click has to flip them. The five in the next
    // loop trigger an action and must spring back.
    for (auto* b : { &ui.enableBButton, &ui.matchButton, &ui.clipButton, &ui.bypassButton, &ui.waveButton })
        EXPECT_TRUE (b->getClickingTogglesState()) << b->getName();
    for (auto* b : { &ui.compareButton, &ui.undoButton, &ui.redoButton, &ui.saveButton, &ui.loadButton })
        EXPECT_FALSE (b->getClickingTogglesState()) << b->getName();
    EXPECT_FALSE (ui.waveButton.getToggleState());
    EXPECT_EQ (ui.enableBButton.findColour (juce::TextButton::buttonOnColourId), accentB);
    EXPECT_EQ (ui.matchButton.findColour (juce::TextButton::buttonOnColourId), accentA);
    // The addresses are compared, so an equal copy of the skin would fail. JUCE looks up through
    // the parents for a look, which is how a knob can report the editor's skin without one of its
    // own.
    EXPECT_EQ (&ui.getLookAndFeel(), &ui.skin);
    EXPECT_EQ (&ui.knobs[3].getLookAndFeel(), &ui.skin);
}

TEST (Editor, KnobSettingsRangesAndArcColours)
{
    Rig rig;
    for (int i = 0; i < 15; ++i)
    {
        SCOPED_TRACE (params::ids[i]);
        auto& knob = rig.ui->knobs[i];
        EXPECT_EQ (knob.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (knob.getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_TRUE (knob.isTextBoxEditable());
        EXPECT_EQ (knob.getTextBoxWidth(), 83);
        EXPECT_EQ (knob.getTextBoxHeight(), 20);
        const auto rotary = knob.getRotaryParameters();
        // JUCE measures these angles clockwise from the top. 1.2 pi to 2.8 pi is a sweep of 1.6
        // pi, or 288 degrees, centred on 2 pi, so the middle of the travel points straight up.
        EXPECT_FLOAT_EQ (rotary.startAngleRadians, 1.2f * juce::MathConstants<float>::pi);
        EXPECT_FLOAT_EQ (rotary.endAngleRadians, 2.8f * juce::MathConstants<float>::pi);
        EXPECT_TRUE (rotary.stopAtEnd);

        const auto& range = rig.param (i).getNormalisableRange();
        EXPECT_EQ (knob.getMinimum(), range.start);
        EXPECT_EQ (knob.getMaximum(), range.end);
        EXPECT_TRUE (knob.isDoubleClickReturnEnabled());
        // The default is stored normalised and converted back in float, so a small rounding error
        // is allowed here, unlike for the range ends above.
        EXPECT_NEAR (knob.getDoubleClickReturnValue(), rig.param (i).convertFrom0to1 (rig.param (i).getDefaultValue()),
                     1e-4);

        // Knobs 0 to 4 are lane A, 5 to 9 lane B, and 10 to 14 the shared controls.
        const auto arc = i < 5 ? accentA : i < 10 ? accentB : foreground;
        EXPECT_EQ (knob.findColour (juce::Slider::rotarySliderFillColourId), arc);
        static const char* const captions[15] = { "DRIVE", "LOW CUT", "HIGH CUT", "WET",    "WIDTH",
                                                  "DRIVE", "LOW CUT", "HIGH CUT", "WET",    "WIDTH",
                                                  "INPUT", "DRY",     "361 Hz",   "OUTPUT", "CEILING" };
        EXPECT_EQ (rig.ui->captions[i], captions[i]);
    }
}

// Tests each binding in both directions, parameter to control and control to parameter. The checks
// follow at once without running the message loop, so the updates have to be synchronous.
TEST (Editor, ControlsAndParametersFollowEachOther)
{
    Rig rig;
    auto& ui = *rig.ui;
    for (int i = 0; i < 15; ++i)
    {
        SCOPED_TRACE (params::ids[i]);
        rig.param (i).setValueNotifyingHost (0.25f);
        EXPECT_NEAR (ui.knobs[i].getValue(), rig.param (i).convertFrom0to1 (0.25f), 1e-3);
        const float target = rig.param (i).convertFrom0to1 (0.75f);
        ui.knobs[i].setValue (target, juce::sendNotificationSync);
        // The knob snaps to the parameter's step, so the stored value may differ from the target
        // by up to that step.
        EXPECT_NEAR (rig.plain (i), target, rig.param (i).getNormalisableRange().interval);
    }

    struct Box
    {
        juce::ComboBox& box;
        int index;
    };
    for (const auto& b : { Box { ui.modeABox, params::modeA }, Box { ui.modeBBox, params::modeB },
                           Box { ui.monitorBox, params::monitor } })
    {
        SCOPED_TRACE (params::ids[b.index]);
        EXPECT_EQ (b.box.getNumItems(), 5);
        // Item ids start at 1 because JUCE uses 0 for "nothing selected". A choice value is
        // therefore the id minus one: value 3 selects id 4, and id 2 stores 1.
        EXPECT_EQ (b.box.getItemId (0), 1);
        rig.setPlain (b.index, 3);
        EXPECT_EQ (b.box.getSelectedId(), 4);
        b.box.setSelectedId (2, juce::sendNotificationSync);
        EXPECT_EQ (rig.plain (b.index), 1.0f);
    }
    for (int k = 0; k < 5; ++k)
    {
        EXPECT_EQ (ui.modeABox.getItemText (k), params::modeTexts[k]);
        EXPECT_EQ (ui.monitorBox.getItemText (k), params::monitorTexts[k]);
    }
    // The quality: three items, bound both ways.
    ASSERT_EQ (ui.qualityBox.getNumItems(), 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ (ui.qualityBox.getItemText (k), params::qualityTexts[k]);
    rig.setPlain (params::quality, 2);
    EXPECT_EQ (ui.qualityBox.getSelectedId(), 3);
    ui.qualityBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (rig.plain (params::quality), 1.0f);

    struct Toggle
    {
        juce::Button& button;
        int index;
    };
    for (const auto& t : { Toggle { ui.enableBButton, params::enableB }, Toggle { ui.matchButton, params::match },
                           Toggle { ui.clipButton, params::clip }, Toggle { ui.bypassButton, params::bypass } })
    {
        SCOPED_TRACE (params::ids[t.index]);
        // Starts from whatever the parameter's default is, so the test holds for switches that
        // begin on as well as off.
        const bool before = rig.param (t.index).getValue() > 0.5f;
        EXPECT_EQ (t.button.getToggleState(), before);
        t.button.setToggleState (! before, juce::sendNotificationSync);
        EXPECT_EQ (rig.param (t.index).getValue() > 0.5f, ! before);
        // Goes back through the parameter, which tests the other direction and leaves the switch
        // as it was found.
        rig.param (t.index).setValueNotifyingHost (before ? 1.0f : 0.0f);
        EXPECT_EQ (t.button.getToggleState(), before);
    }
}

// Calls the formatter directly, so no slider range or step alters the value first. Percentages and
// levels keep one decimal, while frequencies show up to two and drop trailing zeros. Wet and dry
// levels read "Off" at the bottom: -59.99 already does, -59.9 does not. Input has no such floor
// and prints -60.0 dB.
TEST (Editor, ValueTexts)
{
    Rig rig;
    struct Row
    {
        int index;
        double value;
        const char* text;
    };
    // clang-format off
    const Row rows[] = {
        { params::amountA, 50, "50.0 %" },     { params::widthB, 155, "155.0 %" },     { params::amountB, 0.04, "0.0 %" },
        { params::lowA, 80, "80 Hz" },         { params::lowB, 123.4, "123.4 Hz" },    { params::highA, 16000, "16000 Hz" },
        { params::highB, 1234.5678, "1234.57 Hz" },
        { params::wetA, -60, "Off" },          { params::dry, -59.99, "Off" },         { params::wetB, -59.9, "-59.9 dB" },
        { params::dry, 6, "6.0 dB" },
        { params::input, -24, "-24.0 dB" },    { params::input, -60, "-60.0 dB" },     { params::dip, -7.9, "-7.9 dB" },
        { params::output, 12, "12.0 dB" },     { params::ceiling, -0.3, "-0.3 dB" },
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ (rig.ui->knobs[row.index].getTextFromValue (row.value), row.text)
            << params::ids[row.index] << " " << row.value;
}

// Parsing alone, before any clamping: "12.5 Hz" gives 12.5 for a low cut although its range starts
// at 20. The word "off" means -60 for wet and dry levels, whatever its case or surrounding spaces.
// Elsewhere it is just text without a leading number and gives 0, as do "offset", "abc 5", "nan"
// and an empty string.
TEST (Editor, TextsToValues)
{
    Rig rig;
    struct Row
    {
        int index;
        const char* text;
        double value;
    };
    // clang-format off
    const Row rows[] = {
        { params::dry, "OFF", -60 },          { params::wetA, "  off ", -60 },     { params::wetB, "oFf", -60 },
        { params::input, "off", 0 },          { params::ceiling, "Off", 0 },       { params::amountA, "off", 0 },
        { params::dry, "offset", 0 },         { params::lowA, "12.5 Hz", 12.5 },   { params::input, "  -3.2dB", -3.2 },
        { params::highA, "1e3", 1000 },       { params::widthA, "abc 5", 0 },      { params::output, "", 0 },
        { params::wetA, "+4.5 dB", 4.5 },     { params::amountB, "nan", 0 },
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ (rig.ui->knobs[row.index].getValueFromText (row.text), row.value)
            << params::ids[row.index] << " '" << row.text << "'";
}

// Takes the whole path from the text box through parsing, clamping and snapping to the parameter,
// and back to the text shown.
TEST (Editor, TypingIntoATextBoxSetsTheParameter)
{
    Rig rig;
    // JUCE keeps a slider's text box as a private Label child, so it has to be found by type among
    // the children.
    auto labelOf = [] (juce::Slider& s) -> juce::Label& {
        for (auto* c : s.getChildren())
            if (auto* l = dynamic_cast<juce::Label*> (c))
                return *l;
        // The lambda returns a reference and has nothing to return here; GoogleTest reports the
        // exception as a failure of this test.
        throw std::runtime_error ("no text box");
    };
    struct Row
    {
        int index;
        const char* typed;
        float value;
        const char* shown;
    };
    // 9999 is held at the low cut's top of 500. 1234.5 snaps to the high cut's 1 Hz step, with the
    // half rounded up to 1235.
    const Row rows[] = { { params::dry, "OFF", -60.0f, "Off" },
                         { params::input, "off", 0.0f, "0.0 dB" },
                         { params::wetA, " 2.5 dB", 2.5f, "2.5 dB" },
                         { params::lowB, "9999", 500.0f, "500 Hz" },
                         { params::highA, "1234.5 Hz", 1235.0f, "1235 Hz" } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (params::ids[row.index]);
        // Moves the parameter three units above its minimum first, for example to -57 dB for dry,
        // so that the typed text has to cause a real change. Otherwise a parameter already at the
        // expected value would pass untouched.
        rig.setPlain (row.index, 3.0f + (float) rig.param (row.index).getNormalisableRange().start);
        auto& label = labelOf (rig.ui->knobs[row.index]);
        EXPECT_TRUE (label.isEditableOnSingleClick() || label.isEditableOnDoubleClick());
        // Stands in for finishing an edit: the notification makes the slider read the label's
        // text.
        label.setText (row.typed, juce::sendNotificationSync);
        EXPECT_NEAR (rig.plain (row.index), row.value, 1e-3f);
        // The box is rewritten from the stored value, so "OFF" comes back as "Off" and the leading
        // space of " 2.5 dB" is gone.
        EXPECT_EQ (label.getText(), row.shown);
    }
}

TEST (Editor, TimerDimsLaneBAndTheCeiling)
{
    Rig rig;
    auto& ui = *rig.ui;
    struct Row
    {
        bool enableB;
        int monitor;
        bool clip;
        float laneB, modeB, ceiling;
    };
    // Lane B is lit when it is enabled or when the monitor is at 2, its solo; monitor values 1 and
    // 4 leave it dim. The ceiling depends on the clip switch alone.
    const Row rows[] = {
        { false, 0, false, 0.48f, 0.55f, 0.48f }, { true, 0, false, 1.0f, 1.0f, 0.48f },
        { false, 2, true, 1.0f, 1.0f, 1.0f },     { false, 1, true, 0.48f, 0.55f, 1.0f },
        { false, 4, false, 0.48f, 0.55f, 0.48f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String ((int) row.enableB) + " " + juce::String (row.monitor) + " "
                      + juce::String ((int) row.clip));
        rig.setPlain (params::enableB, row.enableB);
        rig.setPlain (params::monitor, (float) row.monitor);
        rig.setPlain (params::clip, row.clip);
        // Nothing pumps messages inside this loop, so the timer cannot fire by itself and the tick
        // is called by hand.
        ui.timerCallback();
        // Components keep their alpha in eight bits.
        const float step = 1.0f / 255.0f;
        // 0.48 is kept as 122 / 255, about 0.4784, hence the tolerance of one step. Full opacity
        // is 255 / 255, so lane A below can be compared exactly.
        for (int i = 5; i < 10; ++i)
            EXPECT_NEAR (ui.knobs[i].getAlpha(), row.laneB, step);
        EXPECT_NEAR (ui.modeBBox.getAlpha(), row.modeB, step);
        EXPECT_NEAR (ui.knobs[params::ceiling].getAlpha(), row.ceiling, step);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ (ui.knobs[i].getAlpha(), 1.0f);
        EXPECT_EQ (ui.laneBActive(), row.enableB || row.monitor == 2);
        // Dimmed controls still work.
        EXPECT_TRUE (ui.knobs[7].isEnabled());
        EXPECT_TRUE (ui.knobs[params::ceiling].isEnabled());
    }
    EXPECT_FALSE (ui.enableBButton.getToggleState()) << "Solo B never switches lane B on";
    EXPECT_TRUE (ui.isTimerRunning());
    // Integer division: 24 ticks a second become an interval of 41 ms.
    EXPECT_EQ (ui.getTimerInterval(), 1000 / 24);
}

TEST (Editor, UndoAndRedoButtonsFollowTheUndoManager)
{
    Rig rig;
    auto& ui = *rig.ui;
    EXPECT_FALSE (ui.undoButton.isEnabled());
    EXPECT_FALSE (ui.redoButton.isEnabled());

    type (ui.knobs[params::amountA], "70"); // one complete gesture
    ui.timerCallback();
    EXPECT_TRUE (ui.undoButton.isEnabled());
    EXPECT_FALSE (ui.redoButton.isEnabled());

    // Calls the handler directly, which bypasses the button's enabled state and the mouse. The
    // enabled state is refreshed by the tick, so a timerCallback() has to come before each check
    // of it.
    ui.undoButton.onClick();
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 50.0f);
    ui.timerCallback();
    EXPECT_FALSE (ui.undoButton.isEnabled());
    EXPECT_TRUE (ui.redoButton.isEnabled());

    ui.redoButton.onClick();
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 70.0f);
    ui.timerCallback();
    EXPECT_TRUE (ui.undoButton.isEnabled());
    EXPECT_FALSE (ui.redoButton.isEnabled());
}

TEST (Editor, CompareSwapsWholeSettingsAsOneUndoStepEach)
{
    Rig rig;
    auto& ui = *rig.ui;
    std::vector<float> defaults = rig.normalised();
    // Every parameter away from its default, switches and monitor included.
    for (int i = 0; i < params::count; ++i)
        rig.param (i).setValueNotifyingHost (defaults[(size_t) i] > 0.5f ? 0.0f : 1.0f);
    const auto edited = rig.normalised();
    ui.timerCallback();
    // Drops the steps made by the edits above, so that the final canUndo() check counts nothing
    // but the two swaps.
    rig.proc.undoManager.clearUndoHistory();
    // Selects a name without loading that preset. The swap then has a name to clear, while the
    // edited parameters stay as they are.
    ui.presetBox.setSelectedId (4, juce::dontSendNotification);

    ParameterLog log (rig.proc);
    ui.compareButton.onClick();
    expectSame (rig.normalised(), defaults);
    EXPECT_EQ (ui.compareButton.getButtonText(), "B  >  A");
    EXPECT_EQ (shown (ui.presetBox), "Custom");
    // Three events per parameter, in index order: parameter 2 owns events 6, 7 and 8. A wrong
    // count stops the test here, because the loop below would index past the end.
    ASSERT_EQ (log.events.size(), 3u * params::count);
    for (int i = 0; i < params::count; ++i)
    {
        EXPECT_EQ (log.events[(size_t) (3 * i)], (ParameterLog::Event { ParameterLog::Event::begin, i, 0 }));
        EXPECT_EQ (log.events[(size_t) (3 * i + 1)],
                   (ParameterLog::Event { ParameterLog::Event::value, i, rig.param (i).getDefaultValue() }));
        EXPECT_EQ (log.events[(size_t) (3 * i + 2)], (ParameterLog::Event { ParameterLog::Event::end, i, 0 }));
    }

    ui.compareButton.onClick();
    expectSame (rig.normalised(), edited);
    EXPECT_EQ (ui.compareButton.getButtonText(), "A  >  B");

    // Two presses, two undo steps.
    rig.proc.undoManager.undo();
    expectSame (rig.normalised(), defaults);
    rig.proc.undoManager.undo();
    expectSame (rig.normalised(), edited);
    EXPECT_FALSE (rig.proc.undoManager.canUndo());
}

// A press exchanges the live settings with the stored ones. With 20 on A, the first press brings
// in the defaults and stores 20. After the edits to 90, the second brings 20 back and stores 90,
// and the third brings 90 back.
TEST (Editor, CompareKeepsEditsWithTheSideTheyWereMadeOn)
{
    Rig rig;
    auto& ui = *rig.ui;
    rig.setPlain (params::amountA, 20.0f);
    ui.compareButton.onClick(); // to B: defaults
    rig.setPlain (params::amountA, 90.0f);
    rig.setPlain (params::monitor, 2.0f);
    ui.compareButton.onClick(); // back to A
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 20.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::monitor), 0.0f);
    ui.compareButton.onClick(); // B again, with its own edits
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 90.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::monitor), 2.0f);
    // Three presses are an odd number, so the editor ends on side B.
    EXPECT_TRUE (ui.swapped);
}

TEST (Editor, PresetBoxListsThePresetsAndShowsCustom)
{
    Rig rig;
    auto& box = rig.ui->presetBox;
    // Id 0 means that no item is selected, and the box then shows its placeholder text, so
    // "Custom" is not an entry in the list.
    EXPECT_EQ (box.getSelectedId(), 0);
    EXPECT_EQ (shown (box), "Custom");
    EXPECT_EQ (box.getTextWhenNothingSelected(), "Custom");
    const char* names[] = { "Initial", "Kick body", "Attack",   "Sub octave", "Bass edge", "808 growl",
                            "Folded",  "Feather",   "Bus dirt", "Pressure",   "Wide grit", "Mono bass" };
    ASSERT_EQ (box.getNumItems(), 12);
    for (int k = 0; k < 12; ++k)
    {
        EXPECT_EQ (box.getItemId (k), k + 1);
        EXPECT_EQ (box.getItemText (k), names[k]);
    }

    // The synchronous notification makes this a real choice by the user, so the preset is loaded
    // before the next line runs.
    box.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (shown (box), "Attack");
    EXPECT_FLOAT_EQ (rig.plain (params::lowA), 400.0f);

    // Hand edits leave the name; an A/B swap shows "Custom" again.
    rig.setPlain (params::lowA, 300.0f);
    EXPECT_EQ (shown (box), "Attack");
    rig.ui->compareButton.onClick();
    EXPECT_EQ (shown (box), "Custom");
}

namespace
{
// One press on the display and what it should do. The position is relative to the window, so the
// strip's top edge is at y = 60.
struct Press
{
    int x, y;
    bool shift, laneB;
    int picked;  // index into ids, or -1 for an ignored press
    float value; // the picked parameter's value after the press
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Press. Without it a failing case would be named by its raw bytes.
void PrintTo (const Press& p, std::ostream* out)
{
    *out << "press at " << p.x << ", " << p.y << (p.shift ? " with Shift" : "") << (p.laneB ? ", lane B on" : "");
}

class BandDrag : public ::testing::TestWithParam<Press>
{};
} // namespace

TEST_P (BandDrag, PressPicksTheBandAndSetsIt)
{
    const auto press = GetParam();
    Rig rig;
    auto& ui = *rig.ui;
    rig.setPlain (params::enableB, press.laneB);
    // Taken after lane B is set, so the comparison further down sees nothing but what the press
    // changed. The log starts after that for the same reason.
    const auto before = rig.normalised();

    ParameterLog log (rig.proc);
    ui.display.mouseDown (mouseAt (ui, press.x, press.y, press.shift));
    EXPECT_EQ (ui.display.dragging, press.picked);
    if (press.picked < 0)
    {
        // An ignored press must not even open a gesture, since no release would close it.
        EXPECT_TRUE (log.events.empty());
        return;
    }
    // The press opens the gesture and sets the value; the end is sent on release, so everything in
    // between belongs to one gesture.
    ASSERT_EQ (log.events.size(), 2u);
    EXPECT_EQ (log.events[0], (ParameterLog::Event { ParameterLog::Event::begin, press.picked, 0 }));
    EXPECT_EQ (log.events[1].kind, ParameterLog::Event::value);
    // The tolerance is relative, 0.2 %: about 0.5 Hz at 254.6 Hz, which leaves room for rounding
    // to a whole hertz.
    EXPECT_NEAR (rig.plain (press.picked), press.value, press.value * 2e-3f);
    for (int i = 0; i < params::count; ++i)
        if (i != press.picked)
        {
            EXPECT_EQ (rig.param (i).getValue(), before[(size_t) i]) << params::ids[i];
        }

    // Released without Shift, even in the cases pressed with it: the band was chosen at the press
    // and the release must end that same one.
    ui.display.mouseUp (mouseAt (ui, press.x, press.y));
    EXPECT_EQ (ui.display.dragging, -1);
    EXPECT_EQ (log.events.back(), (ParameterLog::Event { ParameterLog::Event::end, press.picked, 0 }));
}

// x from 40 to 746 spans 20 Hz to 20 kHz logarithmically: x = 300 gives 20 * 1000^(260 / 706),
// about 254.6 Hz. Below about 700 Hz a press takes the low cut, above it the high cut. With lane B
// on, y = 73 still belongs to lane A and y = 74 to lane B, while Shift takes lane B even in the
// top rows. The cases at 39, 747, 59 and 181 lie one pixel outside the accepted area.
INSTANTIATE_TEST_SUITE_P (
    Editor, BandDrag,
    ::testing::Values (
        Press { 40, 100, false, false, params::lowA, 20.0f }, Press { 746, 100, false, false, params::highA, 20000.0f },
        Press { 403, 100, false, false, params::lowA, 500.0f },   // about 697 Hz, held at the low cut's top
        Press { 404, 100, false, false, params::highA, 1000.0f }, // about 704 Hz, held at the high cut's bottom
        Press { 216, 60, false, false, params::lowA, 111.9f },
        Press { 216, 180, true, false, params::lowA, 111.9f }, // Shift means nothing without lane B
        Press { 300, 73, false, true, params::lowA, 254.6f }, Press { 300, 74, false, true, params::lowB, 254.6f },
        Press { 650, 60, true, true, params::highB, 7818.0f }, Press { 650, 180, false, true, params::highB, 7818.0f },
        Press { 39, 100, false, false, -1, 0 }, Press { 747, 100, false, false, -1, 0 },
        Press { 300, 59, false, false, -1, 0 }, Press { 300, 181, false, true, -1, 0 }));

TEST (Editor, BandDragClampsAndFollowsOnlyTheHorizontalPosition)
{
    Rig rig;
    auto& ui = *rig.ui;
    ui.display.mouseDown (mouseAt (ui, 200, 100));
    ASSERT_EQ (ui.display.dragging, params::lowA);
    // Far outside the plot both ways: the held band stays held, and the value stops at the low
    // cut's own top of 500 Hz, not at the end of the axis.
    ui.display.mouseDrag (mouseAt (ui, 2000, 500));
    EXPECT_FLOAT_EQ (rig.plain (params::lowA), 500.0f);
    ui.display.mouseDrag (mouseAt (ui, -300, -40));
    EXPECT_FLOAT_EQ (rig.plain (params::lowA), 20.0f);
    ui.display.mouseUp (mouseAt (ui, 0, 0));

    // x = 600 is about 4.8 kHz, well above the split, so this press takes the high cut.
    ui.display.mouseDown (mouseAt (ui, 600, 100));
    ASSERT_EQ (ui.display.dragging, params::highA);
    ui.display.mouseDrag (mouseAt (ui, -300, 100));
    EXPECT_FLOAT_EQ (rig.plain (params::highA), 1000.0f);
    ui.display.mouseDrag (mouseAt (ui, 5000, 100));
    EXPECT_FLOAT_EQ (rig.plain (params::highA), 20000.0f);
    ui.display.mouseUp (mouseAt (ui, 0, 0));

    // A drag without a press on a band changes nothing.
    const auto before = rig.normalised();
    ui.display.mouseDrag (mouseAt (ui, 300, 100));
    EXPECT_EQ (rig.normalised(), before);

    // In the waveform view presses in the display do nothing.
    ui.waveButton.setToggleState (true, juce::dontSendNotification);
    ui.display.mouseDown (mouseAt (ui, 300, 100));
    EXPECT_EQ (ui.display.dragging, -1);
    EXPECT_EQ (rig.normalised(), before);
}

TEST (Editor, BandDragIsItsOwnUndoStep)
{
    Rig rig;
    auto& ui = *rig.ui;
    // The number is the preset's item id: 3 is "Attack", which puts lane A's low cut at 400 Hz.
    ui.preset (3);
    ui.display.mouseDown (mouseAt (ui, 250, 100));
    ui.display.mouseDrag (mouseAt (ui, 260, 100));
    ui.display.mouseUp (mouseAt (ui, 260, 100));
    // Makes sure that the drag, which ends at about 172 Hz, really moved the value; otherwise the
    // undo check below would prove nothing.
    EXPECT_NE (rig.plain (params::lowA), 400.0f);

    rig.proc.undoManager.undo();
    EXPECT_FLOAT_EQ (rig.plain (params::lowA), 400.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 53.0f) << "the preset before the drag stays";
}

TEST (Editor, NewEditorStartsFromItsOwnInitialState)
{
    // The processor outlives both editors, so the test can tell what lives in the parameters from
    // what belongs to one editor. The view, the A/B side, the stored settings and the preset name
    // start afresh.
    Halvrin proc;
    {
        Interface ui (proc);
        ui.waveButton.setToggleState (true, juce::dontSendNotification);
        // Leaves the first editor on side B with the old settings stored, so the checks below
        // would notice if either carried over.
        ui.compareButton.onClick();
        ui.preset (6);
        ui.display.mouseDown (mouseAt (ui, 300, 100)); // closed in the middle of a drag
    }
    Interface ui (proc);
    EXPECT_FALSE (ui.waveButton.getToggleState());
    EXPECT_EQ (ui.compareButton.getButtonText(), "A  >  B");
    EXPECT_FALSE (ui.swapped);
    EXPECT_EQ (shown (ui.presetBox), "Custom");
    EXPECT_EQ (ui.display.dragging, -1);
    // The stored side is filled with the parameters' defaults, not with their current values,
    // which the preset has changed.
    for (int i = 0; i < params::count; ++i)
        EXPECT_EQ (ui.stash[i], proc.parameters.getParameter (params::ids[i])->getDefaultValue()) << params::ids[i];
    // Controls show the parameters as the last editor left them.
    EXPECT_EQ (ui.modeBBox.getSelectedId(), 3);
    EXPECT_TRUE (ui.enableBButton.getToggleState());
}
