// The aliasing table of halvrin-alias against the same figures measured here another way: no
// window and no FFT, but the output's projection onto its own harmonics in the time domain.
// A sine on a whole bin of 2^18 samples makes every harmonic exactly orthogonal to everything
// else over that span, so the energy left after removing the projections is the non-harmonic
// energy, and a projection onto one alias frequency is that component's energy.

#include "Direct.h"
#include "HostFixture.h"

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int length = 1 << 18;
constexpr int block = 512;
constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

struct Printed
{
    double hz = 0, total = 0, below = 0, strongest = 0, strongestHz = 0;
};

// The tool's rows by "quality id f0" (f0 rounded to whole hertz).
std::map<std::string, Printed> toolTable (const juce::StringArray& args)
{
    juce::ChildProcess tool;
    juce::StringArray all { HALVRIN_ALIAS_PATH, "--plugin", bundlePath() };
    all.addArray (args);
    std::map<std::string, Printed> table;
    if (! tool.start (all, juce::ChildProcess::wantStdOut))
        return table;
    const auto out = tool.readAllProcessOutput();
    EXPECT_EQ (tool.getExitCode(), 0u) << out;
    std::string quality;
    for (const auto& line : juce::StringArray::fromLines (out))
    {
        if (line.startsWith ("lower than Standard"))
            break;
        std::istringstream in (line.toStdString());
        std::string id;
        Printed p;
        if (line.startsWith ("quality "))
            in >> id >> quality;
        else if (in >> id >> p.hz >> p.total >> p.below >> p.strongest >> p.strongestHz)
            table[quality + " " + id + " " + std::to_string (std::lround (p.hz))] = p;
    }
    return table;
}

// The plug-in's left output for a sine of amplitude 0.5 on bin `bin`, from 3 s after the
// latency on, with parameters set by their own texts.
std::vector<double> render (int bin, const std::vector<std::pair<const char*, const char*>>& settings)
{
    std::vector<double> out ((size_t) length);
    auto plugin = loadPlugin (rate, block);
    if (plugin == nullptr || ! host::prepare (*plugin, 2, rate, block))
        return {};
    setByText (*plugin, settings);
    host::settle();
    const int latency = host::latency (*plugin);
    const int64_t skip = latency + (int64_t) (3 * rate);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int64_t pos = 0; pos < skip + length; pos += block)
    {
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i,
                                  (float) (0.5 * std::sin (twoPi * bin * (double) ((pos + i) % length) / length)));
        plugin->processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
            if (const auto at = pos + i - skip; at >= 0 && at < length)
                out[(size_t) at] = buffer.getSample (0, i);
    }
    return out;
}

// Energy of the component on bin b (DC for b = 0), from its projection.
double energyOn (const std::vector<double>& x, int b)
{
    double c = 0, s = 0;
    for (int n = 0; n < length; ++n)
    {
        // The phase reduced to one period first, so that it stays exact for high bins.
        const double phase = twoPi * (double) (((int64_t) b * n) % length) / length;
        c += x[(size_t) n] * std::cos (phase);
        s += x[(size_t) n] * std::sin (phase);
    }
    return b == 0 ? c * c / length : 2.0 * (c * c + s * s) / length;
}

double dB (double ratio) { return 10.0 * std::log10 (ratio); }

struct Case
{
    const char* row;
    double hz;
    std::vector<std::pair<const char*, const char*>> settings;
    int aliasBin; // the component the tool should name as the strongest, or -1
};
} // namespace

// One shaped character whose top-octave leak dominates, a corner character driven hard, and the
// clipper on its own: the tool's "total" within 0.5 dB of the projection, and where it names a
// known alias (the 5th harmonic of 5 kHz folded about 24 kHz), that component's level and place.
TEST (HostAlias, TableAgreesWithAProjectionOntoTheHarmonics)
{
    const int bin2k5 = (int) std::lround (2500.0 * length / rate), bin5k = (int) std::lround (5000.0 * length / rate);
    // clang-format off
    const std::vector<Case> cases = {
        { "smooth", 5000, { { "monitor", "Solo A" }, { "modeA", "Smooth" } }, length - 5 * bin5k },
        { "grit100", 2500, { { "monitor", "Solo A" }, { "modeA", "Grit" }, { "amountA", "100" } }, -1 },
        { "clip", 5000, { { "monitor", "Dry only" }, { "clip", "On" }, { "output", "12" } }, length - 5 * bin5k },
    };
    // clang-format on
    const auto table = toolTable ({ "--row", "smooth", "--row", "grit100", "--row", "clip", "--quality", "Standard" });
    ASSERT_EQ (table.size(), 6u);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.row);
        const int bin = c.hz == 2500 ? bin2k5 : bin5k;
        const auto key = "Standard " + std::string (c.row) + " " + std::to_string (std::lround (bin * rate / length));
        ASSERT_EQ (table.count (key), 1u) << key;
        const auto& printed = table.at (key);

        const auto x = render (bin, c.settings);
        ASSERT_EQ (x.size(), (size_t) length);
        double all = 0;
        for (double v : x)
            all += v * v;
        double harmonics = 0;
        for (int b = 0; b <= length / 2; b += bin)
            harmonics += energyOn (x, b);
        EXPECT_NEAR (printed.total, dB ((all - harmonics) / all), 0.2);

        if (c.aliasBin >= 0)
        {
            EXPECT_NEAR (printed.strongestHz, c.aliasBin * rate / length, 0.2);
            EXPECT_NEAR (printed.strongest, dB (energyOn (x, c.aliasBin) / all), 0.2);
        }
    }
}

