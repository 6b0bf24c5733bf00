#include "levelmatch/Detector.h"

#include <algorithm>
#include <cmath>

#if LEVELMATCH_WIDE
#include <immintrin.h>
#endif

namespace
{

// Pre-filter constants of the loudness weighting: shelf gain at high frequencies, its mid
// gain, the quality of both sections, and their corner frequencies as 2*pi*f/2 (so that
// K = tan(corner / fs) is the bilinear pre-warp).
constexpr double shelfHigh = 1.5848647011308556;
constexpr double shelfMid = 1.2587209302325617;
constexpr double shelfQ = 0.7071752369554196;
constexpr double highpassQ = 0.5003270373238773;
constexpr double shelfCorner = 5284.078578647628;
constexpr double highpassCorner = 119.8061151453059;

using Section = Detector::Section;

// One sample's power into the gate's fast mean and the running mean: an exact average while
// count grows to span, an exponential one with weight 1/span after. The exponential means move as
// m·(1 - w) + e·w (rest = 1 - w), the products off the recursion.
template <bool feedsGate>
inline void accumulate (double e, double& gate, double fastCoeff, double fastRest, double& mean, double& count,
                        double span, double weight, double rest)
{
    if (feedsGate)
        gate = gate * fastRest + e * fastCoeff;
    if (count < span)
    {
        count = std::min (span, count + 1);
        mean += (e - mean) / count;
    }
    else
    {
        mean = mean * rest + e * weight;
    }
}

// The samples of one channel times their gains in double (gainAt (i) for sample i), each
// rounded back to float, two at a time where the CPU pairs doubles.
template <class GainAt> inline void scaleBy (float* x, int n, GainAt gainAt)
{
    int i = 0;
#if LEVELMATCH_PAIRED
    for (; i + 2 <= n; i += 2)
    {
        // (__m64 may alias the floats.)
        const __m128 two = _mm_loadl_pi (_mm_setzero_ps(), reinterpret_cast<const __m64*> (x + i));
        const __m128d by = _mm_set_pd (gainAt (i + 1), gainAt (i));
        _mm_storel_pi (reinterpret_cast<__m64*> (x + i), _mm_cvtpd_ps (_mm_mul_pd (_mm_cvtps_pd (two), by)));
    }
#endif
    for (; i < n; ++i)
        x[i] = static_cast<float> (x[i] * gainAt (i));
}

void weight (Section& shelf, Section& highpass, double sampleRate)
{
    const double ks = std::tan (shelfCorner / sampleRate);
    const double as = 1 + ks / shelfQ + ks * ks;
    shelf = Section {};
    shelf.b0 = (shelfHigh + shelfMid * ks / shelfQ + ks * ks) / as;
    shelf.b1 = 2 * (ks * ks - shelfHigh) / as;
    shelf.b2 = (shelfHigh - shelfMid * ks / shelfQ + ks * ks) / as;
    shelf.a1 = 2 * (ks * ks - 1) / as;
    shelf.a2 = (1 - ks / shelfQ + ks * ks) / as;

    const double kh = std::tan (highpassCorner / sampleRate);
    const double ah = 1 + kh / highpassQ + kh * kh;
    highpass = Section {};
    highpass.b0 = 1;
    highpass.b1 = -2;
    highpass.b2 = 1;
    highpass.a1 = 2 * (kh * kh - 1) / ah;
    highpass.a2 = (1 - kh / highpassQ + kh * kh) / ah;
}

// The per-sample loop, specialised for the channel count and for whether the gate is fed, so
// that the filter state lives in registers and nothing but the arithmetic stays in the loop.
// A stage's glide after its measurement, when given: the gain moves on, then scales the sample.
struct NoGlide
{
    static constexpr bool on = false;
};
struct Gliding
{
    static constexpr bool on = true;
    Detector::Glide* glide;
};

template <int numChannels, bool feedsGate, class G = NoGlide>
double run (Detector& detector, float* const* channels, int numSamples, double mean, double count, double span,
            double* fast, double fastCoeff, G g = {})
{
    Section shelf[numChannels > 0 ? numChannels : 1];
    Section highpass[numChannels > 0 ? numChannels : 1];
    float* in[numChannels > 0 ? numChannels : 1] = {};
    for (int c = 0; c < numChannels; ++c)
    {
        shelf[c] = detector.shelf[c];
        highpass[c] = detector.highpass[c];
        in[c] = channels[c];
    }
    double gate = feedsGate ? *fast : 0.0;
    double gain = 0, target = 0, coeff = 0;
    if constexpr (G::on)
    {
        gain = g.glide->gain;
        target = g.glide->target;
        coeff = g.glide->coeff;
    }

    // Settled (count at span), the weight stands still and a product takes the place of the
    // division.
    const double weight = 1 / span, rest = 1 - weight, fastRest = 1 - fastCoeff;
    for (int i = 0; i < numSamples; ++i)
    {
        double e = 0;
        for (int c = 0; c < numChannels; ++c)
        {
            const double y = highpass[c].tick (shelf[c].tick (static_cast<double> (in[c][i])));
            e += y * y;
        }
        accumulate<feedsGate> (e, gate, fastCoeff, fastRest, mean, count, span, weight, rest);
        if constexpr (G::on)
        {
            gain += coeff * (target - gain);
            for (int c = 0; c < numChannels; ++c)
                in[c][i] = static_cast<float> (in[c][i] * gain);
        }
    }
    if constexpr (G::on)
        g.glide->gain = gain;

    for (int c = 0; c < numChannels; ++c)
    {
        detector.shelf[c] = shelf[c];
        detector.highpass[c] = highpass[c];
    }
    if (feedsGate)
        *fast = gate;
    return mean;
}

#if LEVELMATCH_PAIRED
using SectionPair = Detector::SectionPair;

// The high-pass of both channels with b0 = 1 as tune sets it: the output needs no
// multiplication, and the rest is SectionPair::tick's.
struct HighpassPair : SectionPair
{
    explicit HighpassPair (const SectionPair& s) : SectionPair (s) {}
    __m128d tick (__m128d x) { return SectionPair::tick<true> (x); }
};

bool plainHighpass (const Detector& d) { return d.highpass[0].b0 == 1 && d.highpass[1].b0 == 1; }

// What follows a settled detector's filters sample by sample: the running mean, and the gate's
// fast mean or a stage's gliding gain. The gate shares the mean's register, the mean in the low
// lane: v·(1 - k) + e·k on both lanes at once is each one's arithmetic alone, the sample's power
// reaching both lanes as y0² + y1² and y1² + y0², the same sum. A glide keeps its own form,
// gain + coeff·(target - gain), whose gain stays exactly on its target once there, and its gains
// for a stretch are applied after the stretch (the measuring loop then stores nothing into the
// samples it reads).
template <bool feedsGate, bool glides> struct Follow
{
    __m128d v, k, rest;
    double gain = 0, target = 0, coeff = 0;
    double* gains = nullptr;

    Follow (double mean, double span, double fast, double fastCoeff, const Detector::Glide* glide, double* stretchGains)
    {
        const double weight = 1 / span;
        v = _mm_set_pd (feedsGate ? fast : 0.0, mean);
        k = _mm_set_pd (feedsGate ? fastCoeff : 0.0, weight);
        rest = _mm_set_pd (feedsGate ? 1 - fastCoeff : 0.0, 1 - weight);
        if (glides)
        {
            gain = glide->gain;
            target = glide->target;
            coeff = glide->coeff;
            gains = stretchGains;
        }
    }

    // p: the squares of both channels' outputs; i: the sample's place in its stretch.
    void take (__m128d p, int i)
    {
        const __m128d e = _mm_add_pd (p, _mm_shuffle_pd (p, p, 1));
        v = _mm_add_pd (_mm_mul_pd (v, rest), _mm_mul_pd (e, k));
        if constexpr (glides)
        {
            gain += coeff * (target - gain);
            gains[i] = gain;
        }
    }

    double mean() const { return _mm_cvtsd_f64 (v); }
    double fast() const { return _mm_cvtsd_f64 (_mm_unpackhi_pd (v, v)); }
};

constexpr int stretch = 32;

inline Detector::Glide* glideOf (NoGlide) { return nullptr; }
inline Detector::Glide* glideOf (Gliding g) { return g.glide; }

// Both channels, sample by sample. Until the count reaches the span, each sample goes through
// accumulate as in the channel loop; settled, through Follow.
template <bool feedsGate, class G = NoGlide, class Highpass = HighpassPair>
double runPair (Detector& detector, float* const* channels, int numSamples, double mean, double count, double span,
                double* fast, double fastCoeff, G g = {})
{
    SectionPair shelf (detector.shelf[0], detector.shelf[1]);
    Highpass highpass (SectionPair (detector.highpass[0], detector.highpass[1]));
    float* left = channels[0];
    float* right = channels[1];
    double gate = feedsGate ? *fast : 0.0;

    const auto squares = [&] (int i, __m128d& x) {
        x = _mm_set_pd (static_cast<double> (right[i]), static_cast<double> (left[i]));
        const __m128d y = highpass.tick (shelf.tick (x));
        return _mm_mul_pd (y, y);
    };

    const double weight = 1 / span, rest = 1 - weight, fastRest = 1 - fastCoeff;
    int i = 0;
    for (; i < numSamples && count < span; ++i)
    {
        __m128d x;
        const __m128d p = squares (i, x);
        // (0 + y0²) + y1² as in the channel loop; adding y0² to +0 gives y0² itself (a square
        // is never −0), so the leading zero is left out.
        const double e = _mm_cvtsd_f64 (p) + _mm_cvtsd_f64 (_mm_unpackhi_pd (p, p));
        accumulate<feedsGate> (e, gate, fastCoeff, fastRest, mean, count, span, weight, rest);
        if constexpr (G::on)
        {
            Detector::Glide& glide = *g.glide;
            glide.gain += glide.coeff * (glide.target - glide.gain);
            // Both channels times the gain in double, each rounded back to float.
            const __m128 scaled = _mm_cvtpd_ps (_mm_mul_pd (x, _mm_set1_pd (glide.gain)));
            left[i] = _mm_cvtss_f32 (scaled);
            right[i] = _mm_cvtss_f32 (_mm_shuffle_ps (scaled, scaled, _MM_SHUFFLE (1, 1, 1, 1)));
        }
    }
    if (i < numSamples)
    {
        alignas (16) double gains[stretch];
        Follow<feedsGate, G::on> follow (mean, span, gate, fastCoeff, glideOf (g), gains);
        while (i < numSamples)
        {
            const int start = i, end = std::min (numSamples, i + stretch);
            for (; i < end; ++i)
            {
                __m128d x;
                follow.take (squares (i, x), i - start);
            }
            if constexpr (G::on)
                for (float* channel : { left, right })
                    scaleBy (channel + start, end - start, [&] (int j) { return gains[j]; });
        }
        mean = follow.mean();
        if (feedsGate)
            gate = follow.fast();
        if constexpr (G::on)
            g.glide->gain = follow.gain;
    }

    shelf.storeState (detector.shelf[0], detector.shelf[1]);
    highpass.storeState (detector.highpass[0], detector.highpass[1]);
    if (feedsGate)
        *fast = gate;
    return mean;
}

#if LEVELMATCH_WIDE
// Where the CPU has 256-bit registers, a detector's four sections run in one: the shelf of both
// channels in the low half, the high-pass of both in the high half, two samples behind. Each
// step feeds the shelf sample i and the high-pass the shelf's output for sample i - 2, so the
// four recursions move together in a third of the instructions. Every lane does what
// SectionPair::tick does on its own (the same products and sums in the same order, and no
// fused multiply-add), so the figures are the same bits as on the two-lane loop. For a settled
// count only (the growing average stays on the two-lane loop).
const bool wideHere = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx") != 0;
}();

