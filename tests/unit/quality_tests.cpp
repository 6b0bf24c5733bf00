// The quality choice inside the processor: the higher qualities keep each character's sound
// below the corners where they differ, a change while playing dips without a step and lands
// in the new latency with the dry path aligned, and the choice travels with the state.

#include "engine_fixture.h"

#include <complex>

using namespace engineTest;

namespace
{
constexpr double rate = 48000.0;

// Kicks (a falling sine with a click) every 400 ms over a bass saw an octave up and a little
// noise, the two channels not quite alike: the material the factory presets are made for.
Signal kickAndBass (int length)
{
    Signal s (2, std::vector<float> ((size_t) length));
    uint32_t seed = 5;
    for (int c = 0; c < 2; ++c)
    {
        double phase = 0, saw = 0;
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate, inBeat = std::fmod (t, 0.4);
            phase += 6.283185307179586 * (45.0 + 120.0 * std::exp (-inBeat / 0.03)) / rate;
            saw = std::fmod (saw + 98.0 * (1.0 + 0.004 * c) / rate, 1.0);
            seed = seed * 1664525u + 1013904223u;
            const double kick = std::sin (phase) * std::exp (-inBeat / 0.2) + 0.3 * std::exp (-inBeat / 0.003);
            s[(size_t) c][(size_t) i] =
                (float) (0.8 * (0.7 * kick + 0.2 * (2 * saw - 1)) + 0.01 * ((seed >> 8) / 16777216.0 - 0.5));
        }
    }
    return s;
}

// Energy per third-octave band (centres 31.5 Hz .. 10 kHz) of x[from .. from + 2^17), Hann
// windowed, in dB.
std::vector<double> thirdOctaves (const std::vector<float>& x, size_t from)
{
    const int n = 1 << 17;
    std::vector<std::complex<double>> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = x[from + (size_t) i] * (0.5 - 0.5 * std::cos (6.283185307179586 * i / n));
    // Iterative radix-2 transform.
    for (int i = 1, j = 0; i < n; ++i)
    {
        int bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (v[(size_t) i], v[(size_t) j]);
    }
    for (int span = 2; span <= n; span <<= 1)
        for (int start = 0; start < n; start += span)
            for (int k = 0; k < span / 2; ++k)
            {
                const auto w = std::polar (1.0, -6.283185307179586 * k / span);
                const auto a = v[(size_t) (start + k)], b = v[(size_t) (start + k + span / 2)] * w;
                v[(size_t) (start + k)] = a + b;
                v[(size_t) (start + k + span / 2)] = a - b;
            }
    std::vector<double> bands;
    for (int k = -15; k <= 10; ++k) // 1000 Hz · 2^(k/3): 31.5 Hz .. 10 kHz
    {
        const double centre = 1000.0 * std::pow (2.0, k / 3.0);
        const double lo = centre * std::pow (2.0, -1.0 / 6.0), hi = centre * std::pow (2.0, 1.0 / 6.0);
        double e = 1e-30;
        for (int b = (int) std::ceil (lo * n / rate); b < hi * n / rate; ++b)
            e += std::norm (v[(size_t) b]);
        bands.push_back (10.0 * std::log10 (e));
    }
    return bands;
}

// The left output in one quality, from 1 s after the input began (its latency taken off).
std::vector<double> bandsOf (int quality, const std::function<void (Rig&)>& setting, const Signal& in)
{
    Rig rig;
    rig.set ("quality", (float) quality);
    setting (rig);
    rig.prepare (rate, 512);
    const auto out = rig.run (in, 512);
    return thirdOctaves (out[0], (size_t) (rate + rig.latency()));
}
} // namespace

// On kick and bass, every character and the clip stage keep their sound below the corners:
// High and Ultra within 0.5 dB of Standard in every third-octave band from 31.5 Hz to 10 kHz.
TEST (Quality, ThirdOctavesFrom30HzTo10kHzAsInStandard)
{
    const auto in = kickAndBass ((int) (4.5 * rate)); // 1 s to settle, then 2^17 samples analysed
    struct Row
    {
        const char* name;
        std::function<void (Rig&)> setting;
    };
    // clang-format off
    const Row rows[] = {
        { "defaults", [] (Rig&) {} },
        { "busy", [] (Rig& r) { busy (r); } },
        { "Grit driven", [] (Rig& r) { r.set ("modeA", 2.0f).set ("amountA", 90.0f).set ("match", 0.0f); } },
        { "Fold driven", [] (Rig& r) { r.set ("modeA", 4.0f).set ("amountA", 80.0f).set ("match", 0.0f); } },
        { "Smooth solo", [] (Rig& r) { r.set ("modeA", 0.0f).set ("monitor", 1.0f); } },
        { "clip hard", [] (Rig& r) { r.set ("clip", 1.0f).set ("output", 9.0f).set ("match", 0.0f); } },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto standard = bandsOf (0, row.setting, in);
        for (int q : { 1, 2 })
        {
            SCOPED_TRACE (params::qualityTexts[q]);
            const auto bands = bandsOf (q, row.setting, in);
            double worst = 0;
            for (size_t b = 0; b < bands.size(); ++b)
                worst = std::max (worst, std::fabs (bands[b] - standard[b]));
            EXPECT_LT (worst, 0.5);
        }
    }
}

