#include "levelmatch/LevelMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

constexpr double pi = 3.14159265358979323846;

double dbToGain (double db) { return std::pow (10.0, db / 20.0); }

struct Tone
{
    double freq;
    double amp;
};

// Drives a matcher the way the render pipeline does, chunk by chunk: begin on the input, the
// boost stage on the mix (input times mixGain), a stand-in clip stage (times clipGain), then
// the cut stage. Each channel carries one sine.
struct Rig
{
    LevelMatch lm;
    double rate;
    int chunk;
    std::vector<Tone> tones;
    double mixGain = 1, clipGain = 1;
    bool active = true;
    long long sample = 0;
    std::vector<std::vector<float>> in, work;
    std::vector<float*> inPtr, workPtr;
    double inEnergy = 0, outEnergy = 0; // of the last chunk, all channels

    Rig (double sampleRate, std::vector<Tone> channelTones, int chunkSize = 480)
        : rate (sampleRate), chunk (chunkSize), tones (std::move (channelTones))
    {
        const size_t n = tones.size();
        in.assign (n, std::vector<float> (static_cast<size_t> (chunk)));
        work = in;
        for (size_t c = 0; c < n; ++c)
        {
            inPtr.push_back (in[c].data());
            workPtr.push_back (work[c].data());
        }
        lm.prepare (rate);
    }

    int channels() const { return static_cast<int> (tones.size()); }

    void fill()
    {
        for (size_t c = 0; c < tones.size(); ++c)
            for (int i = 0; i < chunk; ++i)
                in[c][static_cast<size_t> (i)] = static_cast<float> (
                    tones[c].amp * std::sin (2 * pi * tones[c].freq * static_cast<double> (sample + i) / rate));
    }

    void mix()
    {
        for (size_t c = 0; c < tones.size(); ++c)
            for (int i = 0; i < chunk; ++i)
                work[c][static_cast<size_t> (i)] = static_cast<float> (in[c][static_cast<size_t> (i)] * mixGain);
    }

    // The stand-in clip stage: a gain, and optionally a delay of clipDelay samples as the real
    // stage has.
    int clipDelay = 0;
    std::vector<std::vector<float>> clipLine;
    long long clipAt = 0;

    void clip()
    {
        if (clipDelay > 0 && clipLine.size() != work.size())
            clipLine.assign (work.size(), std::vector<float> (static_cast<size_t> (clipDelay), 0.0f));
        for (size_t c = 0; c < work.size(); ++c)
            for (size_t i = 0; i < work[c].size(); ++i)
            {
                float x = static_cast<float> (work[c][i] * clipGain);
                if (clipDelay > 0)
                    std::swap (x, clipLine[c][static_cast<size_t> ((clipAt + (long long) i) % clipDelay)]);
                work[c][i] = x;
            }
        clipAt += chunk;
    }

    // Runs the chunk already in `in` through the matcher.
    void process()
    {
        lm.begin (inPtr.data(), channels(), chunk, active);
        mix();
        lm.applyBoost (workPtr.data(), channels(), chunk);
        clip();
        lm.applyCut (workPtr.data(), channels(), chunk);
        inEnergy = outEnergy = 0;
        for (size_t c = 0; c < tones.size(); ++c)
            for (int i = 0; i < chunk; ++i)
            {
                inEnergy += double (in[c][size_t (i)]) * in[c][size_t (i)];
                outEnergy += double (work[c][size_t (i)]) * work[c][size_t (i)];
            }
        sample += chunk;
    }

    void step()
    {
        fill();
        process();
    }

    void run (double seconds)
    {
        const long long chunks = std::llround (seconds * rate / chunk);
        for (long long k = 0; k < chunks; ++k)
            step();
    }

    void setLevel (double amp)
    {
        for (auto& t : tones)
            t.amp = amp;
    }
};

void expectCleared (const Detector& d, double rate)
{
    Detector fresh;
    fresh.tune (rate);
    for (int c = 0; c < 2; ++c)
    {
        const Detector::Section* got[] = { &d.shelf[c], &d.highpass[c] };
        const Detector::Section* want[] = { &fresh.shelf[c], &fresh.highpass[c] };
        for (int s = 0; s < 2; ++s)
        {
            EXPECT_EQ (got[s]->b0, want[s]->b0);
            EXPECT_EQ (got[s]->b1, want[s]->b1);
            EXPECT_EQ (got[s]->b2, want[s]->b2);
            EXPECT_EQ (got[s]->a1, want[s]->a1);
            EXPECT_EQ (got[s]->a2, want[s]->a2);
            EXPECT_EQ (got[s]->z1, 0.0);
            EXPECT_EQ (got[s]->z2, 0.0);
        }
    }
}

bool hasState (const Detector& d) { return d.shelf[0].z1 != 0 || d.highpass[0].z1 != 0; }

// ---- weighting -----------------------------------------------------------------------------

TEST (LevelMatchWeighting, CoefficientsAt48kMatchTheBs1770Table)
{
    Detector d;
    d.shelf[1].z1 = d.highpass[0].z2 = 0.5; // tuning must also clear the state
    d.tune (48000);
    for (int c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (c);
        EXPECT_NEAR (d.shelf[c].b0, 1.53512486, 1e-8);
        EXPECT_NEAR (d.shelf[c].b1, -2.69169619, 1e-8);
        EXPECT_NEAR (d.shelf[c].b2, 1.19839281, 1e-8);
        EXPECT_NEAR (d.shelf[c].a1, -1.69065929, 1e-8);
        EXPECT_NEAR (d.shelf[c].a2, 0.73248077, 1e-8);
        EXPECT_EQ (d.highpass[c].b0, 1.0);
        EXPECT_EQ (d.highpass[c].b1, -2.0);
        EXPECT_EQ (d.highpass[c].b2, 1.0);
        EXPECT_NEAR (d.highpass[c].a1, -1.99004745, 1e-8);
        EXPECT_NEAR (d.highpass[c].a2, 0.99007225, 1e-8);
        EXPECT_EQ (d.shelf[c].z1, 0.0);
        EXPECT_EQ (d.shelf[c].z2, 0.0);
        EXPECT_EQ (d.highpass[c].z1, 0.0);
        EXPECT_EQ (d.highpass[c].z2, 0.0);
    }
}

