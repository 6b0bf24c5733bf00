/*
 * Checks the look of the controls: the colours the skin sets and the way it draws a rotary knob.
 * Knobs are drawn either into an image, where single pixels are compared with the expected colour,
 * or into a Recorder, which keeps the drawing operations with their bounds and order. Angles run
 * clockwise from 12 o'clock, and the knob's travel goes from 1.2 pi to 2.8 pi, with the middle at
 * the top.
 */
#include "editor_Support.h"

#include <cmath>

using namespace editortest;

namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
const juce::Colour track { 0xff37404b };

// One knob drawn by the skin into an image of the drawing area's size.
struct DrawnKnob
{
    Skin skin;
    juce::Slider slider;
    juce::Image image;
    // Centre and radius are worked out here from the image size and not taken from the skin, so
    // at() samples where the knob ought to be.
    float cx, cy, r;

    DrawnKnob (int width, int height, float position, juce::Colour valueColour = juce::Colours::red)
        : image (juce::Image::ARGB, width, height, true)
    {
        slider.setColour (juce::Slider::rotarySliderFillColourId, valueColour);
        juce::Graphics g (image);
        skin.drawRotarySlider (g, 0, 0, width, height, position, 1.2f * pi, 2.8f * pi, slider);
        cx = 0.5f * (float) width;
        cy = 0.5f * (float) height;
        r = 0.45f * (float) juce::jmin (width, height);
    }

    // The pixel at the given angle (0 = 12 o'clock, clockwise) and fraction of the radius.
    juce::Colour at (float angle, float fraction = 1.0f) const
    {
        // A pixel's centre lies half a pixel past its index, hence the 0.5. On an 86 x 80 image,
        // angle 0 at fraction 0.6 gives y = 40 - 21.6 - 0.5 = 17.9, so row 18.
        return image.getPixelAt (juce::roundToInt (cx + fraction * r * std::sin (angle) - 0.5f),
                                 juce::roundToInt (cy - fraction * r * std::cos (angle) - 0.5f));
    }
};
} // namespace

TEST (Skin, SetsTheComponentColoursAndKeepsTheRestOfTheBaseScheme)
{
    Skin skin;
    // Values are alpha first: 0xff is opaque, and the all-zero text box outline is fully
    // transparent.
    const struct
    {
        int id;
        juce::uint32 argb;
    } rows[] = {
        { juce::ComboBox::backgroundColourId, 0xff101419 },
        { juce::ComboBox::outlineColourId, 0xff38434e },
        { juce::ComboBox::textColourId, 0xfff1f4fa },
        { juce::TextButton::buttonColourId, 0xff29313c },
        { juce::TextButton::buttonOnColourId, 0xff68ead1 },
        { juce::TextButton::textColourOffId, 0xfff1f4fa },
        { juce::TextButton::textColourOnId, 0xff101419 },
        { juce::Slider::textBoxOutlineColourId, 0x00000000 },
        { juce::Slider::textBoxTextColourId, 0xfff1f4fa },
        { juce::PopupMenu::highlightedBackgroundColourId, 0xff25524e },
    };
    for (const auto& row : rows)
        EXPECT_EQ (skin.findColour (row.id).getARGB(), row.argb) << std::hex << row.id;

    // Colours the skin does not set must still be those of LookAndFeel_V4, the value arc's
    // fallback colour among them. The casts bring the different enum types to one list type.
    juce::LookAndFeel_V4 base;
    for (int id : { (int) juce::Slider::rotarySliderFillColourId, (int) juce::Slider::thumbColourId,
                    (int) juce::PopupMenu::backgroundColourId, (int) juce::Label::textColourId })
        EXPECT_EQ (skin.findColour (id), base.findColour (id)) << std::hex << id;

    EXPECT_EQ (accentA.getARGB(), 0xff68ead1u);
    EXPECT_EQ (accentB.getARGB(), 0xffffb86bu);
    EXPECT_EQ (background.getARGB(), 0xff101419u);
    EXPECT_EQ (panel.getARGB(), 0xff1a2028u);
    EXPECT_EQ (foreground.getARGB(), 0xfff1f4fau);
    EXPECT_EQ (muted.getARGB(), 0xffa1aebbu);
}