// The four sections one step on: x holds the shelf's input in its low half and the high-pass's
// in its high half; returns their outputs the same way round.
struct Quad
{
    __m256d b0, c1, c2, a1, a2, z1, z2;

    [[gnu::target ("avx")]] __m256d tick (__m256d x, __m256d& n1, __m256d& n2) const
    {
        const __m256d y = _mm256_add_pd (_mm256_mul_pd (b0, x), z1);
        const __m256d next1 = _mm256_sub_pd (_mm256_add_pd (z2, _mm256_mul_pd (c1, x)), _mm256_mul_pd (a1, z1));
        const __m256d next2 = _mm256_sub_pd (_mm256_mul_pd (c2, x), _mm256_mul_pd (a2, z1));
        // (n1 and n2 may be z1 and z2 themselves.)
        n1 = next1;
        n2 = next2;
        return y;
    }

    [[gnu::target ("avx")]] static __m256d join (__m128d low, __m128d high)
    {
        return _mm256_insertf128_pd (_mm256_castpd128_pd256 (low), high, 1);
    }

    // The squares of the high-pass outputs in y's high half.
    [[gnu::target ("avx")]] static __m128d squares (__m256d y)
    {
        const __m128d h = _mm256_extractf128_pd (y, 1);
        return _mm_mul_pd (h, h);
    }
};