// Power gain of the tuned weighting at a frequency, from the coefficients alone.
double weightingPower (const Detector& d, double freq, double rate)
{
    const std::complex<double> z = std::polar (1.0, -2 * pi * freq / rate);
    auto response = [&] (const Detector::Section& s) {
        return (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
    };
    return std::norm (response (d.shelf[0]) * response (d.highpass[0]));
}

// A full-scale 997 Hz sine reads -3.01 LKFS: exactly at 48 kHz, and within a few hundredths of
// a dB at the other rates, where the bilinear mapping bends the shelf slightly. The running
// mean of a steady sine settles on half the weighting's power gain at its frequency.
TEST (LevelMatchWeighting, FullScaleSineReadsMinus3LkfsAtEveryRate)
{
    for (double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        Rig rig (rate, { { 997, 1 } }, 512);
        rig.run (4);
        EXPECT_EQ (rig.lm.count, rig.lm.span);
        EXPECT_NEAR (rig.lm.inputPower, 0.5 * weightingPower (rig.lm.inputDetector, 997, rate), 1e-4);
        EXPECT_NEAR (-0.691 + 10 * std::log10 (rig.lm.inputPower), -3.01, rate == 48000 ? 0.002 : 0.03);
        if (rate == 48000)
        {
            EXPECT_NEAR (rig.lm.inputPower, 0.5862, 1e-4);
        }
        // The stages see the same signal (no gain anywhere) and read the same.
        EXPECT_NEAR (rig.lm.beforePower, rig.lm.inputPower, 1e-12);
        EXPECT_NEAR (rig.lm.afterPower, rig.lm.inputPower, 1e-12);
    }
}

TEST (LevelMatchWeighting, LowFrequenciesAreDiscounted)
{
    Rig low (48000, { { 30, 1 } }), mid (48000, { { 997, 1 } }), high (48000, { { 8000, 1 } });
    for (Rig* r : { &low, &mid, &high })
        r->run (3);
    // The high-pass takes roughly 1.5 dB off at 30 Hz, the shelf adds about 4 dB up high.
    EXPECT_LT (10 * std::log10 (low.lm.inputPower / mid.lm.inputPower), -1.0);
    EXPECT_NEAR (10 * std::log10 (high.lm.inputPower / mid.lm.inputPower), 3.3, 0.5);
}

TEST (LevelMatchWeighting, ChannelFiguresAddAndOnlyTheFirstTwoCount)
{
    Rig left (48000, { { 997, 1 } }), right (48000, { { 60, 0.7 } });
    Rig both (48000, { { 997, 1 }, { 60, 0.7 } });
    Rig three (48000, { { 997, 1 }, { 60, 0.7 }, { 3000, 1 } });
    for (Rig* r : { &left, &right, &both, &three })
    {
        r->mixGain = dbToGain (-6); // so the boost is not 1 and the scaling can be seen
        r->run (1);
    }
    EXPECT_NEAR (both.lm.inputPower, left.lm.inputPower + right.lm.inputPower, 1e-12 * both.lm.inputPower);
    EXPECT_NEAR (both.lm.beforePower, left.lm.beforePower + right.lm.beforePower, 1e-12 * both.lm.beforePower);

    // A third channel is neither measured nor scaled.
    EXPECT_EQ (three.lm.inputPower, both.lm.inputPower);
    EXPECT_EQ (three.lm.afterPower, both.lm.afterPower);
    EXPECT_GT (three.lm.boost, 1.9);
    for (int i = 0; i < three.chunk; ++i)
        ASSERT_EQ (three.work[2][size_t (i)], static_cast<float> (three.in[2][size_t (i)] * three.mixGain));
}

// ---- averaging -----------------------------------------------------------------------------

TEST (LevelMatchAverage, ExactAverageUntilTheSpanThenExponential)
{
    const double loud = 0.5862, quiet = loud / 4;

    // Half a second loud, half a second 6 dB down: the plain mean of both halves.
    Rig fresh (48000, { { 997, 1 } });
    fresh.run (0.5);
    fresh.setLevel (0.5);
    fresh.run (0.5);
    EXPECT_EQ (fresh.lm.count, 48000.0);
    EXPECT_NEAR (fresh.lm.inputPower, (loud + quiet) / 2, 1e-3);

    // Settled, then 6 dB down for exactly one span: the old level has decayed to 1/e.
    Rig settled (48000, { { 997, 1 } });
    settled.run (4);
    const double before = settled.lm.inputPower;
    settled.setLevel (0.5);
    settled.run (1.5);
    EXPECT_EQ (settled.lm.count, settled.lm.span);
    EXPECT_NEAR (settled.lm.inputPower, before / 4 + (before - before / 4) * std::exp (-1.0), 1e-3);
}

// ---- gains ---------------------------------------------------------------------------------

TEST (LevelMatchGains, GlideTowardsTheMatchingGainsWithinTheirLimits)
{
    struct Case
    {
        const char* name;
        double mixDb, clipDb; // mix relative to the input, clip stage output relative to its input
        double boost, cut;    // where the gains settle
        double outDb;         // output relative to input once settled
    };
    // clang-format off
    const Case cases[] = {
        {"mix 6 dB quieter", -6, 0, dbToGain(6), 1, 0},
        {"clip stage 30 dB louder", 0, 30, 1, dbToGain(-30), 0},
        {"clip stage 40 dB louder: the cut at its limit", 0, 40, 1, 0.015848932, 4},
        {"mix 6 dB louder", 6, 0, 1, dbToGain(-6), 0},
        {"clip stage 30 dB quieter", 0, -30, 1, 1, -30},
        {"mix 30 dB quieter", -30, 0, 15.85, 1, -6},
    };
    // clang-format on
    // A fresh matcher knows nothing yet: nothing is measured before the first grid cell ends;
    // then the cut, which keeps the output from bursting, comes down with 8 ms, and the boost
    // rises with its usual 50 ms (it would be heard in the after figure for seconds).
    const double young = std::exp (-(480.0 - LevelMatch::gridSize) / 384.0);
    const double usual = std::exp (-(480.0 - LevelMatch::gridSize) / 2400.0);
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.name);
        Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } }, 480);
        rig.mixGain = dbToGain (k.mixDb);
        rig.clipGain = dbToGain (k.clipDb);

        rig.run (0.01);
        if (k.boost == 1)
        {
            EXPECT_EQ (rig.lm.boost, 1.0);
        }
        else
        {
            EXPECT_NEAR (rig.lm.boost, k.boost + (1 - k.boost) * usual, 2e-3 * k.boost);
        }
        if (k.cut == 1)
        {
            EXPECT_EQ (rig.lm.cut, 1.0);
        }
        else
        {
            EXPECT_NEAR (rig.lm.cut, k.cut + (1 - k.cut) * young, 2e-3);
        }

        rig.run (1);
        EXPECT_NEAR (rig.lm.boost, k.boost, 1e-4 * k.boost);
        EXPECT_NEAR (rig.lm.cut, k.cut, 1e-6);
        if (k.boost == 1)
        {
            EXPECT_EQ (rig.lm.boost, 1.0);
        }
        if (k.cut == 1)
        {
            EXPECT_EQ (rig.lm.cut, 1.0);
        }
        EXPECT_NEAR (10 * std::log10 (rig.outEnergy / rig.inEnergy), k.outDb, 0.05);
    }
}

