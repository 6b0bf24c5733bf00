// halvrin-alias: how much of the built plug-in's output is not a harmonic of the sine it was fed.
//
// Each row of the table is a setting (parameter assignments on top of the defaults); each is
// measured at each test frequency on a fresh instance of the built VST3, loaded and driven
// through the framework's hosting code as a DAW would. A sine of amplitude 0.5 at 48 kHz goes
// in on both channels; after the reported latency and a settling time, 2^18 samples of the left
// output are windowed and transformed. Energy that is not within a few bins of a harmonic k*f0
// (k*f0 up to Nyquist, DC included) is what the shaper, the oversampling and the clipper folded
// back: the aliasing. The figures are that energy relative to the output's total energy, over
// the whole band and below 20 kHz only, and the strongest such component.
//
// The table is printed for each quality in turn (Standard, High, Ultra unless --quality picks),
// then the gains of each quality over Standard, row by row.
//
// Why this method: the sine is placed exactly on an FFT bin (f0 = b * 48000 / 2^18), so the
// output, once settled, repeats exactly every 2^18 samples and every component it holds -
// harmonics and aliases alike, since 48 kHz itself is a whole number of bins - sits exactly on a
// bin. The periodic 4-term Blackman-Harris window is a sum of four cosines with periods of
// 2^18/j samples; its transform at whole bins is non-zero only within 3 bins of the component, so
// a harmonic spills nothing into the bins counted as non-harmonic (no sidelobe floor at all,
// only rounding), while the window still tames anything that is not perfectly periodic (the last
// of the settling). The transform is a plain radix-2 FFT in double precision, so its own rounding
// lies far below the plug-in's 32-bit float output.

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Controls.h"
#include "Direct.h"
#include "Failure.h"
#include "Host.h"
#include "shell/ParameterTable.h"

namespace
{
constexpr double rate = 48000.0;
constexpr int order = 18;
constexpr int length = 1 << order; // FFT length
constexpr int block = 512;
constexpr float amplitude = 0.5f;
// Bins either side of a harmonic that still count as that harmonic: the window's own 3 and a
// few more for a gain that still moves very slowly (the level matcher's long average).
constexpr int guard = 8;
// Samples discarded after the latency: the lanes' filters and the parameter glides settle in a
// fraction of a second; the level matcher averages over 1.5 s, so twice that.
double settleSeconds = 3.0;
constexpr double bandTop = 20000.0;

// The test frequencies (--hz replaces them); each is moved onto the nearest bin.
std::vector<double> frequencies = { 2500.0, 5000.0 };

// The table's rows: an id to select and print, what it is, and its settings in the renderer's
// --set form. One lane is soloed unless the row says otherwise.
struct Row
{
    const char* id;
    const char* description;
    std::vector<const char*> settings;
};

// clang-format off
const std::vector<Row> rows = {
    { "smooth", "Smooth, default drive", { "monitor=Solo A", "modeA=Smooth" } },
    { "warm", "Warm, default drive", { "monitor=Solo A", "modeA=Warm" } },
    { "grit", "Grit, default drive", { "monitor=Solo A", "modeA=Grit" } },
    { "grit100", "Grit, drive 100", { "monitor=Solo A", "modeA=Grit", "amountA=100" } },
    { "octave", "Octave, default drive", { "monitor=Solo A", "modeA=Octave" } },
    { "fold", "Fold, default drive", { "monitor=Solo A", "modeA=Fold" } },
    { "fold100", "Fold, drive 100", { "monitor=Solo A", "modeA=Fold", "amountA=100" } },
    { "clip", "clip stage alone, output +12 dB into it", { "monitor=Dry only", "clip=On", "output=12" } },
    { "mix", "both lanes + clip + match, drives 80 %",
      { "enableB=On", "amountA=80", "amountB=80", "clip=On", "match=On" } },
};
// clang-format on

struct Figures
{
    double hz = 0;                         // the sine's frequency as placed on its bin
    double total = 0;                      // non-harmonic energy / total energy, dB
    double below = 0;                      // the same for components under 20 kHz only, dB
    double strongest = 0, strongestHz = 0; // the strongest non-harmonic component, dB of total
    int latency = 0;
};

double db (double ratio) { return ratio > 0 ? 10.0 * std::log10 (ratio) : -999.0; }

// In-place iterative radix-2 transform.
void fft (std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (x[i], x[j]);
    }
    for (size_t span = 2; span <= n; span <<= 1)
    {
        const double angle = -2.0 * juce::MathConstants<double>::pi / (double) span;
        for (size_t start = 0; start < n; start += span)
            for (size_t k = 0; k < span / 2; ++k)
            {
                // Each twiddle from its own angle: no drift from repeated products.
                const std::complex<double> w = std::polar (1.0, angle * (double) k);
                const auto a = x[start + k], b = x[start + k + span / 2] * w;
                x[start + k] = a + b;
                x[start + k + span / 2] = a - b;
            }
    }
}

