#include "editor/Interface.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include "editor/Compat.h"
#include "editor/PresetTable.h"
#include "editor/Theme.h"
#include "engine/Monitor.h"
#include "shell/Plugin.h"

namespace
{
// v with exactly one digit after the point, whatever the host's locale.
juce::String oneDecimal (double v)
{
    std::ostringstream s;
    s.imbue (std::locale::classic());
    s << std::fixed << std::setprecision (1) << v;
    return s.str();
}

// v in the stream's default notation: six significant digits, no trailing zeros.
juce::String plain (double v)
{
    std::ostringstream s;
    s.imbue (std::locale::classic());
    s << v;
    return s.str();
}

// Frequencies show as many digits as they have; other units one decimal. A level knob at its
// lowest (silence) shows "Off".
juce::String knobText (int i, double v)
{
    const auto& entry = params::table[i];
    if (entry.offAtMinimum && v <= entry.minimum + 0.01)
        return "Off";
    return (std::strcmp (entry.unit, "Hz") == 0 ? plain (v) : oneDecimal (v)) + " " + entry.unit;
}

double knobValue (int i, const juce::String& text)
{
    const auto& entry = params::table[i];
    if (entry.offAtMinimum && text.trim().equalsIgnoreCase ("off"))
        return entry.minimum;
    // The number the text starts with; no number reads as 0.
    const double v = text.getDoubleValue();
    return std::isnan (v) ? 0.0 : v;
}

// What a meter shows for a linear peak level: dB (floored at -90), bar height over -60..0 dB,
// and the readout.
struct Reading
{
    float db, height;
    juce::String text;
};

Reading reading (float v)
{
    const float db = v > 0.0f ? juce::jmax (20.0f * std::log10 (v), -90.0f) : -90.0f;
    return { db, 81.0f * juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f),
             db <= -90.0f ? juce::String ("--") : oneDecimal (db) };
}

// Everything the display draws from live data (plot, frequency labels, legend, band bars) lies
// in the first area, everything the meters draw in the second. Both reach the window's right
// edge: the framework's renderer shades the last pixel column of a clip region that cuts
// through a filled shape (here the display panel) a little darker than a whole repaint does, so
// no area may end inside the panel.
const juce::Rectangle<int> displayArea { 0, 60, 960, 149 };
const juce::Rectangle<int> meterArea { 780, 60, 180, 149 };

// Stores `now` into `kept` and tells whether it differs, bit for bit (a NaN equals itself).
template <typename T> bool update (T& kept, T now)
{
    if (std::memcmp (&kept, &now, sizeof (T)) == 0)
        return false;
    kept = now;
    return true;
}

// Display frequency axis: three decades from 20 Hz at x = 40 to 20 kHz at x = 746.
float frequencyX (double f) { return (float) (40.0 + 706.0 * std::log10 (f / 20.0) / 3.0); }

// The knobs under the lanes, left to right, and the captions above them and above each lane's.
const params::Index bottomRow[] = { params::input, params::dry, params::dip, params::output, params::ceiling };
const char* const bottomCaptions[] = { "INPUT", "DRY", "361 Hz", "OUTPUT", "CEILING" };
const char* const laneCaptions[] = { "DRIVE", "LOW CUT", "HIGH CUT", "WET", "WIDTH" };

bool isKnob (int i) { return params::table[i].kind == params::Kind::knob; }
} // namespace

Interface::Interface (Halvrin& p) : juce::AudioProcessorEditor (p), proc (p), history (p.undoManager, p.getParameters())
{
    setLookAndFeel (&skin);
    for (int k = 0; k < 5; ++k)
    {
        captions[params::laneA.knobs()[(size_t) k]] = laneCaptions[k];
        captions[params::laneB.knobs()[(size_t) k]] = laneCaptions[k];
        captions[bottomRow[k]] = bottomCaptions[k];
    }

    for (int i = 0; i < params::count; ++i)
        stash[i] = parameter (i).getDefaultValue();

    for (int i = 0; i < params::count; ++i)
    {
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
        knob.updateText();
    }

    struct BoxBinding
    {
        juce::ComboBox& box;
        int index;
    };
    for (auto& b : { BoxBinding { modeABox, params::modeA }, BoxBinding { modeBBox, params::modeB },
                     BoxBinding { monitorBox, params::monitor } })
    {
        addAndMakeVisible (b.box);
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
    presetBox.setSelectedId (0, juce::dontSendNotification);
    presetBox.onChange = [this] { preset (presetBox.getSelectedId()); };

    saveButton.onClick = [this] { file (true); };
    loadButton.onClick = [this] { file (false); };

    onFailure = [] {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Halvrin",
                                                "Could not read or write preset.");
    };

    setSize (width, height);
    sized = true;
    timerCallback();
    startTimerHz (24);
}

