#pragma once

// A K-weighted loudness meter for tests, written from the broadcast loudness standard's filter
// description (a high shelf of about +4 dB above 1.7 kHz, then a second-order high-pass at
// 38 Hz), independent of the plug-in's own level matcher. Reads LUFS: −0.691 + 10·log10 of the
// mean weighted power summed over the channels.

#include <algorithm>
#include <cmath>
#include <vector>

namespace loudness
{
struct Section
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;

    double run (double x)
    {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// The two weighting sections for a sample rate, from their analogue corner frequencies and Qs.
inline void weighting (double rate, Section& shelf, Section& highpass)
{
    const double pi = 3.14159265358979323846;
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan (pi * f0 / rate);
        const double vh = std::pow (10.0, gainDb / 20.0), vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (pi * f0 / rate);
        const double a0 = 1.0 + k / q + k * k;
        highpass.b0 = 1.0;
        highpass.b1 = -2.0;
        highpass.b2 = 1.0;
        highpass.a1 = 2.0 * (k * k - 1.0) / a0;
        highpass.a2 = (1.0 - k / q + k * k) / a0;
    }
}

// The K-weighted power per sample, summed over the channels ([channel][sample] input).
inline std::vector<double> weightedPower (const std::vector<std::vector<float>>& signal, double rate)
{
    std::vector<double> power (signal.empty() ? 0 : signal[0].size(), 0.0);
    for (const auto& channel : signal)
    {
        Section shelf, highpass;
        weighting (rate, shelf, highpass);
        for (size_t i = 0; i < power.size(); ++i)
        {
            const double y = highpass.run (shelf.run ((double) channel[i]));
            power[i] += y * y;
        }
    }
    return power;
}

inline double lufs (double meanPower) { return -0.691 + 10.0 * std::log10 (std::max (meanPower, 1e-20)); }

// Short-term loudness: LUFS of windows of `window` seconds, one starting every `hop` seconds
// (entry k starts at sample k·hop·rate).
inline std::vector<double> shortTerm (const std::vector<std::vector<float>>& signal, double rate, double window = 0.4,
                                      double hop = 0.01)
{
    const auto power = weightedPower (signal, rate);
    std::vector<double> sum (power.size() + 1, 0.0);
    for (size_t i = 0; i < power.size(); ++i)
        sum[i + 1] = sum[i] + power[i];
    const auto w = (size_t) std::lround (window * rate), h = (size_t) std::lround (hop * rate);
    std::vector<double> result;
    for (size_t start = 0; start + w <= power.size(); start += h)
        result.push_back (lufs ((sum[start + w] - sum[start]) / (double) w));
    return result;
}

// Integrated over the samples [from, to): LUFS of the mean weighted power.
inline double over (const std::vector<std::vector<float>>& signal, double rate, size_t from, size_t to)
{
    const auto power = weightedPower (signal, rate);
    to = std::min (to, power.size());
    double total = 0.0;
    for (size_t i = from; i < to; ++i)
        total += power[i];
    return lufs (to > from ? total / (double) (to - from) : 0.0);
}
} // namespace loudness
