// The editor draws only what changed, and only when it changed; what it draws is what it drew
// when it repainted the whole window on every tick (frames rendered then are kept as PNG files).

#include "editor_Support.h"
#include "DisplayLock.h"

#include <cmath>

using namespace editortest;

namespace
{
// Fills the three scope rings with a deterministic mix of tones from the given write position.
void feed (Halvrin& proc, int write, double phase, float inLevel, float outLevel)
{
    for (int j = 0; j < 4096; ++j)
    {
        const double t = (j + phase) / 48000.0;
        const double dry = 0.6 * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * t);
        const double wet = 0.4 * std::tanh (3.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t));
        const auto slot = (size_t) ((write + j) & 4095);
        proc.feed.dryScope[slot].store ((float) dry);
        proc.feed.wetScope[slot].store ((float) wet);
        proc.feed.outputScope[slot].store (
            (float) (dry + wet + 0.05 * std::sin (2.0 * juce::MathConstants<double>::pi * 3100.0 * t)));
    }
    proc.feed.scopeWrite.store (write);
    proc.feed.inputLevel.store (inLevel);
    proc.feed.outputLevel.store (outLevel);
}

void silence (Halvrin& proc)
{
    for (int j = 0; j < 4096; ++j)
    {
        proc.feed.dryScope[j].store (0.0f);
        proc.feed.wetScope[j].store (0.0f);
        proc.feed.outputScope[j].store (0.0f);
    }
    proc.feed.inputLevel.store (0.0f);
    proc.feed.outputLevel.store (0.0f);
}

// The frames kept from before the editor learned to rest, each with how to set it up.
struct Frame
{
    const char* name;
    void (*setUp) (Rig&);
};

// clang-format off
const Frame frames[] = {
    { "spectrum", [] (Rig& r)
      {
          r.setPlain (params::enableB, 1.0f);
          r.setPlain (params::lowA, 120.0f);
          r.setPlain (params::highA, 9000.0f);
          r.setPlain (params::clip, 1.0f);
          feed (r.proc, 1234, 0.0, 0.5f, 1.2f);
      } },
    { "wave", [] (Rig& r)
      {
          r.ui->waveButton.setToggleState (true, juce::sendNotificationSync);
          feed (r.proc, 77, 900.0, 0.1f, 0.02f);
      } },
    { "silent", [] (Rig& r) { silence (r.proc); } },
};
// clang-format on

juce::File fixture (const char* name)
{
    return juce::File (HALVRIN_SOURCE_DIR)
        .getChildFile ("tests/unit/fixtures/editor")
        .getChildFile (juce::String (name) + ".png");
}

// The first pixel where two frames differ, or nothing.
::testing::AssertionResult samePixels (const juce::Image& actual, const juce::Image& expected)
{
    if (actual.getBounds() != expected.getBounds())
        return ::testing::AssertionFailure() << "size " << actual.getBounds().toString();
    int differing = 0;
    juce::Point<int> first;
    for (int y = 0; y < expected.getHeight(); ++y)
        for (int x = 0; x < expected.getWidth(); ++x)
            if (actual.getPixelAt (x, y).getARGB() != expected.getPixelAt (x, y).getARGB() && differing++ == 0)
                first = { x, y };
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " pixels differ, the first at " << first.toString() << ": "
                                         << actual.getPixelAt (first.x, first.y).toDisplayString (true)
                                         << " instead of "
                                         << expected.getPixelAt (first.x, first.y).toDisplayString (true);
}

struct PreparedRig : Rig
{
    PreparedRig() { proc.setRateAndBufferSizeDetails (48000.0, 512); }
};
} // namespace

// HALVRIN_WRITE_EDITOR_FRAMES=1 writes the frames instead; only for a deliberate change of the
// picture, never to make this test pass.
TEST (EditorFrames, WholeFramesMatchTheKeptPictures)
{
    const bool write = juce::SystemStats::getEnvironmentVariable ("HALVRIN_WRITE_EDITOR_FRAMES", {}) == "1";
    for (const auto& frame : frames)
    {
        SCOPED_TRACE (frame.name);
        PreparedRig rig;
        frame.setUp (rig);
        const auto image = snapshot (*rig.ui);
        if (write)
        {
            fixture (frame.name).deleteFile();
            juce::FileOutputStream out (fixture (frame.name));
            ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
            continue;
        }
        const auto kept = juce::ImageFileFormat::loadFrom (fixture (frame.name));
        ASSERT_TRUE (kept.isValid()) << fixture (frame.name).getFullPathName();
        EXPECT_TRUE (samePixels (image, kept));
    }
}