// The limits hold at every moment, also while a fresh window (or one that starts in silence)
// eases its first beats in: the allowance that holds the cut a little lower then may not take
// it past the cut's own limit.
TEST (LevelMatchGains, NeverLeaveTheirLimitsAtAnyMoment)
{
    struct Case
    {
        const char* name;
        double mixDb, clipDb, silenceFirst;
        int chunk, clipDelay;
    };
    // clang-format off
    const Case cases[] = {
        { "clip stage 40 dB louder from the start", 0, 40, 0, 480, 0 },
        { "clip stage 40 dB louder, chunks of 32", 0, 40, 0, 32, 0 },
        { "clip stage 40 dB louder and 48 samples late", 0, 40, 0, 32, 48 },
        { "clip stage 40 dB louder and 48 samples late, after 0.2 s of silence", 0, 40, 0.2, 64, 48 },
        { "mix 40 dB quieter from the start", -40, 0, 0, 480, 0 },
        { "mix 40 dB quieter after 0.2 s of silence", -40, 0, 0.2, 64, 48 },
    };
    // clang-format on
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.name);
        Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } }, k.chunk);
        rig.mixGain = dbToGain (k.mixDb);
        rig.clipGain = dbToGain (k.clipDb);
        rig.clipDelay = k.clipDelay;
        double lowestCut = 1, highestBoost = 1;
        auto watch = [&] (double seconds, double level) {
            rig.setLevel (level);
            const long long chunks = std::llround (seconds * rig.rate / k.chunk);
            for (long long c = 0; c < chunks; ++c)
            {
                rig.step();
                lowestCut = std::min (lowestCut, rig.lm.cut);
                highestBoost = std::max (highestBoost, rig.lm.boost);
            }
        };
        watch (k.silenceFirst, 0);
        watch (0.5, 0.5);
        EXPECT_GE (lowestCut, (double) LevelMatch::lowestGain);
        EXPECT_LE (highestBoost, (double) LevelMatch::highestGain);
    }
}

TEST (LevelMatchGains, MatchOffGlidesBackToUnityThenLeavesSamplesAlone)
{
    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    rig.mixGain = dbToGain (-6);
    rig.clipGain = dbToGain (40);
    rig.run (1);
    const double boost = rig.lm.boost, cut = rig.lm.cut;
    ASSERT_NEAR (boost, dbToGain (6), 1e-3);
    ASSERT_NEAR (cut, 0.015848932, 1e-6); // at its limit

    rig.active = false;
    rig.run (0.05);
    EXPECT_NEAR (rig.lm.boost, 1 + (boost - 1) * std::exp (-1.0), 2e-3);
    EXPECT_NEAR (rig.lm.cut, 1 + (cut - 1) * std::exp (-1.0), 2e-3);
    rig.run (1);
    EXPECT_EQ (rig.lm.boost, 1.0);
    EXPECT_EQ (rig.lm.cut, 1.0);

    // The figures keep being measured while off.
    const double inputBefore = rig.lm.inputPower;
    rig.setLevel (0.1);
    rig.run (0.2);
    EXPECT_LT (rig.lm.inputPower, inputBefore * 0.9);

    // Settled at 1: both stages leave the samples exactly as they were.
    rig.fill();
    rig.lm.begin (rig.inPtr.data(), 2, rig.chunk, false);
    rig.mix();
    rig.work[0][7] = 1.0e-3f;
    rig.work[1][9] = -0.7771f;
    const auto reference = rig.work;
    rig.lm.applyBoost (rig.workPtr.data(), 2, rig.chunk);
    rig.lm.applyCut (rig.workPtr.data(), 2, rig.chunk);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (rig.work[size_t (c)].data(), reference[size_t (c)].data(),
                                sizeof (float) * size_t (rig.chunk)),
                   0);
}