TEST (Skin, KnobArcsAndPointerFollowThePosition)
{
    const float start = 1.2f * pi, end = 2.8f * pi;
    struct Row
    {
        float position;
        // A negative angle means there is no such arc to sample: no value arc at position 0, no
        // bare track at position 1.
        float valueAngle;
        float trackAngle;
    };
    // The value arc covers the track from the start to the knob's angle; the rest shows the track.
    const Row rows[] = { { 0.0f, -1.0f, 1.5f * pi }, { 0.5f, 1.5f * pi, 2.5f * pi }, { 1.0f, 2.5f * pi, -1.0f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.position);
        DrawnKnob k (86, 80, row.position);
        if (row.valueAngle >= 0.0f)
        {
            EXPECT_TRUE (colourNear (k.at (row.valueAngle), juce::Colours::red));
        }
        if (row.trackAngle >= 0.0f)
        {
            EXPECT_TRUE (colourNear (k.at (row.trackAngle), track));
        }

        // Position 0.5 gives 2 pi, straight up. The value arc then covers 9 o'clock (1.5 pi) but
        // not 3 o'clock (2.5 pi).
        const float angle = start + row.position * (end - start);
        EXPECT_TRUE (colourNear (k.at (angle, 0.6f), foreground)) << "pointer";
        EXPECT_TRUE (colourNear (k.at (angle + pi, 0.6f), background)) << "disc";
        EXPECT_TRUE (colourNear (k.at (angle, 0.2f), background)) << "pointer starts off the centre";
    }
}

TEST (Skin, RadiusFollowsTheSmallerSide)
{
    struct Row
    {
        int width, height;
        float radius;
    };
    // The radius is 0.45 times the smaller side: 36 for a height of 80 at either width, and 45 for
    // a width of 100.
    for (const auto& row : { Row { 86, 80, 36.0f }, Row { 93, 80, 36.0f }, Row { 100, 120, 45.0f } })
    {
        SCOPED_TRACE (juce::String (row.width) + " x " + juce::String (row.height));
        Skin skin;
        juce::Slider slider;
        Recorder rec;
        {
            juce::Graphics g (rec);
            // The offset of 10 and 20 shows that the knob is centred in the area it is given and
            // not at the origin.
            skin.drawRotarySlider (g, 10, 20, row.width, row.height, 0.5f, 1.2f * pi, 2.8f * pi, slider);
        }
        // The checks below pick operations by index, so the drawing order is part of what is
        // tested.
        ASSERT_EQ (rec.ops.size(), 4u); // disc, track, value arc, pointer
        const auto disc = rec.ops[0].bounds;
        EXPECT_EQ (rec.ops[0].colour, background);
        EXPECT_NEAR (disc.getWidth(), 2.0f * row.radius, 0.01f);
        EXPECT_NEAR (disc.getCentreX(), 10.0f + 0.5f * (float) row.width, 0.01f);
        EXPECT_NEAR (disc.getCentreY(), 20.0f + 0.5f * (float) row.height, 0.01f);
        EXPECT_EQ (rec.ops[1].colour, track);
        // The track runs on the rim: half of its 3.8-pixel stroke lies outside the disc.
        EXPECT_NEAR (rec.ops[1].bounds.getX(), disc.getX() - 1.9f, 0.05f);
        EXPECT_EQ (rec.ops[3].colour, foreground);
    }
}

TEST (Skin, ValueArcColourIsTheKnobsOwnNotItsParents)
{
    Skin skin;
    juce::Component parent;
    parent.setColour (juce::Slider::rotarySliderFillColourId, juce::Colours::red);
    juce::Slider slider;
    // The red is set on the parent alone, so it could reach the arc only if the colour lookup went
    // up through the parents.
    parent.addChildComponent (slider);

    juce::Image image (juce::Image::ARGB, 86, 80, true);
    {
        juce::Graphics g (image);
        // At position 1 the value arc runs the whole way round, so the 3 o'clock pixel read below
        // lies on it and not on the bare track.
        skin.drawRotarySlider (g, 0, 0, 86, 80, 1.0f, 1.2f * pi, 2.8f * pi, slider);
    }
    const auto arc = image.getPixelAt (43 + 36 - 1, 40); // 3 o'clock on the rim
    EXPECT_TRUE (colourNear (arc, skin.findColour (juce::Slider::rotarySliderFillColourId)));
    EXPECT_FALSE (colourNear (arc, juce::Colours::red, 40));
}
