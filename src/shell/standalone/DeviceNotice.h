#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A small line in the standalone window's title bar, right of its Options button, shown while the
// program has no running audio device (none could be opened, the chosen one failed or was
// closed): "No audio device - click to choose one". Clicking it opens the framework's audio
// settings. It checks the device twice a second; the window and the editor are left as they are.
class DeviceNotice : public juce::Component, private juce::Timer, private juce::ComponentListener
{
public:
    // Finds the standalone's window and puts a notice into its title bar (message thread). Tries
    // again shortly while the window does not exist yet.
    static void attach();

    static constexpr const char* text = "No audio device - click to choose one";

    void paint (juce::Graphics&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    explicit DeviceNotice (juce::DocumentWindow& window);
    ~DeviceNotice() override;

    void timerCallback() override;
    void componentMovedOrResized (juce::Component&, bool, bool) override { place(); }
    void componentBeingDeleted (juce::Component&) override;
    void place();

    juce::DocumentWindow& window;
};
