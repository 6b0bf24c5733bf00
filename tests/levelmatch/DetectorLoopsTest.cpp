// The detector's loops against each other: the four-section 256-bit loop (where this CPU has it)
// and the two-lane loop must leave the same bits in the figures, the filters, the gate, the
// glide's gain and the scaled samples, whatever the lengths of the calls. And the detector against
// the textbook arithmetic (each section moved on from its output, each mean by m + (e - m)·w):
// the same figures but for rounding, over a long signal.

#include "levelmatch/Detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

constexpr double pi = 3.14159265358979323846;

bool sameBits (double a, double b) { return std::memcmp (&a, &b, sizeof a) == 0; }

// A kick every 0.4 s (a falling sine under a fast decay) over a 55 Hz bass, a little noise, the
// right channel a touch quieter; at 48 kHz.
std::vector<std::vector<float>> kickAndBass (int length)
{
    std::vector<std::vector<float>> s (2, std::vector<float> (size_t (length)));
    std::uint32_t noise = 7;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / 48000.0, beat = std::fmod (t, 0.4);
        const double kick = std::exp (-beat * 12) * std::sin (2 * pi * (50 * beat + 4 * (1 - std::exp (-beat * 25))));
        const double bass = 0.3 * std::sin (2 * pi * 55 * t);
        noise = noise * 1664525u + 1013904223u;
        const double hiss = 0.01 * (static_cast<double> (noise >> 8) / 8388608.0 - 1);
        s[0][size_t (i)] = static_cast<float> (0.8 * kick + bass + hiss);
        s[1][size_t (i)] = static_cast<float> (0.7 * kick + 0.9 * bass - hiss);
    }
    return s;
}

