/*
 * Puts a clickable line into the standalone window's title bar and shows it only while no audio
 * device is playing. attach() looks for the window and creates the notice, which then lives on its
 * own: a timer polls the device, and window moves or resizes place it again. It deletes itself
 * when the window goes, so nothing else may own or delete it.
 */
#include "shell/standalone/DeviceNotice.h"

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_plugin_client/utility/juce_CreatePluginFilter.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "editor/Compat.h"

namespace
{
juce::StandaloneFilterWindow* findWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* w = dynamic_cast<juce::StandaloneFilterWindow*> (desktop.getComponent (i)))
            return w;
    return nullptr;
}

bool deviceRunning()
{
    auto* holder = juce::StandalonePluginHolder::getInstance();
    if (holder == nullptr)
        return true; // nothing to say about
    auto* device = holder->deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() && device->isPlaying();
}
}

void DeviceNotice::attach()
{
    // The count is shared by all calls: 50 looks, 100 ms apart, give up after about 4.9 s.
    static int attempts = 0;
    if (auto* window = findWindow())
        new DeviceNotice (*window); // owned by the window's lifetime (componentBeingDeleted)
    else if (++attempts < 50)
        juce::Timer::callAfterDelay (100, attach);
}

DeviceNotice::DeviceNotice (juce::DocumentWindow& w) : window (w)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    setTitle (text);
    window.Component::addChildComponent (this);
    window.addComponentListener (this);
    place();
    // The child was added hidden, so this first check shows it at once if needed instead of 500 ms
    // later.
    timerCallback();
    startTimer (500);
}

DeviceNotice::~DeviceNotice() { window.removeComponentListener (this); }

// Runs from the window's Component destructor, when its derived parts are already gone, so only
// Component's members may be used on it.
void DeviceNotice::componentBeingDeleted (juce::Component&)
{
    stopTimer();
    window.Component::removeChildComponent (this);
    delete this;
}

void DeviceNotice::place()
{
    // Right of the framework's Options button (which sits at x 8 to 68), inside the title bar.
    const int bar = window.getTitleBarHeight();
    // A 26-pixel bar gives height 20; a bar under 6 gives 0, never a negative height.
    setBounds (76, 4, 280, juce::jmax (0, bar - 6));
    toFront (false);
}

void DeviceNotice::timerCallback()
{
    const bool show = ! deviceRunning();
    if (show != isVisible())
        setVisible (show);
}

void DeviceNotice::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xffffb347)); // amber: noticeable without alarm
    g.setFont (compat::plainFont ((float) getHeight() * 0.62f));
    g.drawText (text, getLocalBounds(), juce::Justification::centredLeft, true);
}

void DeviceNotice::mouseUp (const juce::MouseEvent& e)
{
    if (e.mouseWasClicked())
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            holder->showAudioSettingsDialog();
}
