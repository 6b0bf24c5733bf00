// The display strip as a component of its own: it draws the feed it is handed, at that feed's
// write position; it asks the window for the view, lane B and the rate; presses reach it where
// the window shows it, and a band drag is one gesture and one undo step on the right parameter.

#include "editor_Support.h"

#include "editor/Display.h"

using namespace editortest;

namespace
{
// A strip over its own feed, with the window's answers in plain fields. The processor only lends
// its parameters; its own feed stays silent throughout.
struct Strip
{
    Halvrin proc;
    std::unique_ptr<DisplayFeed> feed = std::make_unique<DisplayFeed>();
    bool wave = false, laneB = false;
    double rate = 48000.0;
    std::unique_ptr<Display> display = std::make_unique<Display> (
        *feed, proc.parameters,
        Display::Window { [this] { return wave; }, [this] { return laneB; }, [this] { return rate; } });

    Strip() { display->setBounds (Display::area()); }

    // What the strip draws, in the window's coordinates.
    Recorder record()
    {
        Recorder r;
        juce::Graphics g (r);
        g.setOrigin (display->getPosition());
        display->paint (g);
        return r;
    }

    // The scope's newest half (as of write position w) at one value, its older half at another.
    void halves (std::atomic<float>* ring, int w, float newer, float older)
    {
        for (int j = 0; j < DisplayFeed::size; ++j)
            ring[(w + j) & DisplayFeed::mask].store (j < DisplayFeed::size / 2 ? older : newer);
    }
};

// The vertical middle of the first stroked path in the colour, or NaN when there is none.
float middleOf (const Recorder& r, juce::Colour colour)
{
    for (const auto& op : r.ops)
        if (op.kind == Op::path && op.colour == colour)
            return op.bounds.getCentreY();
    return std::numeric_limits<float>::quiet_NaN();
}

const Text* textIn (const std::vector<Text>& texts, float left, float right, float height)
{
    for (const auto& t : texts)
        if (t.fontHeight == height && t.bounds.getX() >= left && t.bounds.getRight() <= right)
            return &t;
    return nullptr;
}

bool drawsAmberBand (const Recorder& r)
{
    for (const auto& op : r.ops)
        if (op.kind == Op::path && op.colour == accentB && op.bounds.getY() >= 70.0f && op.bounds.getY() < 80.0f)
            return true;
    return false;
}
} // namespace

TEST (DisplayStrip, DrawsTheNewestHalfOfItsFeedAtTheFeedsWritePosition)
{
    Strip s;
    s.wave = true;
    const int w = 100; // the newest half runs over the ring's end
    s.halves (s.feed->dryScope, w, 0.5f, -0.5f);
    s.halves (s.feed->wetScope, w, -0.5f, 0.5f);
    s.halves (s.feed->outputScope, w, 0.25f, -1.0f);
    s.feed->publish (w, 0.0f, 0.0f);

    auto r = s.record();
    EXPECT_NEAR (middleOf (r, muted), 109.0f, 0.01f) << "dry at +0.5";
    EXPECT_NEAR (middleOf (r, accentB), 159.0f, 0.01f) << "wet at -0.5";
    EXPECT_NEAR (middleOf (r, accentA), 121.5f, 0.01f) << "output at +0.25";

    // Half a ring later the other halves are the newest.
    s.feed->publish (w + DisplayFeed::size / 2, 0.0f, 0.0f);
    r = s.record();
    EXPECT_NEAR (middleOf (r, muted), 159.0f, 0.01f);
    EXPECT_NEAR (middleOf (r, accentB), 109.0f, 0.01f);
    EXPECT_NEAR (middleOf (r, accentA), 184.0f, 0.01f);
}

TEST (DisplayStrip, MetersShowTheLevelsTheFeedPublished)
{
    struct Row
    {
        float peakIn, peakOut;
        const char *in, *out;
    };
    // clang-format off
    const Row rows[] = {
        { 1.0f,    0.5f,   "0.0",   "-6.0" },
        { 0.0f,    0.0f,   "-0.4",  "-6.5" }, // no peaks: both decay by 0.95
        { 0.0005f, 2.0f,   "-0.9",  "6.0" },  // a peak below the decayed level leaves it decaying
        { 0.0f,    0.0f,   "-1.3",  "5.6" },
    };
    // clang-format on
    Strip s;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.peakIn) + " " + juce::String (row.peakOut));
        s.feed->publish (0, row.peakIn, row.peakOut);
        const auto texts = s.record().texts();
        const auto* in = textIn (texts, 787, 857, 12.0f);
        const auto* out = textIn (texts, 861, 931, 12.0f);
        ASSERT_TRUE (in != nullptr && out != nullptr);
        EXPECT_EQ (in->text, row.in);
        EXPECT_EQ (out->text, row.out);
    }
}

