/*
 * Builds the plug-in's editor window, ties its controls to the parameters and decides on a timer
 * what to repaint. JUCE attachments carry edits between the controls and the parameter tree, while
 * the history listens to the gestures and turns them into undo steps. Each tick first settles
 * button states and dimming, then compares the window with the values kept in `shown`, asks the
 * display strip for its own changes and repaints the areas that differ. The A/B swap writes the
 * parameters directly, as one grouped undo step. The layout is in fixed coordinates, so a size
 * imposed from outside is pushed back to width by height.
 */
#include "editor/Interface.h"

#include <cmath>
#include <cstring>

#include "editor/Lettering.h"
#include "editor/PresetTable.h"
#include "editor/Theme.h"
#include "engine/Monitor.h"
#include "shell/Plugin.h"

namespace
{
// Frequencies show as many digits as they have; other units one decimal. A level knob at its
// lowest (silence) shows "Off".
juce::String knobText (int i, double v)
{
    const auto& entry = params::table[i];
    // The 0.01 margin lets a value that comes back from the normalised range a hair above the
    // minimum still read as "Off".
    if (entry.offAtMinimum && v <= entry.minimum + 0.01)
        return "Off";
    return (std::strcmp (entry.unit, "Hz") == 0 ? lettering::plain (v) : lettering::oneDecimal (v)) + " " + entry.unit;
}

double knobValue (int i, const juce::String& text)
{
    const auto& entry = params::table[i];
    // Accepts the word knobText shows, so that confirming an unchanged "Off" in the text box keeps
    // the knob at its minimum.
    if (entry.offAtMinimum && text.trim().equalsIgnoreCase ("off"))
        return entry.minimum;
    // The number the text starts with; no number reads as 0.
    const double v = text.getDoubleValue();
    return std::isnan (v) ? 0.0 : v;
}

// Stores `now` into `kept` and tells whether it differs, bit for bit (a NaN equals itself).
template <typename T> bool update (T& kept, T now)
{
    // A plain != would report a NaN as changed on every call. The price is that 0.0 and -0.0 count
    // as different, which costs at most one extra repaint.
    if (std::memcmp (&kept, &now, sizeof (T)) == 0)
        return false;
    kept = now;
    return true;
}

// The knobs under the lanes, left to right, and the captions above them and above each lane's.
const params::Index bottomRow[] = { params::input, params::dry, params::dip, params::output, params::ceiling };
// Matched by position with bottomRow, so the two lists have to be reordered together.
const char* const bottomCaptions[] = { "INPUT", "DRY", "361 Hz", "OUTPUT", "CEILING" };
// Matched by position with the order of each lane's knobs().
const char* const laneCaptions[] = { "DRIVE", "LOW CUT", "HIGH CUT", "WET", "WIDTH" };

bool isKnob (int i) { return params::table[i].kind == params::Kind::knob; }
} // namespace