// ---- silence gate --------------------------------------------------------------------------

TEST (LevelMatchGate, SilenceHoldsFiguresCountAndGains)
{
    // Silence from the start measures nothing.
    Rig quiet (48000, { { 997, 0 }, { 200, 0 } });
    quiet.run (0.5);
    EXPECT_EQ (quiet.lm.inputPower, 0.0);
    EXPECT_EQ (quiet.lm.beforePower, 0.0);
    EXPECT_EQ (quiet.lm.count, 0.0);
    EXPECT_EQ (quiet.lm.boost, 1.0);

    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    rig.mixGain = dbToGain (-6);
    rig.clipGain = dbToGain (40); // the cut at its limit, where it stands still
    rig.run (1);
    const double fast = rig.lm.fast, input = rig.lm.inputPower, boost = rig.lm.boost, cut = rig.lm.cut;

    // The 20 ms gate power falls below 1e-6 after 20 ms * ln(power / 1e-6); until then the
    // zeros are still averaged in and pull the figures down.
    rig.setLevel (0);
    int chunks = 0;
    do
    {
        rig.step();
        ++chunks;
    } while (rig.lm.accepted && chunks < 1000);
    const double closedAfter = chunks * rig.chunk / rig.rate;
    EXPECT_NEAR (closedAfter, 0.02 * std::log (fast / 1e-6), 0.015);
    EXPECT_LT (rig.lm.inputPower, input);
    EXPECT_NEAR (rig.lm.boost, boost, 1e-3);
    EXPECT_NEAR (rig.lm.cut, cut, 1e-6);

    rig.run (1);
    const double held[] = { rig.lm.inputPower, rig.lm.beforePower, rig.lm.afterPower,
                            rig.lm.count,      rig.lm.boost,       rig.lm.cut };
    rig.run (2);
    const double now[] = { rig.lm.inputPower, rig.lm.beforePower, rig.lm.afterPower,
                           rig.lm.count,      rig.lm.boost,       rig.lm.cut };
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ (now[k], held[k]) << k;
    EXPECT_GT (rig.lm.boost, 1.9);
    EXPECT_LT (rig.lm.cut, 0.02);
}

// ---- non-finite signals --------------------------------------------------------------------

// The verdict on a poisoned stretch falls at the end of its grid cell: these rigs run in chunks
// of exactly one cell, so the chunk with the poisoned sample is the cell that is dropped.
TEST (LevelMatchRecovery, NonFiniteInputSampleSkipsTheCellAndRebuildsTheDetectors)
{
    const float poisons[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity() };
    for (float poison : poisons)
    {
        SCOPED_TRACE (poison);
        Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } }, LevelMatch::gridSize);
        rig.mixGain = dbToGain (-6);
        rig.run (0.5);
        const double figures[] = { rig.lm.inputPower, rig.lm.beforePower, rig.lm.afterPower };
        const double count = rig.lm.count;

        // The poisoned sample reaches all three stages, as it would through the engine.
        rig.fill();
        rig.in[0][20] = poison;
        rig.process();
        EXPECT_FALSE (rig.lm.accepted);
        EXPECT_EQ (rig.lm.inputPower, figures[0]);
        EXPECT_EQ (rig.lm.beforePower, figures[1]);
        EXPECT_EQ (rig.lm.afterPower, figures[2]);
        EXPECT_EQ (rig.lm.count, count);
        EXPECT_EQ (rig.lm.fast, 0.0);
        expectCleared (rig.lm.inputDetector, 48000);
        expectCleared (rig.lm.beforeDetector, 48000);
        expectCleared (rig.lm.afterDetector, 48000);
        EXPECT_TRUE (std::isfinite (rig.lm.boost));
        EXPECT_TRUE (std::isfinite (rig.lm.cut));

        // Measurement resumes with the next clean chunk.
        rig.run (0.1);
        EXPECT_TRUE (rig.lm.accepted);
        EXPECT_TRUE (std::isfinite (rig.lm.inputPower));
        EXPECT_NE (rig.lm.inputPower, figures[0]);
        EXPECT_NEAR (rig.lm.inputPower, figures[0], 0.05 * figures[0]);
        EXPECT_NEAR (rig.lm.beforePower, figures[1], 0.05 * figures[1]);
        EXPECT_GT (rig.lm.count, count);
    }
}

TEST (LevelMatchRecovery, NonFiniteStageMeasurementRebuildsOnlyThatStage)
{
    for (bool final : { false, true })
    {
        SCOPED_TRACE (final ? "cut stage" : "boost stage");
        Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } }, LevelMatch::gridSize);
        rig.mixGain = dbToGain (-6);
        rig.run (0.5);
        const double stage = final ? rig.lm.afterPower : rig.lm.beforePower;
        const double other = final ? rig.lm.beforePower : rig.lm.afterPower;

        rig.fill();
        rig.lm.begin (rig.inPtr.data(), 2, rig.chunk, true);
        ASSERT_TRUE (rig.lm.accepted);
        rig.mix();
        if (! final)
            rig.work[1][20] = std::numeric_limits<float>::quiet_NaN();
        rig.lm.applyBoost (rig.workPtr.data(), 2, rig.chunk);
        rig.work[1][20] = final ? std::numeric_limits<float>::infinity() : 0.0f;
        rig.lm.applyCut (rig.workPtr.data(), 2, rig.chunk);

        const Detector& hit = final ? rig.lm.afterDetector : rig.lm.beforeDetector;
        const Detector& spared = final ? rig.lm.beforeDetector : rig.lm.afterDetector;
        EXPECT_EQ (final ? rig.lm.afterPower : rig.lm.beforePower, stage);
        EXPECT_NE (final ? rig.lm.beforePower : rig.lm.afterPower, other);
        expectCleared (hit, 48000);
        EXPECT_TRUE (hasState (spared));
        EXPECT_TRUE (hasState (rig.lm.inputDetector));
        EXPECT_TRUE (std::isfinite (rig.lm.boost) && std::isfinite (rig.lm.cut));

        rig.run (0.05);
        const double resumed = final ? rig.lm.afterPower : rig.lm.beforePower;
        EXPECT_NE (resumed, stage);
        EXPECT_NEAR (resumed, stage, 0.05 * stage);
    }
}