template <bool feedsGate, bool glides>
[[gnu::target ("avx")]] double runWide (Detector& detector, float* const* channels, int numSamples, double mean,
                                        double span, double* fast, double fastCoeff, Detector::Glide* glide)
{
    const SectionPair shelf (detector.shelf[0], detector.shelf[1]);
    const SectionPair highpass (detector.highpass[0], detector.highpass[1]);
    Quad q;
    q.b0 = Quad::join (shelf.b0, highpass.b0);
    q.c1 = Quad::join (shelf.c1, highpass.c1);
    q.c2 = Quad::join (shelf.c2, highpass.c2);
    q.a1 = Quad::join (shelf.a1, highpass.a1);
    q.a2 = Quad::join (shelf.a2, highpass.a2);
    q.z1 = Quad::join (shelf.z1, highpass.z1);
    q.z2 = Quad::join (shelf.z2, highpass.z2);
    const float* left = channels[0];
    const float* right = channels[1];

    alignas (16) double gains[stretch];
    Follow<feedsGate, glides> follow (mean, span, feedsGate ? *fast : 0.0, fastCoeff, glide, gains);
    for (int start = 0; start < numSamples; start += stretch)
    {
        const int end = std::min (numSamples, start + stretch);
        // The first two samples through the shelf alone (the high-pass lanes keep their state),
        // the shelf's outputs queued for the high-pass.
        const int lead = std::min (2, end - start);
        __m128d queued[2];
        for (int i = start; i < start + lead; ++i)
        {
            __m256d n1, n2;
            const __m128d in = _mm_set_pd (static_cast<double> (right[i]), static_cast<double> (left[i]));
            const __m256d y = q.tick (_mm256_insertf128_pd (_mm256_setzero_pd(), in, 0), n1, n2);
            q.z1 = _mm256_blend_pd (n1, q.z1, 12);
            q.z2 = _mm256_blend_pd (n2, q.z2, 12);
            queued[i - start] = _mm256_castpd256_pd128 (y);
        }
        __m128d older = queued[0], newer = queued[lead - 1];
        for (int i = start + 2; i < end; ++i)
        {
            const __m128d in = _mm_set_pd (static_cast<double> (right[i]), static_cast<double> (left[i]));
            const __m256d y = q.tick (_mm256_insertf128_pd (_mm256_castpd128_pd256 (in), older, 1), q.z1, q.z2);
            older = newer;
            newer = _mm256_castpd256_pd128 (y);
            follow.take (Quad::squares (y), i - 2 - start);
        }
        // The high-pass alone takes the shelf's last outputs.
        for (int i = end - lead; i < end; ++i)
        {
            __m256d n1, n2;
            const __m256d y = q.tick (_mm256_insertf128_pd (_mm256_setzero_pd(), older, 1), n1, n2);
            q.z1 = _mm256_blend_pd (n1, q.z1, 3);
            q.z2 = _mm256_blend_pd (n2, q.z2, 3);
            older = newer;
            follow.take (Quad::squares (y), i - start);
        }
        if constexpr (glides)
            for (float* channel : { channels[0], channels[1] })
                scaleBy (channel + start, end - start, [&] (int j) { return gains[j]; });
    }

    alignas (32) double lanes[4];
    _mm256_store_pd (lanes, q.z1);
    detector.shelf[0].z1 = lanes[0];
    detector.shelf[1].z1 = lanes[1];
    detector.highpass[0].z1 = lanes[2];
    detector.highpass[1].z1 = lanes[3];
    _mm256_store_pd (lanes, q.z2);
    detector.shelf[0].z2 = lanes[0];
    detector.shelf[1].z2 = lanes[1];
    detector.highpass[0].z2 = lanes[2];
    detector.highpass[1].z2 = lanes[3];
    if (feedsGate)
        *fast = follow.fast();
    if constexpr (glides)
        glide->gain = follow.gain;
    return follow.mean();
}
#endif

