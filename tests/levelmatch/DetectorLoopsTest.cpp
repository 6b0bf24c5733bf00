// The detector's loops against each other: the four-section 256-bit loop (where this CPU has it)
// and the two-lane loop must leave the same bits in the figures, the filters, the gate, the
// glide's gain and the scaled samples, whatever the lengths of the calls.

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

} // namespace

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
