#pragma once

// The module's own VST3 interfaces behind a hosted instance, for what a host may do that the
// framework's hosting code never does: lifecycle calls from a thread of its own while another
// thread processes, and sizing the editor view directly.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

namespace host
{
// The instance's audio processor interface (released by the caller), or null.
Steinberg::Vst::IAudioProcessor* audioProcessor (juce::AudioPluginInstance& plugin);

// The instance's component interface (owned by the instance).
Steinberg::Vst::IComponent* component (juce::AudioPluginInstance& plugin);

// The latency the component reports now. The hosting code's own figure can lag behind it: it
// reads the latency before it activates the component, and the update comes back through the
// module's message thread. Falls back to the hosting code's figure without a component.
int latency (juce::AudioPluginInstance& plugin);

// A second edit controller of the module, connected to the instance's component as a host
// connects one, and the editor view it creates. Everything is released in reverse order.
struct DirectView
{
    DirectView (juce::AudioPluginInstance& plugin, const juce::String& bundlePath);
    ~DirectView();

    bool isOpen() const { return view != nullptr; }
    juce::String error;

    Steinberg::IPlugView* view = nullptr;
    // Null when the view has no content scale interface.
    Steinberg::IPlugViewContentScaleSupport* scale = nullptr;

    // What the view reports through getSize.
    Steinberg::ViewRect size() const;

private:
    void* module = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
};
} // namespace host
