#pragma once

// Shared pieces of the editor tests: a processor with its editor, synthesised mouse events,
// message pumping, and a graphics context that records what a paint call draws.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "editor/Interface.h"
#include "editor/Theme.h"
#include "shell/Plugin.h"

namespace juce
{
// The framework's own message pump on Linux (the build forbids modal loops).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace editortest
{
// Delivers posted messages for about the given time.
inline void pump (int milliseconds = 50)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

// A processor with an open in-process editor.
struct Rig
{
    Halvrin proc;
    std::unique_ptr<Interface> ui = std::make_unique<Interface> (proc);
    int failures = 0;

    Rig()
    {
        ui->onFailure = [this] { ++failures; };
    }

    juce::RangedAudioParameter& param (int i) { return *proc.parameters.getParameter (params::ids[i]); }
    float plain (int i) { return param (i).convertFrom0to1 (param (i).getValue()); }
    void setPlain (int i, float v) { param (i).setValueNotifyingHost (param (i).convertTo0to1 (v)); }

    std::vector<float> normalised()
    {
        std::vector<float> v;
        for (int i = 0; i < params::count; ++i)
            v.push_back (param (i).getValue());
        return v;
    }
};

// Types a value into a knob's text box and confirms it, as the user does: one complete edit.
inline void type (juce::Slider& knob, const juce::String& text)
{
    for (auto* child : knob.getChildren())
        if (auto* box = dynamic_cast<juce::Label*> (child))
        {
            box->setText (text, juce::sendNotificationSync);
            return;
        }
    ADD_FAILURE() << "the knob has no text box";
}

// Every value change and gesture edge of the processor's parameters, in the order they happen.
struct ParameterLog : juce::AudioProcessorParameter::Listener
{
    struct Event
    {
        enum Kind
        {
            begin,
            value,
            end
        } kind;
        int index;
        float normalised;
        bool operator== (const Event& o) const
        {
            return kind == o.kind && index == o.index && (kind != value || normalised == o.normalised);
        }
    };
    std::vector<Event> events;
    Halvrin& proc;

    explicit ParameterLog (Halvrin& p) : proc (p)
    {
        for (auto* param : proc.getParameters())
            param->addListener (this);
    }
    ~ParameterLog() override
    {
        for (auto* param : proc.getParameters())
            param->removeListener (this);
    }
    void parameterValueChanged (int index, float v) override { events.push_back ({ Event::value, index, v }); }
    void parameterGestureChanged (int index, bool starting) override
    {
        events.push_back ({ starting ? Event::begin : Event::end, index, 0.0f });
    }
};

inline std::ostream& operator<< (std::ostream& s, const ParameterLog::Event& e)
{
    const char* kinds[] = { "begin", "value", "end" };
    return s << kinds[e.kind] << " " << params::ids[e.index] << " " << e.normalised;
}

// Two sets of normalised values, equal up to float rounding.
inline void expectSame (const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-6f)
{
    ASSERT_EQ (actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR (actual[i], expected[i], tolerance) << params::ids[i];
}

// What a combo box shows: its selected item's text, or its text for no selection.
inline juce::String shown (const juce::ComboBox& box)
{
    return box.getSelectedId() == 0 ? box.getTextWhenNothingSelected() : box.getText();
}

// A mouse event at (x, y) relative to the component, left button down, optionally with Shift.
inline juce::MouseEvent mouseAt (juce::Component& c, int x, int y, bool shift = false)
{
    const int flags = juce::ModifierKeys::leftButtonModifier | (shift ? juce::ModifierKeys::shiftModifier : 0);
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> p ((float) x, (float) y);
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, juce::ModifierKeys (flags),
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, p, now, 1,
                             false);
}

// The editor rendered in software at scale 1, children included.
inline juce::Image snapshot (juce::Component& c) { return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f); }

inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance = 3)
{
    const int d =
        juce::jmax (std::abs (actual.getRed() - expected.getRed()), std::abs (actual.getGreen() - expected.getGreen()),
                    std::abs (actual.getBlue() - expected.getBlue()));
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true) << " instead of "
                                         << expected.toDisplayString (true);
}

#define EXPECT_PIXEL(image, x, y, colour)                                                                              \
    EXPECT_TRUE (editortest::colourNear ((image).getPixelAt ((x), (y)), (colour))) << "at " << (x) << ", " << (y)

// One drawing operation as a paint call issued it.
struct Op
{
    enum Kind
    {
        rect,
        path,
        glyph,
        image,
        line
    } kind;
    juce::Colour colour;
    juce::Rectangle<float> bounds;  // in the painted component's coordinates
    juce::juce_wchar character = 0; // glyphs only
    float fontHeight = 0.0f;
    bool bold = false;
};

// A text made of consecutive glyphs on one baseline in one colour and font. Spaces are not drawn,
// so `text` has none.
struct Text
{
    juce::String text;
    juce::Colour colour;
    float fontHeight;
    bool bold;
    juce::Rectangle<float> bounds; // glyph origins: left edge of the first, baseline
    size_t firstOp;
};

// A graphics context that draws nothing and writes down every fill, glyph and line it is given.
class Recorder : public juce::LowLevelGraphicsContext
{
public:
    std::vector<Op> ops;