// ---- hand-over to and from the state thread --------------------------------------------------

// Loud material with both gains away from 1, then silence until the gate has closed, so that
// a following chunk changes nothing by itself.
void pause (Rig& rig)
{
    rig.mixGain = dbToGain (-6);
    rig.clipGain = dbToGain (30);
    rig.run (1);
    rig.setLevel (0);
    rig.run (1);
}

TEST (LevelMatchRecovery, ASampleThatIsNotANumberLeavesTheOutputPeakAlone)
{
    // The output's peak level is a running maximum of |x| over the cell: a NaN in it must count
    // for nothing, and in particular must not wipe out a louder sample before it.
    Rig a (48000, { { 997, 0.5 }, { 200, 0.25 } }, LevelMatch::gridSize);
    Rig b (48000, { { 997, 0.5 }, { 200, 0.25 } }, LevelMatch::gridSize);
    a.run (0.3);
    b.run (0.3);
    for (Rig* rig : { &a, &b })
    {
        rig->fill();
        rig->lm.begin (rig->inPtr.data(), 2, rig->chunk, true);
        rig->mix();
        rig->lm.applyBoost (rig->workPtr.data(), 2, rig->chunk);
        rig->clip();
        rig->work[1][1] = 0.9f; // the cell's loudest sample, then a NaN four samples later
        rig->work[1][5] = rig == &a ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
        rig->lm.applyCut (rig->workPtr.data(), 2, rig->chunk);
    }
    ASSERT_TRUE (std::isfinite (a.lm.outputPeak));
    EXPECT_GT (a.lm.outputPeak, 0.5);
    EXPECT_EQ (a.lm.outputPeak, b.lm.outputPeak);
}

TEST (LevelMatchHandOver, RestoredFiguresAreAdoptedAtTheNextChunkWithoutGlide)
{
    struct Case
    {
        const char* name;
        double figures[3];
        bool active;
        double boost, cut;
    };
    // clang-format off
    const Case cases[] = {
        {"mix 6 dB under the input", {1, 0.25, 1}, true, 2, 1},
        {"clip stage 20 dB over", {1, 1, 100}, true, 1, 0.1},
        {"beyond the limits", {1, 1e-4, 1e6}, true, 15.85, 0.015848932},
        {"match off", {1, 0.25, 100}, false, 1, 1},
    };
    // clang-format on
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.name);
        Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
        pause (rig);
        ASSERT_FALSE (rig.lm.accepted);
        rig.active = k.active;
        rig.lm.restore (k.figures);
        EXPECT_EQ (rig.lm.restored.seq.load(), 2);

        rig.step();
        EXPECT_EQ (rig.lm.adoptedSeq, 2);
        EXPECT_EQ (rig.lm.inputPower, k.figures[0]);
        EXPECT_EQ (rig.lm.beforePower, k.figures[1]);
        EXPECT_EQ (rig.lm.afterPower, k.figures[2]);
        // The audio from here on is measured afresh against them.
        EXPECT_EQ (rig.lm.count, 0);
        EXPECT_EQ (rig.lm.anchored, k.figures[0] > 0);
        EXPECT_NEAR (rig.lm.boost, k.boost, 1e-6 * k.boost);
        EXPECT_NEAR (rig.lm.cut, k.cut, 1e-7);

        // The figures reach the saving side through the audio thread's publication.
        EXPECT_EQ (rig.lm.publishedAdoptedSeq.load(), 2);
        double saved[3];
        rig.lm.read (saved);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (saved[i], k.figures[i]);

        rig.setLevel (0.5);
        rig.step();
        EXPECT_TRUE (rig.lm.accepted);
        EXPECT_EQ (rig.lm.count, double (rig.chunk));
    }
}

// A state without figures (an empty or refused set) on an instance that has been measuring:
// the gains stay where the audio put them and the window starts afresh from them; on an
// instance that has measured nothing, the set's zeros are taken and it starts fresh.
TEST (LevelMatchHandOver, AStateWithoutFiguresKeepsTheGainsOfWhatPlays)
{
    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    rig.mixGain = dbToGain (-6);
    rig.clipGain = dbToGain (30);
    rig.run (1);
    const double boost = rig.lm.boost, cut = rig.lm.cut, input = rig.lm.inputPower;
    ASSERT_GT (boost, 1.5);
    ASSERT_LT (cut, 0.1);
    const double none[3] = { 0, 0, 0 };
    rig.lm.restore (none);
    rig.step();
    EXPECT_EQ (rig.lm.adoptedSeq, 2);
    EXPECT_TRUE (rig.lm.anchored);
    EXPECT_NEAR (rig.lm.boost, boost, 1e-3 * boost);
    EXPECT_NEAR (rig.lm.cut, cut, 1e-3 * cut);
    EXPECT_NEAR (rig.lm.inputPower, input, 0.2 * input);

    Rig fresh (48000, { { 997, 0.5 }, { 200, 0.25 } });
    const double some[3] = { 0, 0.25, 1 };
    fresh.lm.restore (some);
    fresh.setLevel (0);
    fresh.step();
    EXPECT_EQ (fresh.lm.adoptedSeq, 2);
    EXPECT_FALSE (fresh.lm.anchored);
    EXPECT_EQ (fresh.lm.count, 0);
    EXPECT_EQ (fresh.lm.boost, 1.0);
    EXPECT_EQ (fresh.lm.cut, 1.0);
}