Interface::~Interface()
{
    stopTimer();
    // A drag cut short by the window closing still ends its gesture.
    if (dragging >= 0)
        parameter (dragging).endChangeGesture();
    setLookAndFeel (nullptr);
}

juce::RangedAudioParameter& Interface::parameter (int index) const
{
    return *proc.parameters.getParameter (params::ids[index]);
}

bool Interface::laneBActive() const
{
    return enableBButton.getToggleState() || monitorOf (monitorBox.getSelectedItemIndex()) == Monitor::soloB;
}

void Interface::holdSize()
{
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
    const auto area = parent->getLocalArea (this, getLocalBounds());
    if (parent->getWidth() != area.getRight() || parent->getHeight() != area.getBottom())
        parent->setSize (area.getRight(), area.getBottom());
}

void Interface::parentSizeChanged() { holdSize(); }

void Interface::setScaleFactor (float newScale)
{
    if (std::isfinite (newScale) && newScale > 0.0f && newScale <= 8.0f)
        juce::AudioProcessorEditor::setScaleFactor (newScale);
}

void Interface::resized()
{
    holdSize();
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

    for (int k = 0; k < 5; ++k)
    {
        knobs[params::laneA.knobs()[(size_t) k]].setBounds (29 + 86 * k, 285, 86, 100);
        knobs[params::laneB.knobs()[(size_t) k]].setBounds (502 + 86 * k, 285, 86, 100);
        knobs[bottomRow[k]].setBounds (35 + 105 * k, 436, 93, 100);
    }

    matchButton.setBounds (610, 435, 145, 34);
    clipButton.setBounds (767, 435, 145, 34);
    monitorBox.setBounds (610, 492, 302, 30);
}

void Interface::timerCallback()
{
    undoButton.setEnabled (proc.undoManager.canUndo());
    redoButton.setEnabled (proc.undoManager.canRedo());

    const bool laneB = laneBActive();
    for (auto i : params::laneB.knobs())
        knobs[i].setAlpha (laneB ? 1.0f : 0.48f);
    modeBBox.setAlpha (laneB ? 1.0f : 0.55f);
    knobs[params::ceiling].setAlpha (clipButton.getToggleState() ? 1.0f : 0.48f);

    for (const auto& area : changedAreas())
        repaint (area);
}

juce::RectangleList<int> Interface::changedAreas()
{
    bool controls = false;
    for (int i = 0; i < params::count; ++i)
        controls |= update (shown.values[i], proc.raw[(size_t) i]->load());
    for (int i = 0; i < params::count; ++i)
        controls |= update (shown.alphas[i], knobs[i].getAlpha());
    controls |= update (shown.alphas[params::count], modeBBox.getAlpha());
    const auto& pointer = juce::Desktop::getInstance().getMainMouseSource();
    const int flags = (undoButton.isEnabled() ? 1 : 0) | (redoButton.isEnabled() ? 2 : 0)
        | (waveButton.getToggleState() ? 4 : 0) | (pointer.isDragging() ? 8 : 0)
        | (juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown() ? 16 : 0);
    controls |= update (shown.flags, flags);
    controls |= update (shown.preset, presetBox.getSelectedId());
    const juce::Component* over = pointer.getComponentUnderMouse();
    controls |= update (shown.pointerOver, over != nullptr && (over == this || isParentOf (over)) ? over : nullptr);
    if (compareButton.getButtonText() != shown.compareText)
    {
        shown.compareText = compareButton.getButtonText();
        controls = true;
    }
    const bool showing = isShowing();
    const bool appeared = update (shown.showing, showing);
    if (update (shown.onScreen, showing ? getScreenPosition() : juce::Point<int>()) || appeared)
        shown.wholeTicks = showing ? 12 : 0; // half a second
    if (shown.wholeTicks > 0)
    {
        --shown.wholeTicks;
        controls = true;
    }

    bool display = false;
    display |= update (shown.wave, waveButton.getToggleState());
    display |= update (shown.laneB, laneBActive());
    display |= update (shown.rate, proc.getSampleRate());
    const int bands[] = { params::lowA, params::highA, params::lowB, params::highB };
    for (int i = 0; i < 4; ++i)
        display |= update (shown.bands[i], proc.raw[(size_t) bands[i]]->load());

    // The same samples in the same order as paint takes them from the rings.
    const int w = proc.feed.scopeWrite.load (std::memory_order_acquire);
    for (int j = 0; j < 4096; ++j)
        display |= update (shown.output[j], proc.feed.outputScope[(w + j) & 4095].load (std::memory_order_relaxed));
    if (shown.wave)
        for (int i = 0; i < 2048; ++i)
        {
            display |=
                update (shown.dry[i], proc.feed.dryScope[(w + 2048 + i) & 4095].load (std::memory_order_relaxed));
            display |=
                update (shown.wet[i], proc.feed.wetScope[(w + 2048 + i) & 4095].load (std::memory_order_relaxed));
        }

    bool meters = false;
    const std::atomic<float>* levels[] = { &proc.feed.inputLevel, &proc.feed.outputLevel };
    for (int m = 0; m < 2; ++m)
    {
        auto r = reading (levels[m]->load (std::memory_order_acquire));
        meters |= update (shown.heights[m], r.height);
        meters |= update (shown.over[m], r.db > 0.0f);
        if (r.text != shown.readouts[m])
        {
            shown.readouts[m] = r.text;
            meters = true;
        }
    }

    juce::RectangleList<int> areas;
    if (controls)
        areas.add (getLocalBounds());
    else if (display)
        areas.addWithoutMerging (displayArea);
    if (meters)
        areas.addWithoutMerging (meterArea);
    return areas;
}

