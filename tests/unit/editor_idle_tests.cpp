// The editor draws only what changed, and only when it changed; what it draws is what it drew
// when it repainted the whole window on every tick (frames rendered then are kept as PNG files).

#include "editor_Support.h"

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
        proc.dryScope[slot].store ((float) dry);
        proc.wetScope[slot].store ((float) wet);
        proc.outputScope[slot].store ((float) (dry + wet + 0.05 * std::sin (2.0 * juce::MathConstants<double>::pi * 3100.0 * t)));
    }
    proc.scopeWrite.store (write);
    proc.inputLevel.store (inLevel);
    proc.outputLevel.store (outLevel);
}

void silence (Halvrin& proc)
{
    for (int j = 0; j < 4096; ++j)
    {
        proc.dryScope[j].store (0.0f);
        proc.wetScope[j].store (0.0f);
        proc.outputScope[j].store (0.0f);
    }
    proc.inputLevel.store (0.0f);
    proc.outputLevel.store (0.0f);
}

// The frames kept from before the editor learned to rest, each with how to set it up.
struct Frame
{
    const char* name;
    void (*setUp) (Rig&);
};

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

juce::File fixture (const char* name)
{
    return juce::File (HALVRIN_SOURCE_DIR).getChildFile ("tests/unit/fixtures/editor").getChildFile (juce::String (name) + ".png");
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
                                         << actual.getPixelAt (first.x, first.y).toDisplayString (true) << " instead of "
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