namespace
{
// Paints the given areas of the editor into an earlier frame, as the window system does with
// the areas a repaint names.
void repaintInto (juce::Image& frame, Interface& ui, const juce::RectangleList<int>& areas)
{
    for (const auto& area : areas)
    {
        juce::Graphics g (frame);
        g.reduceClipRegion (area);
        ui.paintEntireComponent (g, true);
    }
}

// The plot and the meters, the parts of the two areas only they can have changed.
const juce::Rectangle<int> plot { 40, 84, 706, 100 }, meterBars { 813, 94, 92, 81 };

struct Change
{
    const char* name;
    void (*before) (Rig&);
    void (*after) (Rig&);
    bool display, meters, whole;
    // Controls that repaint themselves when their value changes (the framework does that).
    std::vector<juce::Component*> (*own) (Interface&);
};

std::vector<juce::Component*> none (Interface&) { return {}; }

// clang-format off
const Change changes[] = {
    { "new audio in the spectrum view", [] (Rig& r) { feed (r.proc, 100, 0.0, 0.3f, 0.4f); },
      [] (Rig& r) { feed (r.proc, 612, 512.0, 0.35f, 0.5f); }, true, true, false, none },
    { "new audio in the waveform view",
      [] (Rig& r)
      {
          r.ui->waveButton.setToggleState (true, juce::sendNotificationSync);
          feed (r.proc, 100, 0.0, 0.3f, 0.4f);
      },
      [] (Rig& r) { feed (r.proc, 612, 512.0, 0.3f, 0.4f); }, true, false, false, none },
    { "meters decaying, display still", [] (Rig& r) { feed (r.proc, 100, 0.0, 0.3f, 1.1f); },
      [] (Rig& r)
      {
          r.proc.feed.inputLevel.store (0.3f * 0.95f);
          r.proc.feed.outputLevel.store (1.1f * 0.95f);
      },
      false, true, false, none },
    { "a band moved", [] (Rig& r) { feed (r.proc, 100, 0.0, 0.3f, 0.4f); }, [] (Rig& r) { r.setPlain (params::highA, 5000.0f); },
      true, false, true, [] (Interface& ui) { return std::vector<juce::Component*> { &ui.knobs[params::highA] }; } },
    { "lane B switched on", [] (Rig& r) { feed (r.proc, 100, 0.0, 0.3f, 0.4f); },
      [] (Rig& r) { r.setPlain (params::enableB, 1.0f); }, true, false, true,
      [] (Interface& ui) { return std::vector<juce::Component*> { &ui.enableBButton }; } },
    { "view switched to the waveforms", [] (Rig& r) { feed (r.proc, 100, 0.0, 0.3f, 0.4f); },
      [] (Rig& r) { r.ui->waveButton.setToggleState (true, juce::sendNotificationSync); }, true, false, true,
      [] (Interface& ui) { return std::vector<juce::Component*> { &ui.waveButton }; } },
};
// clang-format on
} // namespace

// Whatever changes, drawing only the areas the editor names (and the controls that repaint
// themselves) over the previous frame gives exactly the frame a whole repaint would draw.
TEST (EditorRepaint, ChangedAreasBringTheOldFrameToTheNewOne)
{
    for (const auto& c : changes)
    {
        SCOPED_TRACE (c.name);
        PreparedRig rig;
        c.before (rig);
        rig.ui->changedAreas();
        EXPECT_TRUE (rig.ui->changedAreas().isEmpty()) << "nothing changed since the last look";
        auto frame = snapshot (*rig.ui);

        c.after (rig);
        auto areas = rig.ui->changedAreas();
        EXPECT_EQ (areas.intersects (plot), c.display);
        EXPECT_EQ (areas.intersects (meterBars), c.display || c.meters);
        EXPECT_EQ (areas.containsRectangle (rig.ui->getLocalBounds()), c.whole);
        if (! c.whole)
        {
            EXPECT_FALSE (areas.intersects (juce::Rectangle<int> (0, 209, 960, 355)))
                << "nothing below the display panel";
        }
        for (auto* control : c.own (*rig.ui))
            areas.add (control->getBounds());
        repaintInto (frame, *rig.ui, areas);
        EXPECT_TRUE (samePixels (frame, snapshot (*rig.ui)));
        EXPECT_TRUE (rig.ui->changedAreas().isEmpty());
    }
}