TEST (LevelMatchHandOver, ReadGivesRestoredFiguresUntilTheAudioThreadPublishes)
{
    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    double saved[3] = { -1, -1, -1 };
    rig.lm.read (saved);
    for (double f : saved)
        EXPECT_EQ (f, 0.0);

    rig.run (0.3);
    rig.lm.read (saved);
    EXPECT_EQ (saved[0], rig.lm.inputPower);
    EXPECT_EQ (saved[1], rig.lm.beforePower);
    EXPECT_EQ (saved[2], rig.lm.afterPower);

    // Restored twice with no audio in between: the latest restore is what a save writes.
    rig.lm.restore ({ 7, 8, 9 });
    rig.lm.restore ({ 1, 2, 3 });
    rig.lm.read (saved);
    EXPECT_EQ (saved[0], 1.0);
    EXPECT_EQ (saved[1], 2.0);
    EXPECT_EQ (saved[2], 3.0);

    // Adopted, but not yet published: still the restored figures.
    rig.fill();
    rig.lm.begin (rig.inPtr.data(), 2, rig.chunk, true);
    EXPECT_EQ (rig.lm.adoptedSeq, 4);
    rig.lm.read (saved);
    EXPECT_EQ (saved[0], 1.0);
    EXPECT_EQ (saved[2], 3.0);

    // The cut stage publishes: the live figures from now on.
    rig.mix();
    rig.lm.applyBoost (rig.workPtr.data(), 2, rig.chunk);
    rig.lm.applyCut (rig.workPtr.data(), 2, rig.chunk);
    rig.lm.read (saved);
    EXPECT_NE (rig.lm.inputPower, 1.0);
    EXPECT_EQ (saved[0], rig.lm.inputPower);
    EXPECT_EQ (saved[1], rig.lm.beforePower);
    EXPECT_EQ (saved[2], rig.lm.afterPower);

    // A restore that lands in the middle of a chunk is not covered by that chunk's
    // publication: saves keep returning it until the next chunk has taken it over.
    rig.fill();
    rig.lm.begin (rig.inPtr.data(), 2, rig.chunk, true);
    rig.lm.restore ({ 4, 5, 6 });
    rig.mix();
    rig.lm.applyBoost (rig.workPtr.data(), 2, rig.chunk);
    rig.lm.applyCut (rig.workPtr.data(), 2, rig.chunk);
    EXPECT_EQ (rig.lm.publishedAdoptedSeq.load(), 4);
    rig.lm.read (saved);
    EXPECT_EQ (saved[0], 4.0);
    EXPECT_EQ (saved[1], 5.0);
    EXPECT_EQ (saved[2], 6.0);
    rig.step();
    rig.lm.read (saved);
    EXPECT_EQ (rig.lm.adoptedSeq, 6);
    EXPECT_EQ (saved[0], rig.lm.inputPower);
    EXPECT_NE (saved[0], 4.0);
}

TEST (LevelMatchHandOver, AdoptionWaitsWhileARestoreIsBeingWritten)
{
    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    pause (rig);
    const double input = rig.lm.inputPower;

    // The state thread is half-way through a restore: counter odd, figures partly new.
    rig.lm.restored.seq.fetch_add (1);
    rig.lm.restored.value[0].store (5.0);
    rig.step();
    EXPECT_EQ (rig.lm.adoptedSeq, 0);
    EXPECT_EQ (rig.lm.inputPower, input);
    double saved[3];
    rig.lm.read (saved); // gives up on the restored set and falls back to zeros
    EXPECT_EQ (saved[0], 0.0);

    rig.lm.restored.value[1].store (6.0);
    rig.lm.restored.value[2].store (7.0);
    rig.lm.restored.seq.fetch_add (1);
    rig.step();
    EXPECT_EQ (rig.lm.adoptedSeq, 2);
    EXPECT_EQ (rig.lm.inputPower, 5.0);
    EXPECT_EQ (rig.lm.beforePower, 6.0);
    EXPECT_EQ (rig.lm.afterPower, 7.0);
}

// ---- prepare -------------------------------------------------------------------------------

TEST (LevelMatchPrepare, NewRateKeepsFiguresAndGainsAndCapsTheCount)
{
    LevelMatch fresh;
    fresh.prepare (48000);
    EXPECT_EQ (fresh.span, 72000.0);
    EXPECT_EQ (fresh.count, 0.0);
    EXPECT_NEAR (fresh.fastCoeff, 1 / 960.5, 1e-6);
    EXPECT_NEAR (fresh.gainCoeff, 1 / 2400.5, 1e-7);

    Rig rig (48000, { { 997, 0.5 }, { 200, 0.25 } });
    rig.mixGain = dbToGain (-6);
    rig.clipGain = dbToGain (30);
    rig.run (2);
    ASSERT_EQ (rig.lm.count, 72000.0);
    const double figures[] = { rig.lm.inputPower, rig.lm.beforePower, rig.lm.afterPower };
    const double boost = rig.lm.boost, cut = rig.lm.cut;

    rig.lm.prepare (44100);
    EXPECT_EQ (rig.lm.span, 66150.0);
    EXPECT_EQ (rig.lm.count, 66150.0);
    EXPECT_EQ (rig.lm.fast, 0.0);
    EXPECT_EQ (rig.lm.inputPower, figures[0]);
    EXPECT_EQ (rig.lm.beforePower, figures[1]);
    EXPECT_EQ (rig.lm.afterPower, figures[2]);
    EXPECT_EQ (rig.lm.boost, boost);
    EXPECT_EQ (rig.lm.cut, cut);
    expectCleared (rig.lm.inputDetector, 44100);
    expectCleared (rig.lm.beforeDetector, 44100);
    expectCleared (rig.lm.afterDetector, 44100);
}

} // namespace

// ---- the measuring loop against a plain scalar rendition -----------------------------------