Figures analyse (const std::vector<float>& out, int bin)
{
    std::vector<std::complex<double>> x (length);
    const double step = 2.0 * juce::MathConstants<double>::pi / length;
    for (int n = 0; n < length; ++n)
    {
        const double w = 0.35875 - 0.48829 * std::cos (step * n) + 0.14128 * std::cos (2 * step * n)
            - 0.01168 * std::cos (3 * step * n);
        x[(size_t) n] = w * (double) out[(size_t) n];
    }
    fft (x);

    // One-sided power per bin, and which bins belong to a harmonic.
    const int half = length / 2;
    std::vector<double> power ((size_t) half + 1);
    std::vector<bool> harmonic ((size_t) half + 1, false);
    double total = 0;
    for (int b = 0; b <= half; ++b)
    {
        power[(size_t) b] = std::norm (x[(size_t) b]) * (b == 0 || b == half ? 1.0 : 2.0);
        total += power[(size_t) b];
    }
    for (int centre = 0; centre <= half; centre += bin)
        for (int b = juce::jmax (0, centre - guard); b <= juce::jmin (half, centre + guard); ++b)
            harmonic[(size_t) b] = true;

    Figures f;
    f.hz = bin * rate / length;
    double all = 0, below = 0;
    int peak = -1;
    for (int b = 0; b <= half; ++b)
        if (! harmonic[(size_t) b])
        {
            all += power[(size_t) b];
            if (b * rate / length < bandTop)
                below += power[(size_t) b];
            if (peak < 0 || power[(size_t) b] > power[(size_t) peak])
                peak = b;
        }
    f.total = db (all / total);
    f.below = db (below / total);
    if (peak >= 0)
    {
        // The component's energy is its whole main lobe (3 bins either side).
        double lobe = 0;
        for (int b = juce::jmax (0, peak - 3); b <= juce::jmin (half, peak + 3); ++b)
            if (! harmonic[(size_t) b])
                lobe += power[(size_t) b];
        f.strongest = db (lobe / total);
        f.strongestHz = peak * rate / length;
    }
    return f;
}

