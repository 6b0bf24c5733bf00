#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BiquadChecks.h"
#include "dsp/Decibels.h"
#include "dsp/Kernel.h"
#include "dsp/Lane.h"
#include "dsp/Sections.h"

namespace
{
const ov::Kernel& kernel()
{
    static const ov::Kernel k;
    return k;
}

// A kernel on each instruction set this CPU has, in rising order.
std::vector<const ov::Kernel*> everyIsa()
{
    static ov::Kernel k[3];
    static const bool available[3] = { k[0].use (ov::Isa::sse2), k[1].use (ov::Isa::avx2), k[2].use (ov::Isa::avx512) };
    std::vector<const ov::Kernel*> kernels;
    for (int i = 0; i < 3; ++i)
        if (available[i])
            kernels.push_back (&k[i]);
    return kernels;
}

void expectSameCoefficients (const Biquad& a, const Biquad& b, const char* what)
{
    EXPECT_EQ (a.b0, b.b0) << what;
    EXPECT_EQ (a.b1, b.b1) << what;
    EXPECT_EQ (a.b2, b.b2) << what;
    EXPECT_EQ (a.a1, b.a1) << what;
    EXPECT_EQ (a.a2, b.a2) << what;
}

void expectInitialColour (const ov::Colour& c)
{
    expectPassThrough (c.pre);
    expectPassThrough (c.post);
    for (float v : c.shaper.x)
        EXPECT_EQ (v, 0.0f);
    for (const auto& row : c.shaper.y)
        for (float v : row)
            EXPECT_EQ (v, 0.0f);
    EXPECT_EQ (c.shaper.base, 0);
    EXPECT_EQ (c.dcPrev, 0.0f);
    EXPECT_EQ (c.dcState, 0.0f);
    EXPECT_EQ (c.trim, 1.0f);
    EXPECT_EQ (c.driveDb, 0.0f);
    EXPECT_EQ (c.driveStart, 1.0f);
    EXPECT_EQ (c.driveStep, 0.0f);
    EXPECT_EQ (c.mode, ov::Mode::none);
}

void expectInitialLane (const ov::Lane& l)
{
    expectPassThrough (l.hp1);
    expectPassThrough (l.hp2);
    expectPassThrough (l.lp);
    expectPassThrough (l.body);
    expectInitialColour (l.colours[0]);
    expectInitialColour (l.colours[1]);
    EXPECT_EQ (l.activeSlot, 0);
    EXPECT_EQ (l.fadeLeft, 0);
    EXPECT_EQ (l.fadeLength, 1);
    EXPECT_EQ (l.n, 1);
    EXPECT_EQ (l.currentDrive, 0.0f);
    EXPECT_EQ (l.currentLow, 0.0f);
    EXPECT_EQ (l.currentHigh, 0.0f);
    EXPECT_EQ (l.dcPole, 0.0f);
    EXPECT_EQ (l.glide, 0.0f);
    EXPECT_FALSE (l.tuned);
}

// Runs one sub-block of n samples of a test signal through the lane.
float runBlock (ov::Lane& lane, int n, int& t, float amplitude = 0.3f)
{
    float y = 0;
    for (int j = 0; j < n; ++j, ++t)
        y = lane.tick (amplitude * std::sin (2 * 3.14159265f * 110.0f * t / 48000.0f), kernel(), j);
    return y;
}

// What a section does to a sine at f: |H(e^jω)| from its coefficients.
double responseOf (const Biquad& q, double f, double rate)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * M_PI * f / rate), z2 = z1 * z1;
    const double b0 = q.b0, b1 = q.b1, b2 = q.b2, a1 = q.a1, a2 = q.a2;
    return std::abs ((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

// The sections as their analog prototypes, mapped by the bilinear transform warped at
// the centre frequency f0: Ω = tan(πf/fs) / tan(πf0/fs), and s = jΩ.
double warped (double f, double f0, double rate) { return std::tan (M_PI * f / rate) / std::tan (M_PI * f0 / rate); }
double lowPassDesign (double f, double f0, double rate)
{
    const double w = warped (f, f0, rate);
    return 1.0 / std::abs (std::complex<double> (1.0 - w * w, w * std::sqrt (2.0)));
}
double highPassDesign (double f, double f0, double rate)
{
    const double w = warped (f, f0, rate);
    return w * w * lowPassDesign (f, f0, rate);
}
double bellDesign (double f, double f0, double rate, double q, double gainDb)
{
    const double w = warped (f, f0, rate), a = std::pow (10.0, gainDb / 40.0);
    return std::abs (std::complex<double> (1.0 - w * w, w * a / q))
        / std::abs (std::complex<double> (1.0 - w * w, w / (a * q)));
}
// The DC blocker with its corner at 10 Hz: (1 − z⁻¹) / (1 − p·z⁻¹), p = e^(−2π·10/fs).
double dcBlockerDesign (double f, double rate)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * M_PI * f / rate);
    return std::abs ((1.0 - z1) / (1.0 - std::exp (-2.0 * M_PI * 10.0 / rate) * z1));
}

// The level at f of a signal, from one second of it (a whole number of periods).
double levelAt (const std::vector<float>& y, size_t from, double f, double rate)
{
    std::complex<double> sum = 0;
    const size_t n = static_cast<size_t> (rate);
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double> (y[from + i]) * std::polar (1.0, -2.0 * M_PI * f * static_cast<double> (i) / rate);
    return 2.0 * std::abs (sum) / static_cast<double> (n);
}
} // namespace

TEST (ColourSetup, InitialStateAndReset)
{
    ov::Colour c;
    expectInitialColour (c);
    c.setup (ov::Mode::grit, 23520.0f, 48000.0);
    c.tick (0.2f, 1.0f, 0.99f, kernel());
    c.reset();
    expectInitialColour (c);
}

