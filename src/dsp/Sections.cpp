/*
 * Turns a frequency into normalised biquad coefficients: each setter takes sine and cosine from
 * angle(), derives alpha and a0, then writes the section's terms.
 */
#include "dsp/Sections.h"

#include <cmath>

namespace ov
{

namespace
{
struct Angle
{
    float sine, cosine;
};

Angle angle (float frequency, float sampleRate)
{
    // Radians per sample: a quarter of the sample rate gives about π/2.
    const float w = frequency * 6.2831855f / sampleRate;
    return { std::sin (w), std::cos (w) }; // one sincosf call
}
} // namespace

void setHighPass (Biquad& q, float frequency, float sampleRate)
{
    const Angle w = angle (frequency, sampleRate);
    const float alpha = w.sine / 1.4142135f;
    const float a0 = 1.0f + alpha;
    q.b0 = (1.0f + w.cosine) * 0.5f / a0;
    q.b2 = q.b0;
    // The b terms sum to zero, so a constant input is blocked.
    q.b1 = -2.0f * q.b0;
    q.a1 = -2.0f * w.cosine / a0;
    q.a2 = (1.0f - alpha) / a0;
}

void setLowPass (Biquad& q, float frequency, float sampleRate)
{
    const Angle w = angle (frequency, sampleRate);
    const float alpha = w.sine / 1.4142135f;
    const float a0 = 1.0f + alpha;
    q.b0 = (1.0f - w.cosine) * 0.5f / a0;
    q.b2 = q.b0;
    // The b terms sum to 4·b0, matching 1 + a1 + a2: unity gain at 0 Hz.
    q.b1 = 2.0f * q.b0;
    q.a1 = -2.0f * w.cosine / a0;
    q.a2 = (1.0f - alpha) / a0;
}

void setBell (Biquad& q, float frequency, float sampleRate, float alphaDivisor, float amplitude)
{
    const Angle w = angle (frequency, sampleRate);
    const float alpha = w.sine / alphaDivisor;
    // amplitude must not be zero. Gain at the centre is its square: 2 gives 4, while 1 leaves the
    // response flat.
    const float a0 = 1.0f + alpha / amplitude;
    q.b0 = (1.0f + alpha * amplitude) / a0;
    q.b1 = -2.0f * w.cosine / a0;
    q.a1 = q.b1;
    q.b2 = (1.0f - alpha * amplitude) / a0;
    q.a2 = (1.0f - alpha / amplitude) / a0;
}

} // namespace ov
