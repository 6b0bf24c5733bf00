/*
 * Synthesises a drum and bass loop sample by sample into one stereo buffer. Kicks are added first
 * and bass notes on top, both by addition, and a single gain at the end sets the peak. The noise
 * comes from a fixed seed and nothing else varies, so repeated calls give the same samples.
 */
#include "Demo.h"

#include <cmath>

namespace render
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// A saw with its step smoothed over one sample on each side, so the loop does not alias.
double blep (double t, double dt)
{
    // t is the phase from 0 to 1 and dt its step per sample. At the wrap the result goes from +1
    // to -1, so the saw minus this value meets at 0 on both sides instead of jumping from 1 to -1.
    // dt must stay below 0.5, or the two zones overlap.
    if (t < dt)
    {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt)
    {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

struct Note
{
    double start, length; // in beats
    double hz;
};
} // namespace

juce::AudioBuffer<float> demoLoop()
{
    const double rate = demoRate;
    const double beat = 0.5; // seconds at 120 BPM
    const int beats = 16;
    const int length = (int) (beats * beat * rate);
    juce::AudioBuffer<float> out (2, length);
    out.clear();

    // Kick on every beat: a sine falling from about 160 Hz to 48 Hz, a short click on top.
    juce::Random noise (20240);
    for (int k = 0; k < beats; ++k)
    {
        const int start = (int) (k * beat * rate);
        double phase = 0;
        for (int i = 0; start + i < length && i < (int) (0.45 * rate); ++i)
        {
            const double t = i / rate;
            const double hz = 48.0 + 112.0 * std::exp (-t / 0.03);
            // Phase is summed because the pitch moves: 160 Hz at the start, about 89 Hz after 30
            // ms. Computing it as hz times t would bend the sweep.
            phase += twoPi * hz / rate;
            const double attack = juce::jmin (1.0, t / 0.0008);
            const double body = std::sin (phase) * std::exp (-t / 0.22) * attack;
            const double click =
                (0.6 * std::sin (twoPi * 3200.0 * t) + 0.4 * (noise.nextDouble() * 2 - 1)) * std::exp (-t / 0.0035);
            const double s = 0.85 * body + 0.25 * click;
            out.addSample (0, start + i, (float) s);
            out.addSample (1, start + i, (float) s);
        }
    }

    // Bass on the off-beats: E1, E1, G1, A1 per bar, the last bar lifting to D2.
    const double e1 = 41.203, g1 = 48.999, a1 = 55.0, d2 = 73.416;
    const double bars[4][4] = { { e1, e1, g1, a1 }, { e1, e1, g1, e1 }, { e1, e1, g1, a1 }, { e1, g1, a1, d2 } };
    std::vector<Note> notes;
    for (int bar = 0; bar < 4; ++bar)
        for (int n = 0; n < 4; ++n)
            notes.push_back ({ bar * 4 + n + 0.5, 0.42, bars[bar][n] });

    for (const auto& note : notes)
    {
        const int start = (int) (note.start * beat * rate);
        // Held part and release come to about 11520 samples, under the 12000 of half a beat, so
        // each note is silent before the next kick and the last one before the loop's end.
        const int held = (int) (note.length * beat * rate);
        const int release = (int) (0.03 * rate);
        // One saw per channel, half a cycle apart and detuned in opposite directions, gives width;
        // the shared sub stays centred.
        double sub = 0, saw[2] = { 0.0, 0.5 };
        double low[2] = { 0, 0 };
        const double detune[2] = { 1.0017, 0.9983 };
        const double lowCoeff = 1.0 - std::exp (-twoPi * 700.0 / rate);
        for (int i = 0; i < held + release && start + i < length; ++i)
        {
            const double t = i / rate;
            double env = juce::jmin (1.0, t / 0.006) * (0.55 + 0.45 * std::exp (-t / 0.09));
            if (i >= held)
                env *= 1.0 - (double) (i - held) / release;
            sub += twoPi * note.hz / rate;
            const double subTone = std::sin (sub);
            for (int c = 0; c < 2; ++c)
            {
                const double dt = note.hz * detune[c] / rate;
                saw[c] += dt;
                if (saw[c] >= 1.0)
                    saw[c] -= 1.0;
                const double raw = 2.0 * saw[c] - 1.0 - blep (saw[c], dt);
                low[c] += lowCoeff * (raw - low[c]);
                const double s = env * (0.5 * subTone + 0.32 * low[c]);
                out.addSample (c, start + i, (float) s);
            }
        }
    }

    // One gain for both channels keeps their balance. The division needs a non-zero peak, which
    // the kicks provide.
    out.applyGain (juce::Decibels::decibelsToGain (-3.0f)
                   / juce::jmax (out.getMagnitude (0, 0, length), out.getMagnitude (1, 0, length)));
    return out;
}
}