namespace
{

// Section by section, channel by channel, in double: the arithmetic the detector must reproduce
// bit for bit whatever form its loop takes.
struct PlainMeasure
{
    Detector d;
    double mean, count, fast;

    void run (float* const* channels, int numChannels, int numSamples, double span, bool feedsGate, double fastCoeff)
    {
        const int measured = std::min (numChannels, 2);
        for (int i = 0; i < numSamples; ++i)
        {
            double e = 0;
            for (int c = 0; c < measured; ++c)
            {
                const double y = d.highpass[c].tick (d.shelf[c].tick (static_cast<double> (channels[c][i])));
                e += y * y;
            }
            // The exponential means move as m·(1 - w) + e·w.
            if (feedsGate)
                fast = fast * (1 - fastCoeff) + e * fastCoeff;
            if (count < span)
            {
                count = std::min (span, count + 1);
                mean += (e - mean) / count;
            }
            else
            {
                mean = mean * (1 - 1 / span) + e * (1 / span);
            }
        }
    }
};

void expectSameSections (const Detector& a, const Detector& b)
{
    for (int c = 0; c < 2; ++c)
    {
        const Detector::Section* x[] = { &a.shelf[c], &a.highpass[c] };
        const Detector::Section* y[] = { &b.shelf[c], &b.highpass[c] };
        for (int s = 0; s < 2; ++s)
        {
            ASSERT_EQ (std::memcmp (&x[s]->z1, &y[s]->z1, sizeof (double)), 0) << c << " " << s;
            ASSERT_EQ (std::memcmp (&x[s]->z2, &y[s]->z2, sizeof (double)), 0) << c << " " << s;
            ASSERT_EQ (x[s]->b0, y[s]->b0);
            ASSERT_EQ (x[s]->a2, y[s]->a2);
        }
    }
}

} // namespace

TEST (LevelMatchDetector, MeasureIsBitIdenticalToThePlainLoopForAnyChannelCount)
{
    struct Case
    {
        int channels;
        bool feedsGate;
        double count; // at the start: below the span it crosses it inside the run
    };
    const Case cases[] = { { 0, true, 0 },     { 1, false, 10 },   { 1, true, 47000 }, { 2, false, 0 },
                           { 2, true, 47500 }, { 2, true, 72000 }, { 3, true, 100 },   { 3, false, 71999 } };
    const double span = 72000, fastCoeff = 1 - std::exp (-1 / (0.02 * 48000));
    const int chunk = 700;
    for (const Case& k : cases)
    {
        std::vector<std::vector<float>> signal (3, std::vector<float> (size_t (chunk)));
        std::uint32_t noise = 5 + static_cast<std::uint32_t> (k.channels);
        for (size_t c = 0; c < 3; ++c)
            for (int i = 0; i < chunk; ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                const float n = static_cast<float> (noise >> 8) / 8388608.0f - 1.0f;
                signal[c][size_t (i)] = 0.4f * std::sin (0.021f * float (i) * float (c + 1)) + 0.2f * n;
            }
        float* ptr[3] = { signal[0].data(), signal[1].data(), signal[2].data() };

        Detector d;
        d.tune (48000);
        PlainMeasure plain { d, 0.01, k.count, 0.02 };
        double mean = plain.mean, count = plain.count, fast = plain.fast;
        // Sample by sample too (the stages' path while their frame moves), without the gate.
        Detector single = d;
        double singleMean = mean, singleCount = count;
        // Several chunks, so that state carried from one call to the next is compared too.
        for (int round = 0; round < 4; ++round)
        {
            mean = d.measure (ptr, k.channels, chunk, mean, count, span, k.feedsGate ? &fast : nullptr,
                              k.feedsGate ? fastCoeff : 0);
            if (! k.feedsGate)
            {
                for (int i = 0; i < chunk; ++i)
                {
                    singleMean = single.measureOne (ptr, k.channels, i, singleMean, singleCount, span);
                    singleCount = std::min (singleCount + 1, span);
                }
                ASSERT_EQ (std::memcmp (&singleMean, &mean, sizeof mean), 0) << k.channels << " channels, one by one";
                expectSameSections (single, d);
            }
            count = std::min (count + chunk, span);
            plain.run (ptr, k.channels, chunk, span, k.feedsGate, fastCoeff);
            plain.count = count; // measure does not advance the caller's count
            ASSERT_EQ (std::memcmp (&mean, &plain.mean, sizeof mean), 0)
                << k.channels << " channels, round " << round << ": " << mean << " vs " << plain.mean;
            ASSERT_EQ (std::memcmp (&fast, &plain.fast, sizeof fast), 0) << k.channels << " channels";
            expectSameSections (d, plain.d);
        }
        if (k.channels > 0)
        {
            EXPECT_GT (mean, 0.001) << k.channels;
        }
    }
}