void Interface::swap()
{
    history.beginGroup();
    for (int i = 0; i < params::count; ++i)
    {
        auto& p = parameter (i);
        const float current = p.getValue();
        p.beginChangeGesture();
        p.setValueNotifyingHost (stash[i]);
        p.endChangeGesture();
        stash[i] = current;
    }
    history.endGroup();

    swapped = ! swapped;
    compareButton.setButtonText (swapped ? "B  >  A" : "A  >  B");
    presetBox.setSelectedId (0, juce::dontSendNotification);
}

void Interface::mouseDown (const juce::MouseEvent& e)
{
    if (waveButton.getToggleState())
        return;
    const auto at = e.getEventRelativeTo (this).getPosition();
    if (at.x < 40 || at.x > 746 || at.y < 60 || at.y > 180)
        return;

    if (dragging >= 0)
        parameter (dragging).endChangeGesture();

    const bool laneB = laneBActive() && (at.y > 73 || e.mods.isShiftDown());
    const double f = 20.0 * std::pow (1000.0, (at.x - 40) / 706.0);
    const auto& lane = laneB ? params::laneB : params::laneA;
    dragging = f >= 700.0 ? lane.high : lane.low;

    // The drag's gesture makes it one undo step of its own, like a knob turn.
    parameter (dragging).beginChangeGesture();
    mouseDrag (e);
}

void Interface::mouseDrag (const juce::MouseEvent& e)
{
    if (dragging < 0)
        return;
    const auto at = e.getEventRelativeTo (this).getPosition();
    const double t = (at.x - 40) / 706.0;
    double f = t < 0.0 ? 20.0 : 20.0 * std::pow (1000.0, juce::jmin (t, 1.0));
    const auto& entry = params::table[dragging];
    f = juce::jlimit ((double) entry.minimum, (double) entry.maximum, f);

    auto& p = parameter (dragging);
    p.setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, p.convertTo0to1 ((float) f)));
}

void Interface::mouseUp (const juce::MouseEvent&)
{
    if (dragging >= 0)
        parameter (dragging).endChangeGesture();
    dragging = -1;
}

