#include "engine_fixture.h"

#include "dsp/Decibels.h"
#include "engine/ClipStage.h"

using namespace engineTest;

namespace
{
Signal concat (const Signal& a, const Signal& b)
{
    Signal s = a;
    for (size_t c = 0; c < s.size(); ++c)
        s[c].insert (s[c].end(), b[c].begin(), b[c].end());
    return s;
}

Signal slice (const Signal& s, int from, int to)
{
    Signal t;
    for (const auto& ch : s)
        t.emplace_back (ch.begin() + from, ch.begin() + to);
    return t;
}
} // namespace

TEST (Clip, ASignalUnderTheThresholdPassesBitForBit)
{
    // 32 kHz is the lowest rate on the four-times path (delay 32, so the clipper's own 32
    // samples take the whole delay); below it the correction is made at the base rate.
    // High and Ultra ride a gain over the sum: it has to be exactly 1 here.
    struct Row
    {
        double rate;
        float ceiling;
        int quality;
    };
    // clang-format off
    const Row rows[] = { { 48000.0, -0.3f, 0 }, { 44100.0, -6.0f, 0 }, { 96000.0, -12.0f, 0 },
                         { 32000.0, -0.3f, 0 }, { 22050.0, -0.3f, 0 }, { 192000.0, -3.0f, 0 },
                         { 48000.0, -0.3f, 1 }, { 44100.0, -6.0f, 1 }, { 96000.0, -12.0f, 2 },
                         { 22050.0, -0.3f, 2 } };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, ceiling " << row.ceiling << ", quality " << row.quality);
        Rig rig;
        transparent (rig);
        rig.set ("quality", (float) row.quality);
        rig.set ("clip", 1.0f).set ("ceiling", row.ceiling).prepare (row.rate, 512);
        const float amplitude = decibelGain (row.ceiling - 12.0f);
        const auto in = sine (2, 8000, amplitude, 997.0, row.rate);
        const auto out = rig.run (in, 512);
        EXPECT_EQ (rig->engine.clipMix.on, 1.0f);
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], rig.latency()));
    }
}

TEST (Clip, NothingLeavesAboveTheCeilingWhileOn)
{
    struct Row
    {
        double rate;
        float ceiling;
        bool match;
        int quality;
    };
    // clang-format off
    const Row rows[] = { { 48000.0, -0.3f, true, 0 },   { 48000.0, -6.0f, false, 0 }, { 44100.0, -12.0f, true, 0 },
                         { 22050.0, -3.0f, false, 0 },  { 96000.0, -0.3f, false, 0 }, { 48000.0, -0.3f, true, 1 },
                         { 44100.0, -12.0f, false, 2 }, { 22050.0, -3.0f, false, 1 }, { 192000.0, -0.3f, true, 2 } };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, ceiling " << row.ceiling << ", quality " << row.quality);
        for (bool on : { true, false })
        {
            Rig rig;
            rig.set ("quality", (float) row.quality);
            rig.set ("enableB", 1.0f).set ("input", 12.0f).set ("output", 6.0f).set ("match", row.match ? 1.0f : 0.0f);
            rig.set ("clip", on ? 1.0f : 0.0f).set ("ceiling", row.ceiling).prepare (row.rate, 256);
            auto in = noise (2, 16000, 1.0f, 3);
            const auto loud = sine (2, 16000, 2.0f, 60.0, row.rate);
            for (int c = 0; c < 2; ++c)
                for (size_t i = 8000; i < 16000; ++i)
                    in[(size_t) c][i] = loud[(size_t) c][i];
            const auto out = rig.run (in, 256);
            const float cg = decibelGain (row.ceiling);
            for (int c = 0; c < 2; ++c)
            {
                if (on)
                    EXPECT_LE (peak (out[(size_t) c]), cg);
                else
                    EXPECT_GT (peak (out[(size_t) c]), 1.5f * cg); // off: peaks pass the ceiling
            }
        }
    }
}

