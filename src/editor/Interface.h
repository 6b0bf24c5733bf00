#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

#include "editor/Display.h"
#include "editor/History.h"
#include "editor/Skin.h"
#include "shell/OutsideXml.h"
#include "shell/ParameterTable.h"

class Halvrin;

// The plug-in's editor window: a fixed 960 x 564 panel of knobs, boxes and buttons bound to the
// parameters, a display of the live scopes or the output spectrum with draggable filter bands,
// two meters, the factory presets, an A/B comparison, undo and redo, and preset files.
// Everything here runs on the message thread.
class Interface : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit Interface (Halvrin& p);
    ~Interface() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // The window has one size, 960 x 564. A host that sizes the view anyway gets that size back,
    // and a scale factor that is no scale (not finite, not above 0, or beyond any display) is
    // ignored, so the window never reports or draws an area it cannot have.
    static constexpr int width = 960, height = 564;
    void parentSizeChanged() override;
    void setScaleFactor (float newScale) override;

    // Applies the factory preset with the given preset-box item ID as one undo step; 0 does nothing.
    void preset (int id);
    // Opens the save (true) or load (false) dialog; returns before the user has chosen.
    void file (bool save);
    // What the dialog's callback does with the chosen file; the empty file means cancelled.
    void chosen (bool save, const juce::File& result);

    // Whether lane B takes part: "Enable B" on, or the monitor on "Solo B".
    bool laneBActive() const;

    // The parts of the window whose picture no longer matches what it shows, noted as drawn:
    // the display strip when new audio arrived, the meters when a level rose or decayed, the
    // whole window once after a control changed (a parameter, a dimming, Undo/Redo, the view,
    // the A/B side, the preset box, the pointer over or pressing a control). Empty when
    // nothing changed since the last call.
    juce::RectangleList<int> changedAreas();

    Halvrin& proc;
    // Records the editor's own edits into the processor's undo manager.
    History history;
    Skin skin;

    juce::Slider knobs[params::count]; // by parameter position; the knob parameters' are shown
    juce::ComboBox modeABox, modeBBox, monitorBox, presetBox;
    juce::ComboBox qualityBox; // Standard, High, Ultra: beside the monitor choice
    juce::TextButton enableBButton { "Enable B" }, matchButton { "MATCH" }, clipButton { "CLIP" },
        bypassButton { "BYPASS" }, waveButton { "WAVE" }, compareButton { "A / B" }, undoButton { "Undo" },
        redoButton { "Redo" }, saveButton { "Save" }, loadButton { "Load" };
    // The spectrum or the waveforms, the band dragging and the meters, across the top of the window.
    Display display;

    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment>> boxAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment>> buttonAttachments;

    std::unique_ptr<juce::FileChooser> chooser;

    float stash[params::count] {};
    bool swapped = false;
    juce::String captions[params::count]; // above each knob

    // Called when a preset file cannot be read or written. Shows the warning box unless replaced
    // (tests replace it to observe failures without a window).
    std::function<void()> onFailure;

    // Preset files larger than this, nested deeper than maxPresetDepth elements, or holding a
    // document type, entities or processing instructions inside the root are refused before
    // parsing: the XML parser recurses once per nesting level, expands entities recursively and
    // can loop forever on a processing instruction followed by text.
    static constexpr juce::int64 maxPresetBytes = 1 << 20;
    static constexpr int maxPresetDepth = maximumXmlDepth; // the same limit as host state

private:
    // What the controls showed when changedAreas() last looked, compared bit for bit (the
    // display strip keeps its own).
    struct Shown
    {
        // A control repaints itself when it changes, but the framework's renderer
        // shades the last pixel column of such a partial repaint a little darker where the
        // panel shows through; drawing the window whole once afterwards keeps every pixel as a
        // whole repaint draws it.
        float values[params::count] {};
        float alphas[params::count + 1] {};
        int flags = -1, preset = -1;
        juce::String compareText;
        const juce::Component* pointerOver = nullptr;

        // Where the window is: a paint made while the window system was still mapping or
        // placing the window can be lost, and nothing else would draw it again, so for a
        // moment after the window appears or moves every tick draws it whole.
        bool showing = false;
        juce::Point<int> onScreen;
        int wholeTicks = 0;
    } shown;

    // The window's own drawing, under its controls and the display strip.
    void paintHeader (juce::Graphics& g) const;
    void paintPanels (juce::Graphics& g) const;
    void paintCaptions (juce::Graphics& g) const;

    void holdSize();
    bool holdingSize = false, sized = false;

    void swap();
    bool load (const juce::File& source);
    void fail();
    juce::RangedAudioParameter& parameter (int index) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Interface)
};