TEST (ColourSetup, ClearsTheBlockerAndPostStateAndKeepsPreAndTheShaper)
{
    for (int m = 0; m < ov::characterCount; ++m)
    {
        ov::Colour c;
        c.pre.z1 = 0.25f; // pre's state and the shaper are left alone
        c.pre.z2 = -0.5f;
        c.post.z1 = 1.0f;
        c.post.z2 = 2.0f;
        c.dcPrev = 3;
        c.dcState = 4;
        c.shaper.render (0.7f, kernel(), 0, 1.0f);
        const ov::Rate4 shaperBefore = c.shaper;
        c.setup (ov::modeOf (m), 23520.0f, 48000.0);
        EXPECT_EQ (c.mode, ov::modeOf (m));
        EXPECT_EQ (c.dcPrev, 0.0f);
        EXPECT_EQ (c.dcState, 0.0f);
        EXPECT_EQ (c.pre.z1, 0.25f);
        EXPECT_EQ (c.pre.z2, -0.5f);
        EXPECT_EQ (c.post.z1, 0.0f);
        EXPECT_EQ (c.post.z2, 0.0f);
        EXPECT_EQ (c.shaper.base, shaperBefore.base);
        EXPECT_EQ (c.shaper.input (1), 0.7f);
    }
}

TEST (ColourSetup, SectionResponsesFollowTheirPrototypes)
{
    // Each section against its analog prototype at chosen frequencies: the cutoffs 3 dB down,
    // the bells' centre gains and shoulders, the stop bands, at 48 and 44.1 kHz.
    struct Row
    {
        const char* what;
        int kind; // 0 high-pass, 1 low-pass, 2 bell
        float f0, alphaDivisor, gainDb;
    };
    const Row rows[] = { { "low cut 80 Hz", 0, 80.0f, 0, 0 },        { "high cut 5 kHz", 1, 5000.0f, 0, 0 },
                         { "high cut 19 kHz", 1, 19000.0f, 0, 0 },   { "Grit bell", 2, 1500.0f, 1.6f, 9.0f },
                         { "body -7.9 dB", 2, 361.0f, 6.0f, -7.9f }, { "body -12 dB", 2, 361.0f, 6.0f, -12.0f } };
    for (double rate : { 48000.0, 44100.0 })
        for (const Row& row : rows)
        {
            Biquad q;
            const float r = static_cast<float> (rate);
            if (row.kind == 0)
                ov::setHighPass (q, row.f0, r);
            else if (row.kind == 1)
                ov::setLowPass (q, row.f0, r);
            else
                ov::setBell (q, row.f0, r, row.alphaDivisor, std::pow (10.0f, row.gainDb / 40.0f));
            for (double f : { 20.0, 0.5 * row.f0, 0.99 * row.f0, 1.0 * row.f0, 1.7 * row.f0, 0.3 * rate })
            {
                const double want = row.kind == 0 ? highPassDesign (f, row.f0, rate)
                    : row.kind == 1               ? lowPassDesign (f, row.f0, rate)
                                                  : bellDesign (f, row.f0, rate, row.alphaDivisor / 2.0, row.gainDb);
                EXPECT_NEAR (responseOf (q, f, rate), want, 1e-3 * want + 1e-6)
                    << row.what << " at " << f << " Hz, " << rate;
            }
            if (row.kind < 2)
                EXPECT_NEAR (20 * std::log10 (responseOf (q, row.f0, rate)), -3.0103, 1e-3) << row.what;
            else
                EXPECT_NEAR (20 * std::log10 (responseOf (q, row.f0, rate)), row.gainDb, 1e-3) << row.what;
        }
}

TEST (ColourTick, ToneFiltersOnlyWhereTheModeHasThem)
{
    // Grit alone runs the bell before its curve; Warm, Grit and Octave the low-pass after it.
    for (int m = 0; m < ov::characterCount; ++m)
    {
        ov::Colour c;
        c.setup (ov::modeOf (m), 23520.0f, 48000.0);
        c.driveStart = 1.5f;
        c.driveStep = 0.5f;
        for (int i = 0; i < 300; ++i)
            c.tick (0.2f * std::sin (0.05f * i), (i % 32 + 1) / 32.0f, 0.9987f, kernel());
        EXPECT_EQ (c.pre.z1 != 0.0f, m == 2) << "mode " << m;
        EXPECT_EQ (c.post.z1 != 0.0f, m == 1 || m == 2 || m == 3) << "mode " << m;
    }
}

TEST (LaneResponse, SmallSignalGainOfEveryModeFollowsItsFormulas)
{
    // A quiet sine through a lane at 50 % drive, where each curve is its slope at 0: the level
    // at chosen frequencies must be the product of the mode's drive and trim, that
    // slope, the two high-passes, the low-pass, the Grit bell, the DC blocker, the post filter
    // and the body, each worked out here from its own formula. The per-sample path must give
    // the block path's very bits.
    struct Design
    {
        double driveDb, trimDb, slope, post; // post-filter cutoff, 0 when none
    };
    const Design modes[5] = { { 9, -5.6, 1.0, 0 },
                              { 12, -6.3, 1.0 - std::pow (std::tanh (0.6), 2.0), 2500 },
                              { 20, -10.9, 1.0, 9000 },
                              { 10, 1.5, 0.2, 4000 }, // the fundamental of 0.8·|t| + 0.2·t
                              { 18, -9.1, M_PI / 3.0, 0 } };
    const double rate = 48000.0, low = 80.0, high = 20000.0, dip = -6.0, amplitude = 1e-3;
    for (int m = 0; m < 5; ++m)
        for (double f : { 120.0, 361.0, 1500.0, 2500.0, 4000.0, 9000.0 })
        {
            ov::Lane block, single;
            std::vector<float> in (96000), out (in.size()), perSample (in.size());
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float> (amplitude * std::sin (2.0 * M_PI * f * static_cast<double> (i) / rate));
            for (size_t i = 0; i < in.size(); i += 32)
            {
                block.tune (rate, static_cast<float> (low), static_cast<float> (high), m, 50.0f,
                            static_cast<float> (dip), 32);
                single.tune (rate, static_cast<float> (low), static_cast<float> (high), m, 50.0f,
                             static_cast<float> (dip), 32);
                block.render (in.data() + i, out.data() + i, kernel());
                for (int j = 0; j < 32; ++j)
                    perSample[i + j] = single.tick (in[i + j], kernel(), j);
            }
            ASSERT_EQ (std::memcmp (out.data(), perSample.data(), out.size() * sizeof (float)), 0) << "mode " << m;
            const Design& d = modes[m];
            double want = amplitude * std::pow (10.0, (d.driveDb + d.trimDb) / 20.0) * d.slope;
            want *= std::pow (highPassDesign (f, low, rate), 2.0) * lowPassDesign (f, high, rate);
            want *= dcBlockerDesign (f, rate) * bellDesign (f, 361.0, rate, 3.0, dip);
            if (m == 2)
                want *= bellDesign (f, 1500.0, rate, 0.8, 9.0);
            if (d.post != 0)
                want *= lowPassDesign (f, d.post, rate);
            const double got = levelAt (out, 48000, f, rate);
            EXPECT_NEAR (20 * std::log10 (got / want), 0.0, 0.01) << "mode " << m << " at " << f << " Hz";
        }
}