// The same with any high-pass numerator (a detector whose sections were set by hand).
template <bool feedsGate, class G = NoGlide>
double runPairAny (Detector& detector, float* const* channels, int numSamples, double mean, double count, double span,
                   double* fast, double fastCoeff, G g = {})
{
#if LEVELMATCH_WIDE
    if (detector.wide && count >= span)
    {
        if constexpr (G::on)
            return runWide<false, true> (detector, channels, numSamples, mean, span, nullptr, 0, g.glide);
        else
            return runWide<feedsGate, false> (detector, channels, numSamples, mean, span, fast, fastCoeff, nullptr);
    }
#endif
    if (plainHighpass (detector))
        return runPair<feedsGate, G> (detector, channels, numSamples, mean, count, span, fast, fastCoeff, g);
    return runPair<feedsGate, G, SectionPair> (detector, channels, numSamples, mean, count, span, fast, fastCoeff, g);
}
#endif

template <bool feedsGate>
double runChannels (Detector& detector, float* const* channels, int numChannels, int numSamples, double mean,
                    double count, double span, double* fast, double fastCoeff)
{
    if (numChannels >= 2)
    {
#if LEVELMATCH_PAIRED
        return runPairAny<feedsGate> (detector, channels, numSamples, mean, count, span, fast, fastCoeff);
#else
        return run<2, feedsGate> (detector, channels, numSamples, mean, count, span, fast, fastCoeff);
#endif
    }
    if (numChannels == 1)
        return run<1, feedsGate> (detector, channels, numSamples, mean, count, span, fast, fastCoeff);
    return run<0, feedsGate> (detector, channels, numSamples, mean, count, span, fast, fastCoeff);
}

