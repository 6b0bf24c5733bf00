/*
 * Draws input and output waveforms and spectra into an image from data gathered while the audio
 * streams past, so PlotFeed never holds the whole audio. Its input() and output() pass blocks to
 * one Stream each, which feeds an envelope, an averaged spectrum, a ring of recent samples and a
 * close-up window. The input decides where the close-up sits: each new loudest sample moves the
 * window on both sides, and the rings refill it with what has already gone by. plot() then reads
 * the gathered state without changing it. Sizes are fixed at construction, and blocks have to
 * arrive in order.
 */
#include "Plot.h"

#include <cmath>
#include <cstring>

#include "editor/Theme.h"

namespace render
{
namespace
{
const juce::Colour levelGrid { 0xff303841 };
const juce::Colour frequencyGrid { 0xff323a44 };

// In-place radix-2 FFT of re + i im. The twiddle factors come stage by stage, contiguous:
// for the stage of length len, twiddle[len / 2 - 1 + k] = e^(-2 pi i k / len), k < len / 2.
void fft (std::vector<float>& re, std::vector<float>& im, const std::vector<float>& twiddleRe,
          const std::vector<float>& twiddleIm)
{
    // Must be a power of two: both the bit reversal and the doubling stages rely on it.
    const size_t n = re.size();
    // Bit-reversal order: j is i with its bits mirrored, counted up by carrying from the top bit
    // downwards. For n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j exchanges each
    // pair once; a second swap would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap (re[i], re[j]);
            std::swap (im[i], im[j]);
        }
    }
    float* const r = re.data();
    float* const q = im.data();
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const size_t halfLen = len / 2;
        // The shorter stages before this one hold 1 + 2 + 4 + ... = halfLen - 1 factors, so the
        // stage of length 8 starts at index 3.
        const float* __restrict wr = twiddleRe.data() + halfLen - 1;
        const float* __restrict wi = twiddleIm.data() + halfLen - 1;
        for (size_t i = 0; i < n; i += len)
        {
            float* __restrict ar = r + i;
            float* __restrict ai = q + i;
            float* __restrict br = ar + halfLen;
            float* __restrict bi = ai + halfLen;
#pragma GCC ivdep
            for (size_t k = 0; k < halfLen; ++k)
            {
                const float vr = br[k] * wr[k] - bi[k] * wi[k], vi = br[k] * wi[k] + bi[k] * wr[k];
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] += vr;
                ai[k] += vi;
            }
        }
    }
}

void text (juce::Graphics& g, const juce::String& s, float x, float y, float w, juce::Colour colour, float height,
           juce::Justification justification = juce::Justification::centredLeft)
{
    // The box is 22 high whatever the font height, with the text centred in it, so a caller that
    // wants text level with a line passes the line's y minus 11.
    g.setColour (colour);
    g.setFont (juce::Font (height, juce::Font::bold));
    g.drawText (s, juce::Rectangle<float> (x, y, w, 22.0f), justification, true);
}

// The frequency axis of the editor's spectrum view, stretched to the plot's width.
float frequencyX (double f, float left, float width) { return left + width * (float) (std::log10 (f / 20.0) / 3.0); }

// Envelope of a signal per pixel column: the lowest and highest sample of all channels.
struct Envelope
{
    std::vector<float> low, high;
};

// Column x of `columns` spread over `count` samples covers [from (x), to (x)): every sample
// belongs to one column, and a column always covers at least one sample.
struct Columns
{
    juce::int64 count;
    int columns;
    // Multiplied in 64 bits before dividing, so long files do not overflow. 10 samples over 4
    // columns start at 0, 2, 5 and 7. With fewer samples than columns, neighbours share one: 2
    // samples over 4 columns give sample 0 to columns 0 and 1.
    juce::int64 from (int x) const { return (juce::int64) x * count / columns; }
    juce::int64 to (int x) const { return juce::jmax (from (x) + 1, (juce::int64) (x + 1) * count / columns); }
};