TEST (LaneTune, InitialStateAndReset)
{
    ov::Lane lane;
    expectInitialLane (lane);
    lane.tune (48000.0, 80.0f, 5000.0f, 3, 70.0f, -6.0f, 32);
    int t = 0;
    runBlock (lane, 32, t);
    lane.tune (48000.0, 90.0f, 5000.0f, 1, 70.0f, -6.0f, 32);
    runBlock (lane, 32, t);
    lane.reset();
    expectInitialLane (lane);
}

TEST (LaneTune, FirstTuneTakesEveryTargetAtOnce)
{
    ov::Lane lane;
    lane.tune (48000.0, 80.0f, 5000.0f, 2, 30.0f, -3.0f, 32);
    EXPECT_TRUE (lane.tuned);
    EXPECT_EQ (lane.currentDrive, 0.3f);
    EXPECT_EQ (lane.currentLow, 80.0f);
    EXPECT_EQ (lane.currentHigh, 5000.0f);
    EXPECT_EQ (lane.dcPole, static_cast<float> (std::exp (-62.83185307179586 / 48000.0)));
    EXPECT_NEAR (lane.glide, 0.0327839f, 1e-7f);
    EXPECT_EQ (lane.glide, static_cast<float> (1.0 - std::exp (-32.0 / (0.02 * 48000.0))));
    EXPECT_EQ (lane.fadeLength, 960);
    EXPECT_EQ (lane.fadeLeft, 0);
    EXPECT_EQ (lane.activeSlot, 0);
    EXPECT_EQ (lane.n, 32);
    EXPECT_EQ (lane.colours[0].mode, ov::Mode::grit);
    EXPECT_EQ (lane.colours[1].mode, ov::Mode::none);
    // The first samples already use the target drive.
    EXPECT_EQ (lane.colours[0].driveStart, decibelGain (20.0f + 36.0f * (0.3f - 0.5f)));
    EXPECT_EQ (lane.colours[0].driveStep, 0.0f);
}

TEST (LaneTune, GritDriveGains)
{
    const float expected[3] = { 1.2589f, 10.0f, 79.43f };
    const float drives[3] = { 0.0f, 50.0f, 100.0f };
    for (int i = 0; i < 3; ++i)
    {
        ov::Lane lane;
        lane.tune (48000.0, 40.0f, 12000.0f, 2, drives[i], 0.0f, 32);
        EXPECT_NEAR (lane.colours[0].driveStart, expected[i], expected[i] * 1e-4f) << drives[i];
    }
    ov::Lane half;
    half.tune (48000.0, 40.0f, 12000.0f, 2, 50.0f, 0.0f, 32);
    EXPECT_EQ (half.colours[0].driveStart, decibelGain (20.0f));
}

TEST (LaneTune, DriveRampAcrossTheSubBlock)
{
    ov::Lane lane;
    lane.tune (48000.0, 40.0f, 12000.0f, 0, 20.0f, 0.0f, 32);
    lane.tune (48000.0, 40.0f, 12000.0f, 0, 80.0f, 0.0f, 32);
    const float d0 = 0.2f;
    const float d1 = d0 + (0.8f - d0) * lane.glide;
    EXPECT_EQ (lane.currentDrive, d1);
    const ov::Colour& c = lane.colours[0];
    EXPECT_EQ (c.driveStart, decibelGain (9.0f + 36.0f * (d0 - 0.5f)));
    EXPECT_EQ (c.driveStep, decibelGain (9.0f + 36.0f * (d1 - 0.5f)) - c.driveStart);
    // Settled smoothing gives a constant drive gain.
    for (int i = 0; i < 400; ++i)
        lane.tune (48000.0, 40.0f, 12000.0f, 0, 80.0f, 0.0f, 32);
    EXPECT_EQ (lane.currentDrive, 0.8f);
    EXPECT_EQ (lane.colours[0].driveStep, 0.0f);
    EXPECT_EQ (lane.colours[0].driveStart, decibelGain (9.0f + 36.0f * (0.8f - 0.5f)));
}

TEST (LaneTune, LogFrequencyGlide)
{
    ov::Lane lane;
    lane.tune (48000.0, 80.0f, 8000.0f, 0, 50.0f, 0.0f, 32);
    lane.tune (48000.0, 160.0f, 4000.0f, 0, 50.0f, 0.0f, 32);
    EXPECT_NEAR (lane.currentLow, 81.84f, 0.01f);
    EXPECT_FLOAT_EQ (lane.currentLow, 80.0f * std::pow (2.0f, lane.glide));
    EXPECT_FLOAT_EQ (lane.currentHigh, 8000.0f * std::pow (0.5f, lane.glide));
    // Geometric approach, snapping exactly to the target once within 0.1 %.
    float previous = lane.currentLow;
    int tunes = 1;
    while (lane.currentLow != 160.0f && tunes < 1000)
    {
        lane.tune (48000.0, 160.0f, 4000.0f, 0, 50.0f, 0.0f, 32);
        ASSERT_GT (lane.currentLow, previous);
        previous = lane.currentLow;
        ++tunes;
    }
    EXPECT_EQ (lane.currentLow, 160.0f);
    EXPECT_LT (tunes, 300);
}

TEST (LaneTune, CoefficientsFollowTheSmoothedValues)
{
    ov::Lane lane;
    lane.tune (48000.0, 60.0f, 7000.0f, 1, 50.0f, -6.0f, 32);
    int t = 0;
    runBlock (lane, 32, t);
    const Biquad before = lane.hp1;
    lane.tune (48000.0, 120.0f, 3000.0f, 1, 50.0f, -6.0f, 32);
    Biquad hp, lp, body;
    ov::setHighPass (hp, lane.currentLow, 48000.0f);
    ov::setLowPass (lp, lane.currentHigh, 48000.0f);
    ov::setBell (body, 361.0f, 48000.0f, 6.0f, std::pow (10.0f, -6.0f / 40.0f));
    expectSameCoefficients (lane.hp1, hp, "hp1");
    expectSameCoefficients (lane.hp2, hp, "hp2");
    expectSameCoefficients (lane.lp, lp, "lp");
    expectSameCoefficients (lane.body, body, "body");
    EXPECT_EQ (lane.hp1.z1, before.z1); // states stay
    EXPECT_EQ (lane.hp1.z2, before.z2);
}

