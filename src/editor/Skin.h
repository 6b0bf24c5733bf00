#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's look: the base look-and-feel with the theme's colours, and a knob of our own.
// Buttons, combo boxes, menus and the knobs' text boxes are drawn by the base class.
class Skin : public juce::LookAndFeel_V4
{
public:
    Skin();
    ~Skin() override;

    // A dark disc with a track arc on its rim, the value arc over it in the knob's own
    // rotarySliderFillColourId colour, and a short pointer.
    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
};