    bool isVectorDevice() const override { return false; }
    void setOrigin (juce::Point<int> o) override
    {
        top().transform = juce::AffineTransform::translation (o).followedBy (top().transform);
    }
    void addTransform (const juce::AffineTransform& t) override { top().transform = t.followedBy (top().transform); }
    float getPhysicalPixelScaleFactor() override { return 1.0f; }
    bool clipToRectangle (const juce::Rectangle<int>&) override { return true; }
    bool clipToRectangleList (const juce::RectangleList<int>&) override { return true; }
    void excludeClipRectangle (const juce::Rectangle<int>&) override {}
    void clipToPath (const juce::Path&, const juce::AffineTransform&) override {}
    void clipToImageAlpha (const juce::Image&, const juce::AffineTransform&) override {}
    bool clipRegionIntersects (const juce::Rectangle<int>&) override { return true; }
    juce::Rectangle<int> getClipBounds() const override { return { 0, 0, 960, 564 }; }
    bool isClipEmpty() const override { return false; }
    void saveState() override { stack.push_back (stack.back()); }
    void restoreState() override
    {
        if (stack.size() > 1)
            stack.pop_back();
    }
    void beginTransparencyLayer (float) override {}
    void endTransparencyLayer() override {}
    void setFill (const juce::FillType& f) override { top().colour = f.colour; }
    void setOpacity (float o) override { top().opacity = o; }
    void setInterpolationQuality (juce::Graphics::ResamplingQuality) override {}
    void fillRect (const juce::Rectangle<int>& r, bool) override { add (Op::rect, r.toFloat()); }
    void fillRect (const juce::Rectangle<float>& r) override { add (Op::rect, r); }
    void fillRectList (const juce::RectangleList<float>& list) override
    {
        for (auto& r : list)
            add (Op::rect, r);
    }
    void fillPath (const juce::Path& p, const juce::AffineTransform& t) override
    {
        add (Op::path, p.getBoundsTransformed (t.followedBy (top().transform)), false);
    }
    void drawImage (const juce::Image& i, const juce::AffineTransform& t) override
    {
        add (Op::image, i.getBounds().toFloat().transformedBy (t.followedBy (top().transform)), false);
    }
    void drawLine (const juce::Line<float>& l) override
    {
        add (Op::line, juce::Rectangle<float> (l.getStart(), l.getEnd()));
    }
    void setFont (const juce::Font& f) override { top().font = f; }
    const juce::Font& getFont() override { return top().font; }
    void drawGlyph (int glyphNumber, const juce::AffineTransform& t) override
    {
        const auto at = juce::Point<float>().transformedBy (t.followedBy (top().transform));
        Op op { Op::glyph, colour(), { at.x, at.y, 0.0f, 0.0f } };
        op.character = characterOf (top().font, glyphNumber);
        op.fontHeight = top().font.getHeight();
        op.bold = top().font.isBold();
        ops.push_back (op);
    }

    // The glyph runs of the recording, in drawing order.
    std::vector<Text> texts() const
    {
        std::vector<Text> result;
        for (size_t i = 0; i < ops.size(); ++i)
        {
            const auto& op = ops[i];
            if (op.kind != Op::glyph)
                continue;
            const bool continues = ! result.empty() && result.back().firstOp + (size_t) result.back().text.length() == i
                && result.back().colour == op.colour && result.back().fontHeight == op.fontHeight
                && result.back().bounds.getY() == op.bounds.getY()
                && op.bounds.getX() >= result.back().bounds.getRight()
                && op.bounds.getX() < result.back().bounds.getRight() + 2.5f * op.fontHeight;
            if (continues)
            {
                result.back().text += juce::String::charToString (op.character);
                result.back().bounds.setRight (op.bounds.getX());
            }
            else
                result.push_back (
                    { juce::String::charToString (op.character), op.colour, op.fontHeight, op.bold, op.bounds, i });
        }
        return result;
    }

    // Paints the component into a fresh recording.
    static Recorder of (juce::Component& c)
    {
        Recorder r;
        juce::Graphics g (r);
        c.paint (g);
        return r;
    }

    // Paints the editor's own drawing and then its display strip's, in the window's coordinates,
    // as the framework paints them (the strip is the window's lowest child; no control covers it).
    static Recorder of (Interface& ui)
    {
        Recorder r;
        juce::Graphics g (r);
        ui.paint (g);
        g.saveState();
        g.setOrigin (ui.display.getPosition());
        ui.display.paint (g);
        g.restoreState();
        return r;
    }

private:
    struct State
    {
        juce::AffineTransform transform;
        juce::Colour colour;
        float opacity = 1.0f;
        juce::Font font;
    };
    std::vector<State> stack { State() };
    std::map<juce::Typeface*, std::map<int, juce::juce_wchar>> glyphMaps;

    State& top() { return stack.back(); }
    juce::Colour colour() { return top().colour.withMultipliedAlpha (top().opacity); }

    void add (Op::Kind kind, juce::Rectangle<float> r, bool transform = true)
    {
        ops.push_back ({ kind, colour(), transform ? r.transformedBy (top().transform) : r });
    }

    juce::juce_wchar characterOf (const juce::Font& font, int glyphNumber)
    {
        auto typeface = font.getTypefacePtr();
        auto& map = glyphMaps[typeface.get()];
        if (map.empty())
        {
            juce::String all;
            for (juce::juce_wchar c = 33; c < 127; ++c)
                all += juce::String::charToString (c);
            all += juce::String::charToString (0x2026);
            juce::Array<int> glyphs;
            juce::Array<float> offsets;
            typeface->getGlyphPositions (all, glyphs, offsets);
            for (int k = 0; k < glyphs.size() && k < all.length(); ++k)
                map.emplace (glyphs[k], all[k]);
        }
        const auto found = map.find (glyphNumber);
        return found == map.end() ? (juce::juce_wchar) '?' : found->second;
    }
};
} // namespace editortest
