/*
 * Checks the editor's painting in two ways: exact drawing operations taken from a recording, and
 * pixels read from a rendered snapshot. The tests build a rig holding a processor and its editor,
 * set parameters or fill the shared feed (scope rings, write position, levels) by hand, and only
 * then record or snapshot, so no audio has to run. Two small search helpers walk a recording
 * forwards, which makes a run of successful searches a check of drawing order as well as of colour
 * and place. Expected positions are written out as absolute editor coordinates, so a layout change
 * has to be carried over here too.
 */
#include "editor_Support.h"

#include <cmath>

using namespace editortest;

namespace
{
// Cursor compares colours for exact equality, so a changed shade in the editor fails these tests
// until the number here follows it.
const juce::Colour divider { 0xff3b4249 }, levelGrid { 0xff303841 }, frequencyGrid { 0xff323a44 }, over { 0xffff7069 };

// Log scale over the three decades from 20 Hz to 20 kHz, 706 pixels wide from x = 40. 20 Hz gives
// 40, 20 kHz gives 746, and 50 Hz gives 40 + 706 * 0.398 / 3 = 133.65, which the grid rounds to
// 134.
float frequencyX (double f) { return (float) (40.0 + 706.0 * std::log10 (f / 20.0) / 3.0); }

// Writes one value to all 4096 slots, so `ring` must point to at least that many. With every slot
// equal, the result doesn't depend on the write position.
void fillRing (std::atomic<float>* ring, float v)
{
    for (int i = 0; i < 4096; ++i)
        ring[i].store (v);
}

// Walks a recording in order: each find starts after the previous match.
struct Cursor
{
    // Held by reference, and find returns pointers into it, so the recording must outlive both the
    // cursor and its results.
    const std::vector<Op>& ops;
    size_t next = 0;

    // Kind and colour must match exactly, while each of x, y, width and height may be off by
    // `tolerance`. A miss returns null and leaves `next` alone, so a failed search doesn't spoil
    // the ones after it.
    const Op* find (Op::Kind kind, juce::Colour colour, juce::Rectangle<float> bounds = {}, float tolerance = 0.01f)
    {
        for (size_t i = next; i < ops.size(); ++i)
        {
            const auto& op = ops[i];
            if (op.kind != kind || op.colour != colour)
                continue;
            // The all-zero default rectangle means that any bounds will do.
            if (bounds != juce::Rectangle<float>())
            {
                const auto& b = op.bounds;
                if (std::abs (b.getX() - bounds.getX()) > tolerance || std::abs (b.getY() - bounds.getY()) > tolerance
                    || std::abs (b.getWidth() - bounds.getWidth()) > tolerance
                    || std::abs (b.getHeight() - bounds.getHeight()) > tolerance)
                    continue;
            }
            next = i + 1;
            return &op;
        }
        return nullptr;
    }
};

// The texts of a recording, each with its place in the drawing order.
struct Texts
{
    std::vector<Text> all;
    size_t next = 0;

    // The next text (in drawing order) that reads `s` once spaces are taken out, in the given
    // font height when one is given.
    const Text* find (const juce::String& s, float height = 0.0f)
    {
        // Only the wanted string is stripped here, so the recorded texts have to come without
        // spaces: "01   /   DRIVE A" is looked up as "01/DRIVEA".
        const auto wanted = s.removeCharacters (" ");
        for (size_t i = next; i < all.size(); ++i)
            if (all[i].text == wanted && (height == 0.0f || all[i].fontHeight == height))
            {
                next = i + 1;
                return &all[i];
            }
        return nullptr;
    }
    // Searches the whole recording whatever `next` is and doesn't move it, which suits checks that
    // a text is absent.
    bool contains (const juce::String& s, float height = 0.0f) const
    {
        for (auto& t : all)
            if (t.text == s.removeCharacters (" ") && (height == 0.0f || t.fontHeight == height))
                return true;
        return false;
    }
};
} // namespace