// High and Ultra keep the sum under the ceiling with a gain that follows the waveform's peaks
// between the samples, not by cutting each sample that pokes through. Driven 12 dB into it, the
// hard limit alone left about a third of the samples exactly on the ceiling; under the gain
// only the odd sample lands there (the one that sets the gain, within rounding). The peaks still
// come within 1 dB of the ceiling, and the level within 1 dB of Standard's: keeping the peaks
// between the samples under the ceiling too costs about 0.7 dB on these bright tones (on kick
// and bass a quarter of a dB at most, in the quality tests' third octaves). Below 32 kHz there
// is no lookahead and the hard limit does the work, with Standard's own path there a different
// one.
TEST (Clip, HighAndUltraRideUnderTheCeilingInsteadOfCuttingAtIt)
{
    struct Row
    {
        double rate;
        float ceiling;
        int quality;
        double atMost;      // the share of samples exactly on the ceiling
        double levelWithin; // dB from Standard's level, 0: not compared
    };
    // clang-format off
    const Row rows[] = { { 48000.0, 0.0f, 1, 0.01, 1.0 }, { 48000.0, -6.0f, 2, 0.01, 1.0 },
                         { 44100.0, -0.3f, 1, 0.01, 1.0 }, { 96000.0, 0.0f, 2, 0.01, 1.0 },
                         { 22050.0, 0.0f, 1, 1.0, 0.0 } };
    // clang-format on
    const auto levelOf = [] (const std::vector<float>& x, size_t from) {
        double e = 0.0;
        for (size_t i = from; i < x.size(); ++i)
            e += (double) x[i] * x[i];
        return 10.0 * std::log10 (e / (double) (x.size() - from));
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, ceiling " << row.ceiling << ", quality " << row.quality);
        const float cg = decibelGain (row.ceiling);
        const auto in =
            concat (sine (2, 12000, 4.0f * cg, 2500.0, row.rate), sine (2, 12000, 4.0f * cg, 5100.0, row.rate));
        double level[2] = {};
        for (int q : { 0, row.quality })
        {
            Rig rig;
            transparent (rig);
            rig.set ("quality", (float) q).set ("clip", 1.0f).set ("ceiling", row.ceiling).prepare (row.rate, 256);
            const auto out = rig.run (in, 256);
            const size_t from = 4000 + (size_t) rig.latency();
            level[q == 0 ? 0 : 1] = levelOf (out[0], from);
            if (q == 0)
                continue;
            int onCeiling = 0;
            for (int c = 0; c < 2; ++c)
            {
                EXPECT_LE (peak (out[(size_t) c]), cg);
                EXPECT_GT (peak (out[(size_t) c]), decibelGain (row.ceiling - 1.0f));
                for (size_t i = from; i < out[0].size(); ++i)
                    onCeiling += std::fabs (out[(size_t) c][i]) == cg;
            }
            EXPECT_LE (onCeiling, row.atMost * 2.0 * (double) (out[0].size() - from));
        }
        if (row.levelWithin > 0.0)
        {
            EXPECT_NEAR (level[1], level[0], row.levelWithin);
        }
    }
}

TEST (Clip, BendsSoftlyFromThreeDecibelsUnderTheCeiling)
{
    Rig rig;
    transparent (rig);
    rig.set ("clip", 1.0f).set ("ceiling", -6.0f).prepare (48000.0, 512);
    const auto in = sine (1, 9600, 1.0f, 100.0, 48000.0);
    const auto out = rig.run (in, 512);
    const int lag = rig.latency();
    const float cg = decibelGain (-6.0f);
    EXPECT_LT (peak (out[0]), cg);
    EXPECT_GT (peak (out[0]), 0.95f * cg);
    for (size_t i = 2000; i < out[0].size(); ++i)
    {
        const float x = in[0][i - (size_t) lag];
        if (std::fabs (x) < 0.25f)
        {
            ASSERT_NEAR (out[0][i], x, 2e-3f) << i; // well under 0.355: practically untouched
        }
        if (std::fabs (x) > 0.45f)
        {
            ASSERT_LT (std::fabs (out[0][i]), std::fabs (x) - 0.01f) << i;
        }
    }
}

