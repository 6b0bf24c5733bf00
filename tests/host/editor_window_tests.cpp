#include "HostFixture.h"
#include "DisplayLock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <thread>

namespace
{
// Tells only that the variable is set to something, not that a server answers; the colour test
// asserts on the opened connection for that.
bool haveDisplay() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty(); }

// The plug-in draws into a child X window of the host's window: what the server shows there is
// read back with XGetImage on a connection of our own.
struct XScreen
{
    Display* display = XOpenDisplay (nullptr);
    ~XScreen()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    // The window's pixels, inferiors included; empty when the server has nothing to show yet.
    juce::Image grab (juce::Component& c)
    {
        auto* peer = c.getPeer();
        if (display == nullptr || peer == nullptr)
            return {};
        XSync (display, False);
        const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
        XImage* x =
            XGetImage (display, window, 0, 0, (unsigned) c.getWidth(), (unsigned) c.getHeight(), AllPlanes, ZPixmap);
        if (x == nullptr)
            return {};
        juce::Image image (juce::Image::RGB, c.getWidth(), c.getHeight(), false);
        for (int y = 0; y < c.getHeight(); ++y)
            for (int xx = 0; xx < c.getWidth(); ++xx)
                image.setPixelAt (xx, y,
                                  juce::Colour ((juce::uint32) (0xff000000u | (XGetPixel (x, xx, y) & 0xffffffu))));
        XDestroyImage (x);
        return image;
    }
};

bool near (juce::Colour a, juce::uint32 argb, int tolerance = 3)
{
    const juce::Colour b (argb);
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// A hosted editor on the desktop; deleted while still there, as the window system wants.
struct HostedEditor
{
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    // createEditorIfNeeded hands back an editor that is still active, so the previous HostedEditor
    // must be gone before the next one is made.
    explicit HostedEditor (juce::AudioPluginInstance& plugin) : editor (plugin.createEditorIfNeeded())
    {
        if (editor == nullptr)
            return;
        editor->addToDesktop (0);
        editor->setVisible (true);
    }
    ~HostedEditor() { editor.reset(); }
};
} // namespace

TEST (HostEditorWindow, ShowsTheThemeColoursInItsWindow)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    DisplayLock screenToOurselves;
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));
    setNormalised (*plugin, "enableB", 1.0f);

    HostedEditor hosted (*plugin);
    ASSERT_NE (hosted.editor, nullptr);
    EXPECT_EQ (hosted.editor->getWidth(), 960);
    EXPECT_EQ (hosted.editor->getHeight(), 564);
    EXPECT_EQ (plugin->getActiveEditor(), hosted.editor.get());

    struct Row
    {
        int x, y;
        juce::uint32 argb;
        const char* what;
    };
    // clang-format off
    const Row rows[] = {
        { 5, 5, 0xff101419, "window background" },        { 950, 556, 0xff101419, "window background" },
        { 30, 200, 0xff1a2028, "display panel" },         { 30, 380, 0xff1a2028, "lane A panel" },
        { 930, 380, 0xff1a2028, "lane B panel" },         { 30, 540, 0xff1a2028, "global panel" },
        { 60, 84, 0xff303841, "top level grid line" },    { 60, 134, 0xff303841, "centre level grid line" },
        { 60, 86, 0xff1a2028, "between grid lines" },     { 134, 100, 0xff323a44, "50 Hz line" },
        { 571, 480, 0xff3b4249, "divider" },              { 822, 100, 0xff101419, "IN meter track, silent" },
        { 805, 100, 0xff1a2028, "beside the meter" },     { 300, 69, 0xff68ead1, "lane A band" },
        { 300, 77, 0xffffb86b, "lane B band" },           { 36, 325, 0xff68ead1, "lane A drive arc" },
        { 509, 325, 0xffffb86b, "lane B drive arc" },     { 45, 476, 0xfff1f4fa, "input arc" },
        { 108, 325, 0xff37404b, "knob track" },
    };
    // clang-format on
    // The plug-in's window paints on its own schedule, and the host's parameter change reaches
    // the plug-in through the message thread: look again until everything is in place, or give up.
    XScreen screen;
    ASSERT_NE (screen.display, nullptr);
    juce::Image image;
    auto allInPlace = [&] {
        for (const auto& row : rows)
            if (! near (image.getPixelAt (row.x, row.y), row.argb))
                return false;
        return true;
    };
    for (int tries = 0; tries < 100; ++tries)
    {
        host::settle (50);
        image = screen.grab (*hosted.editor);
        if (image.isValid() && allInPlace())
            break;
    }
    ASSERT_TRUE (image.isValid());
    for (const auto& row : rows)
        EXPECT_TRUE (near (image.getPixelAt (row.x, row.y), row.argb))
            << row.what << " at " << row.x << ", " << row.y << ": "
            << image.getPixelAt (row.x, row.y).toDisplayString (false);
}

// A hundred hosted editors opened and closed while a second thread keeps processing through the
// plug-in: the audio side never waits for the editor, and nothing is left behind on the desktop.
TEST (HostEditorWindow, OpensAndClosesAHundredTimesWhileAudioRuns)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    DisplayLock screenToOurselves;
    auto plugin = loadPlugin (48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 256));

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        long n = 0;
        while (! stop.load())
        {
            for (int i = 0; i < 256; ++i, ++n)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample (ch, i, 0.5f * std::sin (0.02f * (float) n));
            plugin->processBlock (buffer, midi);
            blocks.fetch_add (1);
        }
    });
    auto keepsRunning = [&] {
        const long start = blocks.load();
        for (int waited = 0; waited < 5000 && blocks.load() < start + 2; ++waited)
            juce::Thread::sleep (1);
        return blocks.load() >= start + 2;
    };

    const int desktopBefore = juce::Desktop::getInstance().getNumComponents();
    bool alive = true;
    for (int round = 0; round < 100 && alive; ++round)
    {
        {
            HostedEditor hosted (*plugin);
            if (hosted.editor == nullptr)
            {
                ADD_FAILURE() << "no editor in round " << round;
                break;
            }
            host::settle (round % 10 == 0 ? 60 : 5);
            alive = keepsRunning();
        }
        EXPECT_EQ (plugin->getActiveEditor(), nullptr);
    }
    EXPECT_TRUE (alive) << "the audio thread stalled while an editor was open";
    EXPECT_TRUE (keepsRunning());
    stop = true;
    audio.join();
    host::settle (50);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopBefore);
    plugin->releaseResources();
}