TEST (LevelMatchDetector, MeasuringAndGlidingInOnePassEqualsMeasuringThenGliding)
{
    // A stage measures each sample before its gain scales it: the one-pass form must give the
    // plain loop's figures and sections, and the samples and gain of a plain glide run after
    // it, bit for bit; a third channel is neither measured nor scaled.
    struct Case
    {
        int channels;
        double count, gain, target;
    };
    // clang-format off
    // (The last two have arrived: gain and target equal.)
    const Case cases[] = { { 0, 0, 1.5, 1 },         { 1, 10, 1, 1.9953 },  { 2, 0, 0.5, 0.0631 },
                           { 2, 71990, 1.2, 1 },     { 3, 100, 0.9, 0.7 },  { 2, 72000, 1.3, 1.3 },
                           { 1, 100, 0.8, 0.8 } };
    // clang-format on
    const double span = 72000, coeff = 1 - std::exp (-1 / (0.05 * 48000));
    const int chunk = 700;
    for (const Case& k : cases)
    {
        std::vector<std::vector<float>> signal (3, std::vector<float> (size_t (chunk)));
        for (size_t c = 0; c < 3; ++c)
            for (int i = 0; i < chunk; ++i)
                signal[c][size_t (i)] = 0.4f * std::sin (0.021f * float (i) * float (c + 1)) + 0.1f * float (c);
        std::vector<std::vector<float>> want = signal;
        float* ptr[3] = { signal[0].data(), signal[1].data(), signal[2].data() };
        float* wantPtr[3] = { want[0].data(), want[1].data(), want[2].data() };

        Detector d;
        d.tune (48000);
        PlainMeasure plain { d, 0.01, k.count, 0 };
        Detector::Glide glide { k.gain, k.target, coeff };
        double mean = plain.mean, count = plain.count, gain = k.gain;
        for (int round = 0; round < 4; ++round)
        {
            mean = d.measure (ptr, k.channels, chunk, mean, count, span, glide);
            count = std::min (count + chunk, span);
            plain.run (wantPtr, k.channels, chunk, span, false, 0);
            plain.count = count;
            for (int i = 0; i < chunk; ++i)
            {
                gain += coeff * (k.target - gain);
                for (int c = 0; c < std::min (k.channels, 2); ++c)
                    wantPtr[c][i] = static_cast<float> (wantPtr[c][i] * gain);
            }
            ASSERT_EQ (std::memcmp (&mean, &plain.mean, sizeof mean), 0) << k.channels << " channels";
            ASSERT_EQ (std::memcmp (&glide.gain, &gain, sizeof gain), 0) << k.channels << " channels";
            expectSameSections (d, plain.d);
            for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ (std::memcmp (signal[c].data(), want[c].data(), sizeof (float) * size_t (chunk)), 0)
                    << k.channels << " channels, channel " << c << ", round " << round;
        }
    }
}

// ---- independence of the chunking ----------------------------------------------------------

namespace
{

// Kicks over a bass line with a pause that shuts the gate, stereo.
std::vector<std::vector<float>> kickLoop (int length)
{
    std::vector<std::vector<float>> s (2, std::vector<float> (size_t (length)));
    for (int i = 0; i < length; ++i)
    {
        const double t = i / 48000.0, beat = std::fmod (t, 0.35);
        const bool paused = t > 0.5 && t < 0.75;
        const double kick = std::exp (-beat * 14) * std::sin (2 * pi * (48 * beat + 3 * (1 - std::exp (-beat * 30))));
        const double bass = 0.25 * std::sin (2 * pi * 55 * t);
        for (int c = 0; c < 2; ++c)
            s[size_t (c)][size_t (i)] = paused ? 0.0f : static_cast<float> (0.7 * kick + bass * (c == 0 ? 1.0 : 0.8));
    }
    return s;
}

// The matcher alone, chunk by chunk as the render pipeline drives it: begin on the input, the
// boost on a mix 9 dB under it, a soft saturation standing in for the clip stage (loud enough
// that the cut has work), the cut. Chunk sizes cycle through `pattern`.
struct Chunked
{
    std::vector<std::vector<float>> out;
    double figures[3] = { 0, 0, 0 };
    double boost = 1, cut = 1, highestBoost = 1, lowestCut = 1;
};

Chunked runChunked (const std::vector<std::vector<float>>& in, const std::vector<int>& pattern)
{
    LevelMatch lm;
    lm.prepare (48000);
    Chunked r;
    r.out = in;
    const int length = int (in[0].size());
    std::vector<float> raw[2];
    size_t next = 0;
    for (int start = 0; start < length;)
    {
        // The render pipeline cuts longer blocks into chunks the matcher takes.
        const int n = std::min ({ pattern[next++ % pattern.size()], length - start, LevelMatch::longestChunk });
        float* p[2] = { r.out[0].data() + start, r.out[1].data() + start };
        for (int c = 0; c < 2; ++c)
            raw[c].assign (p[c], p[c] + n);
        float* q[2] = { raw[0].data(), raw[1].data() };
        lm.begin (q, 2, n, true);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                p[c][i] *= 0.3548f;
        lm.applyBoost (p, 2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                p[c][i] = std::tanh (8.0f * p[c][i]);
        lm.applyCut (p, 2, n);
        r.highestBoost = std::max (r.highestBoost, lm.boost);
        r.lowestCut = std::min (r.lowestCut, lm.cut);
        start += n;
    }
    lm.read (r.figures);
    r.boost = lm.boost;
    r.cut = lm.cut;
    return r;
}

} // namespace

TEST (LevelMatchGrid, OutputFiguresAndGainsDoNotDependOnTheChunking)
{
    const auto in = kickLoop (60000);
    const Chunked reference = runChunked (in, { 480 });
    // Both stages work, so that a difference in their timing would show.
    EXPECT_GT (reference.highestBoost, 1.1);
    EXPECT_LT (reference.lowestCut, 0.9);
    const std::vector<int> patterns[] = { { 1 }, { 7 }, { 32 }, { 512 }, { 4096 }, { 1, 100, 33, 512, 7, 2000, 31 } };
    for (const auto& pattern : patterns)
    {
        SCOPED_TRACE (testing::Message() << "chunks of " << pattern[0] << (pattern.size() > 1 ? " and more" : ""));
        const Chunked r = runChunked (in, pattern);
        for (int c = 0; c < 2; ++c)
        {
            size_t first = 0;
            while (first < in[0].size() && r.out[size_t (c)][first] == reference.out[size_t (c)][first])
                ++first;
            EXPECT_EQ (first, in[0].size()) << "channel " << c << " differs first at sample " << first;
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (r.figures[k], reference.figures[k]) << k;
        EXPECT_EQ (r.boost, reference.boost);
        EXPECT_EQ (r.cut, reference.cut);
    }
}