TEST (LaneTune, FrequenciesLimitedToFmax)
{
    ov::Lane lane;
    lane.tune (22050.0, 30.0f, 16000.0f, 2, 50.0f, 0.0f, 32);
    const float fmax = static_cast<float> (0.49 * 22050.0);
    Biquad lp, post, body;
    ov::setLowPass (lp, fmax, 22050.0f);
    ov::setLowPass (post, 9000.0f, 22050.0f);
    ov::setBell (body, 361.0f, 22050.0f, 6.0f, 1.0f);
    expectSameCoefficients (lane.lp, lp, "lp at fmax");
    expectSameCoefficients (lane.colours[0].post, post, "Grit post stays at 9000 Hz");
    expectSameCoefficients (lane.body, body, "body");
    EXPECT_EQ (lane.currentHigh, 16000.0f); // the target is kept; only the section is limited
    // At 8 kHz (fmax 3920 Hz) the Warm post-filter's 2500 Hz is used as it is, Grit's 9000 Hz is limited.
    ov::Lane low;
    low.tune (8000.0, 30.0f, 16000.0f, 1, 50.0f, 0.0f, 32);
    Biquad post8;
    ov::setLowPass (post8, 2500.0f, 8000.0f);
    expectSameCoefficients (low.colours[0].post, post8, "Warm post at 8 kHz");
    ov::Lane grit8;
    grit8.tune (8000.0, 30.0f, 16000.0f, 2, 50.0f, 0.0f, 32);
    Biquad postLimited;
    ov::setLowPass (postLimited, static_cast<float> (0.49 * 8000.0), 8000.0f);
    expectSameCoefficients (grit8.colours[0].post, postLimited, "Grit post limited at 8 kHz");
}

TEST (LaneCrossfade, ModeChangeStartsATwentyMillisecondFade)
{
    ov::Lane lane;
    int t = 0;
    lane.tune (48000.0, 50.0f, 9000.0f, 1, 60.0f, 0.0f, 32);
    runBlock (lane, 32, t);
    lane.tune (48000.0, 50.0f, 9000.0f, 2, 60.0f, 0.0f, 32);
    EXPECT_EQ (lane.activeSlot, 1);
    EXPECT_EQ (lane.colours[1].mode, ov::Mode::grit);
    EXPECT_EQ (lane.colours[0].mode, ov::Mode::warm);
    EXPECT_EQ (lane.fadeLeft, 960);
    // Both slots get their drive ramps, each with its own driveDb.
    EXPECT_EQ (lane.colours[1].driveStart, decibelGain (20.0f + 36.0f * (0.6f - 0.5f)));
    EXPECT_EQ (lane.colours[0].driveStart, decibelGain (12.0f + 36.0f * (0.6f - 0.5f)));
    for (int block = 1; block <= 30; ++block)
    {
        runBlock (lane, 32, t);
        EXPECT_EQ (lane.fadeLeft, 960 - 32 * block);
        lane.tune (48000.0, 50.0f, 9000.0f, 2, 60.0f, 0.0f, 32);
    }
    EXPECT_EQ (lane.fadeLeft, 0);
    EXPECT_EQ (lane.activeSlot, 1);
}

TEST (LaneCrossfade, BlendsTheTwoCharactersWithALinearlyRisingWeight)
{
    // During a crossfade from Smooth to Fold the lane is heard as w·(Fold) + (1 − w)·(Smooth),
    // w rising by 1/960 a sample from 1/960 to 1 over 20 ms; the two characters heard alone are
    // copies of the lane taken as the fade starts, each left on one slot. The body bell at 0 dB
    // passes its input unchanged, so the blend shows in the output as it is.
    ov::Lane lane;
    int t = 0;
    lane.tune (48000.0, 50.0f, 9000.0f, 0, 60.0f, 0.0f, 32);
    for (int b = 0; b < 4; ++b)
        runBlock (lane, 32, t);
    lane.tune (48000.0, 50.0f, 9000.0f, 4, 60.0f, 0.0f, 32);
    ASSERT_EQ (lane.fadeLeft, 960);
    ov::Lane fold = lane, smooth = lane;
    fold.fadeLeft = 0;
    smooth.fadeLeft = 0;
    smooth.activeSlot = 1 - lane.activeSlot;
    int heard = 0; // samples of the fade so far
    for (int block = 0; block < 31; ++block)
    {
        for (int j = 0; j < 32; ++j, ++t, ++heard)
        {
            const float x = 0.3f * std::sin (2 * 3.14159265f * 110.0f * t / 48000.0f);
            const float y = lane.tick (x, kernel(), j), a = fold.tick (x, kernel(), j),
                        b = smooth.tick (x, kernel(), j);
            const double w = std::min ((heard + 1) / 960.0, 1.0);
            ASSERT_NEAR (y, w * a + (1 - w) * b, 1e-6 * (std::fabs (a) + std::fabs (b)) + 1e-9) << block << " " << j;
        }
        lane.tune (48000.0, 50.0f, 9000.0f, 4, 60.0f, 0.0f, 32);
        fold.tune (48000.0, 50.0f, 9000.0f, 4, 60.0f, 0.0f, 32);
        smooth.tune (48000.0, 50.0f, 9000.0f, 0, 60.0f, 0.0f, 32);
    }
    EXPECT_EQ (lane.fadeLeft, 0);
}