// Lowest and highest sample per column, gathered one sample at a time; a column no sample
// reached stays at 0.
struct EnvelopeFeed
{
    EnvelopeFeed (juce::int64 count, int columns) : grid { juce::jmax<juce::int64> (1, count), columns }
    {
        e.low.assign ((size_t) columns, 0.0f);
        e.high.assign ((size_t) columns, 0.0f);
        any.assign ((size_t) columns, 0);
    }

    // Samples k0 .. k0 + n - 1 of each channel, a column's stretch at a time.
    void add (juce::int64 k0, const float* const* in, int channels, int n)
    {
        if (n <= 0)
            return;
        const auto end = k0 + n;
        // Skips columns that end before this block. first only moves forward, so k0 must not go
        // back from one call to the next.
        while (first < grid.columns && grid.to (first) <= k0)
            ++first;
        for (int x = first; x < grid.columns && grid.from (x) < end; ++x)
        {
            const auto from = juce::jmax (grid.from (x), k0), to = juce::jmin (grid.to (x), end);
            if (from >= to)
                continue;
            for (int c = 0; c < channels; ++c)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (in[c] + (from - k0), (int) (to - from));
                auto& lo = e.low[(size_t) x];
                auto& hi = e.high[(size_t) x];
                // A column can be built up over several calls. Its first stretch sets the range
                // instead of widening the initial 0, or a column holding 0.3 to 0.5 would be drawn
                // down to 0.
                lo = any[(size_t) x] ? juce::jmin (lo, range.getStart()) : range.getStart();
                hi = any[(size_t) x] ? juce::jmax (hi, range.getEnd()) : range.getEnd();
                any[(size_t) x] = 1;
            }
        }
        while (first < grid.columns && grid.to (first) <= end - 1)
            ++first;
    }

    // Sample k of channel order: the values of all channels at that instant.
    void add (juce::int64 k, const float* values, int channels)
    {
        while (first < grid.columns && grid.to (first) <= k)
            ++first;
        for (int x = first; x < grid.columns && grid.from (x) <= k; ++x)
            for (int c = 0; c < channels; ++c)
            {
                const float v = values[c];
                auto& lo = e.low[(size_t) x];
                auto& hi = e.high[(size_t) x];
                lo = any[(size_t) x] ? juce::jmin (lo, v) : v;
                hi = any[(size_t) x] ? juce::jmax (hi, v) : v;
                any[(size_t) x] = 1;
            }
    }

    Columns grid;
    Envelope e;
    std::vector<char> any;
    int first = 0;
};

// The envelope of the first `valid` samples of a buffer, over `columns` columns.
Envelope envelope (const juce::AudioBuffer<float>& audio, int valid, int columns)
{
    // The grid spans the whole buffer, not just the valid part, so columns after `valid` stay at
    // 0. With 2480 valid samples of 7200, the trace goes flat about a third of the way across.
    EnvelopeFeed feed (audio.getNumSamples(), columns);
    float values[2] = {};
    const int channels = juce::jmin (2, audio.getNumChannels());
    for (int i = 0; i < valid; ++i)
    {
        for (int c = 0; c < channels; ++c)
            values[c] = audio.getSample (c, i);
        feed.add (i, values, channels);
    }
    return feed.e;
}

juce::Path envelopePath (const Envelope& e, float left, float centre, float halfHeight)
{
    juce::Path p;
    // Needs at least one column. The outline runs left to right along the highs and back along the
    // lows.
    const int n = (int) e.high.size();
    auto y = [&] (float v) { return centre - halfHeight * juce::jlimit (-1.0f, 1.0f, v); };
    p.startNewSubPath (left, y (e.high[0]));
    for (int x = 1; x < n; ++x)
        p.lineTo (left + (float) x, y (e.high[(size_t) x]));
    // Each low is placed at its column's right edge and each high at the left edge, so the shape
    // spans the full n pixels.
    for (int x = n - 1; x >= 0; --x)
        p.lineTo (left + (float) x + 1.0f, y (e.low[(size_t) x]));
    p.closeSubPath();
    return p;
}