TEST (Paint, SpectrumViewInOrderWithItsColoursAndGeometry)
{
    Rig rig;
    auto& ui = *rig.ui;
    auto rec = Recorder::of (ui);
    Cursor c { rec.ops };

    // The searches from here to lane A's handles share one cursor, so they also require this
    // order: background, panels, divider, level lines, frequency lines, band.
    ASSERT_NE (c.find (Op::rect, background, { 0, 0, 960, 564 }), nullptr);
    for (auto r : { juce::Rectangle<float> (20, 60, 920, 149),
                    { 20, 222, 447, 172 },
                    { 493, 222, 447, 172 },
                    { 20, 407, 920, 141 } })
        ASSERT_NE (c.find (Op::path, panel, r), nullptr) << r.toString();
    ASSERT_NE (c.find (Op::rect, divider, { 571, 428, 1, 100 }), nullptr);
    for (int y = 84; y <= 184; y += 25)
        ASSERT_NE (c.find (Op::rect, levelGrid, { 40, (float) y, 706, 1 }), nullptr) << y;
    for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
        ASSERT_NE (c.find (Op::rect, frequencyGrid, { (float) juce::roundToInt (frequencyX (f)), 78, 1, 106 }), nullptr)
            << f;

    // Lane A's band from its default cuts, 80 Hz and 16 kHz.
    const float xl = frequencyX (80.0), xh = frequencyX (16000.0);
    // The bar covers y = 68 to 71 and runs between the two cuts, from about x = 181.7 to 723.2.
    // Each handle is a 7-pixel box centred on its cut, hence the 3.5 to the left.
    ASSERT_NE (c.find (Op::path, accentA, { xl, 68, xh - xl, 3 }), nullptr);
    ASSERT_NE (c.find (Op::path, accentA, { xl - 3.5f, 66, 7, 7 }), nullptr);
    ASSERT_NE (c.find (Op::path, accentA, { xh - 3.5f, 66, 7, 7 }), nullptr);
    // Looks only at what was drawn after lane A's second handle.
    EXPECT_EQ (c.find (Op::path, accentB), nullptr) << "lane B is off";

    // Rewinding leaves open whether the meters are drawn before or after the band; only IN before
    // OUT is required.
    c.next = 0;
    ASSERT_NE (c.find (Op::path, background, { 813, 94, 18, 81 }), nullptr);
    ASSERT_NE (c.find (Op::path, background, { 887, 94, 18, 81 }), nullptr);

    Texts t { rec.texts() };
    struct Row
    {
        juce::String text;
        juce::Colour colour;
        float height;
        float left, right;
    };
    // Rows must stand in drawing order, because each search starts after the previous hit. This is
    // also what tells the two "--" readouts apart: the first is taken for IN, the second for OUT.
    std::vector<Row> rows = { { "OV", accentA, 22, 20, 54 },
                              { "HALVRIN", foreground, 21, 56, 260 },
                              { "01   /   DRIVE A", accentA, 15, 36, 226 },
                              { "02   /   DRIVE B", accentB, 15, 509, 656 } };
    for (int i = 0; i < 15; ++i)
    {
        const auto b = ui.knobs[i].getBounds().toFloat();
        rows.push_back ({ ui.captions[i], muted, 12, b.getX(), b.getRight() });
    }
    for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
    {
        const float x = (float) juce::roundToInt (frequencyX (f));
        // From 1000 Hz up the label is in thousands, so 2000 reads "2k". It must fit a 34-pixel
        // box centred on the rounded grid line.
        rows.push_back ({ f < 1000 ? juce::String (f) : juce::String (f / 1000) + "k", muted, 11, x - 17, x + 17 });
    }
    rows.push_back ({ "IN", muted, 11, 787, 857 });
    rows.push_back ({ "--", foreground, 12, 787, 857 });
    rows.push_back ({ "OUT", muted, 11, 861, 931 });
    rows.push_back ({ "--", foreground, 12, 861, 931 });

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        const auto* text = t.find (row.text);
        ASSERT_NE (text, nullptr);
        EXPECT_EQ (text->colour, row.colour);
        EXPECT_FLOAT_EQ (text->fontHeight, row.height);
        EXPECT_TRUE (text->bold);
        EXPECT_GE (text->bounds.getX(), row.left);
        EXPECT_LE (text->bounds.getRight(), row.right);
    }
    // Left-justified titles start at their box's left edge; captions sit in the middle of their knob.
    t.next = 0;
    // The result is used without a null check, which relies on the loop above having already found
    // this text; its ASSERT leaves the test otherwise. The same goes for "DRIVE" below.
    EXPECT_NEAR (t.find ("HALVRIN")->bounds.getX(), 56.0f, 2.0f);
    const auto* drive = t.find ("DRIVE");
    // Left plus right edge is twice the centre, so 137 with a margin of 8 puts the caption's
    // centre between 64.5 and 72.5, near the knob's centre at 72.
    EXPECT_NEAR (drive->bounds.getX() + drive->bounds.getRight(), 2.0f * 72.0f - 7.0f, 8.0f);
    EXPECT_NEAR (drive->bounds.getY(), 266.0f + 15.0f, 2.0f)
        << "baseline of a 12-pixel text in the 22-pixel box above the knob";
    // No waveform legend (11-pixel texts in the box at y = 184) in this view.
    for (const auto& text : t.all)
        EXPECT_FALSE (text.fontHeight == 11.0f && text.bounds.getY() > 190.0f
                      && (text.text == "DRY" || text.text == "WET" || text.text == "OUT"))
            << text.text;
}