TEST (LaneCrossfade, ChangeDuringAFadeWaits)
{
    ov::Lane lane;
    int t = 0;
    lane.tune (48000.0, 50.0f, 9000.0f, 1, 60.0f, 0.0f, 32); // Warm
    runBlock (lane, 32, t);
    lane.tune (48000.0, 50.0f, 9000.0f, 2, 60.0f, 0.0f, 32); // Grit: fade starts
    runBlock (lane, 32, t);
    int blocks = 1;
    // Back to Warm within 10 ms: ignored until the first fade ends.
    lane.tune (48000.0, 50.0f, 9000.0f, 1, 60.0f, 0.0f, 32);
    EXPECT_EQ (lane.activeSlot, 1);
    EXPECT_EQ (lane.colours[1].mode, ov::Mode::grit);
    while (lane.fadeLeft != 0)
    {
        runBlock (lane, 32, t);
        ++blocks;
        if (lane.fadeLeft != 0)
        {
            lane.tune (48000.0, 50.0f, 9000.0f, 1, 60.0f, 0.0f, 32);
            EXPECT_EQ (lane.activeSlot, 1);
        }
    }
    EXPECT_EQ (blocks, 30);
    lane.tune (48000.0, 50.0f, 9000.0f, 1, 60.0f, 0.0f, 32);
    EXPECT_EQ (lane.activeSlot, 0);
    EXPECT_EQ (lane.colours[0].mode, ov::Mode::warm);
    EXPECT_EQ (lane.fadeLeft, 960);
}

TEST (LaneCrossfade, SilentSlotIdles)
{
    ov::Lane lane;
    int t = 0;
    lane.tune (48000.0, 50.0f, 9000.0f, 3, 60.0f, 0.0f, 32);
    std::vector<float> band;
    for (int b = 0; b < 10; ++b)
    {
        for (int j = 0; j < 32; ++j, ++t)
        {
            const float x = 0.3f * std::sin (2 * 3.14159265f * 110.0f * t / 48000.0f);
            ov::Lane copy = lane;
            band.push_back (copy.lp.tick (copy.hp2.tick (copy.hp1.tick (x))));
            lane.tick (x, kernel(), j);
        }
        lane.tune (48000.0, 50.0f, 9000.0f, 3, 60.0f, 0.0f, 32);
    }
    const ov::Rate4& silent = lane.colours[1].shaper;
    for (int back = 1; back <= 32; ++back)
    {
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ (silent.subSample (p, back), 0.0f);
        EXPECT_EQ (silent.input (back), band[band.size() - static_cast<size_t> (back)]) << back;
    }
    EXPECT_EQ (silent.base, lane.colours[0].shaper.base);
}

TEST (LaneTick, OctaveLeavesNoLastingDC)
{
    ov::Lane lane;
    double sum = 0, energy = 0;
    int count = 0, t = 0;
    for (int block = 0; block < 3000; ++block)
    {
        lane.tune (48000.0, 20.0f, 12000.0f, 3, 60.0f, 0.0f, 32);
        for (int j = 0; j < 32; ++j, ++t)
        {
            const float y = lane.tick (0.4f * std::sin (2 * 3.14159265f * 100.0f * t / 48000.0f), kernel(), j);
            if (block >= 1500)
            {
                sum += y;
                energy += double (y) * y;
                ++count;
            }
        }
    }
    const double mean = sum / count, rms = std::sqrt (energy / count);
    EXPECT_GT (rms, 0.01);
    EXPECT_LT (std::fabs (mean), 1e-3 * rms);
}

TEST (LaneTick, LatencyOfThirtyTwoSamples)
{
    // With wide-open filters and a small signal in Smooth, the lane is a near-linear chain whose
    // response to an impulse peaks 32 samples late.
    ov::Lane lane;
    lane.tune (48000.0, 5.0f, 23000.0f, 0, 0.0f, 0.0f, 32);
    std::vector<float> out;
    for (int i = 0; i < 128; ++i)
    {
        if (i % 32 == 0 && i)
            lane.tune (48000.0, 5.0f, 23000.0f, 0, 0.0f, 0.0f, 32);
        out.push_back (std::fabs (lane.tick (i == 0 ? 1e-3f : 0.0f, kernel(), i % 32)));
    }
    int peak = 0;
    for (int i = 1; i < 128; ++i)
        if (out[i] > out[peak])
            peak = i;
    EXPECT_EQ (peak, 32);
}

TEST (LaneGlide, StepFollowsTheSubBlockLength)
{
    // With sub-blocks of 1 sample the glides keep the 20 ms time constant of 32-sample
    // sub-blocks (after 960 samples both have covered 1 − 1/e).
    ov::Lane a, b;
    a.tune (48000.0, 80.0f, 8000.0f, 0, 0.0f, 0.0f, 32);
    b.tune (48000.0, 80.0f, 8000.0f, 0, 0.0f, 0.0f, 1);
    for (int i = 0; i < 30; ++i)
        a.tune (48000.0, 160.0f, 4000.0f, 0, 100.0f, 0.0f, 32);
    for (int i = 0; i < 960; ++i)
        b.tune (48000.0, 160.0f, 4000.0f, 0, 100.0f, 0.0f, 1);
    const double expected = 1 - std::exp (-1.0);
    EXPECT_NEAR (a.currentDrive, expected, 1e-4);
    EXPECT_NEAR (b.currentDrive, a.currentDrive, 1e-3);
    const double lowA = std::log2 (a.currentLow / 80.0), lowB = std::log2 (b.currentLow / 80.0);
    EXPECT_NEAR (lowA, expected, 1e-4);
    EXPECT_NEAR (lowB, lowA, 1e-3);
    const double highA = std::log2 (8000.0 / a.currentHigh), highB = std::log2 (8000.0 / b.currentHigh);
    EXPECT_NEAR (highB, highA, 1e-3);
    // `glide` keeps meaning the step of a full 32-sample sub-block.
    EXPECT_EQ (b.glide, a.glide);
    EXPECT_NEAR (b.glide, 0.0327839f, 1e-7f);
}

TEST (LaneGlide, MixedSubBlockLengthsAndExactStepForThirtyTwo)
{
    // 32-sample sub-blocks glide bit for bit by d0 + (d − d0)·glide.
    ov::Lane lane;
    lane.tune (44100.0, 80.0f, 8000.0f, 0, 10.0f, 0.0f, 32);
    float d = 0.1f;
    for (int i = 0; i < 5; ++i)
    {
        lane.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 32);
        d = d + (0.9f - d) * lane.glide;
        EXPECT_EQ (lane.currentDrive, d);
    }
    // Two sub-blocks of 16 cover the same ground as one of 32, to rounding.
    ov::Lane x, y;
    x.tune (44100.0, 80.0f, 8000.0f, 0, 10.0f, 0.0f, 32);
    y.tune (44100.0, 80.0f, 8000.0f, 0, 10.0f, 0.0f, 32);
    x.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 32);
    y.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 16);
    y.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 16);
    EXPECT_NEAR (x.currentDrive, y.currentDrive, 1e-6f);
    // Back to 32 uses glide again.
    y.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 32);
    x.tune (44100.0, 80.0f, 8000.0f, 0, 90.0f, 0.0f, 32);
    EXPECT_NEAR (x.currentDrive, y.currentDrive, 1e-6f);
}

