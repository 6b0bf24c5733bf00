#include "Plot.h"

#include <cmath>
#include <complex>

#include "editor/Theme.h"

namespace render
{
namespace
{
const juce::Colour levelGrid { 0xff303841 };
const juce::Colour frequencyGrid { 0xff323a44 };

void fft (std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = -2.0 * juce::MathConstants<double>::pi / (double) len;
        const std::complex<double> w (std::cos (angle), std::sin (angle));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> t (1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto u = x[i + k], v = x[i + k + len / 2] * t;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                t *= w;
            }
        }
    }
}

void text (juce::Graphics& g, const juce::String& s, float x, float y, float w, juce::Colour colour, float height,
           juce::Justification justification = juce::Justification::centredLeft)
{
    g.setColour (colour);
    g.setFont (juce::Font (height, juce::Font::bold));
    g.drawText (s, juce::Rectangle<float> (x, y, w, 22.0f), justification, true);
}

// The frequency axis of the editor's spectrum view, stretched to the plot's width.
float frequencyX (double f, float left, float width)
{
    return left + width * (float) (std::log10 (f / 20.0) / 3.0);
}

// Envelope of a signal per pixel column: the lowest and highest sample of all channels.
struct Envelope
{
    std::vector<float> low, high;
};

Envelope envelope (const juce::AudioBuffer<float>& audio, int first, int count, int columns)
{
    Envelope e;
    e.low.assign ((size_t) columns, 0.0f);
    e.high.assign ((size_t) columns, 0.0f);
    const int n = audio.getNumSamples();
    for (int x = 0; x < columns; ++x)
    {
        const int from = first + (int) ((int64_t) x * count / columns);
        const int to = juce::jmax (from + 1, first + (int) ((int64_t) (x + 1) * count / columns));
        float lo = 0, hi = 0;
        bool any = false;
        for (int c = 0; c < audio.getNumChannels(); ++c)
            for (int i = from; i < juce::jmin (to, n); ++i)
            {
                const float v = audio.getSample (c, i);
                lo = any ? juce::jmin (lo, v) : v;
                hi = any ? juce::jmax (hi, v) : v;
                any = true;
            }
        e.low[(size_t) x] = lo;
        e.high[(size_t) x] = hi;
    }
    return e;
}

juce::Path envelopePath (const Envelope& e, float left, float centre, float halfHeight)
{
    juce::Path p;
    const int n = (int) e.high.size();
    auto y = [&] (float v) { return centre - halfHeight * juce::jlimit (-1.0f, 1.0f, v); };
    p.startNewSubPath (left, y (e.high[0]));
    for (int x = 1; x < n; ++x)
        p.lineTo (left + (float) x, y (e.high[(size_t) x]));
    for (int x = n - 1; x >= 0; --x)
        p.lineTo (left + (float) x + 1.0f, y (e.low[(size_t) x]));
    p.closeSubPath();
    return p;
}

// Spectrum curve per pixel column, smoothed over a sixth of an octave, in dB.
std::vector<float> spectrumColumns (const std::vector<double>& power, double sampleRate, int size, int columns)
{
    std::vector<float> out ((size_t) columns, -200.0f);
    const double binHz = sampleRate / size;
    const int bins = (int) power.size();
    for (int x = 0; x < columns; ++x)
    {
        const double f = 20.0 * std::pow (10.0, 3.0 * (x + 0.5) / columns);
        if (f >= sampleRate / 2)
            continue;
        const double lo = f * std::pow (2.0, -1.0 / 12.0), hi = f * std::pow (2.0, 1.0 / 12.0);
        const int kLo = (int) std::ceil (lo / binHz), kHi = juce::jmin (bins - 1, (int) std::floor (hi / binHz));
        double p = 0;
        if (kHi - kLo >= 2)
        {
            for (int k = kLo; k <= kHi; ++k)
                p += power[(size_t) k];
            p /= (kHi - kLo + 1);
        }
        else
        {
            const double at = f / binHz;
            const int k = juce::jmin (bins - 2, (int) at);
            const double frac = at - k;
            p = power[(size_t) k] * (1 - frac) + power[(size_t) k + 1] * frac;
        }
        out[(size_t) x] = p > 0 ? (float) (10.0 * std::log10 (p)) : -200.0f;
    }
    return out;
}

juce::Path spectrumPath (const std::vector<float>& db, float left, float top, float height, float range, bool closed)
{
    juce::Path p;
    const float bottom = top + height;
    auto y = [&] (float v) { return top + height * juce::jlimit (0.0f, 1.0f, -v / range); };
    bool started = false;
    int last = 0;
    for (int x = 0; x < (int) db.size(); ++x)
    {
        if (db[(size_t) x] <= -199.0f && ! started)
            continue;
        if (db[(size_t) x] <= -199.0f)
            break;
        if (! started)
        {
            if (closed)
            {
                p.startNewSubPath (left + (float) x, bottom);
                p.lineTo (left + (float) x, y (db[(size_t) x]));
            }
            else
                p.startNewSubPath (left + (float) x, y (db[(size_t) x]));
            started = true;
        }
        else
            p.lineTo (left + (float) x, y (db[(size_t) x]));
        last = x;
    }
    if (started && closed)
    {
        p.lineTo (left + (float) last, bottom);
        p.closeSubPath();
    }
    return p;
}

} // namespace