void Interface::paint (juce::Graphics& g)
{
    auto text = [&g] (const juce::String& s, int x, int y, int width, juce::Colour colour, float height, bool centred) {
        g.setColour (colour);
        g.setFont (compat::boldFont (height));
        g.drawText (s, x, y, width, 22, centred ? juce::Justification::centred : juce::Justification::centredLeft,
                    true);
    };

    g.fillAll (background);

    text ("OV", 20, 19, 34, accentA, 22.0f, false);
    text ("HALVRIN", 56, 19, 204, foreground, 21.0f, false);

    g.setColour (panel);
    g.fillRoundedRectangle (20.0f, 60.0f, 920.0f, 149.0f, 11.0f);
    g.fillRoundedRectangle (20.0f, 222.0f, 447.0f, 172.0f, 11.0f);
    g.fillRoundedRectangle (493.0f, 222.0f, 447.0f, 172.0f, 11.0f);
    g.fillRoundedRectangle (20.0f, 407.0f, 920.0f, 141.0f, 11.0f);

    text ("01   /   DRIVE A", 36, 235, 190, accentA, 15.0f, false);
    text ("02   /   DRIVE B", 509, 235, 147, accentB, 15.0f, false);

    for (int i = 0; i < params::count; ++i)
    {
        if (! isKnob (i))
            continue;
        const auto b = knobs[i].getBounds();
        text (captions[i], b.getX(), b.getY() - 19, b.getWidth(), muted, 12.0f, true);
    }

    g.setColour (juce::Colour (0xff3b4249));
    g.drawVerticalLine (571, 428.0f, 528.0f);

    const int w = proc.feed.scopeWrite.load (std::memory_order_acquire);

    const bool wave = waveButton.getToggleState();
    g.setColour (juce::Colour (0xff303841));
    for (int y = 84; y <= 184; y += 25)
        g.drawHorizontalLine (y, 40.0f, 746.0f);

    // The newest 2048 samples of a ring, oldest on the left, full scale at the outer grid lines.
    auto trace = [w] (const std::atomic<float>* ring, juce::Path& path) {
        for (int i = 0; i < 2048; ++i)
        {
            const float v = ring[(w + 2048 + i) & 4095].load (std::memory_order_relaxed);
            const float x = 40.0f + (float) i * 706.0f / 2048.0f;
            const float y = 134.0f - 50.0f * juce::jlimit (-1.0f, 1.0f, v);
            if (i == 0)
                path.startNewSubPath (x, y);
            else
                path.lineTo (x, y);
        }
    };
    auto scope = [&] (const std::atomic<float>* ring, juce::Colour colour) {
        juce::Path path;
        trace (ring, path);
        g.setColour (colour);
        g.strokePath (path, juce::PathStrokeType (1.2f), juce::AffineTransform());
    };

    juce::Path curve;
    if (wave)
    {
        scope (proc.feed.dryScope, muted);
        scope (proc.feed.wetScope, accentB);
        text ("DRY", 40, 184, 50, muted, 11.0f, false);
        text ("WET", 92, 184, 50, accentB, 11.0f, false);
        text ("OUT", 144, 184, 50, accentA, 11.0f, false);
        trace (proc.feed.outputScope, curve);
    }
    else
    {
        for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
        {
            const int x = juce::roundToInt (frequencyX (f));
            g.setColour (juce::Colour (0xff323a44));
            g.drawVerticalLine (x, 78.0f, 184.0f);
            text (f < 1000 ? juce::String (f) : juce::String (f / 1000) + "k", x - 17, 183, 34, muted, 11.0f, true);
        }

        auto band = [&] (int low, int high, float barY, juce::Colour colour) {
            const float xl = frequencyX (proc.raw[(size_t) low]->load());
            const float xh = frequencyX (proc.raw[(size_t) high]->load());
            g.setColour (colour);
            g.fillRoundedRectangle (xl, barY, xh - xl, 3.0f, 1.5f);
            g.fillEllipse (xl - 3.5f, barY - 2.0f, 7.0f, 7.0f);
            g.fillEllipse (xh - 3.5f, barY - 2.0f, 7.0f, 7.0f);
        };
        band (params::lowA, params::highA, 68.0f, accentA);
        if (laneBActive())
            band (params::lowB, params::highB, 76.0f, accentB);

        std::fill (std::begin (fftData), std::end (fftData), 0.0f);
        for (int j = 0; j < 4096; ++j)
        {
            const double hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / 4096.0);
            fftData[j] = (float) (proc.feed.outputScope[(w + j) & 4095].load (std::memory_order_relaxed) * hann);
        }
        fft.performFrequencyOnlyForwardTransform (fftData);

        const double rate = proc.getSampleRate();
        curve.startNewSubPath (40.0f, 184.0f);
        for (int k = 1; k < 2048; ++k)
        {
            const double f = rate * k / 4096.0;
            if (f < 20.0 || f > 20000.0)
                continue;
            const float m = fftData[k] / 1024.0f;
            const float level = m > 0.0f ? juce::jmax (20.0f * std::log10 (m), -100.0f) : -100.0f;
            const float y = level < -80.0f ? 184.0f : level > 0.0f ? 84.0f : 84.0f - 1.25f * level;
            curve.lineTo (frequencyX (f), y);
        }
    }

    g.setColour (accentA);
    g.strokePath (curve, juce::PathStrokeType (1.55f), juce::AffineTransform());

    auto meter = [&] (const std::atomic<float>& level, const char* title, int left, juce::Colour barColour) {
        const auto r = reading (level.load (std::memory_order_acquire));
        const float trackX = (float) left + 26.0f;

        text (title, left, 70, 70, muted, 11.0f, true);
        g.setColour (background);
        g.fillRoundedRectangle (trackX, 94.0f, 18.0f, 81.0f, 4.0f);
        g.setColour (r.db > 0.0f ? juce::Colour (0xffff7069) : barColour);
        g.fillRoundedRectangle (trackX, 175.0f - r.height, 18.0f, r.height, 3.0f);
        text (r.text, left, 179, 70, foreground, 12.0f, true);
    };
    meter (proc.feed.inputLevel, "IN", 787, foreground);
    meter (proc.feed.outputLevel, "OUT", 861, accentA);
}