// The display keeps the three callbacks and calls them when it paints, is pressed or is asked for
// changes, so they read the controls' state at that moment.
Interface::Interface (Halvrin& p)
    : juce::AudioProcessorEditor (p), proc (p), history (p.undoManager, p.getParameters()),
      display (p.feed, p.parameters,
               { [this] { return waveButton.getToggleState(); }, [this] { return laneBActive(); },
                 [this] { return proc.getSampleRate(); } })
{
    setLookAndFeel (&skin);
    addAndMakeVisible (display);
    for (int k = 0; k < 5; ++k)
    {
        captions[params::laneA.knobs()[(size_t) k]] = laneCaptions[k];
        captions[params::laneB.knobs()[(size_t) k]] = laneCaptions[k];
        captions[bottomRow[k]] = bottomCaptions[k];
    }

    // The side not in use starts as the defaults, so the first swap brings up the default
    // settings. The stash holds normalised values, as swap() sends them.
    for (int i = 0; i < params::count; ++i)
        stash[i] = parameter (i).getDefaultValue();

    for (int i = 0; i < params::count; ++i)
    {
        // The knobs array is indexed by parameter, so entries of other kinds exist but are never
        // shown or attached.
        if (! isKnob (i))
            continue;
        auto& knob = knobs[i];
        addAndMakeVisible (knob);
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 83, 20);
        knob.setColour (juce::Slider::rotarySliderFillColourId,
                        params::laneA.holds (i)       ? accentA
                            : params::laneB.holds (i) ? accentB
                                                      : foreground);
        sliderAttachments.push_back (std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (
            proc.parameters, params::ids[i], knob));
        // After the attachment, which installs the parameter's own text functions.
        knob.textFromValueFunction = [i] (double v) { return knobText (i, v); };
        knob.valueFromTextFunction = [i] (const juce::String& text) { return knobValue (i, text); };
        // The attachment has already filled the text box using the parameter's own text; this
        // rewrites it with the functions set above.
        knob.updateText();
    }

    struct BoxBinding
    {
        juce::ComboBox& box;
        int index;
    };
    for (auto& b : { BoxBinding { modeABox, params::modeA }, BoxBinding { modeBBox, params::modeB },
                     BoxBinding { monitorBox, params::monitor }, BoxBinding { qualityBox, params::quality } })
    {
        addAndMakeVisible (b.box);
        // The items have to be in place before the attachment is made, since it selects the
        // current choice at once. Ids start at 1 because a combo box takes 0 as nothing selected.
        b.box.addItemList (textsOf (b.index), 1);
        boxAttachments.push_back (std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (
            proc.parameters, params::ids[b.index], b.box));
    }

    struct ButtonBinding
    {
        juce::TextButton& button;
        int index;
    };
    for (auto& b : { ButtonBinding { enableBButton, params::enableB }, ButtonBinding { matchButton, params::match },
                     ButtonBinding { clipButton, params::clip }, ButtonBinding { bypassButton, params::bypass } })
    {
        addAndMakeVisible (b.button);
        b.button.setClickingTogglesState (true);
        buttonAttachments.push_back (std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (
            proc.parameters, params::ids[b.index], b.button));
    }
    enableBButton.setColour (juce::TextButton::buttonOnColourId, accentB);

    for (auto* b : { &waveButton, &compareButton, &undoButton, &redoButton, &saveButton, &loadButton })
        addAndMakeVisible (*b);
    undoButton.onClick = [this] { proc.undoManager.undo(); };
    redoButton.onClick = [this] { proc.undoManager.redo(); };
    waveButton.setClickingTogglesState (true);
    compareButton.onClick = [this] { swap(); };
    compareButton.setButtonText ("A  >  B");

    addAndMakeVisible (presetBox);
    presetBox.setTextWhenNothingSelected ("Custom");
    for (int i = 0; i < presets::count; ++i)
        presetBox.addItem (presets::table[i].name, i + 1);
    // Id 0 shows "Custom". A preset's id is its table position plus 1, and that id is what
    // preset() receives.
    presetBox.setSelectedId (0, juce::dontSendNotification);
    presetBox.onChange = [this] { preset (presetBox.getSelectedId()); };

    saveButton.onClick = [this] { file (true); };
    loadButton.onClick = [this] { file (false); };

    onFailure = [] {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Halvrin",
                                                "Could not read or write preset.");
    };

    // This calls resized() and through it holdSize(), which does nothing until `sized` is set on
    // the next line.
    setSize (width, height);
    sized = true;
    // Runs one tick by hand so that dimming and button states are right before the first timed
    // one.
    timerCallback();
    startTimerHz (24);
}

Interface::~Interface()
{
    // Stopped first so that no tick reaches an editor being torn down.
    stopTimer();
    // The skin is a member, and JUCE requires that no component still refers to a look-and-feel
    // when it is destroyed.
    setLookAndFeel (nullptr);
}

juce::RangedAudioParameter& Interface::parameter (int index) const
{
    return *proc.parameters.getParameter (params::ids[index]);
}

bool Interface::laneBActive() const
{
    // Soloing lane B in the monitor box counts as active even with its button off, so its controls
    // are not dimmed while it is the lane being heard.
    return enableBButton.getToggleState() || monitorOf (monitorBox.getSelectedItemIndex()) == Monitor::soloB;
}

void Interface::holdSize()
{
    // Both setSize calls below can lead back here, through resized() or parentSizeChanged(); the
    // flag ends that recursion, and the scoped setter clears it on every return.
    if (holdingSize || ! sized)
        return;
    const juce::ScopedValueSetter<bool> holding (holdingSize, true);
    if (getWidth() != width || getHeight() != height)
        setSize (width, height);

    // The VST3 view sizes the container it keeps the editor in and then the editor; the
    // container is set back to the editor's area too, since it is what the window shows. (Other
    // wrappers' containers may hold more than the editor, such as the standalone's message bar.)
    auto* parent = getParentComponent();
    if (parent == nullptr || proc.wrapperType != juce::AudioProcessor::wrapperType_VST3)
        return;
    // Mapping into the parent's coordinates includes the editor's position and scale: an editor
    // 960 wide at the parent's origin with a scale of 1.5 gives a right edge of 1440.
    const auto area = parent->getLocalArea (this, getLocalBounds());
    if (parent->getWidth() != area.getRight() || parent->getHeight() != area.getBottom())
        parent->setSize (area.getRight(), area.getBottom());
}