TEST (Paint, WaveformViewDrawsTheThreeTracesAndTheLegend)
{
    Rig rig;
    auto& ui = *rig.ui;
    // Changes the state without notifying listeners; painting has to pick the view from the toggle
    // state itself.
    ui.waveButton.setToggleState (true, juce::dontSendNotification);
    // With lane B on, the spectrum view would show both lanes' bands, so finding none further down
    // covers both.
    rig.setPlain (params::enableB, 1.0f);

    // The next slot to write is also the oldest sample. With 1000 the newest sample sits in slot
    // 999, and the 2048 drawn ones begin at slot 3048 and wrap round the end of the ring.
    const int w = 1000;
    rig.proc.feed.scopeWrite.store (w);
    fillRing (rig.proc.feed.dryScope, 0.5f);
    fillRing (rig.proc.feed.wetScope, -0.5f);
    // Output: far beyond full scale both ways, so it sticks to the outer grid lines.
    for (int i = 0; i < 4096; ++i)
        rig.proc.feed.outputScope[i].store (i % 2 == 0 ? 3.0f : -3.0f);
    // The dry ring's newest sample at full scale; the one just older than the drawn half far below.
    rig.proc.feed.dryScope[(w + 4095) % 4096].store (1.0f);
    // Slot 3047, one before the drawn half. Were it drawn, the dry trace would reach down to y =
    // 184 rather than end at 109.
    rig.proc.feed.dryScope[(w + 2047) % 4096].store (-1.0f);

    auto rec = Recorder::of (ui);
    Cursor c { rec.ops };
    // The 2048 points are 706 / 2048 pixels apart, so the last lies 2047 steps from the left, at
    // about 745.66, just short of 746.
    const float right = 40.0f + 2047.0f * 706.0f / 2048.0f;
    // Moves the cursor past the lowest level line, so the traces must come after the grid.
    ASSERT_NE (c.find (Op::rect, levelGrid, { 40, 184, 706, 1 }), nullptr);
    const auto* dry = c.find (Op::path, muted);
    const auto* wet = c.find (Op::path, accentB);
    const auto* out = c.find (Op::path, accentA);
    ASSERT_TRUE (dry && wet && out);
    // Stroked outlines: 1.2 pixels for dry and wet, 1.55 for the output.
    // Stroked outlines (1.2 pixels for dry and wet, 1.55 for the output) with flat ends.
    EXPECT_NEAR (dry->bounds.getX(), 40.0f, 0.7f);
    EXPECT_NEAR (dry->bounds.getRight(), right, 0.7f);
    // A sample v lies at y = 134 - 50 * v: 1.0 gives 84, 0.5 gives 109 and -0.5 gives 159. The
    // margins leave room for half the stroke width, 0.6 here and 0.775 for the output.
    EXPECT_NEAR (dry->bounds.getY(), 84.0f, 0.7f) << "newest sample at full scale";
    EXPECT_NEAR (dry->bounds.getBottom(), 109.0f, 0.7f) << "the older sample is not drawn";
    EXPECT_NEAR (wet->bounds.getY(), 159.0f, 0.7f);
    EXPECT_NEAR (wet->bounds.getBottom(), 159.0f, 0.7f);
    EXPECT_NEAR (out->bounds.getY(), 84.0f, 0.8f);
    EXPECT_NEAR (out->bounds.getBottom(), 184.0f, 0.8f);

    // No bands and no frequency grid in this view.
    for (const auto& op : rec.ops)
    {
        EXPECT_FALSE (op.kind == Op::rect && op.colour == frequencyGrid);
        // Matches flat paths between the panel's top and the grid, where the bars and handles of
        // both lanes lie in the spectrum view.
        EXPECT_FALSE (op.kind == Op::path && op.bounds.getHeight() <= 7.0f && op.bounds.getY() >= 60.0f
                      && op.bounds.getY() < 84.0f);
    }

    Texts t { rec.texts() };
    struct Row
    {
        const char* text;
        juce::Colour colour;
        float left;
    };
    for (const auto& row : { Row { "DRY", muted, 40 }, Row { "WET", accentB, 92 }, Row { "OUT", accentA, 144 } })
    {
        // The output meter's label also reads OUT at 11 pixels. Searching on from WET and checking
        // the colour is what pins down the legend's text.
        const auto* text = t.find (row.text, 11.0f);
        ASSERT_NE (text, nullptr) << row.text;
        EXPECT_EQ (text->colour, row.colour);
        EXPECT_GT (text->bounds.getY(), 190.0f) << "in the box at y = 184";
        EXPECT_NEAR (text->bounds.getX(), row.left, 1.5f);
        // The subtraction turns the pointer found by the cursor back into its index in the
        // recording, to compare with the text's first operation.
        EXPECT_LT (text->firstOp, (size_t) (out - rec.ops.data())) << "the output trace is drawn last";
    }
    for (auto* absent : { "1k", "20k", "500" })
        EXPECT_FALSE (t.contains (absent)) << absent;
}

