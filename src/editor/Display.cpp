#include "editor/Display.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "editor/Lettering.h"
#include "editor/Theme.h"
#include "shell/ParameterTable.h"

namespace
{
// What a meter shows for a linear peak level: dB (floored at -90), bar height over -60..0 dB,
// and the readout.
struct Reading
{
    float db, height;
    juce::String text;
};

Reading reading (float v)
{
    const float db = v > 0.0f ? juce::jmax (20.0f * std::log10 (v), -90.0f) : -90.0f;
    return { db, 81.0f * juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f),
             db <= -90.0f ? juce::String ("--") : lettering::oneDecimal (db) };
}

// A trace of the newest half of a scope (`newest`, oldest first), oldest on the left, full
// scale at the outer grid lines.
void trace (const float* newest, juce::Path& path)
{
    for (int i = 0; i < DisplayFeed::size / 2; ++i)
    {
        const float x = 40.0f + (float) i * 706.0f / 2048.0f;
        const float y = 134.0f - 50.0f * juce::jlimit (-1.0f, 1.0f, newest[i]);
        if (i == 0)
            path.startNewSubPath (x, y);
        else
            path.lineTo (x, y);
    }
}

// Stores `now` into `kept` and tells whether it differs, bit for bit (a NaN equals itself).
template <typename T> bool update (T& kept, T now)
{
    if (std::memcmp (&kept, &now, sizeof (T)) == 0)
        return false;
    kept = now;
    return true;
}

bool update (float* kept, const float* now, int n)
{
    if (std::memcmp (kept, now, sizeof (float) * (size_t) n) == 0)
        return false;
    std::memcpy (kept, now, sizeof (float) * (size_t) n);
    return true;
}

const int bandIndices[] = { params::lowA, params::highA, params::lowB, params::highB };
} // namespace

Display::Display (const DisplayFeed& f, juce::AudioProcessorValueTreeState& p, Window w)
    : feed (f), parameters (p), window (std::move (w))
{}

Display::~Display()
{
    if (dragging >= 0)
        parameter (dragging).endChangeGesture();
}

juce::RangedAudioParameter& Display::parameter (int index) const
{
    return *parameters.getParameter (params::ids[index]);
}

// The parameter tree's own value in Hz (the one the engine reads): the normalised value
// converted back through the parameter's range.
float Display::hertz (int index) const
{
    const auto& p = parameter (index);
    return p.convertFrom0to1 (p.getValue());
}

void Display::paint (juce::Graphics& g)
{
    g.setOrigin (-getPosition());

    // One reading of the write position for every trace and the spectrum of this paint.
    const int w = feed.written();

    paintLevelGrid (g);
    juce::Path curve; // the output trace or the spectrum, drawn over everything else of the view
    if (window.waveView())
        paintWaves (g, w, curve);
    else
    {
        paintFrequencyGrid (g);
        paintBands (g);
        paintSpectrum (w, curve);
    }
    g.setColour (accentA);
    g.strokePath (curve, juce::PathStrokeType (1.55f), juce::AffineTransform());

    paintMeters (g);
}

// Five lines at +1, +0.5, 0, -0.5 and -1 of full scale (waveforms) or 0 to -80 dB (spectrum).
void Display::paintLevelGrid (juce::Graphics& g) const
{
    g.setColour (juce::Colour (0xff303841));
    for (int y = 84; y <= 184; y += 25)
        g.drawHorizontalLine (y, 40.0f, 746.0f);
}

// The dry and wet traces with the legend; the output's trace goes into `output`.
void Display::paintWaves (juce::Graphics& g, int w, juce::Path& output)
{
    const int half = DisplayFeed::size / 2;
    auto stroke = [&] (DisplayFeed::Scope scope, juce::Colour colour) {
        feed.newest (scope, w, samples, half);
        juce::Path path;
        trace (samples, path);
        g.setColour (colour);
        g.strokePath (path, juce::PathStrokeType (1.2f), juce::AffineTransform());
    };
    stroke (DisplayFeed::Scope::dry, muted);
    stroke (DisplayFeed::Scope::wet, accentB);
    lettering::paint (g, "DRY", 40, 184, 50, muted, 11.0f, false);
    lettering::paint (g, "WET", 92, 184, 50, accentB, 11.0f, false);
    lettering::paint (g, "OUT", 144, 184, 50, accentA, 11.0f, false);

    feed.newest (DisplayFeed::Scope::output, w, samples, half);
    trace (samples, output);
}

// A line and a label at each of 20, 50, 100 ... 20k Hz.
void Display::paintFrequencyGrid (juce::Graphics& g) const
{
    for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
    {
        const int x = juce::roundToInt (frequencyX (f));
        g.setColour (juce::Colour (0xff323a44));
        g.drawVerticalLine (x, 78.0f, 184.0f);
        lettering::paint (g, f < 1000 ? juce::String (f) : juce::String (f / 1000) + "k", x - 17, 183, 34, muted, 11.0f,
                          true);
    }
}

// Each lane's band from its low to its high cut, with a handle at both ends; lane B's only
// while it takes part.
void Display::paintBands (juce::Graphics& g) const
{
    auto band = [&] (const params::LaneIndices& lane, float barY, juce::Colour colour) {
        const float xl = frequencyX (hertz (lane.low));
        const float xh = frequencyX (hertz (lane.high));
        g.setColour (colour);
        g.fillRoundedRectangle (xl, barY, xh - xl, 3.0f, 1.5f);
        g.fillEllipse (xl - 3.5f, barY - 2.0f, 7.0f, 7.0f);
        g.fillEllipse (xh - 3.5f, barY - 2.0f, 7.0f, 7.0f);
    };
    band (params::laneA, 68.0f, accentA);
    if (window.laneBActive())
        band (params::laneB, 76.0f, accentB);
}