// The higher qualities against Standard, at the points where they are meant to tell: Smooth's
// fifth harmonic of 5 kHz, which Standard's kernel lets fold back to 23 kHz, gone in both, and
// nothing left above -90 dB; the corner characters, whose curves' means over each top-rate step
// keep their far harmonics from folding back, lower below 20 kHz by what this build measured
// with 2 dB to spare: Grit at its default drive at 5 kHz (37.4 dB at High, where the plain
// curve at 16x gained 15.9), Grit driven fully (47.7 / 45.6 dB at High, 57.3 / 62.9 dB at Ultra,
// 2.5 / 5 kHz) and Fold driven fully at 5 kHz (32.0 dB at High, 53.4 dB at Ultra); the clip
// stage alone, whose gain keeps the band-limited sum under the ceiling without the base-rate
// hard limit's corners (and in Ultra rises back too slowly to follow the wobble of its peak
// estimates), lower below 20 kHz by what this build measured (28.5 / 54.7 dB at High, 50.8 /
// 74.4 dB at Ultra, 2.5 / 5 kHz) with 2 dB to spare; Smooth's floor at 2.5 kHz, which the lanes' float
// filters held at -89 dB in every quality until High and Ultra ran them in double precision:
// -139.1 dB below 20 kHz in both as this build measured, with 2 dB to spare; and the dry path's
// own floor (the clip row with the clipper off), which its float all-passes held at -86.7 dB in
// every quality: -149.7 dB in High and Ultra, which run them in double, with 2 dB to spare.
TEST (HostAlias, HighAndUltraAgainstStandardAtTheirPoints)
{
    const auto table =
        toolTable ({ "--row", "smooth", "--row", "grit", "--row", "grit100", "--row", "fold100", "--row", "clip" });
    ASSERT_EQ (table.size(), 30u);
    auto at = [&] (const char* quality, const char* row, int hz) {
        return table.at (std::string (quality) + " " + row + " " + std::to_string (hz));
    };
    auto gain = [&] (const char* quality, const char* row, int hz) {
        return at ("Standard", row, hz).below - at (quality, row, hz).below;
    };
    EXPECT_GT (at ("Standard", "smooth", 5000).strongest, -55.0);
    for (const char* q : { "High", "Ultra" })
    {
        SCOPED_TRACE (q);
        EXPECT_LT (at (q, "smooth", 5000).strongest, -100.0);
        EXPECT_LT (at (q, "smooth", 5000).total, -85.0);
        EXPECT_LT (at (q, "smooth", 5000).strongest, -90.0);
        EXPECT_LT (at (q, "smooth", 2500).below, -137.1);
    }
    // clang-format off
    struct Point { const char* quality; const char* row; int hz; double atLeast; };
    const Point points[] = {
        { "High", "grit", 5000, 35.4 },
        { "High", "grit100", 2500, 45.7 }, { "High", "grit100", 5000, 43.6 },
        { "High", "fold100", 5000, 30.0 },
        { "Ultra", "grit100", 2500, 55.3 }, { "Ultra", "grit100", 5000, 60.9 },
        { "Ultra", "fold100", 5000, 51.4 },
        { "High", "clip", 2500, 26.5 }, { "High", "clip", 5000, 52.7 },
        { "Ultra", "clip", 2500, 48.8 }, { "Ultra", "clip", 5000, 72.4 },
    };
    // clang-format on
    for (const auto& p : points)
        EXPECT_GT (gain (p.quality, p.row, p.hz), p.atLeast) << p.quality << " " << p.row << " " << p.hz;

    const auto dry = toolTable ({ "--row", "clip", "--set", "clip=Off" });
    ASSERT_EQ (dry.size(), 6u);
    EXPECT_GT (dry.at ("Standard clip 2500").below, -90.0); // (the float floor is there to see)
    for (const char* q : { "High", "Ultra" })
        EXPECT_LT (dry.at (std::string (q) + " clip 2500").below, -147.7) << q;
}

// A --set naming a parameter the plug-in does not have skips the run with a message and
// measures nothing.
TEST (HostAlias, UnknownParameterSkipsCleanly)
{
    juce::ChildProcess tool;
    ASSERT_TRUE (
        tool.start (juce::StringArray { HALVRIN_ALIAS_PATH, "--plugin", bundlePath(), "--set", "noSuchId=High" },
                    juce::ChildProcess::wantStdOut));
    const auto out = tool.readAllProcessOutput();
    EXPECT_EQ (tool.getExitCode(), 0u);
    EXPECT_TRUE (out.contains ("skipped")) << out;
    EXPECT_TRUE (out.contains ("noSuchId")) << out;
    EXPECT_FALSE (out.contains ("f0 Hz")) << out;
}