void Interface::parentSizeChanged() { holdSize(); }

void Interface::setScaleFactor (float newScale)
{
    // Zero, negative, non-finite and larger factors are ignored and the previous scale stays in
    // force.
    if (std::isfinite (newScale) && newScale > 0.0f && newScale <= 8.0f)
        juce::AudioProcessorEditor::setScaleFactor (newScale);
}

void Interface::resized()
{
    holdSize();
    display.setBounds (Display::area());
    presetBox.setBounds (278, 15, 148, 30);
    saveButton.setBounds (433, 15, 52, 30);
    loadButton.setBounds (490, 15, 52, 30);
    undoButton.setBounds (555, 15, 54, 30);
    redoButton.setBounds (614, 15, 54, 30);
    compareButton.setBounds (677, 15, 74, 30);
    waveButton.setBounds (766, 15, 76, 30);
    bypassButton.setBounds (851, 15, 89, 30);

    modeABox.setBounds (315, 232, 138, 28);
    enableBButton.setBounds (660, 232, 77, 28);
    modeBBox.setBounds (788, 232, 138, 28);

    // Each row ends inside its panel: lane A's last knob spans 373 to 459 of a panel ending at
    // 467, lane B's 846 to 932 of one ending at 940. The bottom row ends at 548, short of the
    // divider at 571.
    for (int k = 0; k < 5; ++k)
    {
        knobs[params::laneA.knobs()[(size_t) k]].setBounds (29 + 86 * k, 285, 86, 100);
        knobs[params::laneB.knobs()[(size_t) k]].setBounds (502 + 86 * k, 285, 86, 100);
        knobs[bottomRow[k]].setBounds (35 + 105 * k, 436, 93, 100);
    }

    matchButton.setBounds (610, 435, 145, 34);
    clipButton.setBounds (767, 435, 145, 34);
    monitorBox.setBounds (610, 492, 190, 30);
    qualityBox.setBounds (808, 492, 104, 30);
}

void Interface::timerCallback()
{
    undoButton.setEnabled (proc.undoManager.canUndo());
    redoButton.setEnabled (proc.undoManager.canRedo());

    const bool laneB = laneBActive();
    // Dimming changes only the look; the knobs can still be turned.
    for (auto i : params::laneB.knobs())
        knobs[i].setAlpha (laneB ? 1.0f : 0.48f);
    modeBBox.setAlpha (laneB ? 1.0f : 0.55f);
    knobs[params::ceiling].setAlpha (clipButton.getToggleState() ? 1.0f : 0.48f);

    // Has to come after the updates above, because changedAreas() compares the enabled states and
    // alphas they set.
    for (const auto& area : changedAreas())
        repaint (area);
}