TEST (Paint, SilentTracesLieOnTheCentreLine)
{
    Rig rig;
    rig.ui->waveButton.setToggleState (true, juce::dontSendNotification);
    auto rec = Recorder::of (*rig.ui);
    Cursor c { rec.ops };
    for (auto colour : { muted, accentB, accentA })
    {
        const auto* trace = c.find (Op::path, colour);
        ASSERT_NE (trace, nullptr);
        EXPECT_NEAR (trace->bounds.getCentreY(), 134.0f, 0.01f);
        // A level line is no taller than its own stroke, at most 1.55 pixels, so any ripple in a
        // trace would show here.
        EXPECT_LT (trace->bounds.getHeight(), 1.6f);
    }
}

TEST (Paint, SpectrumCurveOfAFullScaleSine)
{
    Rig rig;
    rig.proc.setRateAndBufferSizeDetails (48000.0, 512);
    // Halfway between two bins (1177.7 Hz at 48 kHz): without the Hann window its leakage would
    // lift the whole curve far above the bottom line.
    const double bin = 100.5;
    // The ring holds 100.5 cycles, so its two ends don't join smoothly. A window starting anywhere
    // but at `w` would have that seam inside it and smear the peak.
    const int w = 1234; // the window starts at the oldest sample, wherever that is in the ring
    rig.proc.feed.scopeWrite.store (w);
    for (int j = 0; j < 4096; ++j)
        rig.proc.feed.outputScope[(w + j) % 4096].store (
            (float) std::sin (2.0 * juce::MathConstants<double>::pi * bin * j / 4096.0));

    auto rec = Recorder::of (*rig.ui);
    const Op* curve = nullptr;
    // The width keeps out lane A's band bar, which has the same colour but is only about 541
    // pixels wide at the default cuts.
    for (const auto& op : rec.ops)
        if (op.kind == Op::path && op.colour == accentA && op.bounds.getWidth() > 600.0f)
            curve = &op;
    ASSERT_NE (curve, nullptr);
    // Starts at (40, 184); bins below 20 Hz and above 20 kHz are left out; the peak reads 0 dB.
    EXPECT_NEAR (curve->bounds.getX(), 40.0f, 0.8f);
    EXPECT_LT (curve->bounds.getRight(), 747.0f);
    EXPECT_GT (curve->bounds.getRight(), 745.0f);
    // The 100 pixels from y = 84 to 184 span 80 dB, or 1.25 pixels per dB, so the expected peak is
    // about 85.8.
    EXPECT_NEAR (curve->bounds.getY(), 84.0f + 1.25f * 1.42f, 1.0f); // 0 dB less the window's 1.4 dB between bins
    // 0.78 is half the 1.55-pixel stroke, hanging below the bottom line.
    EXPECT_NEAR (curve->bounds.getBottom(), 184.0f + 0.78f, 0.3f);

    const auto image = snapshot (*rig.ui);
    const int peakX = (int) frequencyX (bin * 48000.0 / 4096.0);
    // Starts below any scanned row, so finding no curve pixel at all fails the check. The scan
    // begins at y = 80 to stay clear of lane A's bar and handles, which end at 73.
    int top = 1000;
    for (int x = peakX - 1; x <= peakX + 1; ++x)
        for (int y = 80; y < 190; ++y)
            if (colourNear (image.getPixelAt (x, y), accentA, 40))
                top = juce::jmin (top, y);
    EXPECT_LE (top, 87);
    // Far from the tone the curve lies on the bottom line.
    for (int x : { 150, 300, 650 })
    {
        EXPECT_TRUE (colourNear (image.getPixelAt (x, 184), accentA, 60)) << x;
        EXPECT_FALSE (colourNear (image.getPixelAt (x, 150), accentA, 60)) << x;
    }
}