TEST (LaneRenderPair, ExactlyTwoRendersInEveryPairingOfModes)
{
    // The two channels of a lane side by side must give each channel's own render bit for bit:
    // same modes and different ones (with and without the post filter), in steady state and
    // through a crossfade that starts in one channel only.
    struct Row
    {
        int modeA, modeB, switchBTo;
    };
    const Row rows[] = { { 0, 0, -1 }, { 1, 1, -1 }, { 2, 2, -1 }, { 3, 3, -1 },
                         { 4, 4, -1 }, { 0, 2, -1 }, { 1, 4, -1 }, { 3, 3, 2 } };
    // In single precision and fine (the double-precision filters of High and Ultra).
    for (const bool fine : { false, true })
        for (const Row& row : rows)
        {
            ov::Lane a, b, soloA, soloB;
            for (ov::Lane* l : { &a, &b, &soloA, &soloB })
                l->refine (fine);
            for (int block = 0; block < 60; ++block)
            {
                const int modeB = row.switchBTo >= 0 && block >= 20 ? row.switchBTo : row.modeB;
                const int n = block % 3 == 2 ? 7 : 32;
                const float drive = 30.0f + block;
                for (ov::Lane* l : { &a, &soloA })
                    l->tune (48000.0, 60.0f, 8000.0f, row.modeA, drive, -3.0f, n);
                for (ov::Lane* l : { &b, &soloB })
                    l->tune (48000.0, 90.0f, 6000.0f, modeB, drive, -3.0f, n);
                float xa[32], xb[32], pa[32], pb[32], ra[32], rb[32];
                for (int j = 0; j < n; ++j)
                {
                    const float t = static_cast<float> (block * 32 + j);
                    xa[j] = 0.6f * std::sin (0.013f * t) + 0.1f * std::sin (0.41f * t);
                    xb[j] = 0.5f * std::sin (0.017f * t + 1.0f);
                }
                ov::Lane::renderTogether<2> ({ &a, &b }, { xa, xb }, { pa, pb }, kernel());
                soloA.render (xa, ra, kernel());
                soloB.render (xb, rb, kernel());
                ASSERT_EQ (std::memcmp (pa, ra, sizeof (float) * n), 0)
                    << row.modeA << "/" << row.modeB << " block " << block;
                ASSERT_EQ (std::memcmp (pb, rb, sizeof (float) * n), 0)
                    << row.modeA << "/" << row.modeB << " block " << block;
            }
        }
}

TEST (LaneRenderQuad, ExactlyFourRendersWhateverTheModes)
{
    // Four lanes side by side (lanes A and B of two channels) against each lane's own render,
    // bit for bit: modes with and without the pre bell and the post filter in one vector, a
    // crossfade in one lane only (which sends the sub-block down the pairwise path) and
    // sub-blocks too short to pack. The comparison runs on, so state handed back wrongly by one
    // sub-block shows in the next. Lanes without either filter and lanes that all have the bell
    // too, and on every instruction set's shaper.
    struct Row
    {
        int modes[4];
        int switchLane, switchTo;
    };
    const Row rows[] = {
        { { 1, 1, 2, 2 }, -1, 0 }, { { 0, 4, 2, 3 }, -1, 0 }, { { 2, 0, 4, 1 }, 2, 3 },
        { { 3, 3, 3, 3 }, 0, 2 },  { { 0, 4, 0, 4 }, -1, 0 }, { { 2, 2, 2, 2 }, -1, 0 },
    };
    const int lengths[] = { 32, 7, 1, 32, 3, 4, 32, 16, 5, 31 };
    for (const bool fine : { false, true })
        for (const ov::Kernel* isa : everyIsa())
            for (const Row& row : rows)
            {
                ov::Lane quad[4], solo[4];
                for (ov::Lane* l : { &quad[0], &quad[1], &quad[2], &quad[3], &solo[0], &solo[1], &solo[2], &solo[3] })
                    l->refine (fine);
                for (int block = 0; block < 64; ++block)
                {
                    const int n = lengths[block % 10];
                    for (int k = 0; k < 4; ++k)
                    {
                        const int mode = k == row.switchLane && block >= 24 ? row.switchTo : row.modes[k];
                        const float drive = 20.0f + block + 10.0f * k;
                        const float low = k < 2 ? 60.0f : 110.0f;
                        for (ov::Lane* l : { &quad[k], &solo[k] })
                            l->tune (48000.0, low, 7000.0f + 500.0f * k, mode, drive, -4.0f, n);
                    }
                    float x[2][32], got[4][32], want[4][32];
                    for (int j = 0; j < n; ++j)
                    {
                        const float t = static_cast<float> (block * 32 + j);
                        x[0][j] = 0.6f * std::sin (0.013f * t) + 0.1f * std::sin (0.41f * t);
                        x[1][j] = 0.5f * std::sin (0.017f * t + 1.0f);
                    }
                    ov::Lane::renderTogether<4> ({ &quad[0], &quad[1], &quad[2], &quad[3] }, { x[0], x[1], x[0], x[1] },
                                                 { got[0], got[1], got[2], got[3] }, *isa);
                    for (int k = 0; k < 4; ++k)
                    {
                        solo[k].render (x[k % 2], want[k], *isa);
                        ASSERT_EQ (std::memcmp (got[k], want[k], sizeof (float) * n), 0)
                            << ov::isaName (isa->isa) << (fine ? " fine" : "") << " lane " << k << " block " << block;
                    }
                }
            }
}

