/*
 * Fills the look-and-feel's colour table once at construction, then draws each knob from the
 * bounds, position and angles passed in, keeping no state between calls.
 */
#include "editor/Skin.h"

#include <cmath>

#include "editor/Theme.h"

Skin::Skin()
{
    setColour (juce::ComboBox::backgroundColourId, background);
    setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff38434e));
    setColour (juce::ComboBox::textColourId, foreground);
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xff29313c));
    setColour (juce::TextButton::buttonOnColourId, accentA);
    setColour (juce::TextButton::textColourOffId, foreground);
    setColour (juce::TextButton::textColourOnId, background);
    // Zero alpha makes the outline invisible, so a knob's value text stands without a frame.
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000));
    setColour (juce::Slider::textBoxTextColourId, foreground);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff25524e));
}

Skin::~Skin() = default;

void Skin::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                             float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider)
{
    const float cx = (float) x + 0.5f * (float) width;
    const float cy = (float) y + 0.5f * (float) height;
    // The rim stroke reaches 1.9 pixels beyond r, so it fits the 5 % margin only when the shorter
    // side is at least 38 pixels.
    const float r = 0.45f * (float) juce::jmin (width, height);
    const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);

    // The knob's own colour only: the editor sets it per lane.
    const auto valueColour = slider.findColour (juce::Slider::rotarySliderFillColourId, false);

    g.setColour (background);
    g.fillEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r);

    auto arc = [&] (float endAngle, juce::Colour colour) {
        juce::Path p;
        p.addCentredArc (cx, cy, r, r, 0.0f, rotaryStartAngle, endAngle, true);
        g.setColour (colour);
        g.strokePath (p, juce::PathStrokeType (3.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded),
                      juce::AffineTransform());
    };
    // The full track goes first; the value arc starts at the same angle and covers it up to the
    // current position.
    arc (rotaryEndAngle, juce::Colour (0xff37404b));
    arc (angle, valueColour);

    // Angles run clockwise from twelve o'clock, hence sine for x and minus cosine for y: a quarter
    // turn gives s = 1, c = 0, pointing right.
    const float s = std::sin (angle), c = std::cos (angle);
    g.setColour (foreground);
    g.drawLine (cx + 0.42f * r * s, cy - 0.42f * r * c, cx + 0.78f * r * s, cy - 0.78f * r * c, 2.6f);
}