// One row at one frequency, on a fresh instance.
Figures measure (const juce::String& bundle, const Row& row, int bin, const juce::StringArray& sets)
{
    juce::String error;
    auto plugin = host::load (bundle, rate, block, error);
    if (plugin == nullptr)
        throw render::Failure ("cannot load " + bundle.toStdString() + ": " + error.toStdString());
    if (! host::prepare (*plugin, 2, rate, block))
        throw render::Failure ("the plug-in refuses stereo at 48000 Hz");
    render::Controls controls (*plugin);
    for (const auto* s : row.settings)
        controls.applySet (s);
    for (const auto& s : sets)
        controls.applySet (s);
    // The settings may change the latency: the host hears of it through the message thread.
    host::settle();
    const int latency = host::latency (*plugin);

    const auto skip = (juce::int64) latency + (juce::int64) std::llround (settleSeconds * rate);
    const auto total = skip + length;
    std::vector<float> out ((size_t) length);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    const double step = 2.0 * juce::MathConstants<double>::pi * bin / length;
    for (juce::int64 pos = 0; pos < total; pos += block)
    {
        for (int i = 0; i < block; ++i)
        {
            // The phase from the position within one FFT length, so that it stays exact.
            const auto v = (float) (amplitude * std::sin (step * (double) ((pos + i) % length)));
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        midi.clear();
        plugin->processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
        {
            const auto at = pos + i - skip;
            if (at >= 0 && at < length)
            {
                const float v = buffer.getSample (0, i);
                if (! std::isfinite (v))
                    throw render::Failure (std::string ("non-finite output in row ") + row.id);
                out[(size_t) at] = v;
            }
        }
    }
    plugin->releaseResources();
    auto f = analyse (out, bin);
    f.latency = latency;
    return f;
}

// The ids a --set names that the plug-in does not have (a parameter of a later build, say).
// The rest is checked here once, every row's settings with it, before anything is measured.
juce::StringArray missingParameters (const juce::String& bundle, const juce::StringArray& sets)
{
    juce::String error;
    auto plugin = host::load (bundle, rate, block, error);
    if (plugin == nullptr)
        throw render::Failure ("cannot load " + bundle.toStdString() + ": " + error.toStdString());
    juce::StringArray missing;
    for (const auto& s : sets)
    {
        const auto id = s.upToFirstOccurrenceOf ("=", false, false).trim();
        if (s.containsChar ('=') && host::parameter (*plugin, id) == nullptr)
            missing.add (id);
    }
    if (missing.isEmpty())
    {
        render::Controls controls (*plugin);
        for (const auto& r : rows)
            for (const auto* s : r.settings)
                controls.applySet (s);
        for (const auto& s : sets)
            controls.applySet (s);
    }
    return missing;
}

const char* usage = "usage: halvrin-alias [--plugin PATH] [--set id=value]... [--row ID]... [--quality Q]...\n"
                    "                     [--hz F]...\n"
                    "  --quality Q     measure in this quality only (repeatable; default: every quality)\n"
                    "  --hz F          measure at F Hz (repeatable, 10 to 20000; default: 2500 and 5000); a\n"
                    "                  low note shows the float floor the curves leave on a slow input\n"
                    "  --plugin PATH   the VST3 bundle (default: the one this build made)\n"
                    "  --set id=value  a parameter for every row, in its own units or a choice name,\n"
                    "                  applied after the row's own settings (as halvrin-render --set)\n"
                    "  --settle S      seconds discarded after the latency (default 3)\n"
                    "  --row ID        measure only this row (repeatable); rows:";

int run (const juce::StringArray& args)
{
    juce::String bundle =
        juce::File (HALVRIN_VST3_BINARY_DIR).getParentDirectory().getParentDirectory().getFullPathName();
    juce::StringArray sets, only, picked;
    juce::StringArray qualities;
    bool chosenHz = false;
    for (const auto* q : params::qualityTexts)
        qualities.add (q);
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h")
        {
            std::cout << usage;
            for (const auto& r : rows)
                std::cout << " " << r.id;
            std::cout << "\n";
            return 0;
        }
        if ((a == "--plugin" || a == "--set" || a == "--row" || a == "--settle" || a == "--quality" || a == "--hz")
            && ! hasValue)
            throw render::Failure (a.toStdString() + " needs a value");
        if (a == "--plugin")
            bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]).getFullPathName();
        else if (a == "--set")
            sets.add (args[++i]);
        else if (a == "--row")
            only.add (args[++i]);
        else if (a == "--quality")
        {
            const auto q = args[++i];
            if (! qualities.contains (q, true))
                throw render::Failure ("--quality takes " + qualities.joinIntoString (", ").toStdString());
            picked.addIfNotAlreadyThere (qualities[qualities.indexOf (q, true)]);
        }
        else if (a == "--hz")
        {
            const double hz = args[++i].getDoubleValue();
            if (! (hz >= 10 && hz <= 20000))
                throw render::Failure ("--hz takes 10 to 20000");
            if (! chosenHz)
                frequencies.clear();
            chosenHz = true;
            frequencies.push_back (hz);
        }
        else if (a == "--settle")
        {
            settleSeconds = args[++i].getDoubleValue();
            if (! (settleSeconds >= 0 && settleSeconds <= 600))
                throw render::Failure ("--settle takes seconds from 0 to 600");
        }
        else
            throw render::Failure ("unknown option '" + a.toStdString() + "' (--help lists them)");
    }
    std::vector<const Row*> chosen;
    for (const auto& r : rows)
        if (only.isEmpty() || only.contains (r.id))
            chosen.push_back (&r);
    for (const auto& id : only)
        if (std::none_of (rows.begin(), rows.end(), [&] (const Row& r) { return id == r.id; }))
            throw render::Failure ("unknown row '" + id.toStdString() + "'");

    if (const auto missing = missingParameters (bundle, sets); ! missing.isEmpty())
    {
        std::cout << "skipped: the plug-in has no parameter " << missing.joinIntoString (", ") << " (--set "
                  << sets.joinIntoString (" --set ") << "); nothing measured\n";
        return 0;
    }

    const auto started = std::chrono::steady_clock::now();
    std::printf ("plug-in   %s\n", bundle.toRawUTF8());
    std::printf ("signal    sine of amplitude 0.5 on both channels at %.0f Hz, the left output analysed\n", rate);
    std::printf ("FFT       %d points (2^%d), periodic 4-term Blackman-Harris window, double precision\n", length,
                 order);
    std::printf ("harmonic  within %d bins (%.2f Hz) of k*f0 up to %.0f Hz, DC included; all else non-harmonic\n",
                 guard, guard * rate / length, rate / 2);
    std::printf ("discarded the reported latency, then %.1f s of settling\n", settleSeconds);
    std::printf ("settings  defaults, the row's, then: %s\n",
                 sets.isEmpty() ? "nothing else" : sets.joinIntoString (", ").toRawUTF8());
    std::printf ("figures   non-harmonic energy / total energy, dB: total, below %.0f kHz only; the strongest\n"
                 "          non-harmonic component (its main lobe) in dB of the total, and where it lies\n\n",
                 bandTop / 1000);
    if (picked.isEmpty())
        picked = qualities;
    // Standard's figures, for the gains of the others.
    std::map<std::string, Figures> standard;
    std::vector<std::string> summary;
    for (const auto& quality : picked)
    {
        std::printf ("quality   %s\n", quality.toRawUTF8());
        std::printf ("%-8s %9s %9s %9s %10s %10s %7s  %s\n", "row", "f0 Hz", "total", "<20 kHz", "strongest", "at Hz",
                     "latency", "setting");
        juce::StringArray withQuality (sets);
        withQuality.insert (0, "quality=" + quality);
        for (const auto* r : chosen)
            for (double hz : frequencies)
            {
                const int bin = (int) std::lround (hz * length / rate);
                const auto f = measure (bundle, *r, bin, withQuality);
                std::printf (
                    "%-8s %9.2f %9.1f %9.1f %10.1f %10.1f %7d  %s (%s)\n", r->id, f.hz, f.total, f.below, f.strongest,
                    f.strongestHz, f.latency, r->description,
                    juce::StringArray (r->settings.data(), (int) r->settings.size()).joinIntoString (", ").toRawUTF8());
                std::fflush (stdout);
                const std::string key = std::string (r->id) + " " + std::to_string ((int) hz);
                if (quality == qualities[0])
                    standard[key] = f;
                else if (const auto s = standard.find (key); s != standard.end())
                {
                    char line[160];
                    std::snprintf (line, sizeof line, "%-8s %-8s %6d %9.1f %9.1f %10.1f", quality.toRawUTF8(), r->id,
                                   (int) hz, s->second.below - f.below, s->second.total - f.total,
                                   s->second.strongest - f.strongest);
                    summary.push_back (line);
                }
            }
        std::printf ("\n");
    }
    if (! summary.empty())
    {
        std::printf ("lower than Standard by, dB\n%-8s %-8s %6s %9s %9s %10s\n", "quality", "row", "f0", "<20 kHz",
                     "total", "strongest");
        for (const auto& line : summary)
            std::printf ("%s\n", line.c_str());
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::printf ("\nmeasured in %.1f s\n", seconds);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI framework;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    try
    {
        return run (args);
    }
    catch (const std::exception& e)
    {
        std::cerr << "halvrin-alias: " << e.what() << std::endl;
        return 1;
    }
}