// Spectrum curve per pixel column, smoothed over a sixth of an octave, in dB.
std::vector<float> spectrumColumns (const std::vector<double>& power, double sampleRate, int size, int columns)
{
    // -200 marks a column with nothing to draw, such as one at or above half the sample rate;
    // spectrumPath() tests for it with -199.
    std::vector<float> out ((size_t) columns, -200.0f);
    const double binHz = sampleRate / size;
    const int bins = (int) power.size();
    for (int x = 0; x < columns; ++x)
    {
        // The frequency at the middle of the column, the inverse of frequencyX(): three decades
        // from 20 Hz to 20 kHz, so a third of the way across is 200 Hz.
        const double f = 20.0 * std::pow (10.0, 3.0 * (x + 0.5) / columns);
        if (f >= sampleRate / 2)
            continue;
        const double lo = f * std::pow (2.0, -1.0 / 12.0), hi = f * std::pow (2.0, 1.0 / 12.0);
        const int kLo = (int) std::ceil (lo / binHz), kHi = juce::jmin (bins - 1, (int) std::floor (hi / binHz));
        double p = 0;
        // Averages only when three or more bins fall in the band. At 48 kHz and size 16384 a bin
        // is 2.93 Hz wide: around 1000 Hz the band holds bins 323 to 361, while around 20 Hz it
        // holds only bin 7, and the value is interpolated between bins 6 and 7 instead.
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
    // 0 dB is the top edge and -range the bottom; with a range of 96, -48 lands halfway.
    auto y = [&] (float v) { return top + height * juce::jlimit (0.0f, 1.0f, -v / range); };
    bool started = false;
    int last = 0;
    for (int x = 0; x < (int) db.size(); ++x)
    {
        // Leading empty columns are skipped, and the first empty one after the curve has started
        // ends it.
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

// frameSize must be a power of two, as fft() requires. The first frame is complete after frameSize
// samples, later ones every half frame.
SpectrumFeed::SpectrumFeed (int numChannels, int frameSize)
    : size (frameSize), hop (frameSize / 2), channels (numChannels), nextFrameEnd (frameSize)
{
    window.resize ((size_t) size);
    sum.assign ((size_t) size / 2 + 1, 0.0);
    double windowSum = 0;
    for (int i = 0; i < size; ++i)
    {
        // A periodic Hann window (divided by size, not size - 1), so copies overlapped by half add
        // up to 1.
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / size);
        windowSum += window[(size_t) i];
    }
    // A sine of amplitude A centred on a bin has magnitude A * windowSum / 2 there, so dividing
    // the power by the square of windowSum / 2 puts a full-scale sine at 1, or 0 dB.
    scale = 1.0 / ((windowSum / 2) * (windowSum / 2));
    windowFloat.assign (window.begin(), window.end());
    twiddleRe.resize ((size_t) size);
    twiddleIm.resize ((size_t) size);
    for (int len = 2; len <= size; len *= 2)
        for (int k = 0; k < len / 2; ++k)
        {
            twiddleRe[(size_t) (len / 2 - 1 + k)] = (float) std::cos (-2.0 * juce::MathConstants<double>::pi * k / len);
            twiddleIm[(size_t) (len / 2 - 1 + k)] = (float) std::sin (-2.0 * juce::MathConstants<double>::pi * k / len);
        }
    re.resize ((size_t) size);
    im.resize ((size_t) size);
    ring.setSize (juce::jmax (1, channels), size);
    ring.clear();
}

// Transforms what the ring holds now, from its start up to ringFill, and adds the power to sum.
// add() calls it with a full ring, power() with a partly filled one, whose rest is taken as
// silence.
void SpectrumFeed::frame (const float* const*, int, bool)
{
    // Two real channels go through one complex transform (left as the real part, right as the
    // imaginary part) and are told apart by the symmetry of real signals' spectra.
    auto windowed = [&] (int c, std::vector<float>& into) {
        const float* x = ring.getReadPointer (c);
        juce::FloatVectorOperations::multiply (into.data(), x, windowFloat.data(), ringFill);
        std::fill (into.begin() + ringFill, into.end(), 0.0f);
    };
    const size_t n = (size_t) size;
    for (int c = 0; c < channels; c += 2)
    {
        const bool pair = c + 1 < channels;
        windowed (c, re);
        if (pair)
            windowed (c + 1, im);
        else
            std::fill (im.begin(), im.end(), 0.0f);
        fft (re, im, twiddleRe, twiddleIm);
        for (size_t k = 0; k < sum.size(); ++k)
        {
            // Index of the mirrored bin; the modulo maps k = 0 to itself rather than to n, which
            // is past the end.
            const size_t m = (n - k) % n;
            const double zr = re[k], zi = im[k], cr = re[m], ci = im[m];
            if (! pair)
            {
                sum[k] += (zr * zr + zi * zi) * scale;
                continue;
            }
            // X = (Z[k] + conj Z[n-k]) / 2, Y = (Z[k] - conj Z[n-k]) / 2i.
            const double xr = 0.5 * (zr + cr), xi = 0.5 * (zi - ci);
            const double yr = 0.5 * (zi + ci), yi = -0.5 * (zr - cr);
            sum[k] += (xr * xr + xi * xi + yr * yr + yi * yi) * scale;
        }
        frames += pair ? 2 : 1; // the average runs over frames and channels alike
    }
}

void SpectrumFeed::add (const float* const* in, int numSamples)
{
    for (int done = 0; done < numSamples;)
    {
        const int n = juce::jmin (numSamples - done, size - ringFill);
        for (int c = 0; c < channels; ++c)
            ring.copyFrom (c, ringFill, in[c] + done, n);
        ringFill += n;
        done += n;
        received += n;
        if (ringFill == size)
        {
            // Frames start every hop; the next one shares this one's second half.
            frame (nullptr, 0, false);
            // The second half moves to the front and the next samples are appended after it. For a
            // size of 1024, frames cover samples 0 to 1023, 512 to 1535 and so on.
            for (int c = 0; c < channels; ++c)
                std::memmove (ring.getWritePointer (c), ring.getReadPointer (c, hop),
                              sizeof (float) * (size_t) (size - hop));
            ringFill = size - hop;
        }
    }
}

std::vector<double> SpectrumFeed::power() const
{
    // Works on a copy, so it can be called between blocks without disturbing the running sums.
    // Samples still waiting in an unfinished frame are left out once at least one full frame has
    // been taken.
    auto p = sum;
    int n = frames;
    if (frames == 0)
    {
        // Shorter than one frame: one frame padded with silence.
        SpectrumFeed copy = *this;
        // frame() changes sum and frames, so it runs on the copy and this const object keeps its
        // state.
        copy.frame (nullptr, 0, true);
        p = copy.sum;
        n = copy.frames;
    }
    // frames counts channels too, so this is a mean over both: a full-scale sine in one of two
    // channels, with the other silent, shows at -3 dB. The lower limit of 1 avoids a division by
    // zero when there are no channels.
    for (auto& v : p)
        v /= juce::jmax (1, n);
    return p;
}

std::vector<double> powerSpectrum (const juce::AudioBuffer<float>& audio, int size)
{
    SpectrumFeed feed (audio.getNumChannels(), size);
    feed.add (audio.getArrayOfReadPointers(), audio.getNumSamples());
    return feed.power();
}

namespace
{
// The smallest power of two, from 1024 up, that keeps bins at most 3 Hz wide: 16384 at 48 kHz,
// 32768 at 96 kHz. The PlotFeed constructor and plot() both call it with the same rate; the two
// results have to agree, or bins would be drawn at wrong frequencies.
int spectrumSize (double sampleRate)
{
    int size = 1024;
    while (size < sampleRate / 3)
        size *= 2;
    return size;
}

constexpr float plotLeft = 76, plotRight = 1160, overviewRight = 800, zoomLeft = 836;
} // namespace

// One side of the picture (input or output): its envelope over the whole render, its
// spectrum, the last samples it saw and the close-up window copied out of them.
struct PlotFeed::Stream
{
    Stream (int numChannels, juce::int64 total, int columns, int spectrumLength, int ringLength, int zoomLength)
        : whole (total, columns), spectrum (numChannels, spectrumLength), channels (numChannels)
    {
        ring.setSize (channels, ringLength);
        ring.clear();
        zoom.setSize (channels, zoomLength);
        zoom.clear();
    }

    // The order matters: seen is the stream index of the block's first sample for everything
    // below, and is advanced only at the end.
    void add (const float* const* in, int n)
    {
        if (n <= 0)
            return;
        spectrum.add (in, n);
        whole.add (seen, in, juce::jmin (2, channels), n);
        // The ring, in at most two stretches.
        const int length = ring.getNumSamples();
        for (int done = 0; done < n;)
        {
            // Sample k of the stream is kept at k modulo the ring's length; moveZoom() reads it
            // back by the same rule.
            const int at = (int) ((seen + done) % length), part = juce::jmin (n - done, length - at);
            for (int c = 0; c < channels; ++c)
                ring.copyFrom (c, at, in[c] + done, part);
            done += part;
        }
        // What of this falls in the close-up.
        const auto from = juce::jmax (seen, zoomFirst), to = juce::jmin (seen + n, zoomFirst + zoom.getNumSamples());
        if (from < to)
            for (int c = 0; c < channels; ++c)
                zoom.copyFrom (c, (int) (from - zoomFirst), in[c] + (from - seen), (int) (to - from));
        seen += n;
    }

    // The close-up moves to start at `first`: what this side has seen of it comes from the ring.
    void moveZoom (juce::int64 first)
    {
        zoomFirst = first;
        zoom.clear();
        // The ring still has only its own length of the latest samples. Later ones of the window
        // come through add(), and anything older stays silent.
        const auto from = juce::jmax (first, seen - ring.getNumSamples());
        for (auto k = from; k < juce::jmin (seen, first + zoom.getNumSamples()); ++k)
            for (int c = 0; c < channels; ++c)
                zoom.setSample (c, (int) (k - first), ring.getSample (c, (int) (k % ring.getNumSamples())));
    }

    EnvelopeFeed whole;
    SpectrumFeed spectrum;
    int channels;
    juce::AudioBuffer<float> ring, zoom;
    juce::int64 seen = 0, zoomFirst = 0;
};

struct PlotFeed::Parts
{
    double rate;
    juce::int64 inputLength, total;
    int zoomCount, preRoll;
    Stream in, out;
    // Below any magnitude, so the first sample counts as loudest even when it is 0 and the
    // close-up is placed at once.
    float largest = -1;
};

PlotFeed::PlotFeed (int channels, double sampleRate, juce::int64 inputLength, juce::int64 totalLength, int lag)
{
    const auto total = juce::jmax<juce::int64> (1, totalLength);
    // 150 ms, or the whole render when that is shorter: 7200 samples at 48 kHz.
    const int zoomCount = (int) juce::jmax<juce::int64> (1, juce::jmin (total, (juce::int64) (0.15 * sampleRate)));
    const int columns = (int) (overviewRight - plotLeft), size = spectrumSize (sampleRate);
    // Room for a full close-up plus lag samples, so when the close-up moves, a side that is up to
    // lag samples ahead of the input still has the window's start.
    const int ringLength = zoomCount + juce::jmax (0, lag) + 1;
    state.reset (new Parts { sampleRate, inputLength, total, zoomCount, (int) (0.01 * sampleRate),
                             Stream (channels, total, columns, size, ringLength, zoomCount),
                             Stream (channels, total, columns, size, ringLength, zoomCount) });
}

PlotFeed::~PlotFeed() = default;

void PlotFeed::input (const float* const* channels, int numSamples)
{
    auto& p = *state;
    // A new loudest sample moves the close-up before the next sample arrives: the input goes in
    // up to each such sample, then the close-up moves.
    const float* at[2] = {};
    int from = 0;
    for (int i = 0; i < numSamples; ++i)
    {
        bool louder = false;
        // Strictly greater, so of equal peaks the first keeps the close-up.
        for (int c = 0; c < p.in.channels; ++c)
            if (std::abs (channels[c][i]) > p.largest)
            {
                p.largest = std::abs (channels[c][i]);
                louder = true;
            }
        if (! louder)
            continue;
        for (int c = 0; c < p.in.channels; ++c)
            at[c] = channels[c] + from;
        // Includes sample i itself, which makes in.seen - 1 its index in the stream.
        p.in.add (at, i + 1 - from);
        from = i + 1;
        // Starts 10 ms before the peak and is held inside the render. At 48 kHz a peak at sample
        // 48000 gives 47520, and the window runs to 54719 if the render is that long.
        const auto first = juce::jlimit<juce::int64> (0, p.total - p.zoomCount, p.in.seen - 1 - p.preRoll);
        p.in.moveZoom (first);
        p.out.moveZoom (first);
    }
    for (int c = 0; c < p.in.channels; ++c)
        at[c] = channels[c] + from;
    p.in.add (at, numSamples - from);
}

void PlotFeed::output (const float* const* channels, int numSamples) { state->out.add (channels, numSamples); }

juce::Image plot (const PlotFeed& feed, const PlotText& info)
{
    const auto& parts = feed.parts();
    const double sampleRate = parts.rate;
    juce::Image image (juce::Image::ARGB, plotWidth, plotHeight, true);
    juce::Graphics g (image);
    g.fillAll (background);

    // Header.
    text (g, "OV", 24, 16, 34, accentA, 22);
    text (g, "HALVRIN", 60, 16, 120, foreground, 21);
    text (g, "render", 172, 17, 80, muted, 15);
    text (g, info.title, 260, 17, 560, foreground, 15);
    text (g, info.settings, 700, 17, 476, muted, 13, juce::Justification::centredRight);

    const float left = plotLeft, right = plotRight, width = right - left;
    const auto totalSamples = parts.total;
    const double duration = totalSamples / sampleRate;

    // ---- waveforms: the whole file, and a close-up around the input's loudest moment ----
    const float waveTop = 94, waveHeight = 250, waveCentre = waveTop + waveHeight / 2, half = waveHeight / 2;
    const float overviewWidth = overviewRight - left, zoomWidth = right - zoomLeft;
    g.setColour (panel);
    g.fillRoundedRectangle (20, 54, 1160, 324, 11);
    text (g, "WAVEFORM", 36, 60, 200, muted, 12);

    auto levelGridLines = [&] (float from, float to) {
        g.setColour (levelGrid);
        // The scale is linear in amplitude: the five lines are at 1, 0.5, 0, -0.5 and -1, and 0.5
        // is about -6 dB.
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
    const float tailX = left + overviewWidth * (float) parts.inputLength / (float) totalSamples;
    if (tailX < overviewRight - 1)
    {
        g.setColour (accentB.withAlpha (0.08f));
        g.fillRect (tailX, waveTop, overviewRight - tailX, waveHeight);
        text (g, "TAIL", tailX + 3, waveTop, 40, accentB, 10);
    }

    // Time ticks: a round step giving three to sixteen of them.
    auto ticks = [&] (double from, double length, float x0, float w) {
        // Takes the first step that gives at most ten intervals, or an hour when none does: the
        // 0.15 s close-up gets 0.02 s, an 8 s file 1 s.
        double tick = 1.0;
        for (double step : { 0.001, 0.002, 0.005, 0.01, 0.02, 0.05,  0.1,   0.2,   0.5,    1.0,   2.0,
                             5.0,   10.0,  20.0,  30.0, 60.0, 120.0, 300.0, 600.0, 1200.0, 3600.0 })
        {
            tick = step;
            if (length / step <= 10)
                break;
        }
        // Decimals needed to write the step: 2 for 0.02, 1 for 0.5, 0 for 1 and above. The small
        // offset keeps a logarithm just below a whole number from adding a digit.
        const int decimals = juce::jmax (0, (int) -std::floor (std::log10 (tick) + 1e-9));
        // Starts at the first multiple of the step inside the range; the tolerances keep ticks
        // that rounding puts just outside either end.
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

    auto traces = [&] (const Envelope& inEnvelope, const Envelope& outEnvelope, float x0, bool outlineInput) {
        const auto inPath = envelopePath (inEnvelope, x0, waveCentre, half);
        const auto outPath = envelopePath (outEnvelope, x0, waveCentre, half);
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
    traces (parts.in.whole.e, parts.out.whole.e, left, false);

    // Close-up: 150 ms from just before the input's largest sample.
    const int zoomCount = parts.zoomCount;
    const auto zoomFirst = parts.in.zoomFirst;
    ticks ((double) zoomFirst / sampleRate, zoomCount / sampleRate, zoomLeft, zoomWidth);
    const int zoomColumns = (int) zoomWidth;
    // How much of the window the input covers: if it ends at sample 50000 and the window starts at
    // 47520, that is 2480 of 7200 samples. The output is used over the full window, as its tail
    // runs on.
    const int inValid = (int) juce::jlimit<juce::int64> (0, zoomCount, parts.inputLength - zoomFirst);
    traces (envelope (parts.in.zoom, inValid, zoomColumns), envelope (parts.out.zoom, zoomCount, zoomColumns), zoomLeft,
            true);
    text (g, "CLOSE-UP", zoomLeft, 60, 120, muted, 12);

    // Where the close-up sits in the whole.
    const float markFrom = left + overviewWidth * (float) zoomFirst / (float) totalSamples;
    const float markTo = left + overviewWidth * (float) (zoomFirst + zoomCount) / (float) totalSamples;
    g.setColour (foreground.withAlpha (0.5f));
    // At least 2 pixels wide, so it stays visible in a long file, where 150 ms is less than a
    // pixel.
    g.fillRect (markFrom, waveTop + waveHeight + 1, juce::jmax (2.0f, markTo - markFrom), 3.0f);

    auto legend = [&] (float x, const char* name, juce::Colour colour, double loudness, double peak) {
        g.setColour (colour);
        g.fillRoundedRectangle (x, 66, 10, 10, 2);
        auto figure = [] (double v) { return std::isfinite (v) ? juce::String (v, 1) : juce::String ("-inf"); };
        text (g, juce::String (name) + "  " + figure (loudness) + " LUFS  peak " + figure (peak) + " dBFS", x + 16, 60,
              260, colour, 12);
    };
    legend (250, "IN", muted, info.inLoudness, info.inPeak);
    legend (510, "OUT", accentA, info.outLoudness, info.outPeak);

    // ---- spectra ----
    const float specTop = 430, specHeight = 270, range = 96;
    g.setColour (panel);
    g.fillRoundedRectangle (20, 394, 1160, 346, 11);
    text (g, "SPECTRUM", 36, 400, 200, muted, 12);

    // Lines every 12 dB are 270 * 12 / 96 = 33.75 pixels apart, on the same range that
    // spectrumPath() gets below.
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

    const int size = spectrumSize (sampleRate);
    const int columns = (int) width;
    const auto inDb = spectrumColumns (parts.in.spectrum.power(), sampleRate, size, columns);
    const auto outDb = spectrumColumns (parts.out.spectrum.power(), sampleRate, size, columns);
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