TEST (Clip, AtLowRatesTheCorrectionMeetsItsOwnSample)
{
    // 22050 Hz: delay 22, too short for the clipper's 32 samples; the curve is applied at the
    // base rate and the correction of a sample lands on that sample, 22 samples later.
    Rig rig;
    transparent (rig);
    rig.set ("clip", 1.0f).set ("ceiling", -3.0f).prepare (22050.0, 128);
    ASSERT_EQ (rig->engine.delay, 22);
    const auto in = noise (2, 6000, 0.9f, 19);
    const auto out = rig.run (in, 128);
    const float cg = decibelGain (-3.0f);
    const float T = clipCurve::knee * cg, K = cg - T;
    int bent = 0;
    for (int c = 0; c < 2; ++c)
        for (size_t i = 54; i < out[0].size(); ++i)
        {
            const float x = in[(size_t) c][i - 54];
            const float y = std::clamp (x + (clipCurve::soft (x, T, K) - x), -cg, cg);
            ASSERT_EQ (out[(size_t) c][i], y) << c << " " << i;
            bent += y != x;
        }
    EXPECT_GT (bent, 1000);
}

TEST (Clip, SwitchingCrossfadesOverTwentyMillisecondsAndCanTurnBack)
{
    // In High and Ultra the ladder starts its way down from silence when the stage comes back
    // on (its first step's 136 samples), and the gain holds 1 ms: the weights are checked after
    // that, within the same 960 samples.
    for (int quality : { 0, 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << "quality " << quality);
        const int block = 480, settle = 10 * block;
        const int firstChecked = quality == 0 ? 60 : 200;
        const auto in = noise (2, settle + 4800, 0.9f, 23);
        auto make = [quality] (bool clip) {
            auto rig = std::make_unique<Rig>();
            transparent (*rig);
            rig->set ("quality", (float) quality);
            rig->set ("clip", clip ? 1.0f : 0.0f).set ("ceiling", -6.0f).prepare (48000.0, block);
            return rig;
        };
        auto on = make (true), off = make (false);
        const auto refOn = on->run (in, block), refOff = off->run (in, block);

        // Off, then on at `settle`.
        auto rig = make (false);
        const auto head = rig->run (slice (in, 0, settle), block);
        rig->set ("clip", 1.0f);
        const auto out = concat (head, rig->run (slice (in, settle, settle + 4800), block));

        for (int c = 0; c < 2; ++c)
        {
            const auto& y = out[(size_t) c];
            EXPECT_TRUE (delayedBy (slice (out, 0, settle)[(size_t) c], in[(size_t) c], rig->latency()));
            // After the clipper has caught up with its history, the output is the weighted sum of
            // the limited and the merely delayed signal, the weight rising linearly over 960 samples.
            int checked = 0;
            for (int t = settle + firstChecked; t < settle + 940; ++t)
            {
                const float a = refOn[(size_t) c][(size_t) t], b = refOff[(size_t) c][(size_t) t];
                if (std::fabs (a - b) < 0.05f)
                    continue;
                const float w = (y[(size_t) t] - b) / (a - b);
                ASSERT_NEAR (w, (float) (t - settle + 1) / 960.0f, 1e-3f) << t;
                ++checked;
            }
            EXPECT_GT (checked, 100);
            for (int t = settle + 961; t < settle + 4800; ++t)
                ASSERT_EQ (y[(size_t) t], refOn[(size_t) c][(size_t) t]) << t;
        }

        // On at `settle`, off again half way: the fade turns round where it stands and is back at
        // the delayed signal 960 samples after the first switch.
        auto back = make (false);
        back->run (slice (in, 0, settle), block);
        back->set ("clip", 1.0f);
        back->run (slice (in, settle, settle + 480), block);
        EXPECT_NEAR ((*back)->engine.clipMix.on, 0.5f, 1e-5f);
        back->set ("clip", 0.0f);
        back->run (slice (in, settle + 480, settle + 960), block);
        EXPECT_LE ((*back)->engine.clipMix.on, 1e-5f);
        const auto rest = back->run (slice (in, settle + 960, settle + 4800), block);
        EXPECT_EQ ((*back)->engine.clipMix.on, 0.0f);
        for (int c = 0; c < 2; ++c)
            for (int t = 2; t < 3840; ++t)
                ASSERT_EQ (rest[(size_t) c][(size_t) t], refOff[(size_t) c][(size_t) (settle + 960 + t)]) << t;
    }
}