// Silence keeps arriving, but once the rings hold only silence and the meters read "--" the
// picture no longer changes, and nothing is named; a NaN left in a ring does not count as new.
TEST (EditorRepaint, SilenceSettlesAndStaysSettled)
{
    PreparedRig rig;
    feed (rig.proc, 0, 0.0, 0.8f, 0.8f);
    rig.ui->changedAreas();

    float in = 0.8f, out = 0.8f;
    int write = 0, ticksUntilStill = -1;
    for (int tick = 0; tick < 400 && ticksUntilStill < 0; ++tick)
    {
        // 2000 silent samples per tick (48 kHz, 24 ticks a second), levels decaying per block.
        for (int n = 0; n < 2000; ++n)
        {
            rig.proc.feed.outputScope[(size_t) write].store (0.0f);
            rig.proc.feed.dryScope[(size_t) write].store (0.0f);
            rig.proc.feed.wetScope[(size_t) write].store (0.0f);
            write = (write + 1) & 4095;
        }
        rig.proc.feed.scopeWrite.store (write);
        for (int b = 0; b < 4; ++b)
        {
            in *= 0.95f;
            out *= 0.95f;
        }
        rig.proc.feed.inputLevel.store (in);
        rig.proc.feed.outputLevel.store (out);
        if (rig.ui->changedAreas().isEmpty())
            ticksUntilStill = tick;
    }
    ASSERT_GT (ticksUntilStill, 0) << "the meters decay for a while";
    EXPECT_LT (ticksUntilStill, 120) << "still after the readouts reach \"--\"";
    EXPECT_LE (in, std::pow (10.0f, -90.0f / 20.0f));

    rig.proc.feed.outputScope[7].store (std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE (rig.ui->changedAreas().isEmpty());
    EXPECT_TRUE (rig.ui->changedAreas().isEmpty());
    rig.proc.feed.scopeWrite.store ((write + 512) & 4095); // more silence: the picture shifts the NaN
    EXPECT_FALSE (rig.ui->changedAreas().isEmpty());
}

namespace
{
// A transparent layer over the whole editor: the framework paints it whenever it paints any
// part of the editor beneath, so its count is the number of frames drawn.
struct PaintCounter : juce::Component
{
    int paints = 0;
    PaintCounter() { setInterceptsMouseClicks (false, false); }
    void paint (juce::Graphics&) override { ++paints; }
};
} // namespace

// On a real window: with nothing arriving the editor draws nothing at all; new audio is drawn
// on the next ticks.
TEST (EditorRepaint, AnIdleWindowDrawsNothing)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display";
    DisplayLock screenToOurselves;
    PreparedRig rig;
    silence (rig.proc);
    PaintCounter counter;
    rig.ui->addAndMakeVisible (counter);
    counter.setBounds (rig.ui->getLocalBounds());
    rig.ui->addToDesktop (0);
    rig.ui->setVisible (true);
    pump (1000); // first paint, and the half second of whole frames after the window appeared
    // On a loaded machine (sanitizers, many tests at once) the window can take longer to
    // settle: wait for one quiet half second (at most a few), then hold it to a second one.
    for (int settle = 0; settle < 8; ++settle)
    {
        counter.paints = 0;
        pump (500);
        if (counter.paints == 0)
            break;
    }

    counter.paints = 0;
    pump (500); // twelve ticks
    EXPECT_EQ (counter.paints, 0);

    feed (rig.proc, 300, 0.0, 0.5f, 0.5f);
    pump (200);
    EXPECT_GT (counter.paints, 0);
    const int afterAudio = counter.paints;
    pump (300);
    EXPECT_EQ (counter.paints, afterAudio) << "drawn once, then still";

    rig.ui->removeChildComponent (&counter);
    rig.ui->removeFromDesktop();
}