// The output's magnitude spectrum over the whole scope (Hann window; a full-scale sine reads
// about 0 dB), 20 Hz to 20 kHz, from -80 dB at the bottom line to 0 dB at the top.
void Display::paintSpectrum (int w, juce::Path& curve)
{
    std::fill (std::begin (fftData), std::end (fftData), 0.0f);
    feed.newest (DisplayFeed::Scope::output, w, samples, DisplayFeed::size);
    for (int j = 0; j < DisplayFeed::size; ++j)
    {
        const double hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / 4096.0);
        fftData[j] = (float) (samples[j] * hann);
    }
    fft.performFrequencyOnlyForwardTransform (fftData);

    const double rate = window.sampleRate();
    curve.startNewSubPath (40.0f, 184.0f);
    for (int k = 1; k < DisplayFeed::size / 2; ++k)
    {
        const double f = rate * k / 4096.0;
        if (f < 20.0 || f > 20000.0)
            continue;
        const float m = fftData[k] / 1024.0f;
        const float level = m > 0.0f ? juce::jmax (20.0f * std::log10 (m), -100.0f) : -100.0f;
        const float y = level < -80.0f ? 184.0f : level > 0.0f ? 84.0f : 84.0f - 1.25f * level;
        curve.lineTo (frequencyX (f), y);
    }
}

// IN and OUT: a bar over -60..0 dB in its track, red above 0 dB, and the level as a number.
void Display::paintMeters (juce::Graphics& g) const
{
    auto meter = [&] (float level, const char* title, int left, juce::Colour barColour) {
        const auto r = reading (level);
        const float trackX = (float) left + 26.0f;

        lettering::paint (g, title, left, 70, 70, muted, 11.0f, true);
        g.setColour (background);
        g.fillRoundedRectangle (trackX, 94.0f, 18.0f, 81.0f, 4.0f);
        g.setColour (r.db > 0.0f ? juce::Colour (0xffff7069) : barColour);
        g.fillRoundedRectangle (trackX, 175.0f - r.height, 18.0f, r.height, 3.0f);
        lettering::paint (g, r.text, left, 179, 70, foreground, 12.0f, true);
    };
    meter (feed.input(), "IN", 787, foreground);
    meter (feed.output(), "OUT", 861, accentA);
}

Display::Changes Display::changes()
{
    Changes c;
    c.strip |= update (shown.wave, window.waveView());
    c.strip |= update (shown.laneB, window.laneBActive());
    c.strip |= update (shown.rate, window.sampleRate());
    for (int i = 0; i < 4; ++i)
        c.strip |= update (shown.bands[i], hertz (bandIndices[i]));

    // The same samples in the same order as paint takes them.
    const int w = feed.written();
    feed.newest (DisplayFeed::Scope::output, w, samples, DisplayFeed::size);
    c.strip |= update (shown.output, samples, DisplayFeed::size);
    if (shown.wave)
    {
        feed.newest (DisplayFeed::Scope::dry, w, samples, DisplayFeed::size / 2);
        c.strip |= update (shown.dry, samples, DisplayFeed::size / 2);
        feed.newest (DisplayFeed::Scope::wet, w, samples, DisplayFeed::size / 2);
        c.strip |= update (shown.wet, samples, DisplayFeed::size / 2);
    }

    const float levels[] = { feed.input(), feed.output() };
    for (int m = 0; m < 2; ++m)
    {
        const auto r = reading (levels[m]);
        c.meters |= update (shown.heights[m], r.height);
        c.meters |= update (shown.over[m], r.db > 0.0f);
        if (r.text != shown.readouts[m])
        {
            shown.readouts[m] = r.text;
            c.meters = true;
        }
    }
    return c;
}

void Display::mouseDown (const juce::MouseEvent& e)
{
    if (window.waveView())
        return;
    const auto at = e.getEventRelativeTo (this).getPosition() + getPosition();
    if (at.x < 40 || at.x > 746 || at.y < 60 || at.y > 180)
        return;

    if (dragging >= 0)
        parameter (dragging).endChangeGesture();

    // With lane B shown, its bar (the lower one) takes the rows below lane A's, and Shift
    // picks it anywhere; the band's left part (below 700 Hz) is its low cut.
    const bool laneB = window.laneBActive() && (at.y > 73 || e.mods.isShiftDown());
    const double f = 20.0 * std::pow (1000.0, (at.x - 40) / 706.0);
    const auto& lane = laneB ? params::laneB : params::laneA;
    dragging = f >= 700.0 ? lane.high : lane.low;

    // The drag's gesture makes it one undo step of its own, like a knob turn.
    parameter (dragging).beginChangeGesture();
    mouseDrag (e);
}

void Display::mouseDrag (const juce::MouseEvent& e)
{
    if (dragging < 0)
        return;
    const auto at = e.getEventRelativeTo (this).getPosition() + getPosition();
    const double t = (at.x - 40) / 706.0;
    double f = t < 0.0 ? 20.0 : 20.0 * std::pow (1000.0, juce::jmin (t, 1.0));
    const auto& entry = params::table[dragging];
    f = juce::jlimit ((double) entry.minimum, (double) entry.maximum, f);

    auto& p = parameter (dragging);
    p.setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, p.convertTo0to1 ((float) f)));
}

void Display::mouseUp (const juce::MouseEvent&)
{
    if (dragging >= 0)
        parameter (dragging).endChangeGesture();
    dragging = -1;
}