TEST (LaneRenderQuad, PiecesOfASubBlockEqualTheTicksOfTheirSamples)
{
    // A host block shorter than a sub-block hands the lanes pieces of it: each piece, rendered
    // four (or, during one lane's crossfade, fewer) lanes side by side, must give every sample
    // the bits its tick at that index gives, the drive ramp and the crossfade's weight included,
    // and leave the state for the next piece and sub-block. Lane 2 changes mode, so its
    // crossfade runs through pieces too. On every instruction set, as above.
    // clang-format off
    const std::vector<std::vector<int>> cuts = { { 16, 16 }, { 1, 31 }, { 5, 7, 20 }, { 3, 1, 28 }, { 8, 8, 8, 8 },
                                                 { 32 } };
    // clang-format on
    for (const bool fine : { false, true })
        for (const ov::Kernel* isa : everyIsa())
            for (const std::vector<int>& cut : cuts)
            {
                ov::Lane quad[4], solo[4];
                for (ov::Lane* l : { &quad[0], &quad[1], &quad[2], &quad[3], &solo[0], &solo[1], &solo[2], &solo[3] })
                    l->refine (fine);
                const int modes[4] = { 0, 4, 2, 3 };
                for (int block = 0; block < 80; ++block)
                {
                    for (int k = 0; k < 4; ++k)
                    {
                        const int mode = k == 2 && block >= 20 ? 1 : modes[k];
                        const float drive = 20.0f + block + 10.0f * k;
                        for (ov::Lane* l : { &quad[k], &solo[k] })
                            l->tune (48000.0, k < 2 ? 60.0f : 110.0f, 7000.0f + 500.0f * k, mode, drive, -4.0f, 32);
                    }
                    float x[2][32], got[4][32], want[4][32];
                    for (int j = 0; j < 32; ++j)
                    {
                        const float t = static_cast<float> (block * 32 + j);
                        x[0][j] = 0.6f * std::sin (0.013f * t) + 0.1f * std::sin (0.41f * t);
                        x[1][j] = 0.5f * std::sin (0.017f * t + 1.0f);
                    }
                    int from = 0;
                    for (int length : cut)
                    {
                        ov::Lane::renderTogether<4> ({ &quad[0], &quad[1], &quad[2], &quad[3] },
                                                     { x[0] + from, x[1] + from, x[0] + from, x[1] + from },
                                                     { got[0] + from, got[1] + from, got[2] + from, got[3] + from },
                                                     *isa, from, length);
                        from += length;
                    }
                    for (int k = 0; k < 4; ++k)
                    {
                        for (int j = 0; j < 32; ++j)
                            want[k][j] = solo[k].tick (x[k % 2][j], *isa, j);
                        ASSERT_EQ (std::memcmp (got[k], want[k], sizeof got[k]), 0)
                            << ov::isaName (isa->isa) << (fine ? " fine" : "") << " lane " << k << " block " << block
                            << " cut " << cut.size();
                    }
                }
            }
}

TEST (LaneTwin, TakingTheFirstChannelsTuneEqualsTuningItself)
{
    // Glides of every target, a mode change (the slot switch tunes the second itself) and a
    // crossfade: a lane that takes its twin's tune whenever it may must render exactly like one
    // that always tunes itself, and a lane whose state differs is never a twin.
    ov::Lane first, taker, self;
    int took = 0;
    for (int block = 0; block < 120; ++block)
    {
        const int n = block % 4 == 3 ? 11 : 32;
        const int mode = block < 40 ? 1 : (block < 80 ? 2 : 4);
        const float low = block < 20 ? 40.0f : 120.0f, high = block < 60 ? 9000.0f : 4000.0f;
        const float drive = block < 30 ? 20.0f : 75.0f, dip = block < 50 ? 0.0f : -6.0f;
        const bool twins = taker.twin (first);
        const int slot = first.activeSlot;
        first.tune (48000.0, low, high, mode, drive, dip, n);
        self.tune (48000.0, low, high, mode, drive, dip, n);
        if (twins && first.activeSlot == slot)
        {
            taker.take (first);
            ++took;
        }
        else
        {
            taker.tune (48000.0, low, high, mode, drive, dip, n);
        }
        float x[32], a[32], b[32], c[32];
        for (int j = 0; j < n; ++j)
            x[j] = 0.5f * std::sin (0.021f * static_cast<float> (block * 32 + j));
        first.render (x, a, kernel());
        taker.render (x, b, kernel());
        self.render (x, c, kernel());
        ASSERT_EQ (std::memcmp (b, c, sizeof (float) * n), 0) << "block " << block;
        ASSERT_EQ (std::memcmp (a, c, sizeof (float) * n), 0) << "block " << block;
    }
    EXPECT_GT (took, 100);
    ov::Lane other = first;
    other.currentLow = std::nextafter (other.currentLow, 1e9f);
    EXPECT_FALSE (other.twin (first));
    other = first;
    other.colours[0].driveStep += 1e-7f;
    EXPECT_FALSE (other.twin (first));
}

namespace
{
// Non-harmonic energy of x relative to its total, in dB: x less its projections onto the
// harmonics of bin `bin` (DC included), which over a whole number of periods are orthogonal to
// everything else. `fundamental` takes the energy of the first harmonic.
double nonHarmonicDb (const std::vector<double>& x, int bin, double& fundamental)
{
    const int length = static_cast<int> (x.size());
    double all = 0;
    for (double v : x)
        all += v * v;
    double harmonics = 0;
    for (int b = 0; b <= length / 2; b += bin)
    {
        double c = 0, s = 0;
        for (int i = 0; i < length; ++i)
        {
            const double phase = 2.0 * M_PI * static_cast<double> ((static_cast<int64_t> (b) * i) % length) / length;
            c += x[static_cast<size_t> (i)] * std::cos (phase);
            s += x[static_cast<size_t> (i)] * std::sin (phase);
        }
        const double e = b == 0 || 2 * b == length ? c * c / length : 2.0 * (c * c + s * s) / length;
        harmonics += e;
        if (b == bin)
            fundamental = e;
    }
    return 10.0 * std::log10 ((all - harmonics) / all);
}

// Four lanes side by side (a stereo pair of lanes A and B, as the engine runs them) on a sine
// of 0.5 on bin `bin` of 2^15 samples at 48 kHz, one second to settle first; lane 0's output.
std::vector<double> renderSine (bool fine, float low, int mode, int bin)
{
    constexpr int length = 1 << 15;
    const int settle = 48000;
    ov::Lane lanes[4];
    for (ov::Lane& l : lanes)
        l.refine (fine);
    std::vector<double> out;
    for (int t = 0; t < settle + length; t += 32)
    {
        float x[32], y[4][32];
        for (int j = 0; j < 32; ++j)
            x[j] = static_cast<float> (0.5 * std::sin (2.0 * M_PI * bin * ((t + j) % length) / length));
        for (ov::Lane& l : lanes)
            l.tune (48000.0, low, 20000.0f, mode, 50.0f, 0.0f, 32);
        ov::Lane::renderTogether<4> ({ &lanes[0], &lanes[1], &lanes[2], &lanes[3] }, { x, x, x, x },
                                     { y[0], y[1], y[2], y[3] }, kernel());
        for (int j = 0; j < 32; ++j)
            if (t + j >= settle)
                out.push_back (y[0][j]);
    }
    return out;
}
} // namespace