// Playing a driven lane, the quality steps Standard → High → Ultra → Standard: each change dips
// the output without a step larger than the music's own, and settles in the new latency; with
// every lane's wet at −60 the output is then the input delayed by exactly that latency.
TEST (Quality, ChangeWhilePlayingDipsAndLandsAligned)
{
    const int part = (int) (0.25 * rate);
    const auto in = kickAndBass (part);
    for (bool lanes : { true, false })
    {
        SCOPED_TRACE (lanes ? "lane A driven" : "wet at -60");
        Rig rig;
        rig.set ("match", 0.0f).set ("modeA", 0.0f).set ("amountA", 60.0f);
        if (! lanes)
            rig.set ("wetA", -60.0f).set ("wetB", -60.0f);
        rig.prepare (rate, 256);
        const auto first = rig.run (in, 256);
        float ownStep = 0.0f;
        for (size_t i = (size_t) part / 2; i < (size_t) part; ++i)
            ownStep = std::max (ownStep, std::fabs (first[0][i] - first[0][i - 1]));
        float previous = first[0].back();
        int latencies[3] {};
        for (int q : { 1, 2, 0 })
        {
            SCOPED_TRACE (params::qualityTexts[q]);
            rig.set ("quality", (float) q);
            const auto out = rig.run (in, 256);
            float step = std::fabs (out[0][0] - previous);
            for (size_t i = 1; i < out[0].size(); ++i)
                step = std::max (step, std::fabs (out[0][i] - out[0][i - 1]));
            previous = out[0].back();
            EXPECT_LE (step, ownStep * 1.05f);
            const int latency = rig->latencyNow();
            latencies[q] = latency;
            EXPECT_EQ (rig->engine.delay + rig->engine.lag, latency);
            if (! lanes)
            {
                for (int c = 0; c < 2; ++c)
                    EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], latency, part / 2)) << c;
            }
        }
        EXPECT_EQ (latencies[0], 80);
        EXPECT_GT (latencies[1], latencies[0]);
        EXPECT_GE (latencies[2], latencies[1]);
    }
}

// The state keeps the quality; an instance prepared with it starts in it.
TEST (Quality, TravelsWithTheState)
{
    Rig saved;
    saved.set ("quality", 2.0f);
    juce::MemoryBlock block;
    saved->getStateInformation (block);

    Rig restored;
    restored->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (restored->raw[params::quality]->load(), 2.0f);
    restored.prepare (44100.0, 128);
    EXPECT_EQ (restored->engine.quality, 2);
    EXPECT_EQ (restored.latency(), restored->latencyNow());
    EXPECT_EQ (restored.latency(), restored->engine.delay + restored->engine.lag);
    EXPECT_GT (restored.latency(), 44 + 32);
}

// Bypassed, the output is the input delayed by the latency; a change of quality moves that
// delay inside the dip's silence, so the bypassed output steps no more than the input and the
// dip's ramps do.
TEST (Quality, ChangeWhileBypassedMovesTheDelayInTheSilence)
{
    const int part = (int) (0.3 * rate);
    const auto in = sine (2, part, 0.5f, 100.0, rate);
    float own = 0.0f;
    for (size_t i = 1; i < in[0].size(); ++i)
        own = std::max (own, std::fabs (in[0][i] - in[0][i - 1]));
    Rig rig;
    rig.set ("bypass", 1.0f);
    rig.prepare (rate, 128);
    rig.run (in, 128);
    float previous = 0.0f;
    bool first = true;
    for (int q : { 1, 2, 0 })
    {
        SCOPED_TRACE (params::qualityTexts[q]);
        rig.set ("quality", (float) q);
        const auto out = rig.run (in, 128);
        float step = first ? 0.0f : std::fabs (out[0][0] - previous);
        for (size_t i = 1; i < out[0].size(); ++i)
            step = std::max (step, std::fabs (out[0][i] - out[0][i - 1]));
        // (The dip's 3 ms ramps add at most the amplitude over their length per sample.)
        EXPECT_LE (step, own + 0.5f / (float) (int) (0.003 * rate));
        EXPECT_EQ (rig->engine.quality, q);
        // Settled again: the input exactly one new latency late.
        EXPECT_TRUE (delayedBy (out[0], in[0], rig->latencyNow(), part / 2));
        previous = out[0].back();
        first = false;
    }
}