double glideChannels (Detector& detector, float* const* channels, int numChannels, int numSamples, double mean,
                      double count, double span, Detector::Glide& glide)
{
    const Gliding g { &glide };
    if (numChannels >= 2)
    {
#if LEVELMATCH_PAIRED
        return runPairAny<false> (detector, channels, numSamples, mean, count, span, nullptr, 0, g);
#else
        return run<2, false> (detector, channels, numSamples, mean, count, span, nullptr, 0, g);
#endif
    }
    if (numChannels == 1)
        return run<1, false> (detector, channels, numSamples, mean, count, span, nullptr, 0, g);
    return run<0, false> (detector, channels, numSamples, mean, count, span, nullptr, 0, g);
}

// A single sample (a host sending one-sample blocks) without loading the sections into
// registers and storing them back: the same arithmetic as the loops above, in the same order.
template <bool feedsGate>
double single (Detector& detector, float* const* channels, int numChannels, double mean, double count, double span,
               double* fast, double fastCoeff, Detector::Glide* glide)
{
    const int n = std::min (numChannels, 2);
    // Section::tick with the products of its coefficients taken from tune.
    auto tick = [] (Section& s, const double (&lead)[2], double x) {
        const double y = s.b0 * x + s.z1;
        const double was = s.z1;
        s.z1 = s.z2 + lead[0] * x - s.a1 * was;
        s.z2 = lead[1] * x - s.a2 * was;
        return y;
    };
    double e = 0;
    for (int c = 0; c < n; ++c)
    {
        const double y = tick (detector.highpass[c], detector.lead[c][1],
                               tick (detector.shelf[c], detector.lead[c][0], static_cast<double> (channels[c][0])));
        e += y * y;
    }
    double gate = feedsGate ? *fast : 0.0;
    accumulate<feedsGate> (e, gate, fastCoeff, 1 - fastCoeff, mean, count, span, 1 / span, 1 - 1 / span);
    if (feedsGate)
        *fast = gate;
    if (glide != nullptr)
    {
        glide->gain += glide->coeff * (glide->target - glide->gain);
        for (int c = 0; c < n; ++c)
            channels[c][0] = static_cast<float> (channels[c][0] * glide->gain);
    }
    return mean;
}

} // namespace