TEST (Paint, NoSpectrumCurveBeforeTheHostGivesARate)
{
    // No sample rate is set on this rig, unlike in the sine test. The ring is filled so that a
    // missing curve can't be put down to missing signal.
    Rig rig;
    fillRing (rig.proc.feed.outputScope, 0.5f);
    auto rec = Recorder::of (*rig.ui);
    // The limit at y = 80 lets lane A's own band through, as it lies above that.
    for (const auto& op : rec.ops)
        EXPECT_FALSE (op.kind == Op::path && op.colour == accentA && op.bounds.getY() > 80.0f
                      && op.bounds.getWidth() > 20.0f)
            << op.bounds.toString();

    const auto image = snapshot (*rig.ui);
    EXPECT_PIXEL (image, 300, 184, levelGrid);
}

TEST (Paint, MetersBarsColoursAndReadouts)
{
    struct Row
    {
        float level;
        float height;
        bool over;
        const char* readout;
    };
    // The bar height is 81 * (dB + 60) / 60, held between 0 and 81. A level of 0.1 is -20 dB and
    // gives 54; 2.0 is 6 dB and stays at 81, in the warning colour. Exactly 1.0 still counts as
    // normal. 0.0005 is -66 dB, too low for a bar but still shown as a number, while 1e-5 at -100
    // dB reads "--".
    const Row rows[] = { { 0.0f, 0, false, "--" },
                         { 1.0f, 81, false, "0.0" },
                         { 2.0f, 81, true, "6.0" },
                         { 0.0005f, 0, false, "-66.0" },
                         { 0.1f, 54, false, "-20.0" },
                         { 1e-5f, 0, false, "--" },
                         { 0.0316228f, 40.5f, false, "-30.0" } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.level);
        Rig rig;
        rig.proc.feed.inputLevel.store (row.level);
        rig.proc.feed.outputLevel.store (row.level);
        auto rec = Recorder::of (*rig.ui);

        struct Meter
        {
            float x;
            juce::Colour normal;
        };
        for (const auto& m : { Meter { 813, foreground }, Meter { 887, accentA } })
        {
            Cursor c { rec.ops };
            ASSERT_NE (c.find (Op::path, background, { m.x, 94, 18, 81 }), nullptr);
            if (row.height > 0)
            {
                // Bars grow upwards from the track's bottom at 94 + 81 = 175. The wider tolerance
                // absorbs the rounding of levels such as 0.0316228, which is only roughly -30 dB.
                const auto* bar =
                    c.find (Op::path, row.over ? over : m.normal, { m.x, 175 - row.height, 18, row.height }, 0.05f);
                EXPECT_NE (bar, nullptr) << m.x;
            }
        }
        Texts t { rec.texts() };
        // Both meters show the same readout, so each label is searched first to move past
        // everything before it; the next match then belongs to that meter.
        t.find ("IN");
        const auto* in = t.find (row.readout);
        t.find ("OUT");
        const auto* out = t.find (row.readout);
        ASSERT_TRUE (in && out);
        EXPECT_EQ (in->colour, foreground);
        EXPECT_FLOAT_EQ (in->fontHeight, 12.0f);
        EXPECT_NEAR (in->bounds.getX() + in->bounds.getRight(), 2.0f * 822.0f - 6.0f, 14.0f)
            << "centred under the IN meter";
        EXPECT_NEAR (out->bounds.getX() + out->bounds.getRight(), 2.0f * 896.0f - 6.0f, 14.0f)
            << "centred under the OUT meter";
    }
}

