#include "editor_Support.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace editortest;

namespace
{
// A kick and a bass line, roughly: a decaying 50 Hz thump every half second over a 55 Hz saw.
void kickAndBass (juce::AudioBuffer<float>& buffer, double rate, juce::int64& position)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
    {
        const double t = (double) position / rate;
        const double sinceKick = std::fmod (t, 0.5);
        const double kick = std::exp (-sinceKick * 18.0)
            * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 120.0 * std::exp (-sinceKick * 40.0))
                        * sinceKick);
        const double saw = 2.0 * std::fmod (t * 55.0, 1.0) - 1.0;
        const float v = (float) (0.6 * kick + 0.25 * saw);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.setSample (ch, i, v);
    }
}

// An audio thread that calls processBlock back to back until stopped.
struct AudioThread
{
    Halvrin& proc;
    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    std::thread thread;

    explicit AudioThread (Halvrin& p) : proc (p)
    {
        proc.setRateAndBufferSizeDetails (48000.0, 256);
        proc.prepareToPlay (48000.0, 256);
        thread = std::thread ([this] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            juce::int64 position = 0;
            while (! stop.load())
            {
                kickAndBass (buffer, 48000.0, position);
                proc.processBlock (buffer, midi);
                blocks.fetch_add (1);
            }
        });
    }
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

    // Whether the audio thread finishes further blocks within a generous time.
    bool keepsRunning()
    {
        const long start = blocks.load();
        for (int waited = 0; waited < 5000; ++waited)
        {
            if (blocks.load() >= start + 2)
                return true;
            juce::Thread::sleep (1);
        }
        return false;
    }
};
} // namespace

// A hundred editors opened, painted, driven and closed while the audio thread keeps processing.
// Leaks show in leak-checking builds (the framework's detector, or the sanitizer build); here the
// audio thread must go on finishing blocks while every editor is alive and after it is gone.
TEST (Editor, OpenAndCloseAHundredTimesWhileAudioRuns)
{
    Halvrin proc;
    AudioThread audio (proc);
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE (round);
        auto ui = std::make_unique<Interface> (proc);
        ui->onFailure = [] {};
        ui->waveButton.setToggleState (round % 2 == 0, juce::dontSendNotification);
        snapshot (*ui);
        ui->timerCallback();
        if (round % 10 == 0)
        {
            ui->preset (1 + round / 10);
            ui->compareButton.onClick();
            ui->display.mouseDown (mouseAt (*ui, 300, 100));
        }
        ASSERT_TRUE (audio.keepsRunning()) << "the audio thread stalled with an editor open";
        ui.reset();
    }
    EXPECT_TRUE (audio.keepsRunning());
}

// The reference picture of the editor with audio running. Set HALVRIN_EDITOR_PNG to a path to
// write it there as well.
TEST (Editor, RendersWhileAudioRuns)
{
    Halvrin proc;
    std::unique_ptr<Interface> ui;
    {
        AudioThread audio (proc);
        ui = std::make_unique<Interface> (proc);
        for (auto [index, value] : { std::pair { (int) params::enableB, 1.0f }, { (int) params::clip, 1.0f } })
            proc.parameters.getParameter (params::ids[index])->setValueNotifyingHost (value);
        // About a second and a half of audio.
        while (audio.blocks.load() < 300)
            juce::Thread::sleep (2);
    }
    ui->timerCallback();
    const auto image = snapshot (*ui);
    EXPECT_EQ (image.getWidth(), 960);
    EXPECT_EQ (image.getHeight(), 564);
    EXPECT_PIXEL (image, 30, 200, panel);
    // The IN meter shows the level the audio thread published last.
    const float level = proc.feed.inputLevel.load();
    const float db = level > 0.0f ? juce::jmax (20.0f * std::log10 (level), -90.0f) : -90.0f;
    const float h = 81.0f * juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f);
    if (h > 4.0f)
        EXPECT_PIXEL (image, 822, (int) (175.0f - 0.5f * h), db > 0.0f ? juce::Colour (0xffff7069) : foreground);
    else
        EXPECT_PIXEL (image, 822, 170, background);

    if (auto* path = std::getenv ("HALVRIN_EDITOR_PNG"))
    {
        juce::File target (path);
        target.deleteFile();
        juce::FileOutputStream out (target);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }
}
