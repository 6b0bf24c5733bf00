#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <functional>

#include "engine/DisplayFeed.h"

// The display strip at the top of the window: the output spectrum with the lanes' filter bands,
// which can be dragged, or the dry, wet and output waveforms; and the IN and OUT meters in both
// views. It draws from the processor's display feed and the band parameters' values, all read
// again at every paint, and changes the bands only through their parameter objects, each drag
// one gesture. Message thread only.
//
// The strip lies across the whole window, over the rows of its panel (the window paints the
// panel), and works in the window's coordinates: its drawing and its presses are placed as the
// window places them.
class Display : public juce::Component
{
public:
    // What the strip asks of the window around it whenever it paints or is pressed.
    struct Window
    {
        std::function<bool()> waveView;     // "WAVE" is on: waveforms, and presses do nothing
        std::function<bool()> laneBActive;  // lane B's band is shown and can be picked
        std::function<double()> sampleRate; // the processor's rate; 0 before the host prepared it
    };

    Display (const DisplayFeed& feed, juce::AudioProcessorValueTreeState& parameters, Window window);
    // A drag cut short by the window closing still ends its gesture.
    ~Display() override;

    // The strip's place in the window, and the meters' part of it. Both reach the window's right
    // edge: the framework's renderer shades the last pixel column of a clip region that cuts
    // through a filled shape (here the display panel) a little darker than a whole repaint does,
    // so no area repainted on its own may end inside the panel.
    static juce::Rectangle<int> area() { return { 0, 60, 960, 149 }; }
    static juce::Rectangle<int> meterArea() { return { 780, 60, 180, 149 }; }

    void paint (juce::Graphics& g) override;

    // Band dragging: a press in the spectrum's plot picks the band of a lane and its low or high
    // cut by where it lands, and the drag sets that cut from the horizontal position.
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    // Which parts of the strip's picture no longer match what it shows, as noted when last asked:
    // the strip when anything it draws from changed (the view, lane B, the rate, a band, the
    // samples a view draws, the meters), the meters when a level rose or decayed.
    struct Changes
    {
        bool strip = false, meters = false;
    };
    Changes changes();

    // The band parameter being dragged (its position in the parameter list), -1 when none.
    int dragging = -1;

private:
    // Display frequency axis: three decades from 20 Hz at x = 40 to 20 kHz at x = 746.
    static float frequencyX (double f) { return (float) (40.0 + 706.0 * std::log10 (f / 20.0) / 3.0); }

    void paintLevelGrid (juce::Graphics& g) const;
    void paintWaves (juce::Graphics& g, int w, juce::Path& output);
    void paintFrequencyGrid (juce::Graphics& g) const;
    void paintBands (juce::Graphics& g) const;
    void paintSpectrum (int w, juce::Path& curve);
    void paintMeters (juce::Graphics& g) const;

    juce::RangedAudioParameter& parameter (int index) const;
    // A band parameter's value in Hz, as the parameter tree holds it.
    float hertz (int index) const;

    const DisplayFeed& feed;
    juce::AudioProcessorValueTreeState& parameters;
    Window window;

    juce::dsp::FFT fft { 12 };
    float fftData[2 * DisplayFeed::size] {};
    float samples[DisplayFeed::size] {}; // one scope's samples as a paint takes them

    // What the strip drew from when changes() last looked, compared bit for bit.
    struct Shown
    {
        bool wave = false, laneB = false;
        double rate = -1.0;
        float bands[4] {};
        float output[DisplayFeed::size] {}; // oldest first, as the spectrum takes it
        float dry[DisplayFeed::size / 2] {}, wet[DisplayFeed::size / 2] {};
        float heights[2] { -1.0f, -1.0f };
        bool over[2] {};
        juce::String readouts[2];
    } shown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Display)
};
