#pragma once

#include <algorithm>
#include <initializer_list>

#if defined(__SSE2__) || defined(_M_X64)
#define LEVELMATCH_PAIRED 1
#include <emmintrin.h>
#else
#define LEVELMATCH_PAIRED 0
#endif
#if LEVELMATCH_PAIRED && (defined(__GNUC__) || defined(__clang__))
#define LEVELMATCH_WIDE 1
#else
#define LEVELMATCH_WIDE 0
#endif

// The loudness detector of one measuring point: the broadcast loudness pre-filter (a high shelf
// followed by a high-pass, in double precision) on up to two channels, squared, summed over the
// channels and averaged. The level matcher runs three of them; the renderer's loudness meter
// runs one.
struct Detector
{
    // One second-order section in transposed direct form II, in double precision. The state
    // moves on from the state itself rather than from the output, y = b0·x + z1 being off the
    // recursion: z1' = z2 + (b1 - a1·b0)·x - a1·z1 and z2' = (b2 - a2·b0)·x - a2·z1, one
    // multiplication and one sum from z1 to z1' where the output's way round takes a sum, a
    // multiplication and a difference.
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

        double tick (double x)
        {
            const double y = b0 * x + z1;
            const double was = z1;
            z1 = z2 + (b1 - a1 * b0) * x - a1 * was;
            z2 = (b2 - a2 * b0) * x - a2 * was;
            return y;
        }
    };

    Section shelf[2], highpass[2];
    // Each section's (b1 - a1·b0) and (b2 - a2·b0) as tick works them out, kept by tune for the
    // one-sample path, which would otherwise work them out again on every call: [channel]
    // [shelf, high-pass][first, second].
    double lead[2][2][2] = {};
    // Whether measure runs all four sections in one 256-bit register (tune sets it where the
    // CPU has them; the figures are the same bits either way, which the tests check by
    // turning it off).
    bool wide = false;

    // K-weighting coefficients for the given sample rate on both channels, state cleared.
    void tune (double sampleRate);

    // The filters' state as if everything they have heard had been f times as loud (they are
    // linear): a figure re-expressed at a new gain stays consistent with what follows.
    void scale (double f)
    {
        for (int c = 0; c < 2; ++c)
            for (Section* s : { &shelf[c], &highpass[c] })
            {
                s->z1 *= f;
                s->z2 *= f;
            }
    }

    // Runs the chunk through the filters and returns the updated running mean of the power.
    // count advances by one per sample up to span: an exact average until then, an
    // exponential one with weight 1/span after. fast, when given, is smoothed towards each
    // sample's power with fastCoeff. Only the first two channels are measured.
    double measure (float* const* channels, int numChannels, int numSamples, double mean, double count, double span,
                    double* fast, double fastCoeff);

    // Sample i alone, as measure over that one sample gives it (the same arithmetic), without
    // the loop's setting up: for the stages' sample-by-sample paths while their frame moves.
    double measureOne (float* const* channels, int numChannels, int i, double mean, double count, double span)
    {
        double e = 0;
        for (int c = 0; c < numChannels && c < 2; ++c)
        {
            const double y = highpass[c].tick (shelf[c].tick (static_cast<double> (channels[c][i])));
            e += y * y;
        }
        if (count < span)
            return mean + (e - mean) / std::min (span, count + 1);
        return settled (mean, e, span);
    }

    // The running mean once the count stands at the span: mean·(1 - w) + e·w with w = 1/span,
    // the products side by side and one sum on the recursion.
    static double settled (double mean, double e, double span)
    {
        const double w = 1 / span;
        return mean * (1 - w) + e * w;
    }

#if LEVELMATCH_PAIRED
    // Both channels' sections side by side in one register each, the first channel in the low
    // lane: the same multiplications, additions and subtractions in the same order as
    // Section::tick on each channel alone (and no fused multiply-add, which SSE2 does not have),
    // so every figure comes out bit for bit as from the channel-by-channel arithmetic. c1 and c2
    // are Section::tick's (b1 - a1·b0) and (b2 - a2·b0), worked out once.
    struct SectionPair
    {
        __m128d b0, b1, b2, a1, a2, z1, z2, c1, c2;

        SectionPair (const Section& l, const Section& r)
            : b0 (_mm_set_pd (r.b0, l.b0)), b1 (_mm_set_pd (r.b1, l.b1)), b2 (_mm_set_pd (r.b2, l.b2)),
              a1 (_mm_set_pd (r.a1, l.a1)), a2 (_mm_set_pd (r.a2, l.a2)), z1 (_mm_set_pd (r.z1, l.z1)),
              z2 (_mm_set_pd (r.z2, l.z2)), c1 (_mm_sub_pd (b1, _mm_mul_pd (a1, b0))),
              c2 (_mm_sub_pd (b2, _mm_mul_pd (a2, b0)))
        {}

        // unitLead: b0 is 1 (the high-pass as tune sets it), and 1·x is x itself.
        template <bool unitLead = false> __m128d tick (__m128d x)
        {
            const __m128d y = _mm_add_pd (unitLead ? x : _mm_mul_pd (b0, x), z1);
            const __m128d was = z1;
            z1 = _mm_sub_pd (_mm_add_pd (z2, _mm_mul_pd (c1, x)), _mm_mul_pd (a1, was));
            z2 = _mm_sub_pd (_mm_mul_pd (c2, x), _mm_mul_pd (a2, was));
            return y;
        }

        // Only the state moves; the coefficients are left as they are.
        void storeState (Section& l, Section& r) const
        {
            _mm_storel_pd (&l.z1, z1);
            _mm_storeh_pd (&r.z1, z1);
            _mm_storel_pd (&l.z2, z2);
            _mm_storeh_pd (&r.z2, z2);
        }
    };
#endif

    // A gain that glides towards its target by gain = gain + coeff·(target − gain) per sample.
    struct Glide
    {
        double gain, target, coeff;
    };
    // measure, and then each sample of the first two channels scaled by the gliding gain (in
    // double, stored back as float) once it has been measured: the level matcher's stages, whose
    // gains follow their measurement, in one pass instead of two. Returns the mean; the glide's
    // gain moves on.
    double measure (float* const* channels, int numChannels, int numSamples, double mean, double count, double span,
                    Glide& glide);
};