juce::RectangleList<int> Interface::changedAreas()
{
    bool controls = false;
    // The |= always evaluates its right side, so each record is refreshed even once a change is
    // found. With || the later ones would stay stale and report again on the next tick.
    for (int i = 0; i < params::count; ++i)
        controls |= update (shown.values[i], parameter (i).getValue());
    for (int i = 0; i < params::count; ++i)
        controls |= update (shown.alphas[i], knobs[i].getAlpha());
    // The slot after the last parameter's holds the mode box's alpha.
    controls |= update (shown.alphas[params::count], modeBBox.getAlpha());
    const auto& pointer = juce::Desktop::getInstance().getMainMouseSource();
    // Packs five states into one number to compare: undo available with WAVE on, and nothing else,
    // gives 1 + 4 = 5.
    const int flags = (undoButton.isEnabled() ? 1 : 0) | (redoButton.isEnabled() ? 2 : 0)
        | (waveButton.getToggleState() ? 4 : 0) | (pointer.isDragging() ? 8 : 0)
        | (juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown() ? 16 : 0);
    controls |= update (shown.flags, flags);
    controls |= update (shown.preset, presetBox.getSelectedId());
    // The display strip has nothing that lights up under the pointer: it counts as the window.
    const juce::Component* over = pointer.getComponentUnderMouse();
    if (over == &display)
        over = this;
    // Components outside this window are recorded as null, so pointer movement among them causes
    // no repaint here.
    controls |= update (shown.pointerOver, over != nullptr && (over == this || isParentOf (over)) ? over : nullptr);
    if (compareButton.getButtonText() != shown.compareText)
    {
        shown.compareText = compareButton.getButtonText();
        controls = true;
    }
    const bool showing = isShowing();
    const bool appeared = update (shown.showing, showing);
    // A hidden window is recorded at (0, 0), so one that appears exactly there shows no change of
    // position; `appeared` covers that case. The update stands first so that the position is
    // stored either way.
    if (update (shown.onScreen, showing ? getScreenPosition() : juce::Point<int>()) || appeared)
        shown.wholeTicks = showing ? 12 : 0; // half a second
    // Repaints the whole window for twelve ticks at 24 Hz after it appears or moves.
    if (shown.wholeTicks > 0)
    {
        --shown.wholeTicks;
        controls = true;
    }

    // Asked on every tick, even when the whole window is due, because the call also brings the
    // strip's own records up to date.
    const auto seen = display.changes();

    juce::RectangleList<int> areas;
    if (controls)
        areas.add (getLocalBounds());
    else if (seen.strip)
        areas.addWithoutMerging (Display::area());
    if (seen.meters)
        areas.addWithoutMerging (Display::meterArea());
    return areas;
}

void Interface::swap()
{
    // Without the group, each parameter that changes would become an undo step of its own.
    history.beginGroup();
    for (int i = 0; i < params::count; ++i)
    {
        auto& p = parameter (i);
        // Read before the stashed value is sent, since it becomes the new stash. With 0.3 live and
        // 0.5 stashed, the swap leaves 0.5 live and 0.3 stashed, and a second swap restores both.
        const float current = p.getValue();
        p.beginChangeGesture();
        p.setValueNotifyingHost (stash[i]);
        p.endChangeGesture();
        stash[i] = current;
    }
    history.endGroup();

    swapped = ! swapped;
    compareButton.setButtonText (swapped ? "B  >  A" : "A  >  B");
    // The swapped-in values need not match the preset named in the box, so it returns to "Custom";
    // no notification is sent, so preset() is not run.
    presetBox.setSelectedId (0, juce::dontSendNotification);
}

void Interface::paint (juce::Graphics& g)
{
    g.fillAll (background);
    paintHeader (g);
    // The display strip is a child component and is drawn after this, on top of the first panel.
    paintPanels (g);
    paintCaptions (g);
    // Between the global knobs and the MATCH, CLIP and monitor controls.
    g.setColour (juce::Colour (0xff3b4249));
    g.drawVerticalLine (571, 428.0f, 528.0f);
}

// The maker's mark and the product's name.
void Interface::paintHeader (juce::Graphics& g) const
{
    lettering::paint (g, "OV", 20, 19, 34, accentA, 22.0f, false);
    lettering::paint (g, "HALVRIN", 56, 19, 204, foreground, 21.0f, false);
}

// The display's, the two lanes' and the global section's.
void Interface::paintPanels (juce::Graphics& g) const
{
    g.setColour (panel);
    // Covers the same rows as Display::area(), 60 to 209.
    g.fillRoundedRectangle (20.0f, 60.0f, 920.0f, 149.0f, 11.0f);
    g.fillRoundedRectangle (20.0f, 222.0f, 447.0f, 172.0f, 11.0f);
    g.fillRoundedRectangle (493.0f, 222.0f, 447.0f, 172.0f, 11.0f);
    g.fillRoundedRectangle (20.0f, 407.0f, 920.0f, 141.0f, 11.0f);
}

// The lanes' titles, and each knob's caption in the box from 19 pixels above it.
void Interface::paintCaptions (juce::Graphics& g) const
{
    lettering::paint (g, "01   /   DRIVE A", 36, 235, 190, accentA, 15.0f, false);
    lettering::paint (g, "02   /   DRIVE B", 509, 235, 147, accentB, 15.0f, false);
    for (int i = 0; i < params::count; ++i)
    {
        if (! isKnob (i))
            continue;
        // Captions follow the bounds set in resized(): a lane knob at y = 285 has its caption at
        // 266.
        const auto b = knobs[i].getBounds();
        lettering::paint (g, captions[i], b.getX(), b.getY() - 19, b.getWidth(), muted, 12.0f, true);
    }
}
