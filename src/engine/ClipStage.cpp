#include "engine/ClipStage.h"
#include "engine/Engine.h"

#include <algorithm>

// The last stage before the level matcher's cut: soft-clips each channel against the ceiling
// and delays everything by `delay` samples, so that together with the lanes' 32 samples the
// whole effect is as late as the latency it reports.
//
// The clipper works at four times the rate and hands back only the band-limited correction the
// clipping makes, 32 samples late; the stage adds it to its own copy of the input, delayed to
// match. A signal that stays under the threshold gets a correction of exactly zero and passes
// bit for bit. At rates below 31.5 kHz the delay is too short to hide the clipper's 32 samples,
// so the correction is made at the base rate instead, on the sample itself.
//
// "clip" never removes the delay: it crossfades over 20 ms between the limited and the merely
// delayed signal. While the fade stands still at either end, the per-sample fade arithmetic and
// its branch are left out and the chunk runs channel by channel.

namespace
{
enum class Phase { off, on, fading };

template <bool fourTimes, Phase phase>
void run (Engine& e, float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, float step)
{
    constexpr int mask = Strand::ringMask;
    const int delay = e.delay;
    const int residueLag = fourTimes ? delay - 32 : delay;
    const int start = e.ringPos;
    const float* ceiling = e.ceilingGain.data();

    auto sample = [&] (Strand& s, float* p, int i, int pos, float on, float off, bool running)
    {
        const float cg = ceiling[i];
        const float x = p[i];
        s.clipInRing[pos] = x;
        float r = 0.0f;
        if (! running)
            s.clipper.idle (x);
        else if (fourTimes)
            r = s.clipper.render (x, kernel, 5, cg);
        else
        {
            const float T = clipCurve::knee * cg;
            r = clipCurve::soft (x, T, cg - T) - x;
        }
        s.residueRing[pos] = r;
        const float xd = s.clipInRing[(pos - delay) & mask];
        const float rd = s.residueRing[(pos - residueLag) & mask];
        float y = xd + rd;
        y = y < -cg ? -cg : (y > cg ? cg : y);
        p[i] = on * y + off * xd;
    };

    if constexpr (phase == Phase::fading)
    {
        float on = e.clipMix.on, off = e.clipMix.off;
        int pos = start;
        for (int i = 0; i < count; ++i)
        {
            if (clipOn)
            {
                on += step;
                off -= step;
            }
            else
            {
                on -= step;
                off += step;
            }
            on = std::clamp (on, 0.0f, 1.0f);
            off = std::clamp (off, 0.0f, 1.0f);
            for (int c = 0; c < C; ++c)
                sample (e.strands[c], P[c], i, pos, on, off, on > 0.0f);
            pos = (pos + 1) & mask;
        }
        e.clipMix.on = on;
        e.clipMix.off = off;
    }
    else
    {
        const float on = phase == Phase::on ? 1.0f : 0.0f;
        const float off = 1.0f - on;
        for (int c = 0; c < C; ++c)
        {
            int pos = start;
            for (int i = 0; i < count; ++i)
            {
                sample (e.strands[c], P[c], i, pos, on, off, phase == Phase::on);
                pos = (pos + 1) & mask;
            }
        }
    }
}

template <bool fourTimes>
void dispatch (Engine& e, float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, float step)
{
    if (clipOn && e.clipMix.on == 1.0f && e.clipMix.off == 0.0f)
        run<fourTimes, Phase::on> (e, P, C, count, clipOn, kernel, step);
    else if (! clipOn && e.clipMix.on == 0.0f && e.clipMix.off == 1.0f)
        run<fourTimes, Phase::off> (e, P, C, count, clipOn, kernel, step);
    else
        run<fourTimes, Phase::fading> (e, P, C, count, clipOn, kernel, step);
}
} // namespace

void Engine::clip (float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, double sampleRate)
{
    const float step = 1.0f / (float) (0.02 * sampleRate);
    if (delay >= laneDelay)
        dispatch<true> (*this, P, C, count, clipOn, kernel, step);
    else
        dispatch<false> (*this, P, C, count, clipOn, kernel, step);
}