// The lanes of High and Ultra run their filters in double precision, with the state carried
// from sample to sample in their own words: a character's crossfade, glides of both cuts, and
// a lane that rests at zero wet and comes back restarted must step no more than they do in
// Standard (a state dropped or restarted on the way would step by a good part of the note).
TEST (Quality, CrossfadesGlidesAndRestsStepAsInStandard)
{
    const int length = (int) (3.0 * rate);
    Signal in (2, std::vector<float> ((size_t) length));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            in[(size_t) c][(size_t) i] = (float) (0.5 * std::sin (6.283185307179586 * (55.0 + c) * i / rate));
    auto largestStep = [&] (int quality) {
        Rig rig;
        rig.set ("quality", (float) quality).set ("match", 0.0f).set ("modeA", 0.0f).set ("amountA", 60.0f);
        rig.prepare (rate, 256);
        auto at = [] (double seconds) { return (int) (seconds * rate) / 256; };
        const auto out = rig.run (in, std::vector<int> { 256 }, false, [&] (int start, int) {
            const int b = start / 256;
            if (b == at (0.5))
                rig.set ("lowA", 20.0f);
            if (b == at (0.9))
                rig.set ("modeA", 1.0f); // Warm: a crossfade
            if (b == at (1.3))
                rig.set ("highA", 3000.0f).set ("lowA", 250.0f);
            if (b == at (1.7))
                rig.set ("wetA", -60.0f); // lane A comes to rest ...
            if (b == at (2.3))
                rig.set ("wetA", 0.0f); // ... and back, restarted
        });
        float largest = 0.0f;
        for (const auto& ch : out)
            for (size_t i = (size_t) (0.3 * rate); i < ch.size(); ++i)
                largest = std::max (largest, std::fabs (ch[i] - ch[i - 1]));
        return largest;
    };
    const float standard = largestStep (0);
    ASSERT_GT (standard, 0.0f);
    for (int q : { 1, 2 })
    {
        SCOPED_TRACE (params::qualityTexts[q]);
        EXPECT_LE (largestStep (q), 1.1f * standard);
    }
}

// The dry path's all-passes, heard alone ("Dry only", every gain exactly 1, so the output is
// their output delayed by the latency, rounded once to float): against the same sections run
// in double precision here on the engine's own float coefficients. Standard runs them in
// float, whose rounding the poles near z = 1 lift into a floor some 80 dB down; High and Ultra
// in double, within the output's own rounding. Lane A's all-pass alone and lane B's after it;
// blocks of 3 take the sample-by-sample mix, 512 the vectors. A quality changed while playing
// lands in the dip's silence with the all-passes restarted there in the new precision: from
// half a second after it, the output is that precision's again (a state left in the other
// precision's words, or read from them, would show as the other's floor or worse).
TEST (Quality, DryPathAllPassesRunInDoubleInHighAndUltra)
{
    const int length = (int) (1.5 * rate), changeAt = (int) (0.25 * rate);
    const auto in = kickAndBass (length);
    struct Case
    {
        bool laneB;
        int block;
        bool changed; // played in another quality until changeAt
    };
    // clang-format off
    const Case cases[] = {
        { false, 512, false }, { true, 512, false }, { false, 3, false }, { true, 3, false },
        { true, 512, true }, { false, 3, true },
    };
    // clang-format on
    for (const auto& k : cases)
    {
        const std::string name = std::string (k.laneB ? "lane B on" : "lane B off") + ", block "
            + std::to_string (k.block) + (k.changed ? ", changed while playing" : "");
        SCOPED_TRACE (name);
        double floorOf[3] = {};
        for (int q : { 0, 1, 2 })
        {
            SCOPED_TRACE (params::qualityTexts[q]);
            Rig rig;
            rig.set ("quality", (float) (k.changed ? (q + 1) % 3 : q)).set ("monitor", 4.0f).set ("match", 0.0f);
            rig.set ("enableB", k.laneB).set ("lowA", 60.0f).set ("lowB", 110.0f);
            rig.prepare (rate, 512);
            const auto out = rig.run (in, std::vector<int> { k.block }, false, [&] (int start, int count) {
                if (start <= changeAt && changeAt < start + count)
                    rig.set ("quality", (float) q);
            });
            ASSERT_EQ (rig->engine.quality, q);
            const int lag = rig->latencyNow();
            double error = 0.0, signal = 0.0;
            for (int c = 0; c < 2; ++c)
            {
                const Strand& st = rig->engine.strands[c];
                ov::Section<double> first = ov::heldSection<double> (st.align[0], ov::Held {});
                ov::Section<double> second = ov::heldSection<double> (st.align[2], ov::Held {});
                for (int i = 0; i + lag < length; ++i)
                {
                    double y = first.tick (in[(size_t) c][(size_t) i]);
                    if (k.laneB)
                        y = second.tick (y);
                    // (the cuts settle, the coefficients with them; a change lands and rings out)
                    if (i < (int) ((k.changed ? 0.75 : 0.5) * rate))
                        continue;
                    const double d = out[(size_t) c][(size_t) (i + lag)] - y;
                    error += d * d;
                    signal += y * y;
                }
            }
            ASSERT_GT (signal, 0.0);
            floorOf[q] = 10.0 * std::log10 (std::max (error, 1e-300) / signal);
        }
        std::printf ("  %s: dry path against double all-passes, dB: Standard %.1f, High %.1f, Ultra %.1f\n",
                     name.c_str(), floorOf[0], floorOf[1], floorOf[2]);
        EXPECT_GT (floorOf[0], -110.0); // the test sees the float floor
        for (int q : { 1, 2 })
            EXPECT_LT (floorOf[q], -140.0) << params::qualityTexts[q];
    }
}