void Detector::tune (double sampleRate)
{
#if LEVELMATCH_WIDE
    wide = wideHere;
#endif
    for (int c = 0; c < 2; ++c)
    {
        weight (shelf[c], highpass[c], sampleRate);
        for (int k = 0; k < 2; ++k)
        {
            const Section& s = k == 0 ? shelf[c] : highpass[c];
            lead[c][k][0] = s.b1 - s.a1 * s.b0;
            lead[c][k][1] = s.b2 - s.a2 * s.b0;
        }
    }
}

double Detector::measure (float* const* channels, int numChannels, int numSamples, double mean, double count,
                          double span, double* fast, double fastCoeff)
{
    if (numSamples == 1)
        return fast != nullptr
            ? single<true> (*this, channels, numChannels, mean, count, span, fast, fastCoeff, nullptr)
            : single<false> (*this, channels, numChannels, mean, count, span, nullptr, 0, nullptr);
    if (fast != nullptr)
        return runChannels<true> (*this, channels, numChannels, numSamples, mean, count, span, fast, fastCoeff);
    return runChannels<false> (*this, channels, numChannels, numSamples, mean, count, span, nullptr, 0);
}

double Detector::measure (float* const* channels, int numChannels, int numSamples, double mean, double count,
                          double span, Glide& glide)
{
    // (One sample takes the glide's own step even when it has arrived: gain + coeff·0 is the
    // gain itself, and the step costs less than the two passes.)
    if (numSamples == 1)
        return single<false> (*this, channels, numChannels, mean, count, span, nullptr, 0, &glide);
    if (glide.gain == glide.target && std::isfinite (glide.gain))
    {
        // A glide that has arrived stays where it is (gain + coeff·0 is the gain itself): the
        // measurement alone, then the samples times the gain.
        mean = measure (channels, numChannels, numSamples, mean, count, span, nullptr, 0);
        for (int c = 0; c < std::min (numChannels, 2); ++c)
            scaleBy (channels[c], numSamples, [gain = glide.gain] (int) { return gain; });
        return mean;
    }
    return glideChannels (*this, channels, numChannels, numSamples, mean, count, span, glide);
}