TEST (Clip, TheFourTimesCorrectionLandsOnItsOwnSample)
{
    // The clipper hands back its correction 32 samples late; the stage reads it that much
    // sooner than its delayed copy of the input, so that each sample gets its own correction.
    // Checked against a clipper of the same kind run beside the processor on the stage's input
    // (here the input 32 samples late: lanes silent, no matching).
    for (double rate : { 48000.0, 32000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Rig rig;
        transparent (rig);
        rig.set ("clip", 1.0f).set ("ceiling", -4.0f).prepare (rate, 256);
        const int delay = rig->engine.delay;
        const auto in = noise (1, 6000, 0.9f, 29);
        const auto out = rig.run (in, 256);

        ov::Rate4 clipper;
        const float cg = decibelGain (-4.0f);
        std::vector<float> r (in[0].size());
        for (size_t t = 0; t < r.size(); ++t)
            r[t] = clipper.render (t >= 32 ? in[0][t - 32] : 0.0f, rig->kernel, 5, cg);
        int corrected = 0;
        for (size_t t = (size_t) delay + 32; t < out[0].size(); ++t)
        {
            const float xd = in[0][t - (size_t) delay - 32];
            const float y = std::clamp (xd + r[t - (size_t) (delay - 32)], -cg, cg);
            ASSERT_EQ (out[0][t], y) << t;
            corrected += y != xd;
        }
        EXPECT_GT (corrected, 1000);
    }
}

// High takes the riding gain's minimum over the hold as it is; Ultra follows it down at once and
// rises back at a pace that grows with the rise (slowly only for the few parts in 10^4 by which the peak
// estimates wobble). After 0.2 s driven 12 dB into the ceiling, a tone 0.8 dB over it is heard
// at its own level within 20 ms, as a stage that only ever heard it hears it; and a tone under
// the threshold after that, which the gain comes back to slowly (by less than 0.03), passes bit
// for bit again within seconds (a gain left a hair under 1 would go on scaling it, and keep the
// plain path from taking over).
TEST (Clip, AfterAClipTheGainComesBackAndThePlainPathTakesOver)
{
    constexpr double rate = 48000.0;
    const float cg = decibelGain (-0.3f);
    const int part = 9600, quiet = 8 * (int) rate;
    const auto loud = sine (2, part, 4.0f * cg, 2500.0, rate), over = sine (2, part, 1.1f * cg, 2500.0, rate);
    const auto in = concat (concat (loud, over), sine (2, quiet, 0.25f * cg, 2500.0, rate));
    const auto alone = concat (over, over);
    auto render = [&] (int quality, const Signal& x, int& latency) {
        Rig rig;
        transparent (rig);
        rig.set ("quality", (float) quality).set ("clip", 1.0f).set ("ceiling", -0.3f).prepare (rate, 256);
        auto out = rig.run (x, 256);
        latency = rig->latencyNow();
        return out;
    };
    for (int q : { 1, 2 })
    {
        SCOPED_TRACE (params::qualityTexts[q]);
        int lag = 0;
        const auto out = render (q, in, lag);
        const auto reference = render (q, alone, lag);
        // The tone over the ceiling, from 20 ms after it began.
        double e = 0.0, r = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int i = part + 960 + lag; i < 2 * part; ++i)
            {
                e += (double) out[(size_t) c][(size_t) i] * out[(size_t) c][(size_t) i];
                r += (double) reference[(size_t) c][(size_t) i] * reference[(size_t) c][(size_t) i];
            }
        EXPECT_NEAR (10.0 * std::log10 (e / r), 0.0, 0.02);
        int last = 0; // the last sample of the quiet tone that was not the input's own
        for (int c = 0; c < 2; ++c)
            for (int i = 2 * part + lag; i < (int) out[0].size(); ++i)
                if (! (out[(size_t) c][(size_t) i] == in[(size_t) c][(size_t) (i - lag)]))
                    last = std::max (last, i - 2 * part - lag);
        std::printf ("  %s: level 0.8 dB over, 20 ms after the clip, %+.4f dB; bit for bit under the threshold from "
                     "%.2f s\n",
                     params::qualityTexts[q], 10.0 * std::log10 (e / r), last / rate);
        EXPECT_LT (last, 7 * (int) rate);
    }
}