// The detector as a textbook writes it: transposed direct form II moved on from the output,
// the running mean m + (e - m)/count while the count grows and m + (e - m)/span after, the gate
// and the glide as x + c·(t - x).
struct Textbook
{
    struct Section
    {
        double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
        double tick (double x)
        {
            const double y = b0 * x + z1;
            z1 = z2 + b1 * x - a1 * y;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    Section shelf[2], highpass[2];
    double mean = 0, fast = 0, gain = 0;

    explicit Textbook (const Detector& tuned)
    {
        for (int c = 0; c < 2; ++c)
        {
            const Detector::Section& s = tuned.shelf[c];
            const Detector::Section& h = tuned.highpass[c];
            shelf[c] = { s.b0, s.b1, s.b2, s.a1, s.a2 };
            highpass[c] = { h.b0, h.b1, h.b2, h.a1, h.a2 };
        }
    }

    // n samples from the caller's count on; the glide's gain, when given a coefficient,
    // moves towards target and scales the samples after each is measured.
    void run (float* const* x, int n, double count, double span, double fastCoeff, double target, double coeff)
    {
        for (int i = 0; i < n; ++i)
        {
            double e = 0;
            for (int c = 0; c < 2; ++c)
            {
                const double y = highpass[c].tick (shelf[c].tick (static_cast<double> (x[c][i])));
                e += y * y;
            }
            fast += fastCoeff * (e - fast);
            count = std::min (span, count + 1);
            mean += (e - mean) / count;
            if (coeff > 0)
            {
                gain += coeff * (target - gain);
                for (int c = 0; c < 2; ++c)
                    x[c][i] = static_cast<float> (x[c][i] * gain);
            }
        }
    }
};

double relative (double a, double b) { return std::fabs (a - b) / std::max (std::fabs (b), 1e-300); }

} // namespace

TEST (DetectorLoops, FiguresStayWithinRoundingOfTheTextbookArithmetic)
{
    // Twelve seconds of kick and bass in cells of 32 samples (a few of 7, and one-sample calls,
    // as short blocks give them), the count growing from 0 past the span: the running mean, the
    // gate and a glide that heads somewhere new every half second, against the textbook.
    // Measured on this build: about 1e-12 relative for the figures and 2e-16 for the gain; the
    // bound leaves a thousandfold margin and still fails on any real change of arithmetic.
    const double rate = 48000, span = 1.5 * rate;
    const double fastCoeff = 1 - std::exp (-1 / (0.02 * rate)), coeff = 1 - std::exp (-1 / (0.05 * rate));
    const int length = int (12 * rate);
    const auto source = kickAndBass (length);
    for (bool wide : { true, false })
    {
        SCOPED_TRACE (wide ? "wide" : "two-lane");
        Detector gated, gliding;
        gated.tune (rate);
        gliding.tune (rate);
        gated.wide = gated.wide && wide;
        gliding.wide = gliding.wide && wide;
        Textbook gatedRef (gated), glidingRef (gated);
        // The gate's detector reads the source; the glide scales its own copy and the
        // textbook's glide another.
        auto signal = source, reference = source;
        double mean = 0, fast = 0, glideMean = 0, count = 0, worstMean = 0, worstFast = 0, worstGain = 0;
        Detector::Glide glide { 1, 1, coeff };
        glidingRef.gain = 1;
        int calls = 0;
        for (int at = 0; at < length; ++calls)
        {
            const int n = std::min (calls % 50 == 7 ? 1 : calls % 9 == 4 ? 7 : 32, length - at);
            float* plain[2] = { const_cast<float*> (source[0].data()) + at,
                                const_cast<float*> (source[1].data()) + at };
            float* in[2] = { signal[0].data() + at, signal[1].data() + at };
            float* ref[2] = { reference[0].data() + at, reference[1].data() + at };
            // A new target every half second; in between the gain arrives and holds.
            if (at % 24000 < n)
                glide.target = (at / 24000) % 2 == 0 ? 1.8 : 0.6;
            if (std::abs (glide.target - glide.gain) < 1e-6)
                glide.gain = glidingRef.gain = glide.target;

            // (Measuring without a glide only reads the samples.)
            mean = gated.measure (plain, 2, n, mean, count, span, &fast, fastCoeff);
            glideMean = gliding.measure (in, 2, n, glideMean, count, span, glide);
            gatedRef.run (plain, n, count, span, fastCoeff, 0, 0);
            glidingRef.run (ref, n, count, span, 0, glide.target, coeff);
            count = std::min (count + n, span);
            at += n;
            if (at > rate / 10) // (the first moments' figures are tiny)
            {
                worstMean =
                    std::max ({ worstMean, relative (mean, gatedRef.mean), relative (glideMean, glidingRef.mean) });
                worstFast = std::max (worstFast, relative (fast, gatedRef.fast));
            }
            worstGain = std::max (worstGain, relative (glide.gain, glidingRef.gain));
        }
        EXPECT_LT (worstMean, 1e-9);
        EXPECT_LT (worstFast, 1e-9);
        EXPECT_LT (worstGain, 1e-12);
        // The glided samples: the same but for the last bit of a float here and there.
        double err = 0, sum = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
            {
                const double d = double (signal[size_t (c)][size_t (i)]) - reference[size_t (c)][size_t (i)];
                err += d * d;
                sum += double (reference[size_t (c)][size_t (i)]) * reference[size_t (c)][size_t (i)];
            }
        EXPECT_LT (std::sqrt (err / sum), 1e-7);
        std::printf ("[figures] detector against the textbook (%s): mean %.3g gate %.3g gain %.3g samples %.3g\n",
                     wide ? "wide" : "two-lane", worstMean, worstFast, worstGain, std::sqrt (err / sum));
    }
}

TEST (DetectorLoops, WideAndTwoLaneLoopsGiveTheSameBitsForAnyCallLength)
{
    Detector probe;
    probe.tune (48000);
    if (! probe.wide)
        GTEST_SKIP() << "this CPU has no 256-bit loop";

    enum Kind
    {
        plain,
        gated,
        gliding
    };
    const double span = 72000, fastCoeff = 1 - std::exp (-1 / (0.02 * 48000));
    const double coeff = 1 - std::exp (-1 / (0.05 * 48000));
    const auto signal = kickAndBass (48000);
    // Lengths of the calls, cycled: single samples, the loop's own stretch and its neighbours,
    // odd remainders, a call longer than two stretches.
    const int lengths[] = { 2, 3, 32, 1, 31, 33, 5, 64, 70, 4, 17 };

    for (Kind kind : { plain, gated, gliding })
    {
        SCOPED_TRACE (kind);
        Detector wide, narrow;
        wide.tune (48000);
        narrow.tune (48000);
        narrow.wide = false;
        auto wideOut = signal, narrowOut = signal;
        double wideMean = 0.01, narrowMean = 0.01, wideFast = 0.02, narrowFast = 0.02;
        // The glide heads for a gain that flips every call, so that it is always under way.
        Detector::Glide wideGlide { 0.7, 1.4, coeff }, narrowGlide { 0.7, 1.4, coeff };
        size_t next = 0;
        for (int at = 0; at < int (signal[0].size());)
        {
            const int n = std::min (lengths[next++ % std::size (lengths)], int (signal[0].size()) - at);
            float* w[2] = { wideOut[0].data() + at, wideOut[1].data() + at };
            float* m[2] = { narrowOut[0].data() + at, narrowOut[1].data() + at };
            if (kind == gliding)
            {
                wideMean = wide.measure (w, 2, n, wideMean, span, span, wideGlide);
                narrowMean = narrow.measure (m, 2, n, narrowMean, span, span, narrowGlide);
                wideGlide.target = narrowGlide.target = (next % 2 == 0) ? 1.4 : 0.6;
            }
            else
            {
                wideMean = wide.measure (w, 2, n, wideMean, span, span, kind == gated ? &wideFast : nullptr, fastCoeff);
                narrowMean =
                    narrow.measure (m, 2, n, narrowMean, span, span, kind == gated ? &narrowFast : nullptr, fastCoeff);
            }
            at += n;
            ASSERT_TRUE (sameBits (wideMean, narrowMean)) << "at " << at << ": " << wideMean << " vs " << narrowMean;
            ASSERT_TRUE (sameBits (wideFast, narrowFast)) << "at " << at;
            ASSERT_TRUE (sameBits (wideGlide.gain, narrowGlide.gain)) << "at " << at;
            for (int c = 0; c < 2; ++c)
                for (const Detector::Section* s : { &wide.shelf[c], &wide.highpass[c] })
                {
                    const Detector::Section& t = s == &wide.shelf[c] ? narrow.shelf[c] : narrow.highpass[c];
                    ASSERT_TRUE (sameBits (s->z1, t.z1) && sameBits (s->z2, t.z2)) << "at " << at << ", channel " << c;
                }
        }
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (wideOut[size_t (c)].data(), narrowOut[size_t (c)].data(),
                                    sizeof (float) * signal[0].size()),
                       0)
                << "channel " << c;
        EXPECT_GT (wideMean, 1e-3);
        if (kind == gliding)
        {
            EXPECT_NE (wideOut[0], signal[0]); // the glide scaled the samples
        }
    }
}