std::vector<double> powerSpectrum (const juce::AudioBuffer<float>& audio, int size)
{
    std::vector<double> power ((size_t) size / 2 + 1, 0.0);
    std::vector<double> window ((size_t) size);
    double windowSum = 0;
    for (int i = 0; i < size; ++i)
    {
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / size);
        windowSum += window[(size_t) i];
    }
    const double scale = 1.0 / ((windowSum / 2) * (windowSum / 2));

    const int n = audio.getNumSamples();
    const int hop = size / 2;
    int frames = 0;
    std::vector<std::complex<double>> x ((size_t) size);
    for (int start = 0; start == 0 || start + size <= n; start += hop)
    {
        for (int c = 0; c < audio.getNumChannels(); ++c)
        {
            for (int i = 0; i < size; ++i)
                x[(size_t) i] = start + i < n ? audio.getSample (c, start + i) * window[(size_t) i] : 0.0;
            fft (x);
            for (size_t k = 0; k < power.size(); ++k)
                power[k] += std::norm (x[k]) * scale;
            ++frames;
        }
        if (start + size >= n)
            break;
    }
    for (auto& p : power)
        p /= juce::jmax (1, frames);
    return power;
}

juce::Image plot (const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out, double sampleRate,
                  const PlotText& info)
{
    juce::Image image (juce::Image::ARGB, plotWidth, plotHeight, true);
    juce::Graphics g (image);
    g.fillAll (background);

    // Header.
    text (g, "OV", 24, 16, 34, accentA, 22);
    text (g, "HALVRIN", 60, 16, 120, foreground, 21);
    text (g, "render", 172, 17, 80, muted, 15);
    text (g, info.title, 260, 17, 560, foreground, 15);
    text (g, info.settings, 700, 17, 476, muted, 13, juce::Justification::centredRight);

    const float left = 76, right = 1160, width = right - left;
    const int totalSamples = juce::jmax (1, out.getNumSamples());
    const double duration = totalSamples / sampleRate;

    // ---- waveforms: the whole file, and a close-up around the input's loudest moment ----
    const float waveTop = 94, waveHeight = 250, waveCentre = waveTop + waveHeight / 2, half = waveHeight / 2;
    const float overviewRight = 800, zoomLeft = 836;
    const float overviewWidth = overviewRight - left, zoomWidth = right - zoomLeft;
    g.setColour (panel);
    g.fillRoundedRectangle (20, 54, 1160, 324, 11);
    text (g, "WAVEFORM", 36, 60, 200, muted, 12);

    auto levelGridLines = [&] (float from, float to)
    {
        g.setColour (levelGrid);
        for (int k = 0; k <= 4; ++k)
            g.drawHorizontalLine ((int) (waveTop + waveHeight * k / 4.0f), from, to);
    };
    levelGridLines (left, overviewRight);
    levelGridLines (zoomLeft, right);
    const char* levelLabels[] = { "0 dB", "-6", "", "-6", "0 dB" };
    for (int k = 0; k <= 4; ++k)
        text (g, levelLabels[k], 24, waveTop + waveHeight * k / 4.0f - 11, 46, muted, 11,
              juce::Justification::centredRight);

    // Tail: what the plug-in rings on after the input has ended.
    const float tailX = left + overviewWidth * (float) in.getNumSamples() / (float) totalSamples;
    if (tailX < overviewRight - 1)
    {
        g.setColour (accentB.withAlpha (0.08f));
        g.fillRect (tailX, waveTop, overviewRight - tailX, waveHeight);
        text (g, "TAIL", tailX + 3, waveTop, 40, accentB, 10);
    }

    // Time ticks: a round step giving three to sixteen of them.
    auto ticks = [&] (double from, double length, float x0, float w)
    {
        double tick = 1.0;
        for (double step : { 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0,
                             60.0, 120.0, 300.0, 600.0, 1200.0, 3600.0 })
        {
            tick = step;
            if (length / step <= 10)
                break;
        }
        const int decimals = juce::jmax (0, (int) -std::floor (std::log10 (tick) + 1e-9));
        for (double t = std::ceil (from / tick - 1e-9) * tick; t <= from + length + 1e-9; t += tick)
        {
            const float x = x0 + w * (float) ((t - from) / length);
            g.setColour (frequencyGrid);
            g.drawVerticalLine ((int) x, waveTop, waveTop + waveHeight);
            const auto label = juce::String (std::abs (t) < 1e-9 ? 0.0 : t, decimals) + " s";
            text (g, label, x - 30, waveTop + waveHeight + 4, 60, muted, 11, juce::Justification::centred);
        }
    };
    ticks (0, duration, left, overviewWidth);

    auto traces = [&] (int first, int count, float x0, float w, bool outlineInput)
    {
        const int columns = (int) w;
        const auto inPath = envelopePath (envelope (in, first, count, columns), x0, waveCentre, half);
        const auto outPath = envelopePath (envelope (out, first, count, columns), x0, waveCentre, half);
        g.setColour (muted.withAlpha (0.45f));
        g.fillPath (inPath);
        if (outlineInput)
        {
            g.setColour (muted);
            g.strokePath (inPath, juce::PathStrokeType (1.0f));
        }
        g.setColour (accentA.withAlpha (0.25f));
        g.fillPath (outPath);
        g.setColour (accentA);
        g.strokePath (outPath, juce::PathStrokeType (1.2f));
    };
    traces (0, totalSamples, left, overviewWidth, false);

    // Close-up: 150 ms from just before the input's largest sample.
    int loudest = 0;
    float largest = -1;
    for (int c = 0; c < in.getNumChannels(); ++c)
        for (int i = 0; i < in.getNumSamples(); ++i)
            if (std::abs (in.getSample (c, i)) > largest)
            {
                largest = std::abs (in.getSample (c, i));
                loudest = i;
            }
    const int zoomCount = juce::jmax (1, juce::jmin (totalSamples, (int) (0.15 * sampleRate)));
    const int zoomFirst = juce::jlimit (0, totalSamples - zoomCount, loudest - (int) (0.01 * sampleRate));
    ticks (zoomFirst / sampleRate, zoomCount / sampleRate, zoomLeft, zoomWidth);
    traces (zoomFirst, zoomCount, zoomLeft, zoomWidth, true);
    text (g, "CLOSE-UP", zoomLeft, 60, 120, muted, 12);

    // Where the close-up sits in the whole.
    const float markFrom = left + overviewWidth * (float) zoomFirst / (float) totalSamples;
    const float markTo = left + overviewWidth * (float) (zoomFirst + zoomCount) / (float) totalSamples;
    g.setColour (foreground.withAlpha (0.5f));
    g.fillRect (markFrom, waveTop + waveHeight + 1, juce::jmax (2.0f, markTo - markFrom), 3.0f);

    auto legend = [&] (float x, const char* name, juce::Colour colour, double loudness, double peak)
    {
        g.setColour (colour);
        g.fillRoundedRectangle (x, 66, 10, 10, 2);
        auto figure = [] (double v) { return std::isfinite (v) ? juce::String (v, 1) : juce::String ("-inf"); };
        text (g, juce::String (name) + "  " + figure (loudness) + " LUFS  peak " + figure (peak) + " dBFS", x + 16,
              60, 260, colour, 12);
    };
    legend (250, "IN", muted, info.inLoudness, info.inPeak);
    legend (510, "OUT", accentA, info.outLoudness, info.outPeak);

    // ---- spectra ----
    const float specTop = 430, specHeight = 270, range = 96;
    g.setColour (panel);
    g.fillRoundedRectangle (20, 394, 1160, 346, 11);
    text (g, "SPECTRUM", 36, 400, 200, muted, 12);

    for (int db = 0; db <= 96; db += 12)
    {
        const float y = specTop + specHeight * db / range;
        g.setColour (levelGrid);
        g.drawHorizontalLine ((int) y, left, right);
        text (g, db == 0 ? juce::String ("0 dB") : juce::String (-db), 24, y - 11, 46, muted, 11,
              juce::Justification::centredRight);
    }
    for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
    {
        const float x = std::round (frequencyX (f, left, width));
        g.setColour (frequencyGrid);
        g.drawVerticalLine ((int) x, specTop - 6, specTop + specHeight);
        const auto label = f < 1000 ? juce::String (f) : juce::String (f / 1000) + "k";
        text (g, label, x - 17, specTop + specHeight + 4, 34, muted, 11, juce::Justification::centred);
    }
    text (g, "Hz", right - 30, specTop + specHeight + 20, 40, muted, 11);

    int size = 1024;
    while (size < sampleRate / 3)
        size *= 2;
    const int columns = (int) width;
    const auto inDb = spectrumColumns (powerSpectrum (in, size), sampleRate, size, columns);
    const auto outDb = spectrumColumns (powerSpectrum (out, size), sampleRate, size, columns);
    g.setColour (muted.withAlpha (0.25f));
    g.fillPath (spectrumPath (inDb, left, specTop, specHeight, range, true));
    g.setColour (muted);
    g.strokePath (spectrumPath (inDb, left, specTop, specHeight, range, false), juce::PathStrokeType (1.2f));
    g.setColour (accentA);
    g.strokePath (spectrumPath (outDb, left, specTop, specHeight, range, false), juce::PathStrokeType (1.8f));

    text (g, "IN", right - 100, 400, 40, muted, 12);
    text (g, "OUT", right - 60, 400, 50, accentA, 12);
    return image;
}
}