TEST (DisplayStrip, FollowsTheWindowsAnswers)
{
    struct Row
    {
        const char* name;
        bool wave, laneB;
        double rate;
        bool shift;
        int y;
        int picked;     // what a press at (300, y) picks, -1 for nothing
        bool legend;    // "DRY" "WET" "OUT" under the plot
        bool amberBand; // lane B's band
        bool spectrum;  // a spectrum curve over the plot's width
    };
    // clang-format off
    const Row rows[] = {
        { "waveform view",           true,  true,  48000.0, false, 100, -1,           true,  false, false },
        { "lane B out, Shift",       false, false, 48000.0, true,  100, params::lowA, false, false, true },
        { "lane B in, Shift",        false, true,  48000.0, true,  65,  params::lowB, false, true,  true },
        { "lane B in, lower rows",   false, true,  48000.0, false, 74,  params::lowB, false, true,  true },
        { "no rate yet",             false, false, 0.0,     false, 100, params::lowA, false, false, false },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Strip s;
        s.wave = row.wave;
        s.laneB = row.laneB;
        s.rate = row.rate;
        for (int j = 0; j < DisplayFeed::size; ++j)
            s.feed->outputScope[j].store (0.3f * (float) std::sin (0.37 * j));

        const auto r = s.record();
        const auto texts = r.texts();
        bool legend = false;
        for (const auto& t : texts)
            legend |= t.text == "DRY" && t.colour == muted;
        EXPECT_EQ (legend, row.legend);
        EXPECT_EQ (drawsAmberBand (r), row.amberBand);
        bool spectrum = false;
        for (const auto& op : r.ops)
            spectrum |= ! row.wave && op.kind == Op::path && op.colour == accentA && op.bounds.getWidth() > 600.0f;
        EXPECT_EQ (spectrum, row.spectrum);

        s.display->mouseDown (mouseAt (*s.display, 300, row.y - 60, row.shift));
        EXPECT_EQ (s.display->dragging, row.picked);
        s.display->mouseUp (mouseAt (*s.display, 300, row.y - 60));
    }
}

TEST (DisplayStrip, PressesInThePlotReachTheStripAndDragOneBandAsOneUndoStep)
{
    Rig rig;
    auto& ui = *rig.ui;
    ui.setVisible (true); // as a host shows it; it hit-tests only then
    for (auto at : { juce::Point<int> (40, 60), { 746, 60 }, { 40, 180 }, { 746, 180 }, { 403, 120 } })
        EXPECT_EQ (ui.getComponentAt (at), &ui.display) << at.toString();
    EXPECT_NE (ui.getComponentAt (juce::Point<int> (300, 320)), &ui.display) << "a knob";

    rig.setPlain (params::enableB, 1.0f);
    ASSERT_FALSE (rig.proc.undoManager.canUndo());
    const auto before = rig.normalised();
    ParameterLog log (rig.proc);

    // As the framework delivers them: relative to the strip, which starts 60 pixels down.
    ui.display.mouseDown (mouseAt (ui.display, 300, 74 - 60)); // lane B's row, below 700 Hz
    ui.display.mouseDrag (mouseAt (ui.display, 10, 150 - 60)); // left of the plot: 20 Hz
    ui.display.mouseUp (mouseAt (ui.display, 10, 150 - 60));
    EXPECT_EQ (ui.display.dragging, -1);
    EXPECT_FLOAT_EQ (rig.plain (params::lowB), 20.0f);

    ASSERT_GE (log.events.size(), 3u);
    EXPECT_EQ (log.events.front(), (ParameterLog::Event { ParameterLog::Event::begin, params::lowB, 0 }));
    EXPECT_EQ (log.events.back(), (ParameterLog::Event { ParameterLog::Event::end, params::lowB, 0 }));
    for (size_t k = 1; k + 1 < log.events.size(); ++k)
    {
        EXPECT_EQ (log.events[k].kind, ParameterLog::Event::value);
        EXPECT_EQ (log.events[k].index, params::lowB);
    }

    rig.proc.undoManager.undo();
    expectSame (rig.normalised(), before);
    EXPECT_FALSE (rig.proc.undoManager.canUndo()) << "one step";
}

TEST (DisplayStrip, NamesAChangeOnlyOfWhatItDraws)
{
    Strip s;
    s.display->changes();
    EXPECT_FALSE (s.display->changes().strip);

    // Write position 0: slots 2048 to 4095 are the newest half, the one the waveforms show. The
    // spectrum view draws no dry samples.
    s.feed->dryScope[3000].store (0.5f);
    EXPECT_FALSE (s.display->changes().strip);

    s.wave = true;
    EXPECT_TRUE (s.display->changes().strip);
    s.feed->dryScope[100].store (0.7f);
    EXPECT_FALSE (s.display->changes().strip) << "the older half is not drawn";
    s.feed->wetScope[3000].store (0.7f);
    EXPECT_TRUE (s.display->changes().strip);

    s.feed->outputLevel.store (0.5f);
    const auto c = s.display->changes();
    EXPECT_TRUE (c.meters);
    EXPECT_FALSE (c.strip);

    s.rate = 44100.0;
    EXPECT_TRUE (s.display->changes().strip);
    s.proc.parameters.getParameter ("highA")->setValueNotifyingHost (0.3f);
    EXPECT_TRUE (s.display->changes().strip) << "a band moved";
    EXPECT_FALSE (s.display->changes().strip);
}