TEST (LaneFine, RoundingFloorOfTheFiltersAgainstSinglePrecision)
{
    // The low cut's high-passes have their poles near z = 1 and lift their own rounding by
    // up to 1/|A(1)|: in single precision the lane's output holds a floor of non-harmonic
    // noise that rises as the cut goes down, and in double precision (fine) it has to be gone,
    // for a low note and one in the middle, at a 20 Hz cut and the default 80 Hz. The
    // harmonics themselves (the sound) stay where single precision puts them.
    struct Row
    {
        float low;
        int mode, bin;
        double floatAbove, fineBelow;
    };
    // Measured in single precision / fine: Smooth at a 20 Hz cut -72.3 / -135.1 dB on 99.6 Hz
    // and -74.3 / -133.1 on 2.5 kHz, at 80 Hz -87.1 / -139.5 and -89.5 / -135.1; Fold at 20 Hz
    // -61.0 / -131.7 on 2.5 kHz (what is left fine is the 4x curve's own float arithmetic).
    // The bounds leave 8 dB below the single-precision floor and 5 dB above the fine one.
    // clang-format off
    const Row rows[] = {
        { 20.0f, 0, 68,   -80.0, -130.0 },
        { 20.0f, 0, 1707, -82.0, -128.0 },
        { 80.0f, 0, 68,   -95.0, -134.0 },
        { 80.0f, 0, 1707, -97.0, -130.0 },
        { 20.0f, 4, 1707, -69.0, -126.0 },
    };
    // clang-format on
    for (const Row& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.low << " Hz cut, mode " << row.mode << ", bin " << row.bin);
        const auto single = renderSine (false, row.low, row.mode, row.bin);
        const auto fine = renderSine (true, row.low, row.mode, row.bin);
        double floatFundamental = 0, fineFundamental = 0;
        const double floatFloor = nonHarmonicDb (single, row.bin, floatFundamental);
        const double fineFloor = nonHarmonicDb (fine, row.bin, fineFundamental);
        EXPECT_GT (floatFloor, row.floatAbove);
        EXPECT_LT (fineFloor, row.fineBelow);
        // The same filters: the note's level is single precision's to a thousandth of a dB.
        EXPECT_NEAR (10.0 * std::log10 (fineFundamental / floatFundamental), 0.0, 0.001);
    }
}

TEST (LaneFine, SwitchingPrecisionCarriesTheStateAndTheRestPathsSeeIt)
{
    // A lane that goes fine in the middle of a note and back (the engine switches in its
    // silence, but the lane must not depend on that) follows one that never switched within
    // rounding: the state moves across instead of restarting, which would be a step of the
    // note's size. While fine the float sections' state stands at zero and the silence check
    // reads the double state: not within the floor while the note rings, within it once it has
    // decayed or been hushed; a reset keeps the precision.
    ov::Lane plain, switched;
    double most = 0;
    for (int block = 0; block < 200; ++block)
    {
        if (block == 40)
            switched.refine (true);
        if (block == 120)
            switched.refine (false);
        const int mode = block < 80 ? 1 : 2; // a crossfade while fine
        float x[32], a[32], b[32];
        for (int j = 0; j < 32; ++j)
            x[j] = 0.5f * std::sin (0.013f * static_cast<float> (block * 32 + j));
        for (ov::Lane* l : { &plain, &switched })
            l->tune (48000.0, 30.0f, 12000.0f, mode, 60.0f, -3.0f, 32);
        plain.render (x, a, kernel());
        switched.render (x, b, kernel());
        for (int j = 0; j < 32; ++j)
            most = std::max (most, static_cast<double> (std::fabs (a[j] - b[j])));
        if (block == 100)
        {
            ASSERT_TRUE (switched.fine);
            for (const Biquad* q : { &switched.hp1, &switched.hp2, &switched.lp, &switched.body,
                                     &switched.colours[switched.activeSlot].post })
            {
                EXPECT_EQ (q->z1, 0.0f);
                EXPECT_EQ (q->z2, 0.0f);
            }
            EXPECT_EQ (switched.colours[switched.activeSlot].dcState, 0.0f);
            EXPECT_FALSE (switched.fineWithin (1e-9));
        }
    }
    // Single precision's own rounding at a 30 Hz cut parts them by up to about 1e-3 over the
    // run; a state lost in the switch would step by a good part of the note (0.1 and more).
    EXPECT_LT (most, 0.01);
    EXPECT_FALSE (switched.fine);
    EXPECT_TRUE (switched.fineWithin (0.0)); // the double state went back into the floats

    // Fine, a note then silence: rings past the floor at first, decays under it.
    ov::Lane lane;
    lane.refine (true);
    float x[32] = {}, y[32];
    for (int block = 0; block < 40; ++block)
    {
        lane.tune (48000.0, 20.0f, 20000.0f, 2, 50.0f, -6.0f, 32);
        for (int j = 0; j < 32; ++j)
            x[j] = 0.5f * std::sin (0.05f * static_cast<float> (block * 32 + j));
        lane.render (x, y, kernel());
    }
    std::fill (std::begin (x), std::end (x), 0.0f);
    lane.render (x, y, kernel());
    EXPECT_FALSE (lane.fineWithin (1e-9));
    ov::Lane hushed = lane;
    hushed.hushFine();
    EXPECT_TRUE (hushed.fineWithin (0.0));
    int blocks = 0;
    for (; blocks < 48000 && ! lane.fineWithin (1e-9); ++blocks)
        lane.render (x, y, kernel());
    EXPECT_LT (blocks, 48000);
    EXPECT_GT (blocks, 10); // a 20 Hz cut and a 10 Hz blocker ring for a while
    lane.reset();
    EXPECT_TRUE (lane.fine);
    expectInitialLane (lane);
}