TEST (Paint, PixelsAtTheirFixedPlaces)
{
    Rig rig;
    auto& ui = *rig.ui;
    rig.setPlain (params::enableB, 1.0f); // lane B at full opacity
    rig.proc.feed.inputLevel.store (1.0f);
    rig.proc.feed.outputLevel.store (2.0f);
    // Runs one timer tick by hand, after the parameter and levels are set and before the picture
    // is taken.
    ui.timerCallback();
    const auto image = snapshot (ui);

    EXPECT_PIXEL (image, 5, 5, background);
    EXPECT_PIXEL (image, 950, 556, background);
    EXPECT_PIXEL (image, 480, 215, background); // between the display and the lane panels
    for (auto p : { juce::Point<int> (30, 200), { 30, 380 }, { 930, 380 }, { 30, 540 }, { 560, 540 } })
        EXPECT_PIXEL (image, p.x, p.y, panel);

    // x = 60 lies between the 20 Hz line at 40 and the 50 Hz line at 134, so only level lines
    // cross there. Two pixels below each 1-pixel line the bare panel must show again.
    for (int y = 84; y <= 184; y += 25)
    {
        EXPECT_PIXEL (image, 60, y, levelGrid);
        EXPECT_PIXEL (image, 60, y + 2, panel);
    }
    EXPECT_PIXEL (image, 134, 100, frequencyGrid); // the 50 Hz line
    EXPECT_PIXEL (image, 571, 480, divider);
    EXPECT_PIXEL (image, 300, 69, accentA); // lane A's band bar
    EXPECT_PIXEL (image, 300, 77, accentB); // lane B's, shown while lane B is on

    // Meter tracks and bars: IN full in near-white, OUT above 0 dBFS in red.
    EXPECT_PIXEL (image, 822, 130, foreground);
    EXPECT_PIXEL (image, 896, 130, over);
    EXPECT_PIXEL (image, 805, 130, panel);

    // Value arcs at 9 o'clock on the rim of knobs at half travel, the track at 3 o'clock.
    struct Knob
    {
        int index;
        juce::Colour arc;
    };
    // The same index picks the parameter's id and its knob, so the knob array has to keep the
    // parameters' order for these entries.
    for (const auto& k :
         { Knob { params::amountA, accentA }, Knob { params::amountB, accentB }, Knob { params::input, foreground } })
    {
        SCOPED_TRACE (params::ids[k.index]);
        const auto b = ui.knobs[k.index].getBounds();
        const float cx = (float) b.getX() + 0.5f * (float) b.getWidth(), cy = (float) b.getY() + 40.0f;
        EXPECT_PIXEL (image, (int) (cx - 36.0f), (int) cy, k.arc);
        EXPECT_PIXEL (image, (int) (cx + 36.0f), (int) cy, juce::Colour (0xff37404b));
        EXPECT_PIXEL (image, (int) cx, (int) (cy + 18.0f), background);
    }
}

TEST (Paint, LaneBBandFollowsTheLaneBTest)
{
    Rig rig;
    // Counts lane B's band parts by colour and height range: the bar covers y = 76 to 79 and the
    // handles 74 to 81. It makes a new recording on each call, so it sees the parameters as they
    // are then.
    auto countB = [&rig] {
        auto rec = Recorder::of (*rig.ui);
        int n = 0;
        for (const auto& op : rec.ops)
            n += op.kind == Op::path && op.colour == accentB && op.bounds.getY() >= 73.0f
                && op.bounds.getBottom() <= 82.0f;
        return n;
    };
    EXPECT_EQ (countB(), 0);
    rig.setPlain (params::monitor, 2.0f); // "Solo B"
    EXPECT_EQ (countB(), 3);              // bar and two handles
    rig.setPlain (params::monitor, 3.0f);
    EXPECT_EQ (countB(), 0);
    // The monitor stays at 3, which hid the band a moment ago, so here it is enabling the lane
    // that brings the band back.
    rig.setPlain (params::enableB, 1.0f);
    rig.setPlain (params::lowB, 300.0f);
    auto rec = Recorder::of (*rig.ui);
    Cursor c { rec.ops };
    // Only the low cut was moved: the bar's left end goes to about x = 316.8 and its right end
    // stays at the 16 kHz position.
    const float xl = frequencyX (300.0), xh = frequencyX (16000.0);
    EXPECT_NE (c.find (Op::path, accentB, { xl, 76, xh - xl, 3 }, 0.05f), nullptr);
    EXPECT_NE (c.find (Op::path, accentB, { xl - 3.5f, 74, 7, 7 }, 0.05f), nullptr);
}
