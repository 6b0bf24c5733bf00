#pragma once

#include <algorithm>
#include <initializer_list>

// The loudness detector of one measuring point: the broadcast loudness pre-filter (a high shelf
// followed by a high-pass, in double precision) on up to two channels, squared, summed over the
// channels and averaged. The level matcher runs three of them; the renderer's loudness meter
// runs one.
struct Detector
{
    // One second-order section in transposed direct form II, in double precision.
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

        double tick (double x)
        {
            const double y = b0 * x + z1;
            z1 = z2 + b1 * x - a1 * y;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    Section shelf[2], highpass[2];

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
        return mean + (e - mean) * (1 / span);
    }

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
